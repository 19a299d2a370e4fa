// Captures everything written to this process's standard error (descriptor 2)
// until text() or the destructor; the logger writes there.
#pragma once

#include <string>

#include "helpers.hpp"

namespace quilla::test {

class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // What was written so far (capture goes on).
    std::string text() const;

  private:
    TempDir dir_;
    int saved_ = -1;
};

}  // namespace quilla::test
