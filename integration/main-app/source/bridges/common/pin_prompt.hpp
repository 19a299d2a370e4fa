// What every portal bridge shares to talk to the user: the PIN prompt, alerts,
// the Vietnamese message and two-digit code for a signing failure, and the gate
// that lets one prompted signing run at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/secret.hpp"

namespace quilla {

// Held for the whole of one prompted signing run; only ever try-locked.
extern std::mutex signPromptGate;

// Shows the PIN window (or the desktop's fallback dialog) with the company, the
// tax code, a purpose text and the signing mode ("local" or "online") and waits
// for it without a time limit. Returns the PIN, or a Vietnamese error on cancel.
Result<Secret> promptPINMac(const std::string& company, const std::string& taxCode,
                            const std::string& purpose, const std::string& signMode);

// A signing failure as the user sees it: a message and a two-digit code
// ("00" none, "01" token missing, "02" PIN or signing failure, "03" cancelled).
struct TranslatedError {
    std::string message;
    std::string code;
};
TranslatedError translatePKCS11Error(const Error* err);
TranslatedError translatePKCS11Error(const Status& status);

// Shows an alert on a thread of its own and returns at once. The thread is
// owned and joined: at exit an alert still open is closed and waited for.
void showErrorDialogMac(const std::string& title, const std::string& message);
// Shows an alert and returns when the user has closed it.
void showErrorDialogMacSync(const std::string& title, const std::string& message);

// Signs with the PIN the user typed; returns the token's error or success.
using SignWithPIN = std::function<Status(const std::string& pin)>;

// The gated prompt-and-sign run: refused at once while another run holds the
// gate; otherwise up to three PIN prompts, with a "Sai mã PIN" alert after each
// of the first two wrong PINs. The sign activity and tokenInteractions follow
// the run. Errors come back as the translated Vietnamese message.
Status promptPINAndSign(const std::string& company, const std::string& taxCode,
                        const std::string& purpose, const std::string& signMode,
                        const SignWithPIN& sign);

// The alert for a missing certificate, at most once in 3 seconds. The action
// context is a lower-case phrase ("lấy thông tin chứng thư số") or empty.
void showNoCertificateAlertMac(const std::string& actionContext);

// Whether a no-certificate alert may show now, given when the last one started.
bool noCertificateAlertDue(std::optional<std::chrono::steady_clock::time_point> last,
                           std::chrono::steady_clock::time_point now);

// Waits until every alert started by showErrorDialogMac has ended, and joins
// their threads (for tests; the agent itself never waits for them).
void waitForDetachedAlerts();

}  // namespace quilla
