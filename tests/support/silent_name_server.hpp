// A name server that never answers, for tests of deadlines that must hold
// through name lookups. It takes UDP and TCP port 53 on 127.0.0.1 and reads
// nothing, and a resolver file naming it (long per-try timeouts, several
// tries) is mounted over /etc/resolv.conf, so a lookup of any name that
// /etc/hosts does not hold waits for minutes. Only for a test that runs in
// network and mount namespaces of its own (tests/support/pcscd-sandbox).
#pragma once

#include "helpers.hpp"
#include "support/fd.hpp"

namespace quilla::test {

class SilentNameServer {
  public:
    // Fails the test when the port or the mount cannot be had.
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Whether the resolver file is in place.
    bool ready() const { return mounted_; }
    // UDP queries that reached the server so far (read, and answered never).
    int queries();

  private:
    TempDir dir_;
    UniqueFd udp_, tcp_;
    bool mounted_ = false;
    int queries_ = 0;
};

}  // namespace quilla::test
