// A PKCS#11 module for tests that wraps a real module (SoftHSM by default) and
// injects the faults that a real token cannot be made to show: slow, hanging
// or crashing initialisation, failing slots, token and mechanism flags,
// duplicate objects, broken certificates, wrong signatures, changing serial
// numbers, and children that keep the worker's reply descriptor open.
//
// Configuration: the file "<this module's path>.conf" when it exists, else the
// environment variable QUILLA_FAULT; one "key" or "key=value" per line (or
// separated by commas). Keys are listed in fault_pkcs11.hpp.
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The made-up slot of extra_bad_slot and only_bad_slot. The slot and token info wrappers answer
// for it themselves, so no shifted real slot id may equal it.
constexpr CK_SLOT_ID kBadSlot = 0x7777;
// The handle W_FindObjects invents for junk_cert; W_GetAttributeValue recognises it and answers
// without the real module.
constexpr CK_OBJECT_HANDLE kJunkCert = 0x7FFF0001;

// Filled by setUp before the function table is handed out, and only read by the wrappers.
std::map<std::string, std::string> config;
CK_FUNCTION_LIST* real = nullptr;
// A copy of the real module's table with some entries replaced; the other calls go straight to the
// real module. Callers keep a pointer to it, so it has to live as long as this module.
CK_FUNCTION_LIST wrapped;
// Counts successful calls over all slots together, for serial_flip.
int tokenInfoCalls = 0;
// Per session: whether the running search is for certificates or keys.
std::map<CK_SESSION_HANDLE, CK_OBJECT_CLASS> searchClass;
// True from the start of a certificate search until its one junk handle has been returned.
std::map<CK_SESSION_HANDLE, bool> junkPending;

// Presence alone switches a fault on, so "dup_key=0" enables it just as "dup_key" does.
bool has(const char* key) {
    return config.count(key) != 0;
}
// Base 0 accepts decimal, "0x30" as hexadecimal and a leading zero as octal. The fallback is for
// an absent key only; a key without a value gives 0.
unsigned long num(const char* key, unsigned long fallback = 0) {
    auto it = config.find(key);
    return it == config.end() ? fallback : strtoul(it->second.c_str(), nullptr, 0);
}
std::string text(const char* key, const std::string& fallback = "") {
    auto it = config.find(key);
    return it == config.end() ? fallback : it->second;
}

// Splits at newlines and commas, so a value cannot contain a comma. "init_delay_ms=200, dup_key"
// gives two entries. Items starting with '#' are skipped, and a repeated key keeps its last value.
void parseConfig(const std::string& all) {
    std::string item;
    // The added newline ends the last item, which would otherwise be lost.
    for (char c : all + "\n") {
        if (c == '\n' || c == ',') {
            while (!item.empty() && (item.back() == ' ' || item.back() == '\r')) {
                item.pop_back();
            }
            size_t start = item.find_first_not_of(' ');
            item = start == std::string::npos ? "" : item.substr(start);
            if (!item.empty() && item[0] != '#') {
                // Only the first '=' separates, so a value may contain more of them.
                auto eq = item.find('=');
                config[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
            }
            item.clear();
        } else {
            item += c;
        }
    }
}

void loadConfig() {
    Dl_info info{};
    // Asks the loader for the path of the library that holds this very function. That is how each
    // copy of the module finds its own settings file. An empty file counts as found, and the
    // environment is then not read.
    if (dladdr(reinterpret_cast<void*>(&loadConfig), &info) != 0 && info.dli_fname != nullptr) {
        std::ifstream in(std::string(info.dli_fname) + ".conf");
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            parseConfig(ss.str());
            return;
        }
    }
    if (const char* env = getenv("QUILLA_FAULT")) {
        parseConfig(env);
    }
}

