#include "token/pkcs11_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/secret.hpp"
#include "token/embedded_driver.hpp"

namespace quilla {

namespace {

struct CkrEntry {
    CK_RV value;
    const char* name;
};

// Return values of the PKCS#11 standard (v2.40 and v3.0).
constexpr CkrEntry kCkrNames[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"},
    {0x9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x1B, "CKR_ACTION_PROHIBITED"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x42, "CKR_AEAD_DECRYPT_FAILED"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"},
    {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1B6, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1B7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1B8, "CKR_PIN_TOO_WEAK"},
    {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED"},
    {0x202, "CKR_OPERATION_CANCEL_FAILED"},
    {0x80000000, "CKR_VENDOR_DEFINED"},
};

// DigestInfo prefixes of PKCS #1 v1.5 (AlgorithmIdentifier with NULL parameters).
struct DigestPrefix {
    size_t length;
    Bytes prefix;
};

const std::vector<DigestPrefix>& digestPrefixes() {
    static const std::vector<DigestPrefix> table = {
        {20,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
          0x14}},
        {32,
         {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
          0x05, 0x00, 0x04, 0x20}},
        {48,
         {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
          0x05, 0x00, 0x04, 0x30}},
        {64,
         {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
          0x05, 0x00, 0x04, 0x40}},
    };
    return table;
}

const Error& notInitialized() {
    static const Error e("PKCS#11 context not initialized");
    return e;
}

// Runs `fn` on every way out of a scope.
template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
    ~ScopeExit() { fn_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    F fn_;
};

// A listing reads the certificates one search round returns.
constexpr CK_ULONG kListedCertificates = 20;

// One search round: the handles of at most `most` objects matching the
// template, the search always finalised. `what` names them in errors.
Result<std::vector<CK_OBJECT_HANDLE>> findObjects(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session,
                                                  CK_ATTRIBUTE* findTemplate, CK_ULONG count,
                                                  CK_ULONG most, std::string_view what) {
    CK_RV rv = ctx->C_FindObjectsInit(session, findTemplate, count);
    if (rv != CKR_OK) {
        return failWrap("find " + std::string(what) + " init failed: %w", pkcs11Error(rv));
    }
    std::vector<CK_OBJECT_HANDLE> handles(most);
    CK_ULONG found = 0;
    rv = ctx->C_FindObjects(session, handles.data(), most, &found);
    ctx->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        return failWrap("find " + std::string(what) + " failed: %w", pkcs11Error(rv));
    }
    handles.resize(std::min(found, most));
    return handles;
}

// The objects of one class under one CKA_ID (see findObjects).
Result<std::vector<CK_OBJECT_HANDLE>> findWithID(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session,
                                                 CK_OBJECT_CLASS objectClass, const Bytes& id,
                                                 CK_ULONG most, std::string_view what) {
    Bytes idCopy = id;  // the module's template is not const
    CK_ATTRIBUTE findTemplate[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_ID, idCopy.empty() ? nullptr : idCopy.data(), idCopy.size()}};
    return findObjects(ctx, session, findTemplate, 2, most, what);
}

}  // namespace

std::string ckrName(CK_RV rv) {
    for (const auto& e : kCkrNames) {
        if (e.value == rv) {
            return e.name;
        }
    }
    return "";
}

Error pkcs11Error(CK_RV rv) {
    Error e(strformat("pkcs11: 0x%lX: %s", static_cast<unsigned long>(rv), ckrName(rv).c_str()));
    e.withCode("pkcs11", static_cast<int64_t>(rv));
    return e;
}

