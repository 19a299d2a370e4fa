// A private X server for window tests: Xvfb on a display number it picks
// itself, with helpers to drive it (xdotool) and to read its screen. Every
// time limit here is stretched by testTime().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace quilla::test {

struct Pixel {
    int r = 0, g = 0, b = 0;
};

// The screen as RGB pixels.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Pixel at(int x, int y) const;
    // The RGB bytes of a rectangle, row by row (empty when it leaves the screen).
    std::vector<uint8_t> region(int x, int y, int w, int h) const;
    bool savePng(const std::string& path) const;
};

class XvfbServer {
  public:
    // Starts Xvfb with one screen of the given size; check ok() before use.
    explicit XvfbServer(int width = 1024, int height = 768);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"
    int width() const { return width_; }
    int height() const { return height_; }

    // Runs xdotool with the given arguments on this display; true on success.
    bool xdotool(const std::vector<std::string>& args) const;
    // Waits until a visible window with this name is mapped.
    bool waitForWindow(const std::string& name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Asks the window with this name to close, as a window manager does
    // (WM_DELETE_WINDOW); true when the request was sent.
    bool closeWindow(const std::string& name) const;
    // The same for the window with this id; false also when it is gone.
    bool closeWindowById(unsigned long id) const;
    std::optional<Screenshot> screenshot() const;
    // Takes screenshots until `ready` holds for one (returned) or the timeout passes.
    std::optional<Screenshot> waitForScreen(
        const std::function<bool(const Screenshot&)>& ready,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until a rectangle of the screen satisfies `ready` and shows the same
    // pixels in two screenshots in a row (the program has finished drawing);
    // returns those pixels.
    std::optional<std::vector<uint8_t>> waitForSettledRegion(
        int x, int y, int w, int h, const std::function<bool(const std::vector<uint8_t>&)>& ready,
        std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  private:
    std::optional<ChildProcess> server_;
    std::string display_;
    int width_, height_;
};

}  // namespace quilla::test
