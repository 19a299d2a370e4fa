// The user's secret store (the Secret Service, through libsecret): one item per
// (service, account) pair. When no Secret Service answers, every call fails and
// nothing is written anywhere else.
#pragma once

#include <string>

#include "support/error.hpp"

namespace quilla {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    virtual Status store(const std::string& service, const std::string& account,
                         const std::string& label, const std::string& secret) = 0;
    // An empty text when no item exists.
    virtual Result<std::string> lookup(const std::string& service, const std::string& account) = 0;
    virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The session's Secret Service.
SecretStore& systemSecretStore();

// Opens libsecret for systemSecretStore(); the agent calls it when it starts.
// While it cannot be opened every call of the store fails with the reason and
// tries to open it again.
Status openSecretStoreLibrary();

}  // namespace quilla
