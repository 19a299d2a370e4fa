// libssl, which the agent opens itself (see support/ssl_on_demand.cpp): a
// token worker started from the same executable never loads it.
#pragma once

#include "support/error.hpp"

namespace quilla {

// Opens libssl and binds the functions the agent uses; the agent calls it
// when it starts. On a failure TLS contexts fail until a later attempt, made
// by the next one asked for, succeeds.
Status openTlsLibrary();

// Whether libssl is open, trying to open it now when it is not (a failure is
// logged once per run of failures).
bool tlsLibraryReady();

}  // namespace quilla
