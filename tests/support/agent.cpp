#include "agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quilla::test {

using namespace std::chrono_literals;

AgentProcess::AgentProcess(const IdentityOptions& options)
    : logPath_(home.file("agent.log")), outPath_(home.file("agent.out")) {
    identity = makeIdentity(home.path(), "signer", options);
    token.importIdentity(identity, "01");
}

AgentProcess::~AgentProcess() {
    stop();
}

void AgentProcess::stop() {
    if (agent_) {
        agent_->kill();
        agent_->wait();
        agent_.reset();
    }
    for (std::thread* t : {&logReader_, &outReader_}) {
        if (t->joinable()) {
            t->join();
        }
    }
}

void AgentProcess::start(const AgentOptions& options) {
    std::string program = binPath("oru-desktop");
    if (options.standIns) {
        namespace fs = std::filesystem;
        std::string app = home.file("app");
        fs::create_directories(app + "/bin");
        fs::create_directories(app + "/Helpers");
        for (const char* p : {"oru-desktop", "quilla-pdf-helper"}) {
            fs::copy_file(binPath(p), app + "/bin/" + p, fs::copy_options::overwrite_existing);
        }
        program = app + "/bin/oru-desktop";
        prompt_.emplace(StandIn::at(app + "/bin/native-prompt"));
        picker_.emplace(StandIn::at(app + "/Helpers/IdentityChooser"));
        picker_->recordInput();
    }
    std::map<std::string, std::string> env = {{"HOME", home.path()},
                                              {"SOFTHSM2_CONF", token.confPath()},
                                              {"QUILLA_DLL_PATH", kSoftHsmModule},
                                              {"QUILLA_UPDATE_URL", "http://127.0.0.1:28799"}};
    for (const auto& [k, v] : options.env) {
        env[k] = v;
    }
    ChildOptions o;
    o.program = program;
    o.args = options.args;
    if (options.descriptorLimit) {
        // prlimit sets the limit and becomes the agent (same process).
        std::string n = std::to_string(*options.descriptorLimit);
        o.args.insert(o.args.begin(), {"--nofile=" + n + ":" + n, "--", program});
        o.program = "/usr/bin/prlimit";
    }
    o.env = environmentWith(env);
    o.out = Stream::Pipe;
    o.err = Stream::Pipe;
    o.workingDir = home.path();
    auto c = ChildProcess::start(o);
    ASSERT_TRUE(c) << c.error().text();
    agent_.emplace(std::move(*c));
    // Each stream goes to a file through a thread of its own, so a chatty
    // agent never blocks on a full pipe.
    auto copier = [](int fd, std::string path) {
        return std::thread([fd, path] {
            std::ofstream out(path, std::ios::app);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                out.write(buf, n);
                out.flush();
            }
            ::close(fd);
        });
    };
    logReader_ = copier(agent_->stderrPipe().release(), logPath_);
    outReader_ = copier(agent_->stdoutPipe().release(), outPath_);
    if (options.waitForApi) {
        ASSERT_TRUE(eventually([] {
            return http::fetch(
                       {.url = std::string(kAgentBase) + "/api/status", .timeout = testTime(1s)})
                .has_value();
        })) << log();
    }
}

http::ClientReply AgentProcess::call(const std::string& method, const std::string& path,
                                     const http::Headers& headers, const std::string& body) {
    std::string url = path.starts_with("http") ? path : std::string(kAgentBase) + path;
    auto r = http::fetch(
        {.method = method, .url = url, .headers = headers, .body = body, .timeout = testTime(60s)});
    if (!r) {
        ADD_FAILURE() << method << " " << path << ": " << r.error().text();
        return {};
    }
    return *r;
}

Json AgentProcess::callJson(const std::string& method, const std::string& path,
                            const http::Headers& headers, const std::string& body) {
    auto r = call(method, path, headers, body);
    auto j = parseJson(r.body);
    EXPECT_TRUE(j) << method << " " << path << ": " << r.status << " " << r.body;
    return j ? *j : Json();
}

Json AgentProcess::status() {
    return callJson("GET", "/api/status");
}

Json AgentProcess::waitForScan() {
    // The listing is stored with the scan's status, and only while neither a
    // scan runs nor a reader change has made it stale.
    Json listed;
    EXPECT_TRUE(eventually([&] {
        listed = callJson("GET", "/api/file-certificates");
        return listed.contains("certificates") && listed["certificates"].is_array() &&
               !listed["certificates"].empty();
    })) << listed.dump();
    return status();
}

}  // namespace quilla::test
