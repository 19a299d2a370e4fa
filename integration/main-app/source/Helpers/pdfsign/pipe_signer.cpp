#include "pipe_signer.hpp"

#include "support/codec.hpp"

namespace quilla::pdfsign {

Result<Bytes> PipeSigner::Sign(std::span<const uint8_t> digest, const SignOptions& options) {
    if (options.hash != EVP_sha256() || digest.size() != 32) {
        return fail("only SHA-256 supported");
    }
    if (options.pss) {
        return fail("RSA-PSS unsupported");
    }
    if (calls_ > 0) {
        return fail("unexpected additional signing operation");
    }
    calls_ = 1;

    Json request = Json::object();
    request["digest"] = base64Encode(digest);
    request["type"] = "digest";
    if (auto s = writeMessage(encoderFd_, request); !s) {
        return fail(s.error());
    }

    auto reply = decoder_.next();
    if (!reply) {
        return fail(reply.error());
    }
    if (!reply->is_object()) {
        return fail("json: cannot unmarshal signature reply: not an object");
    }
    auto error = jsonString(*reply, "error");
    if (!error) {
        return fail(error.error());
    }
    auto signature = jsonBytes(*reply, "signature");
    if (!signature) {
        return fail(signature.error());
    }
    if (!error->empty()) {
        return fail(*error);
    }
    EVP_PKEY* key = Public();
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return fail("RSA certificate required");
    }
    if (auto s = verifyRsaDigestSignature(key, digest, *signature); !s) {
        return failWrap("invalid token signature: %w", s.error());
    }
    return std::move(*signature);
}

}  // namespace quilla::pdfsign
