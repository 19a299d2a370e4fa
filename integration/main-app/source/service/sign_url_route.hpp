// POST /api/sign-vi-url: the e-invoice link flow. The application shell hands
// over a signing link and the token PIN; the agent downloads the invoice from
// the service the link names, signs it as the seller (on the first local
// certificate, or on the remote host's first certificate in online mode) and
// submits it. No PIN window, no sign activity.
#pragma once

#include <string>
#include <string_view>

#include "support/http/router.hpp"
#include "token/services.hpp"

namespace quilla {

inline constexpr size_t kSignURLBodyLimit = 64u << 10;
inline constexpr const char* kDefaultSignerName = "CÔNG TY TNHH QUILLA";

struct SignURLResponse {
    bool Success = false;
    std::string Message;  // always written
    std::string Error;    // left out when empty
};

std::string writeSignURLResponse(const SignURLResponse& r);

// The signer name used when the token carries no fullname claim:
// QUILLA_DEFAULT_SIGNER_NAME, else kDefaultSignerName.
std::string defaultSignerName();

// The whole flow for one request body, over the identities of `svc`.
SignURLResponse signFromLink(TokenService& svc, std::string_view body);

void handleSignURL(const http::Request& req, http::Response& res);

// Adds the route (over globalTokenSvc).
void registerSignURLRoute(http::Router& router);

}  // namespace quilla