// Slot ids as this module shows them are the wrapped module's plus slot_shift.
CK_SLOT_ID unshift(CK_SLOT_ID slot) {
    // With slot_shift=2 the caller's slot 5 is the real slot 3. The made-up bad slot has no real
    // counterpart and stays as it is.
    return slot == kBadSlot ? slot : slot - num("slot_shift");
}

void sleepMs(unsigned long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until `path` exists, at most `maxMs`.
void waitForFile(const std::string& path, unsigned long maxMs) {
    // The steady clock keeps the limit right if the system time changes. Running out of time is
    // not reported; C_Initialize simply goes on.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
        sleepMs(5);
    }
}

void hang() {
    // pause returns after a handled signal, so only the loop makes this endless.
    for (;;) {
        pause();
    }
}

void note(const std::string& line) {
    std::string path = text("touch");
    if (path.empty()) {
        return;
    }
    // O_APPEND with a single write puts each line at the end of the file, even when several
    // processes write to it.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string l = line + "\n";
        ssize_t n = write(fd, l.data(), l.size());
        (void)n;
        close(fd);
    }
}

// PKCS#11 text fields have a fixed size, are padded with blanks and have no terminating zero.
// "abc" in the 16-byte serial number becomes "abc" and 13 blanks; a longer value is cut.
void setPadded(unsigned char* field, size_t size, const std::string& value) {
    memset(field, ' ', size);
    memcpy(field, value.data(), value.size() < size ? value.size() : size);
}

// A child that keeps the inherited descriptor 3 open for a while.
void leaveDescendant(bool escape) {
    pid_t pid = fork();
    if (pid == 0) {
        // A new session takes the child out of the parent's process group, so a signal sent to
        // that group does not reach it.
        if (escape) {
            setsid();
        }
        sleepMs(num("descendant_ms", 20000));
        // _exit skips the exit handlers and buffered output that the child inherited from its
        // parent.
        _exit(0);
    }
    if (pid > 0) {
        note("descendant " + std::to_string(pid));
    }
}

// The faults run in a fixed order, so several can be combined. The note comes first, so it is
// written even if the call then hangs or ends the process. Writes to descriptor 3 and child
// processes come before exit_code, and delay and gate before hang, crash and failure. The real
// module is initialised only if none of these ended the call.
CK_RV W_Initialize(CK_VOID_PTR args) {
    Dl_info self{};
    std::string name;
    if (dladdr(reinterpret_cast<void*>(&W_Initialize), &self) != 0 && self.dli_fname != nullptr) {
        name = self.dli_fname;
        name = name.substr(name.find_last_of('/') + 1);
    }
    note("init " + std::to_string(getpid()) + " " + name);
    if (has("fd3_garbage")) {
        ssize_t n = write(3, "garbage\n", 8);
        (void)n;
    }
    if (has("fd3_flood")) {
        // One block is 1 MiB and is written five times. If descriptor 3 is a pipe, the write
        // blocks while nobody reads.
        std::string block(1 << 20, ' ');
        for (int i = 0; i < 5; ++i) {
            if (write(3, block.data(), block.size()) < 0) {
                break;
            }
        }
    }
    if (has("fd3_descendant")) {
        leaveDescendant(false);
    }
    if (has("fd3_escape")) {
        leaveDescendant(true);
    }
    if (has("exit_code")) {
        _exit(static_cast<int>(num("exit_code")));
    }
    if (has("init_delay_ms")) {
        sleepMs(num("init_delay_ms"));
    }
    if (has("init_wait")) {
        waitForFile(text("init_wait"), num("init_wait_max_ms", 60000));
    }
    if (has("init_hang")) {
        hang();
    }
    if (has("init_crash")) {
        abort();
    }
    if (has("init_fail")) {
        return num("init_fail");
    }
    CK_RV rv = real->C_Initialize(args);
    // The real module has been initialised at this point; only the return code is changed.
    if (rv == CKR_OK && has("init_already")) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    return rv;
}

