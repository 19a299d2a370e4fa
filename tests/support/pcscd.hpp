// A real pcscd for tests, with only the vsmartcard virtual reader driver, and
// a virtual card that plugs into that reader over its TCP socket. pcscd is one
// per machine: tests that use it carry the ctest RESOURCE_LOCK "pcscd" and run
// in their own network namespace, where the reader's fixed port is private.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "support/helpers.hpp"

namespace quilla::test {

// The virtual reader pcscd offers; its second slot listens on kVpcdPort + 1.
inline constexpr uint16_t kVpcdPort = 35963;
inline constexpr const char* kVpcdReader0 = "Virtual PCD 00 00";
inline constexpr const char* kVpcdReader1 = "Virtual PCD 00 01";

class Pcscd {
  public:
    // Starts pcscd in the foreground, with the virtual reader or with no
    // reader at all, and returns once it says it is ready; fails the calling
    // test (and returns nothing) when it does not start.
    static std::optional<Pcscd> start(bool virtualReader = true);

    Pcscd(Pcscd&&) = default;
    Pcscd& operator=(Pcscd&&) = delete;
    ~Pcscd();

    // Ends pcscd (by its own process id) and waits for it.
    void stop();
    std::string log();

  private:
    Pcscd() = default;
    std::unique_ptr<TempDir> conf_;
    std::optional<ChildProcess> child_;
    std::unique_ptr<std::thread> drain_;
    std::shared_ptr<std::mutex> logMu_;
    std::shared_ptr<std::string> log_;
};

// A card in the virtual reader while the object lives: it connects to the
// reader's port, answers the reader's power and ATR requests and every APDU
// with "6D00" (instruction not supported). Removing it closes the connection.
class VirtualCard {
  public:
    static std::optional<VirtualCard> insert(uint16_t port = kVpcdPort);
    VirtualCard(VirtualCard&&) noexcept;
    VirtualCard& operator=(VirtualCard&&) = delete;
    ~VirtualCard();
    void remove();

  private:
    VirtualCard() = default;
    int fd_ = -1;
    std::unique_ptr<std::thread> server_;
};

}  // namespace quilla::test
