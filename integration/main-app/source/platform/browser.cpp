/*
 * Starts the browser opener as a child process and lets a detached thread wait for it, so the
 * caller is not held up.
 */
#include "platform/browser.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "platform/child_process.hpp"

namespace quilla {

namespace {
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
}

Status openInBrowser(const std::string& url) {
    ChildOptions opts;
    opts.program = kXdgOpen;
    opts.args = {url};
    auto child = ChildProcess::start(opts);
    if (!child) {
        return fail(child.error());
    }
    // Shared with the thread: if the thread cannot start, this copy still owns the child and can
    // reap it.
    auto owned = std::make_shared<ChildProcess>(std::move(*child));
    try {
        std::thread([owned] { owned->wait(); }).detach();
    } catch (const std::exception&) {
        // No thread: wait here rather than leave the child unreaped.
        owned->wait();
    }
    return {};
}

}  // namespace quilla