// Keeps the PKCS#11 two-call convention: a null list asks for the count, and a list that is too
// short gets the needed count with CKR_BUFFER_TOO_SMALL. no_tokens wins over only_bad_slot, which
// wins over extra_bad_slot.
CK_RV W_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (has("slotlist_fail")) {
        return CKR_DEVICE_ERROR;
    }
    bool extra = has("extra_bad_slot");
    if (has("no_tokens")) {
        *count = 0;
        return CKR_OK;
    }
    if (has("only_bad_slot")) {
        if (list != nullptr) {
            if (*count < 1) {
                *count = 1;
                return CKR_BUFFER_TOO_SMALL;
            }
            list[0] = kBadSlot;
        }
        *count = 1;
        return CKR_OK;
    }
    CK_ULONG n = 0;
    // Counts the real slots even when a list was passed, because the caller's list must also hold
    // the extra slot: two real slots and the bad one need room for 3.
    CK_RV rv = real->C_GetSlotList(present, nullptr, &n);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG total = n + (extra ? 1 : 0);
    if (list == nullptr) {
        *count = total;
        return CKR_OK;
    }
    if (*count < total) {
        *count = total;
        return CKR_BUFFER_TOO_SMALL;
    }
    // One element more than needed, so that data() is not null when there are no slots. A null
    // list would turn the next call into another count query.
    std::vector<CK_SLOT_ID> slots(n + 1);
    rv = real->C_GetSlotList(present, slots.data(), &n);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG out = 0;
    if (extra) {
        list[out++] = kBadSlot;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
        list[out++] = slots[i] + num("slot_shift");
    }
    *count = out;
    return CKR_OK;
}

CK_RV W_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (has("slotinfo_fail")) {
        return CKR_SLOT_ID_INVALID;
    }
    if (slot == kBadSlot) {
        memset(info, 0, sizeof *info);
        setPadded(info->slotDescription, sizeof info->slotDescription, "broken slot");
        setPadded(info->manufacturerID, sizeof info->manufacturerID, "fault");
        // Claims that a token is present, so a caller goes on to ask for the token info, and that
        // is the call that fails.
        info->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
        return CKR_OK;
    }
    return real->C_GetSlotInfo(unshift(slot), info);
}

CK_RV W_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (slot == kBadSlot || has("tokeninfo_fail")) {
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = real->C_GetTokenInfo(unshift(slot), info);
    if (rv != CKR_OK) {
        return rv;
    }
    ++tokenInfoCalls;
    // Set before clear, so a bit named in both settings ends up cleared.
    info->flags |= num("token_flags_set");
    info->flags &= ~num("token_flags_clear");
    if (has("min_pin")) {
        info->ulMinPinLen = num("min_pin");
    }
    if (has("max_pin")) {
        info->ulMaxPinLen = num("max_pin");
    }
    if (has("blank_token")) {
        setPadded(info->label, sizeof info->label, "");
        setPadded(info->serialNumber, sizeof info->serialNumber, "");
    }
    // Comes after blank_token, so the two together give a blank label with a chosen serial number.
    if (has("serial")) {
        setPadded(info->serialNumber, sizeof info->serialNumber, text("serial"));
    }
    if (has("serial_flip") && tokenInfoCalls > 1) {
        // Choosing between two letters makes sure the serial number differs from the real one,
        // even if that starts with 'X'.
        info->serialNumber[0] = info->serialNumber[0] == 'X' ? 'Y' : 'X';
    }
    return CKR_OK;
}

