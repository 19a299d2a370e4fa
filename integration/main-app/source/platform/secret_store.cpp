#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "support/lazy_library.hpp"

namespace quilla {

namespace {

// libsecret (and the GLib it brings) is opened by the agent (see
// support/lazy_library.hpp); while it cannot be opened there is no secret
// store, and each call tries to open it again.
struct LibSecret {
    decltype(&::secret_password_store_sync) store = nullptr;
    decltype(&::secret_password_lookup_sync) lookup = nullptr;
    decltype(&::secret_password_clear_sync) clear = nullptr;
    decltype(&::secret_password_free) free = nullptr;
    decltype(&::g_error_free) errorFree = nullptr;
};

Result<LibSecret> bindLibSecret(const LazyLibrary& library) {
    LibSecret table;
    Status bound;
    auto bind = [&bound]<typename T>(T& slot, const LazyLibrary& from, const char* name) {
        if (!bound) {
            return;
        }
        auto p = from.get<T>(name);
        if (!p) {
            bound = std::unexpected(p.error());
            return;
        }
        slot = *p;
    };
    bind(table.store, library, "secret_password_store_sync");
    bind(table.lookup, library, "secret_password_lookup_sync");
    bind(table.clear, library, "secret_password_clear_sync");
    bind(table.free, library, "secret_password_free");
    // libsecret links GLib, so its g_error_free is found through its handle.
    bind(table.errorFree, library, "g_error_free");
    if (!bound) {
        return std::unexpected(bound.error());
    }
    return table;
}

const LibraryTable<LibSecret>& libsecretTable() {
    static const LibraryTable<LibSecret> table("libsecret-1.so.0", bindLibSecret);
    return table;
}

// The table, or why the library cannot be used now.
Result<const LibSecret*> libsecret() {
    return libsecretTable().get();
}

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
    void operator()(GError* e) const { libsecretTable().ifBound()->errorFree(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretFree {
    void operator()(gchar* s) const { libsecretTable().ifBound()->free(s); }
};

Error secretError(const char* what, GError* raw) {
    GErrorPtr e(raw);
    return Error(std::string(what) + ": " + (e ? e->message : "unknown error"));
}

Error unavailable(const char* what, const Error& why) {
    return Error(std::string(what) + ": " + why.text());
}

class LibsecretStore : public SecretStore {
  public:
    Status store(const std::string& service, const std::string& account, const std::string& label,
                 const std::string& secret) override {
        auto lib = libsecret();
        if (!lib) {
            return std::unexpected(unavailable("secret store", lib.error()));
        }
        GError* err = nullptr;
        gboolean ok = (*lib)->store(itemSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret.c_str(), nullptr, &err, "service", service.c_str(),
                                    "account", account.c_str(), nullptr);
        if (!ok || err != nullptr) {
            return std::unexpected(secretError("secret store", err));
        }
        return {};
    }

    Result<std::string> lookup(const std::string& service, const std::string& account) override {
        auto lib = libsecret();
        if (!lib) {
            return std::unexpected(unavailable("secret lookup", lib.error()));
        }
        GError* err = nullptr;
        std::unique_ptr<gchar, SecretFree> value(
            (*lib)->lookup(itemSchema(), nullptr, &err, "service", service.c_str(), "account",
                           account.c_str(), nullptr));
        if (err != nullptr) {
            return std::unexpected(secretError("secret lookup", err));
        }
        return value ? std::string(value.get()) : std::string();
    }

    Status remove(const std::string& service, const std::string& account) override {
        auto lib = libsecret();
        if (!lib) {
            return std::unexpected(unavailable("secret remove", lib.error()));
        }
        GError* err = nullptr;
        (*lib)->clear(itemSchema(), nullptr, &err, "service", service.c_str(), "account",
                      account.c_str(), nullptr);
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

Status openSecretStoreLibrary() {
    auto lib = libsecret();
    if (!lib) {
        return std::unexpected(lib.error());
    }
    return {};
}

}  // namespace quilla
