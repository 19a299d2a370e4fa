// Opening a web address in the user's browser.
#pragma once

#include <string>

#include "support/error.hpp"

namespace quilla {

// Starts xdg-open (by its absolute path, no shell) with `url` as its only
// argument and returns without waiting; the child is reaped in the background.
Status openInBrowser(const std::string& url);

}  // namespace quilla