CK_RV W_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (has("mechlist_fail")) {
        return CKR_DEVICE_ERROR;
    }
    CK_ULONG n = 0;
    slot = unshift(slot);
    CK_RV rv = real->C_GetMechanismList(slot, nullptr, &n);
    if (rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_MECHANISM_TYPE> all(n);
    rv = real->C_GetMechanismList(slot, all.data(), &n);
    if (rv != CKR_OK) {
        return rv;
    }
    // The second call may report fewer entries than the first, so the list is cut to what was
    // really filled in.
    all.resize(n);
    std::vector<CK_MECHANISM_TYPE> kept;
    for (auto m : all) {
        if (!(m == CKM_RSA_PKCS && has("no_rsa_pkcs"))) {
            kept.push_back(m);
        }
    }
    // The count is taken after filtering, so the size query and the real query agree: ten
    // mechanisms without CKM_RSA_PKCS are nine both times.
    if (list == nullptr) {
        *count = kept.size();
        return CKR_OK;
    }
    if (*count < kept.size()) {
        *count = kept.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(list, kept.data(), kept.size() * sizeof(CK_MECHANISM_TYPE));
    *count = kept.size();
    return CKR_OK;
}

CK_RV W_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    CK_RV rv = real->C_GetMechanismInfo(unshift(slot), type, info);
    if (rv == CKR_OK && type == CKM_RSA_PKCS && has("rsa_no_sign")) {
        // The mechanism stays in the list but no longer claims to sign, unlike with no_rsa_pkcs,
        // which hides it.
        info->flags &= ~CKF_SIGN;
    }
    return rv;
}

CK_RV W_FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
    // Stands for a template without a class. It equals neither certificate nor private key, so
    // such a search is left unaltered.
    CK_OBJECT_CLASS cls = static_cast<CK_OBJECT_CLASS>(-1);
    for (CK_ULONG i = 0; i < n; ++i) {
        if (tmpl[i].type == CKA_CLASS && tmpl[i].ulValueLen == sizeof cls) {
            memcpy(&cls, tmpl[i].pValue, sizeof cls);
        }
    }
    searchClass[s] = cls;
    // Set anew for each search, so a junk handle left over from an unfinished one is not carried
    // along.
    junkPending[s] = cls == CKO_CERTIFICATE && has("junk_cert");
    return real->C_FindObjectsInit(s, tmpl, n);
}

// Returns the junk handle first, then what the real module finds, then copies of that batch. The
// search state comes from W_FindObjectsInit for the same session.
CK_RV W_FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                    CK_ULONG_PTR count) {
    CK_OBJECT_CLASS cls = searchClass[s];
    bool dup =
        (cls == CKO_PRIVATE_KEY && has("dup_key")) || (cls == CKO_CERTIFICATE && has("dup_cert"));
    CK_ULONG offset = 0;
    if (junkPending[s] && max > 0) {
        out[0] = kJunkCert;
        offset = 1;
        junkPending[s] = false;
    }
    CK_ULONG room = max - offset;
    if (dup) {
        // Asks for about half, to leave space for the copies: with max 10 and no junk, 5 objects
        // and 5 copies fill the array. Rounding up keeps room at 1 when max is 1; asking for 0
        // would look like the end of the search.
        room = (room + 1) / 2;
    }
    CK_ULONG n = 0;
    CK_RV rv = real->C_FindObjects(s, out + offset, room, &n);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG total = offset + n;
    if (dup) {
        for (CK_ULONG i = 0; i < n && total < max; ++i) {
            // Copies follow the whole batch, so objects a and b come back as a, b, a, b.
            out[total++] = out[offset + i];
        }
    }
    *count = total;
    return CKR_OK;
}

