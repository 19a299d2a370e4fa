#include "xvfb.hpp"

#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "helpers.hpp"

// Last: Xlib defines macros (Status, None, Bool) that clash with other headers.
#include <X11/Xlib.h>

namespace quilla::test {

Pixel Screenshot::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return {-1, -1, -1};
    }
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::vector<uint8_t> Screenshot::region(int x, int y, int w, int h) const {
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width || y + h > height) {
        return {};
    }
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(w) * h * 3);
    for (int row = y; row < y + h; ++row) {
        auto begin = rgb.begin() + static_cast<long>((static_cast<size_t>(row) * width + x) * 3);
        out.insert(out.end(), begin, begin + static_cast<long>(w) * 3);
    }
    return out;
}

bool Screenshot::savePng(const std::string& path) const {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ppm.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    auto r = runCommand({"convert", "ppm:-", "png:" + path}, ppm);
    return r.exitCode == 0;
}

XvfbServer::XvfbServer(int width, int height) : width_(width), height_(height) {
    std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
        return;
    }
    ChildOptions o;
    o.program = xvfb;
    o.args = {"-displayfd",
              "3",
              "-screen",
              "0",
              std::to_string(width) + "x" + std::to_string(height) + "x24",
              "-nolisten",
              "tcp",
              "-noreset"};
    o.replyPipeFd3 = true;
    o.err = Stream::Null;
    auto child = ChildProcess::start(o);
    if (!child) {
        return;
    }
    // Xvfb writes its display number and a line feed once it accepts clients.
    std::string number;
    char c = 0;
    while (::read(child->replyPipe().get(), &c, 1) == 1 && c != '\n') {
        number += c;
    }
    server_.emplace(std::move(*child));
    if (number.empty()) {
        return;
    }
    // Keys are pressed by xdotool, which a loaded machine can hold back
    // between a press and its release past the repeat delay: turn repeat off
    // so that every key types once. The setting belongs to the server and
    // outlives this connection.
    Display* d = XOpenDisplay((":" + number).c_str());
    if (d == nullptr) {
        return;
    }
    XAutoRepeatOff(d);
    XSync(d, False);
    XCloseDisplay(d);
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    if (server_) {
        server_->kill();
        server_->wait();
    }
}

bool XvfbServer::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, "", {{"DISPLAY", display_}}, std::chrono::seconds(20)).exitCode == 0;
}

bool XvfbServer::waitForWindow(const std::string& name, std::chrono::milliseconds timeout) const {
    auto r =
        runCommand({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + name + "$"}, "",
                   {{"DISPLAY", display_}}, timeout);
    return r.exitCode == 0;
}

bool XvfbServer::closeWindow(const std::string& name) const {
    auto found = runCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, "",
                            {{"DISPLAY", display_}}, std::chrono::seconds(20));
    unsigned long id = 0;
    if (found.exitCode != 0 || !(std::istringstream(found.out) >> id)) {
        return false;
    }
    return closeWindowById(id);
}

namespace {

// Xlib's default error handler ends the program; a window that has just gone
// is an answer here, not a fault. Requests are made under xlibMu only.
std::mutex xlibMu;
bool xlibFailed = false;

int recordXlibError(Display*, XErrorEvent*) {
    xlibFailed = true;
    return 0;
}

}  // namespace

bool XvfbServer::closeWindowById(unsigned long id) const {
    std::lock_guard lock(xlibMu);
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) {
        return false;
    }
    xlibFailed = false;
    auto previous = XSetErrorHandler(recordXlibError);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(d, id, False, NoEventMask, &e) != 0;
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return sent && !xlibFailed;
}

std::optional<Screenshot> XvfbServer::screenshot() const {
    auto r = runCommand({"import", "-window", "root", "-depth", "8", "ppm:-"}, "",
                        {{"DISPLAY", display_}}, std::chrono::seconds(20));
    if (r.exitCode != 0) {
        return std::nullopt;
    }
    // P6 header: magic, width, height, maximum, each followed by white space.
    const std::string& d = r.out;
    size_t pos = 0;
    auto token = [&]() {
        while (pos < d.size() && isspace(static_cast<unsigned char>(d[pos]))) {
            ++pos;
        }
        size_t start = pos;
        while (pos < d.size() && !isspace(static_cast<unsigned char>(d[pos]))) {
            ++pos;
        }
        return d.substr(start, pos - start);
    };
    if (token() != "P6") {
        return std::nullopt;
    }
    Screenshot s;
    s.width = std::stoi(token());
    s.height = std::stoi(token());
    if (token() != "255") {
        return std::nullopt;
    }
    ++pos;
    size_t size = static_cast<size_t>(s.width) * s.height * 3;
    if (d.size() < pos + size) {
        return std::nullopt;
    }
    s.rgb.assign(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + size));
    return s;
}

std::optional<Screenshot> XvfbServer::waitForScreen(
    const std::function<bool(const Screenshot&)>& ready, std::chrono::milliseconds timeout) const {
    auto deadline = testDeadline(timeout);
    while (true) {
        auto shot = screenshot();
        if (shot && ready(*shot)) {
            return shot;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        // The screen changes when the program redraws; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::vector<uint8_t>> XvfbServer::waitForSettledRegion(
    int x, int y, int w, int h, const std::function<bool(const std::vector<uint8_t>&)>& ready,
    std::chrono::milliseconds timeout) const {
    auto deadline = testDeadline(timeout);
    std::optional<std::vector<uint8_t>> previous;
    while (std::chrono::steady_clock::now() <= deadline) {
        auto shot = screenshot();
        if (shot) {
            auto pixels = shot->region(x, y, w, h);
            if (!pixels.empty() && ready(pixels)) {
                if (previous && *previous == pixels) {
                    return pixels;
                }
                previous = std::move(pixels);
            } else {
                previous.reset();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

}  // namespace quilla::test
