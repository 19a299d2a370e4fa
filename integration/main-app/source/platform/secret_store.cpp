#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace quilla {

namespace {

const SecretSchema* itemSchema() {
    static const SecretSchema schema = {"com.quillasign.GenericPassword",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretFree {
    void operator()(gchar* s) const { secret_password_free(s); }
};

Error secretError(const char* what, GError* raw) {
    GErrorPtr e(raw);
    return Error(std::string(what) + ": " + (e ? e->message : "unknown error"));
}

class LibsecretStore : public SecretStore {
  public:
    Status store(const std::string& service, const std::string& account, const std::string& label,
                 const std::string& secret) override {
        GError* err = nullptr;
        gboolean ok = secret_password_store_sync(
            itemSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &err,
            "service", service.c_str(), "account", account.c_str(), nullptr);
        if (!ok || err != nullptr) {
            return std::unexpected(secretError("secret store", err));
        }
        return {};
    }

    Result<std::string> lookup(const std::string& service, const std::string& account) override {
        GError* err = nullptr;
        std::unique_ptr<gchar, SecretFree> value(
            secret_password_lookup_sync(itemSchema(), nullptr, &err, "service", service.c_str(),
                                        "account", account.c_str(), nullptr));
        if (err != nullptr) {
            return std::unexpected(secretError("secret lookup", err));
        }
        return value ? std::string(value.get()) : std::string();
    }

    Status remove(const std::string& service, const std::string& account) override {
        GError* err = nullptr;
        secret_password_clear_sync(itemSchema(), nullptr, &err, "service", service.c_str(),
                                   "account", account.c_str(), nullptr);
        if (err != nullptr) {
            return std::unexpected(secretError("secret remove", err));
        }
        return {};
    }
};

}  // namespace

SecretStore& systemSecretStore() {
    static LibsecretStore store;
    return store;
}

}  // namespace quilla
