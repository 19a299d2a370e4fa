// The local certificate authority and the localhost server certificate that
// the bridges' TLS ports present.
//
// A folder (the bridges use ~/.quillasign) holds four PEM files:
//   root_ca.crt           the root, limited by name constraints to localhost,
//                         127.0.0.0/8 and ::1
//   localhost.crt         the server certificate for localhost, 127.0.0.1, ::1
//   localhost_bundle.crt  the server certificate followed by the root
//   localhost.key         the server's private key (PKCS#8)
// A valid set is reused; otherwise a new root and server certificate are made
// and the old files are kept beside them as "<name>.previous-<time>". The
// root's private key is never stored, so the root can sign nothing else.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/http/server.hpp"

namespace quilla {

// A TLS server certificate: the certificates of localhost.crt (the server
// certificate alone) and its private key, both PEM.
struct LocalTLS {
    std::string certificateChainPem;
    std::string privateKeyPem;

    // A TLS server context that presents this certificate.
    Result<boost::asio::ssl::context> serverContext() const;
};

// The server context of `certificate`, made on the first TLS connection; a
// failure then is logged after `failurePrefix` and refuses TLS clients.
std::shared_ptr<http::LazyTlsContext> lazyServerContext(LocalTLS certificate,
                                                        std::string failurePrefix);

// Returns the set in `folder` (created with mode 0700 when missing) while it is
// valid, else makes, stores and returns a new one. Calls are serialised
// process-wide.
Result<LocalTLS> loadLocalTLS(const std::string& folder);

// The same with the clock reading given instead of taken.
Result<LocalTLS> loadLocalTLS(const std::string& folder, std::chrono::system_clock::time_point now);

}  // namespace quilla
