// The USB token routes of the local API: the plugged tokens with a one-time
// ticket each, the choice of one token, and the PIN change. They answer only
// the application shell (the native-only guard).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/error.hpp"
#include "support/http/router.hpp"
#include "token/records.hpp"
#include "token/services.hpp"

namespace quilla {

inline constexpr auto kPINTicketLife = std::chrono::seconds(120);
inline constexpr size_t kPINTicketCap = 256;
inline constexpr size_t kSelectBodyLimit = 1024;
inline constexpr size_t kChangePINBodyLimit = 8192;

inline constexpr const char* kSelectGone = "USB không còn kết nối; hãy làm mới danh sách";
inline constexpr const char* kTicketExpired =
    "Lựa chọn USB đã hết hạn; làm mới và chọn lại thiết bị";
inline constexpr const char* kPINChanged = "Driver xác nhận đã đổi PIN cho USB đã chọn";
inline constexpr const char* kPINBusy = "USB đang bận; chưa thực hiện đổi PIN";
inline constexpr const char* kPINNotConfirmed = "Driver chưa xác nhận đổi PIN. Không tự thử lại";

struct pinChoice {
    TokenInfo token;
    std::chrono::steady_clock::time_point expires;
};

// The ticket store.
class pinManager {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit pinManager(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

    // Drops expired tickets (all of them when more than kPINTicketCap remain)
    // and hands out one new ticket per token, in order.
    std::vector<std::string> issue(const std::vector<TokenInfo>& tokens);
    // Looks the ticket up and deletes it in one step; nullopt when unknown or expired.
    std::optional<TokenInfo> redeem(const std::string& ticket);
    size_t size();

  private:
    Clock now_;
    std::mutex mu;
    std::map<std::string, pinChoice> choices;
};

// Runs the worker operation "change-pin" under the token lock, waiting for
// that lock and the worker as `timings` say; never retried.
using PINChanger = std::function<Status(const TokenInfo& token, const std::string& pin,
                                        const std::string& newPIN)>;
Status performPINChange(const TokenInfo& token, const std::string& pin, const std::string& newPIN,
                        const TokenTimings& timings);

// Registers GET /api/usb-tokens, POST /api/select-usb and POST /api/change-pin.
// Without a changer the PIN change is performPINChange with the service's
// token timings.
void registerPINAPI(http::Router& router, std::shared_ptr<TokenService> svc,
                    PINChanger changer = nullptr, std::shared_ptr<pinManager> tickets = nullptr);

}  // namespace quilla
