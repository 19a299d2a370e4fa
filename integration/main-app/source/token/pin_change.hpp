// Changing a token's user PIN inside a token worker, and the translation of
// driver failures into messages for the user.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "token/records.hpp"

namespace quilla {

// What a PIN change needs of a loaded module.
class pinContext {
  public:
    virtual ~pinContext() = default;
    virtual CK_RV CloseSession(CK_SESSION_HANDLE session) = 0;
    virtual CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) = 0;
    virtual CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) = 0;
    virtual CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) = 0;
    virtual CK_RV SetPIN(CK_SESSION_HANDLE session, const std::string& oldPin,
                         const std::string& newPin) = 0;
};

// The pinContext of a module's function list.
std::unique_ptr<pinContext> modulePinContext(CK_FUNCTION_LIST* functions);

// Changes the user PIN of the token in `slot`, which must still be `target`.
// Nothing is sent to the token with a PIN before every re-check has passed.
Status changeUserPIN(pinContext& module, uint64_t slot, const TokenInfo& target,
                     const std::string& pin, const std::string& newPin);

// The user's message for a failed PIN-change step.
Error pinError(const Error& err);

}  // namespace quilla
