#include "stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quilla::test {

StderrCapture::StderrCapture() {
    saved_ = ::dup(2);
    int fd = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    // Replay for the test log.
    std::string captured = text();
    (void)!::write(2, captured.data(), captured.size());
}

std::string StderrCapture::text() const {
    return readFile(dir_.file("stderr"));
}

}  // namespace quilla::test