std::string ckText(const unsigned char* field, size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

Result<Bytes> makeDigestInfo(const Bytes& digest) {
    for (const auto& p : digestPrefixes()) {
        if (p.length == digest.size()) {
            Bytes out = p.prefix;
            out.insert(out.end(), digest.begin(), digest.end());
            return out;
        }
    }
    return fail(strformat("unsupported digest length: %zu", digest.size()));
}

Result<std::unique_ptr<singleTokenReader>> newSingleTokenReader(std::string path) {
    if (path.empty()) {
        path = FindEmbeddedDriver();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return fail("DLL file not found: " + path);
    }
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return fail("failed to load PKCS#11 DLL from " + path);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (getList == nullptr || getList(&functions) != CKR_OK || functions == nullptr) {
        ::dlclose(handle);
        return fail("failed to load PKCS#11 DLL from " + path);
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = functions->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        ::dlclose(handle);
        return failWrap("failed to initialize PKCS#11 context: %w", pkcs11Error(rv));
    }
    return std::make_unique<singleTokenReader>(handle, functions, path);
}

Result<std::vector<TokenInfo>> singleTokenReader::ListTokens() {
    if (ctx_ == nullptr) {
        return fail(notInitialized());
    }
    CK_ULONG count = 0;
    CK_RV rv = ctx_->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots;
    if (rv == CKR_OK) {
        slots.resize(count);
        rv = ctx_->C_GetSlotList(CK_TRUE, slots.data(), &count);
        slots.resize(count);
    }
    if (rv != CKR_OK) {
        return failWrap("failed to get slot list: %w", pkcs11Error(rv));
    }
    std::vector<TokenInfo> tokens;
    std::optional<Error> pending;
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO slotInfo{};
        rv = ctx_->C_GetSlotInfo(slot, &slotInfo);
        if (rv != CKR_OK) {
            pending = Error::wrap("C_GetSlotInfo: %w", pkcs11Error(rv));
            continue;
        }
        if ((slotInfo.flags & CKF_TOKEN_PRESENT) == 0) {
            continue;
        }
        CK_TOKEN_INFO info{};
        rv = ctx_->C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK) {
            pending = Error::wrap("C_GetTokenInfo: %w", pkcs11Error(rv));
            continue;
        }
        TokenInfo t;
        t.Label = trimmed(ckText(info.label, sizeof info.label));
        t.Manufacturer = trimmed(ckText(info.manufacturerID, sizeof info.manufacturerID));
        t.Model = trimmed(ckText(info.model, sizeof info.model));
        t.SerialNumber = trimmed(ckText(info.serialNumber, sizeof info.serialNumber));
        if (t.Label.empty() && t.SerialNumber.empty()) {
            continue;
        }
        t.NativeSlot = 0;
        t.SlotID = slot;
        tokens.push_back(std::move(t));
    }
    if (!tokens.empty() || !pending) {
        return tokens;
    }
    return fail(*pending);
}

