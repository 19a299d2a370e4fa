// The signing identity of one portal connection: which token and certificate
// a connection's requests sign with, chosen once with a certificate request
// and checked again before every signing request; and the certificate picker
// that asks the user to choose among several identities.
//
// Use from a bridge (one vnptSession per WebSocket connection, owned by the
// connection's thread; no lock needed):
//
//   vnptSession session;               // VNPT-CA: showList false
//   session.showList = true;           // S-Invoice: every certificate request opens the picker
//   auto id = session.identity(svc, /*selecting=*/true);   // certificate request
//   auto id = session.identity(svc, /*selecting=*/false);  // signing request
//   if (!id) reply with id.error().text();
//
// The eSigner bridge calls chooseVNPTIdentity directly with its own list. All
// failures are errors whose text is ready for a bridge reply; nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "token/services.hpp"

namespace quilla {

// Texts of the failures below.
inline constexpr const char* kSelectionInvalid = "Lựa chọn chứng thư không hợp lệ";
inline constexpr const char* kSelectionChanged =
    "Token hoặc chứng thư đã thay đổi; hãy chọn lại chứng thư";
inline constexpr const char* kSelectionMissing = "Hãy chọn chứng thư trước khi ký";
inline constexpr const char* kShowListArgumentCount = "Cần một giá trị bật/tắt danh sách chứng thư";
inline constexpr const char* kShowListArgumentValue =
    "Tùy chọn danh sách chứng thư phải là 0 hoặc 1";
inline constexpr const char* kChooserRunFailed = "Không mở được cửa sổ chọn chứng thư: %w";
inline constexpr const char* kChooserBadReply = "Phản hồi chọn chứng thư không hợp lệ";
inline constexpr const char* kChooserCancelled = "Đã hủy chọn chứng thư";

// Lists the candidate identities (listVNPTIdentities by default).
using EnumerateIdentities = std::function<Result<std::vector<vnptIdentity>>(TokenService&)>;
// Asks the user for one of them; the index is not checked against the list
// (chooseVNPTIdentity by default).
using ChooseIdentity = std::function<Result<int64_t>(const std::vector<vnptIdentity>&)>;

// The certificate choice of one connection.
struct vnptSession {
    // Every selecting call opens the picker, also for a single identity.
    bool showList = false;
    // The identity chosen on this connection (a copy, not a reference into a list).
    std::optional<vnptIdentity> selected;
    EnumerateIdentities enumerate;
    ChooseIdentity choose;

    vnptSession();

    // The identity to use. Selecting (a certificate request): the picker opens
    // when showList is on or several identities exist, and its choice is kept;
    // otherwise a kept choice is checked again, or a single identity is taken.
    // Not selecting (a signing request): only a kept choice that is still
    // listed unchanged (same mode, virtual slot, reader, certificate and object
    // id) serves. Errors of `enumerate` pass through unchanged and leave the
    // choice as it was; every other failure clears it.
    Result<vnptIdentity> identity(TokenService& svc, bool selecting);
};

// The certificate-list option of the VNPT-CA bridge: `args` is the command's
// argument array (anything else counts as none). Exactly one value: 1 or 0 as
// an integer, a floating-point number or a text (blanks around it and any
// capitals allowed, also "true"/"false"), or a boolean.
Result<bool> parseVNPTShowList(const Json& args);

struct IdentityChooserOptions {
    // The picker is killed when it has not answered by then.
    std::chrono::milliseconds deadline = std::chrono::seconds(120);
    // More output than this is a failed run.
    size_t outputLimit = 64 << 10;
};

// Shows the certificate picker (platform/prompt_tools: identityChooserPath)
// with one row per identity and returns the index the user chose, unchecked.
// Failures: the picker cannot start, fails, is killed or passes the deadline
// (kChooserRunFailed with the cause), answers something other than one reply
// object (kChooserBadReply), or was cancelled (kChooserCancelled). The picker
// is always reaped before this returns.
Result<int64_t> chooseVNPTIdentity(const std::vector<vnptIdentity>& identities,
                                   const IdentityChooserOptions& options = {});

// The picker's protocol. Input: a JSON array of rows {"subject", "issuer",
// "serial", "expiry" (YYYY-MM-DD, UTC)}, in list order. Reply: one object with
// "index" (integer, default 0) and "cancelled" (boolean, default false);
// other keys are ignored.
Json identityChooserRows(const std::vector<vnptIdentity>& identities);
struct IdentityChooserReply {
    int64_t index = 0;
    bool cancelled = false;
};
Result<IdentityChooserReply> parseIdentityChooserReply(std::string_view output);

// Whether a kept identity is still the listed one: same signing mode, virtual
// slot, local and remote reader instances, certificate DER and object id.
bool sameVNPTIdentity(const vnptIdentity& kept, const vnptIdentity& listed);

}  // namespace quilla