// The junk object has only a value and an id; other attributes are marked unavailable. As with a
// real object, a null pValue gets just the length.
CK_RV W_GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR attrs,
                          CK_ULONG n) {
    if (h != kJunkCert) {
        return real->C_GetAttributeValue(s, h, attrs, n);
    }
    static const char junk[] = "not a certificate";
    static const unsigned char id[] = {0x42};
    for (CK_ULONG i = 0; i < n; ++i) {
        const void* src = nullptr;
        CK_ULONG len = 0;
        if (attrs[i].type == CKA_VALUE) {
            src = junk;
            // Leaves out the terminating zero, so the value is 17 bytes long.
            len = sizeof junk - 1;
        } else if (attrs[i].type == CKA_ID) {
            src = id;
            len = sizeof id;
        } else {
            attrs[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            continue;
        }
        if (attrs[i].pValue != nullptr && attrs[i].ulValueLen >= len) {
            memcpy(attrs[i].pValue, src, len);
        }
        attrs[i].ulValueLen = len;
    }
    return CKR_OK;
}

CK_RV W_Sign(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
             CK_ULONG_PTR sigLen) {
    // Hang and delay also hit the call that only asks for the signature's length.
    if (has("sign_hang")) {
        hang();
    }
    if (has("sign_delay_ms")) {
        sleepMs(num("sign_delay_ms"));
    }
    CK_RV rv = real->C_Sign(s, data, len, sig, sigLen);
    // A size query has no signature to spoil and passes unchanged. Flipping one bit of the last
    // byte keeps the length right, so the fault shows only when the signature is verified.
    if (rv == CKR_OK && sig != nullptr && *sigLen > 0 && has("bad_signature")) {
        sig[*sigLen - 1] ^= 0x01;
    }
    return rv;
}

CK_RV W_SetPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
               CK_ULONG newLen) {
    if (has("setpin_hang")) {
        hang();
    }
    // The real module is not called, so the token keeps its old PIN.
    if (has("setpin_fail")) {
        return num("setpin_fail");
    }
    return real->C_SetPIN(s, oldPin, oldLen, newPin, newLen);
}

CK_RV W_Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    // The real token sees no login attempt, so its own count of wrong PINs is not affected.
    if (has("login_fail")) {
        return num("login_fail");
    }
    return real->C_Login(s, user, pin, len);
}

CK_RV W_GetSessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR info) {
    CK_RV rv = real->C_GetSessionInfo(s, info);
    if (rv == CKR_OK && has("session_state")) {
        info->state = num("session_state");
    }
    return rv;
}

CK_RV W_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR session) {
    if (has("opensession_fail")) {
        return CKR_DEVICE_ERROR;
    }
    return real->C_OpenSession(unshift(slot), flags, app, notify, session);
}

// A non-null `real` marks a finished setup. On failure it is null again, so the next call reads
// the settings and tries to load the target once more.
bool setUp() {
    if (real != nullptr) {
        return true;
    }
    loadConfig();
    std::string target = text("target", "/usr/lib/softhsm/libsofthsm2.so");
    // RTLD_LOCAL keeps the target's symbols out of the global scope; its C_GetFunctionList has the
    // same name as the one exported here.
    void* lib = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (get == nullptr || get(&real) != CKR_OK || real == nullptr) {
        real = nullptr;
        return false;
    }
    // The overrides go into a copy. Writing them into the real table would make each wrapper call
    // itself.
    wrapped = *real;
    wrapped.C_Initialize = W_Initialize;
    wrapped.C_GetSlotList = W_GetSlotList;
    wrapped.C_GetSlotInfo = W_GetSlotInfo;
    wrapped.C_GetTokenInfo = W_GetTokenInfo;
    wrapped.C_GetMechanismList = W_GetMechanismList;
    wrapped.C_GetMechanismInfo = W_GetMechanismInfo;
    wrapped.C_FindObjectsInit = W_FindObjectsInit;
    wrapped.C_FindObjects = W_FindObjects;
    wrapped.C_GetAttributeValue = W_GetAttributeValue;
    wrapped.C_Sign = W_Sign;
    wrapped.C_SetPIN = W_SetPIN;
    wrapped.C_Login = W_Login;
    wrapped.C_GetSessionInfo = W_GetSessionInfo;
    wrapped.C_OpenSession = W_OpenSession;
    return true;
}

}  // namespace

// The entry point through which a PKCS#11 caller gets all other functions. The first call reads
// the settings and loads the target, so the settings must be in place by then; later calls return
// the same table.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!setUp()) {
        return CKR_GENERAL_ERROR;
    }
    *list = &wrapped;
    return CKR_OK;
}
