// The real agent for integration tests: started with its own HOME and a
// SoftHSM token, its log collected in a file. Tests that use it run in a
// network namespace of their own (the agent's ports are fixed); register them
// with quilla_agent_tests() in tests/CMakeLists.txt.
//
// With `standIns`, the agent runs from a copy in a private folder laid out as
// when installed: bin/oru-desktop, bin/quilla-pdf-helper, a stand-in
// bin/native-prompt (which also stands in for zenity's dialogs) and a stand-in
// Helpers/IdentityChooser, so the test scripts the PIN window and the picker.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "platform/child_process.hpp"
#include "softhsm.hpp"
#include "stand_in.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"

namespace quilla::test {

inline constexpr const char* kAgentBase = "http://127.0.0.1:28765";

struct AgentOptions {
    // Run a private copy of the agent beside stand-ins for the prompt and the picker.
    bool standIns = false;
    // Added to (or replacing) the agent's environment.
    std::map<std::string, std::string> env = {};
    std::vector<std::string> args = {};
    // Wait until the local API answers.
    bool waitForApi = true;
    // The agent's open-files limit, soft and hard (it raises the soft one to
    // the hard one itself); unset: this process's.
    std::optional<size_t> descriptorLimit = std::nullopt;
};

class AgentProcess {
  public:
    // A fresh HOME and a token labelled "Quilla Test" holding one identity
    // (PIN 123456, id 01, subject CN "Nguyễn Văn A", serial 0A1B2C3D).
    AgentProcess() : AgentProcess(IdentityOptions{}) {}
    // The same with an identity made with `identity`.
    explicit AgentProcess(const IdentityOptions& identity);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    TempDir home;
    SoftHsmToken token{"Quilla Test"};
    TestIdentity identity;

    // Starts the agent; fails the test when it does not answer in time.
    void start(const AgentOptions& options = {});
    // Kills the agent and waits for it.
    void stop();
    ChildProcess& process() { return *agent_; }

    // The agent's standard error (its log) and standard output (its
    // diagnostics) so far. It runs in its HOME folder.
    std::string log() const { return readFile(logPath_); }
    std::string output() const { return readFile(outPath_); }
    // Whether the log comes to hold `text` within the limit (stretched by
    // testTime()): lines reach the file through a pipe, so a line logged
    // before a reply may land after it.
    bool logShows(std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // The stand-ins (valid after start with standIns).
    const StandIn& prompt() const { return *prompt_; }
    const StandIn& picker() const { return *picker_; }

    // One request to the local API (or any URL when `path` starts with "http"),
    // with a limit of 60 s stretched by testTime().
    http::ClientReply call(const std::string& method, const std::string& path,
                           const http::Headers& headers = {}, const std::string& body = "");
    Json callJson(const std::string& method, const std::string& path,
                  const http::Headers& headers = {}, const std::string& body = "");
    Json status();
    // The status once a signing request would find the token's certificate:
    // the first scan has ended and no card-reader change since has made it
    // stale (a change right after start is followed by a fresh scan).
    Json waitForScan();

  private:
    std::optional<ChildProcess> agent_;
    std::string logPath_, outPath_;
    std::thread logReader_, outReader_;
    std::optional<StandIn> prompt_, picker_;
};

}  // namespace quilla::test
