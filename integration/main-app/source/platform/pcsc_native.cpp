#include "platform/pcsc_native.hpp"

#include <winscard.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/lazy_library.hpp"

namespace quilla {

namespace {
constexpr size_t kNameBufferBytes = 8192;
constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";

// libpcsclite is opened by the agent (see support/lazy_library.hpp), so the
// token workers never load it; while it cannot be opened there is no PC/SC
// service, and each call tries to open it again.
struct LibPcsc {
    decltype(&::SCardEstablishContext) establish = nullptr;
    decltype(&::SCardReleaseContext) release = nullptr;
    decltype(&::SCardCancel) cancel = nullptr;
    decltype(&::SCardListReaders) listReaders = nullptr;
    decltype(&::SCardGetStatusChange) getStatusChange = nullptr;
};

Result<LibPcsc> bindLibPcsc(const LazyLibrary& library) {
    LibPcsc t;
    Status bound;
    auto bind = [&]<typename T>(T& slot, const char* name) {
        if (!bound) {
            return;
        }
        auto p = library.get<T>(name);
        if (!p) {
            bound = std::unexpected(p.error());
            return;
        }
        slot = *p;
    };
    bind(t.establish, "SCardEstablishContext");
    bind(t.release, "SCardReleaseContext");
    bind(t.cancel, "SCardCancel");
    bind(t.listReaders, "SCardListReaders");
    bind(t.getStatusChange, "SCardGetStatusChange");
    if (!bound) {
        return std::unexpected(bound.error());
    }
    return t;
}

// The table, or null when the library cannot be used (yet).
const LibPcsc* pcsc() {
    static const LibraryTable<LibPcsc> table("libpcsclite.so.1", bindLibPcsc);
    auto t = table.get();
    return t ? *t : nullptr;
}

}  // namespace

struct QxReaderTable {
    char names[kNameBufferBytes];
    SCARD_READERSTATE states[kQxMaxReaders + 1];
    uint32_t count;
};

void QxReaderTableFree::operator()(QxReaderTable* t) const {
    std::free(t);
}

QxReaderTablePtr qx_table_new() {
    return QxReaderTablePtr(static_cast<QxReaderTable*>(std::calloc(1, sizeof(QxReaderTable))));
}

int64_t qx_establish(int64_t* context) {
    *context = 0;
    if (!pcsc()) {
        return static_cast<int64_t>(SCARD_E_NO_SERVICE);
    }
    SCARDCONTEXT ctx = 0;
    LONG rv = pcsc()->establish(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    *context = rv == SCARD_S_SUCCESS ? static_cast<int64_t>(ctx) : 0;
    return rv;
}

int64_t qx_release(int64_t context) {
    if (!pcsc()) {
        return static_cast<int64_t>(SCARD_E_NO_SERVICE);
    }
    return pcsc()->release(static_cast<SCARDCONTEXT>(context));
}

int64_t qx_cancel(int64_t context) {
    if (!pcsc()) {
        return static_cast<int64_t>(SCARD_E_NO_SERVICE);
    }
    return pcsc()->cancel(static_cast<SCARDCONTEXT>(context));
}

uint32_t qx_take_names(QxReaderTable* table, std::string_view multiString) {
    std::memset(table, 0, sizeof *table);
    size_t n = std::min(multiString.size(), kNameBufferBytes - 1);
    std::memcpy(table->names, multiString.data(), n);
    // The buffer stays NUL-terminated even when PC/SC filled it to the end.
    size_t at = 0;
    while (at < kNameBufferBytes && table->names[at] != '\0' && table->count < kQxMaxReaders) {
        const char* name = &table->names[at];
        table->states[table->count].szReader = name;
        table->count++;
        at += std::strlen(name) + 1;
    }
    return table->count;
}

int64_t qx_readers(int64_t context, QxReaderTable* table) {
    std::memset(table, 0, sizeof *table);
    if (!pcsc()) {
        return static_cast<int64_t>(SCARD_E_NO_SERVICE);
    }
    char names[kNameBufferBytes] = {};
    DWORD length = kNameBufferBytes;
    LONG rv = pcsc()->listReaders(static_cast<SCARDCONTEXT>(context), nullptr, names, &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        return 0;
    }
    if (rv != SCARD_S_SUCCESS) {
        return rv;
    }
    if (qx_take_names(table, std::string_view(names, std::min<size_t>(length, sizeof names))) ==
        0) {
        return 0;
    }
    // Every entry is still SCARD_STATE_UNAWARE, so this fills in the states at once.
    return pcsc()->getStatusChange(static_cast<SCARDCONTEXT>(context), 0, table->states,
                                   table->count);
}

int64_t qx_wait(int64_t context, QxReaderTable* table) {
    if (!pcsc()) {
        return static_cast<int64_t>(SCARD_E_NO_SERVICE);
    }
    auto ctx = static_cast<SCARDCONTEXT>(context);
    for (uint32_t i = 0; i < table->count; ++i) {
        table->states[i].dwCurrentState = table->states[i].dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCARD_READERSTATE& pnp = table->states[table->count];
    std::memset(&pnp, 0, sizeof pnp);
    pnp.szReader = kPnpReader;
    if (pcsc()->getStatusChange(ctx, 0, &pnp, 1) == SCARD_S_SUCCESS) {
        pnp.dwCurrentState = pnp.dwEventState & ~SCARD_STATE_CHANGED;
    }
    LONG rv = pcsc()->getStatusChange(ctx, 2000, table->states, table->count + 1);
    return rv == SCARD_E_TIMEOUT ? 0 : rv;
}

uint32_t qx_count(const QxReaderTable* table) {
    return table->count;
}

std::string qx_name(const QxReaderTable* table, uint32_t index) {
    if (index >= table->count || table->states[index].szReader == nullptr) {
        return {};
    }
    return table->states[index].szReader;
}

int qx_present(const QxReaderTable* table, uint32_t index) {
    if (index >= table->count) {
        return 0;
    }
    return (table->states[index].dwEventState & SCARD_STATE_PRESENT) != 0 ? 1 : 0;
}

}  // namespace quilla
