/*
 * Runs a real pcscd for tests and plays a smart card towards its virtual reader. Pcscd starts the
 * daemon with a private configuration folder, waits for its readiness line, then leaves a thread
 * collecting its output into a log shared under a mutex. VirtualCard connects to the reader's port
 * over loopback and answers its messages on another thread until the card is removed. Both owners
 * end and join their threads when destroyed.
 */
#include "support/pcscd.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace quilla::test {

namespace {

const char* const kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// Reads pcscd's output until the readiness line, at most until `deadline`.
bool waitReady(int fd, std::string& seen, SteadyTime deadline) {
    char buf[4096];
    // The whole text so far is searched, so a marker split between two reads is still found.
    while (seen.find("daemon ready") == std::string::npos) {
        // The remaining time is worked out afresh each round, so a steady trickle of other output
        // cannot extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time check decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;  // pcscd ended
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<Pcscd> Pcscd::start(bool virtualReader) {
    std::string pcscd = findProgram("pcscd");
    if (pcscd.empty()) {
        ADD_FAILURE() << "pcscd is not installed (scripts/setup installs it)";
        return std::nullopt;
    }
    if (!std::filesystem::exists(kVpcdDriver)) {
        ADD_FAILURE() << "the virtual reader driver is missing: " << kVpcdDriver;
        return std::nullopt;
    }
    Pcscd d;
    d.conf_ = std::make_unique<TempDir>();
    // Without a virtual reader the configuration folder stays empty. The file has to be written
    // before pcscd starts, since the folder is passed on its command line.
    if (virtualReader) {
        writeFile(d.conf_->file("vpcd"), std::string("FRIENDLYNAME \"Virtual PCD\"\n") +
                                             "DEVICENAME /dev/null:0x8C7B\n" + "LIBPATH " +
                                             kVpcdDriver + "\n" + "CHANNELID 0x8C7B\n");
    }
    ChildOptions o;
    o.program = pcscd;
    // In the foreground pcscd remains our direct child, so its pid and output pipe stay usable for
    // stop() and the log.
    o.args = {"--foreground", "--info", "--config", d.conf_->path()};
    o.out = Stream::Pipe;
    o.err = Stream::Inherit;
    auto child = ChildProcess::start(o);
    if (!child) {
        ADD_FAILURE() << "cannot start pcscd: " << child.error().text();
        return std::nullopt;
    }
    d.child_.emplace(std::move(*child));
    d.logMu_ = std::make_shared<std::mutex>();
    d.log_ = std::make_shared<std::string>();
    // Until the drain thread exists, this thread is the pipe's only reader and the log's only
    // user, so no lock is needed yet.
    std::string seen;
    bool ready =
        waitReady(d.child_->stdoutPipe().get(), seen, testDeadline(std::chrono::seconds(20)));
    *d.log_ = seen;
    // Keep reading its output so that pcscd never blocks on a full pipe.
    int out = d.child_->stdoutPipe().release();
    // The thread now owns the released descriptor and closes it at end of output. It captures the
    // shared pointers rather than the Pcscd object, which is moved when start() returns it.
    d.drain_ = std::make_unique<std::thread>([out, mu = d.logMu_, log = d.log_] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0) {
            std::lock_guard lock(*mu);
            log->append(buf, static_cast<size_t>(n));
        }
        ::close(out);
    });
    // The drain thread runs even after a failed wait, so stop() can join it first and the message
    // then includes pcscd's last output.
    if (!ready) {
        d.stop();
        ADD_FAILURE() << "pcscd did not become ready:\n" << d.log();
        return std::nullopt;
    }
    return d;
}

// The daemon is ended before the join because the drain thread finishes only when the pipe closes;
// joining first would block while pcscd runs. A second call finds nothing running or joinable.
void Pcscd::stop() {
    if (child_ && child_->running()) {
        ::kill(child_->pid(), SIGTERM);
        child_->wait(testDeadline(std::chrono::seconds(10)));
    }
    if (drain_ && drain_->joinable()) {
        drain_->join();
    }
}

// Returns a copy made under the lock, as the drain thread may still be appending. Before the log
// is set up the result is empty.
std::string Pcscd::log() {
    if (!logMu_) {
        return {};
    }
    std::lock_guard lock(*logMu_);
    return *log_;
}

Pcscd::~Pcscd() {
    stop();
}

namespace {

// A stream may deliver a message in pieces, so this loops until n bytes have arrived. It returns
// false on end of stream or error; n = 0 succeeds without reading.
bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The reply 6D 00 goes out as 00 02 6D 00. The body must fit the 16-bit length, and a partial send
// counts as failure. MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE.
bool sendMessage(int fd, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> msg{static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size() & 0xff)};
    msg.insert(msg.end(), body.begin(), body.end());
    return ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

// The virtual reader's protocol: each message is a two-byte big-endian length
// and its bytes. One byte from the reader is a control request (0 power off,
// 1 power on, 2 reset, 4 ATR); anything longer is a command APDU.
void serveCard(int fd) {
    const std::vector<uint8_t> atr{0x3B, 0x80, 0x80, 0x01, 0x01};
    for (;;) {
        uint8_t len[2];
        if (!readFull(fd, len, 2)) {
            return;
        }
        std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
        if (!readFull(fd, body.data(), body.size())) {
            return;
        }
        // Only the ATR request gets an answer; other one-byte requests are consumed silently.
        if (body.size() == 1) {
            if (body[0] == 4 && !sendMessage(fd, atr)) {
                return;
            }
            continue;
        }
        // The card implements no commands: whatever the APDU, it replies with status 6D00,
        // "instruction not supported" in ISO 7816.
        if (!sendMessage(fd, {0x6D, 0x00})) {
            return;
        }
    }
}

}  // namespace

std::optional<VirtualCard> VirtualCard::insert(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket failed";
        return std::nullopt;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        ADD_FAILURE() << "cannot reach the virtual reader on port " << port;
        return std::nullopt;
    }
    VirtualCard card;
    card.fd_ = fd;
    // The thread gets its own copy of the descriptor number, so moving the card does not disturb
    // it; closing remains the card's job.
    card.server_ = std::make_unique<std::thread>(serveCard, fd);
    return card;
}

// The source is left with -1 and no thread, so its destructor does not close the connection now
// held here.
VirtualCard::VirtualCard(VirtualCard&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), server_(std::move(o.server_)) {}

// shutdown() wakes the thread from a blocking recv() so that the join can finish. The descriptor
// is closed only afterwards, since its number could otherwise be reused while the thread still
// reads from it.
void VirtualCard::remove() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (server_ && server_->joinable()) {
        server_->join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

VirtualCard::~VirtualCard() {
    remove();
}

}  // namespace quilla::test