Result<std::vector<CertificateInfo>> singleTokenReader::ListCertificates(uint64_t slot) {
    if (ctx_ == nullptr) {
        return fail(notInitialized());
    }
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = ctx_->C_OpenSession(static_cast<CK_SLOT_ID>(slot), CKF_SERIAL_SESSION, nullptr,
                                   nullptr, &session);
    if (rv != CKR_OK) {
        return failWrap("failed to open session: %w", pkcs11Error(rv));
    }
    ScopeExit closeSession([&] { ctx_->C_CloseSession(session); });

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE findTemplate[] = {{CKA_CLASS, &certClass, sizeof certClass}};
    auto handles = findObjects(ctx_, session, findTemplate, 1, kListedCertificates, "objects");
    if (!handles) {
        return std::unexpected(handles.error());
    }
    std::vector<CertificateInfo> certs;
    for (CK_OBJECT_HANDLE handle : *handles) {
        CK_ATTRIBUTE attrs[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
        if (ctx_->C_GetAttributeValue(session, handle, attrs, 2) != CKR_OK ||
            attrs[0].ulValueLen == CK_UNAVAILABLE_INFORMATION ||
            attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            continue;
        }
        Bytes value(attrs[0].ulValueLen), id(attrs[1].ulValueLen);
        attrs[0].pValue = value.empty() ? nullptr : value.data();
        attrs[1].pValue = id.empty() ? nullptr : id.data();
        if (ctx_->C_GetAttributeValue(session, handle, attrs, 2) != CKR_OK) {
            continue;
        }
        value.resize(attrs[0].ulValueLen);
        id.resize(attrs[1].ulValueLen);
        if (value.empty()) {
            continue;
        }
        auto info = certificateInfoFromDer(value);
        if (!info) {
            continue;
        }
        info->ID = std::move(id);
        certs.push_back(std::move(*info));
    }
    return certs;
}

namespace {

// How many certificates on the token carry the chosen certificate's CKA_ID and
// DER, counting those the first search round returns (at most 20, as a
// listing reads). Reads no certificate further than its bytes.
Result<int> chosenCertificateCount(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session,
                                   const CertificateInfo& cert) {
    auto handles =
        findWithID(ctx, session, CKO_CERTIFICATE, cert.ID, kListedCertificates, "objects");
    if (!handles) {
        return std::unexpected(handles.error());
    }
    if (cert.Raw.empty()) {
        return 0;
    }
    // Buffers of exactly the chosen sizes: a longer value does not fit
    // (CKR_BUFFER_TOO_SMALL), a shorter one reports its own length. The ID is
    // compared too, for modules that search by class alone.
    Bytes value(cert.Raw.size()), id(cert.ID.size());
    int matches = 0;
    for (CK_OBJECT_HANDLE handle : *handles) {
        CK_ATTRIBUTE attrs[] = {{CKA_VALUE, value.data(), value.size()},
                                {CKA_ID, id.empty() ? nullptr : id.data(), id.size()}};
        if (ctx->C_GetAttributeValue(session, handle, attrs, 2) == CKR_OK &&
            attrs[0].ulValueLen == cert.Raw.size() && attrs[1].ulValueLen == cert.ID.size() &&
            value == cert.Raw && id == cert.ID) {
            ++matches;
        }
    }
    return matches;
}

}  // namespace

Result<Bytes> singleTokenReader::SignHash(uint64_t slotID, const std::string& serial,
                                          const CertificateInfo& cert, const std::string& pin,
                                          const Bytes& digest,
                                          const std::function<void()>& checked) {
    if (ctx_ == nullptr) {
        return fail(notInitialized());
    }
    auto slot = static_cast<CK_SLOT_ID>(slotID);
    CK_TOKEN_INFO info{};
    CK_RV rv = ctx_->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) {
        return fail(pkcs11Error(rv));
    }
    if (trimmed(ckText(info.serialNumber, sizeof info.serialNumber)) != serial) {
        return fail("USB changed before PIN login");
    }
    CK_SESSION_HANDLE session = 0;
    rv = ctx_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        return failWrap("failed to open read-write session: %w", pkcs11Error(rv));
    }
    ScopeExit closeSession([&] { ctx_->C_CloseSession(session); });
    auto matches = chosenCertificateCount(ctx_, session, cert);
    if (!matches) {
        return std::unexpected(matches.error());
    }
    if (*matches != 1) {
        return fail("certificate changed before PIN login");
    }
    if (checked) {
        checked();
    }
    auto digestInfo = makeDigestInfo(digest);
    if (!digestInfo) {
        return std::unexpected(digestInfo.error());
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        return fail("PIN USB đã bị khóa; liên hệ nhà cung cấp để mở khóa");
    }
    CK_ULONG count = 0;
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    rv = ctx_->C_GetMechanismList(slot, nullptr, &count);
    if (rv == CKR_OK) {
        mechanisms.resize(count);
        rv = ctx_->C_GetMechanismList(slot, mechanisms.data(), &count);
        mechanisms.resize(count);
    }
    if (rv != CKR_OK) {
        return failWrap("không đọc được khả năng ký của USB: %w", pkcs11Error(rv));
    }
    bool hasRsa = false;
    for (CK_MECHANISM_TYPE m : mechanisms) {
        if (m == CKM_RSA_PKCS) {
            hasRsa = true;
            break;
        }
    }
    if (!hasRsa) {
        return fail("USB không hỗ trợ RSA PKCS#1 để ký digest; chưa gửi PIN");
    }
    CK_MECHANISM_INFO mechInfo{};
    rv = ctx_->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &mechInfo);
    if (rv != CKR_OK) {
        return fail(pkcs11Error(rv));
    }
    if ((mechInfo.flags & CKF_SIGN) == 0) {
        return fail("cơ chế RSA của USB không cho phép ký");
    }

    Secret pinCopy = pin;  // the module's argument is not const
    rv = ctx_->C_Login(session, CKU_USER,
                       pinCopy.empty()
                           ? nullptr
                           : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pinCopy.data())),
                       pinCopy.size());
    if (rv != CKR_OK) {
        return failWrap("failed to login: %w (verify PIN)", pkcs11Error(rv));
    }
    ScopeExit logout([&] { ctx_->C_Logout(session); });

    // Two at most: a second key under the same CKA_ID makes the choice unclear.
    auto keys = findWithID(ctx_, session, CKO_PRIVATE_KEY, cert.ID, 2, "private key");
    if (!keys) {
        return std::unexpected(keys.error());
    }
    if (keys->size() != 1) {
        return fail("failed to find matching private key on token");
    }
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    rv = ctx_->C_SignInit(session, &mechanism, keys->front());
    if (rv != CKR_OK) {
        return failWrap("sign init failed: %w", pkcs11Error(rv));
    }
    CK_ULONG sigLen = 0;
    rv = ctx_->C_Sign(session, digestInfo->data(), digestInfo->size(), nullptr, &sigLen);
    Bytes signature;
    if (rv == CKR_OK) {
        signature.resize(sigLen);
        rv = ctx_->C_Sign(session, digestInfo->data(), digestInfo->size(), signature.data(),
                          &sigLen);
        signature.resize(sigLen);
    }
    if (rv != CKR_OK) {
        return failWrap("signing failed: %w", pkcs11Error(rv));
    }
    return signature;
}

}  // namespace quilla
