#include "bridges/pin_prompt.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "platform/child_process.hpp"
#include "platform/prompt_tools.hpp"
#include "support/strings.hpp"
#include "token/globals.hpp"
#include "token/sign_activity.hpp"

namespace quilla {

std::mutex signPromptGate;

namespace {

constexpr size_t kOutputLimit = 64 << 10;

std::mutex noCertAlertLock;
std::optional<std::chrono::steady_clock::time_point> lastNoCertAlertTime;

std::mutex alertsMu;
std::condition_variable alertsDone;
int alertsRunning = 0;

struct Outcome {
    ExitStatus status;
    Secret out;  // it carries the PIN when the program is a PIN window
};

// Runs a program to its end without a deadline: the user may take as long as
// they like. Its standard output is collected; standard error is the agent's.
Result<Outcome> runToEnd(const std::string& program, std::vector<std::string> args,
                         bool collectOutput) {
    ChildOptions options;
    options.program = program;
    options.args = std::move(args);
    options.out = collectOutput ? Stream::Pipe : Stream::Null;
    options.err = Stream::Inherit;
    auto child = ChildProcess::start(options);
    if (!child) {
        return std::unexpected(child.error());
    }
    Outcome outcome;
    if (collectOutput) {
        auto out = readAllLimited(child->stdoutPipe().get(), kOutputLimit);
        if (!out) {
            child->kill();
            child->wait();
            return std::unexpected(out.error());
        }
        outcome.out = *out;
        wipeString(*out);
    }
    outcome.status = child->wait();
    return outcome;
}

Result<Secret> fallbackPINDialog(const std::string& company, const std::string& taxCode) {
    auto run = runToEnd(promptTools().dialogTool, pinDialogArgs(company, taxCode), true);
    if (!run || !run->status.success()) {
        return fail("Người dùng đã hủy nhập PIN");
    }
    if (run->out.empty()) {
        return fail("Không lấy được mã PIN");
    }
    return Secret(trimUnicodeSpace(run->out.str()));
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// What a signing failure says about the token. A failure that carries its
// PKCS#11 return value (a local token's) is judged by that number; a failure
// known only by its text (a remote token's, through the hub) by the names and
// numbers inside the text.
enum class TokenFailure { PINLocked, PINIncorrect, TokenMissing, PINExpired, Other };

TokenFailure classify(const Error& err) {
    if (auto rv = err.code("pkcs11")) {
        switch (static_cast<CK_RV>(*rv)) {
            case CKR_PIN_LOCKED:
                return TokenFailure::PINLocked;
            case CKR_PIN_INCORRECT:
                return TokenFailure::PINIncorrect;
            case CKR_DEVICE_REMOVED:
            case CKR_TOKEN_NOT_PRESENT:
                return TokenFailure::TokenMissing;
            case CKR_PIN_EXPIRED:
                return TokenFailure::PINExpired;
            default:
                return TokenFailure::Other;
        }
    }
    const std::string& text = err.text();
    if (contains(text, "CKR_PIN_LOCKED") || contains(text, "0xA4")) {
        return TokenFailure::PINLocked;
    }
    if (contains(text, "CKR_PIN_INCORRECT") || contains(text, "0xA0")) {
        return TokenFailure::PINIncorrect;
    }
    if (contains(text, "CKR_DEVICE_REMOVED") || contains(text, "CKR_TOKEN_NOT_PRESENT")) {
        return TokenFailure::TokenMissing;
    }
    if (contains(text, "CKR_PIN_EXPIRED")) {
        return TokenFailure::PINExpired;
    }
    return TokenFailure::Other;
}

}  // namespace

Result<Secret> promptPINMac(const std::string& company, const std::string& taxCode,
                            const std::string& purpose, const std::string& signMode) {
    auto program = findPromptProgram();
    if (!program) {
        return fallbackPINDialog(company, taxCode);
    }
    auto run = runToEnd(*program,
                        {"--company", company, "--tax-code", taxCode, "--invoice-id", purpose,
                         "--sign-mode", signMode},
                        true);
    if (!run) {
        return failWrap("Hủy nhập PIN hoặc lỗi hiển thị popup: %w", run.error());
    }
    if (!run->status.success()) {
        return fail("Hủy nhập PIN hoặc lỗi hiển thị popup: " + run->status.text());
    }
    std::string_view out = trimUnicodeSpace(run->out.str());
    if (out.find("CANCELLED") != std::string_view::npos) {
        return fail("Người dùng đã hủy nhập mã PIN");
    }
    if (startsWith(out, "PIN:")) {
        out.remove_prefix(4);
    }
    return Secret(out);
}

TranslatedError translatePKCS11Error(const Error* err) {
    if (err == nullptr) {
        return {"", "00"};
    }
    const std::string& text = err->text();
    switch (classify(*err)) {
        case TokenFailure::PINLocked:
            return {
                "USB Token của bạn đã bị KHÓA MÃ PIN (do nhập sai quá số lần quy định).\n\n"
                "Vui lòng liên hệ nhà cung cấp chữ ký số (O-RU) hoặc mở phần mềm Token Manager "
                "để mở khóa PIN trước khi tiếp tục.",
                "02"};
        case TokenFailure::PINIncorrect:
            return {
                "Mã PIN không chính xác. Vui lòng kiểm tra và nhập lại đúng mã PIN của USB Token.",
                "02"};
        case TokenFailure::TokenMissing:
            return {
                "Không tìm thấy USB Token. Vui lòng kiểm tra lại cáp cắm USB Token trên máy tính.",
                "01"};
        case TokenFailure::PINExpired:
            return {"Mã PIN của USB Token đã hết hạn. Vui lòng đổi mã PIN mới.", "02"};
        case TokenFailure::Other:
            break;
    }
    if (contains(text, "hủy") || contains(text, "CANCELLED")) {
        return {"Thao tác ký đã bị hủy bởi người dùng.", "03"};
    }
    return {"Lỗi ký số: " + text, "02"};
}

TranslatedError translatePKCS11Error(const Status& status) {
    return translatePKCS11Error(status ? nullptr : &status.error());
}

void showErrorDialogMacSync(const std::string& title, const std::string& message) {
    // The outcome of an alert is ignored: the caller goes on as if it showed.
    if (auto program = findPromptProgram()) {
        (void)runToEnd(*program, {"--alert", "--title", title, "--message", message}, false);
        return;
    }
    (void)runToEnd(promptTools().dialogTool, alertDialogArgs(title, message), false);
}

void showErrorDialogMac(const std::string& title, const std::string& message) {
    {
        std::lock_guard lock(alertsMu);
        ++alertsRunning;
    }
    std::thread([title, message] {
        showErrorDialogMacSync(title, message);
        std::lock_guard lock(alertsMu);
        --alertsRunning;
        alertsDone.notify_all();
    }).detach();
}

void waitForDetachedAlerts() {
    std::unique_lock lock(alertsMu);
    alertsDone.wait(lock, [] { return alertsRunning == 0; });
}

Status promptPINAndSign(const std::string& company, const std::string& taxCode,
                        const std::string& purpose, const std::string& signMode,
                        const SignWithPIN& sign) {
    std::unique_lock gate(signPromptGate, std::try_to_lock);
    if (!gate.owns_lock()) {
        return fail("Đang có yêu cầu ký khác; vui lòng chờ yêu cầu đó kết thúc");
    }
    beginSignActivity();
    std::optional<TokenInteractionScope> interaction(std::in_place);

    auto run = [&]() -> Status {
        for (int attempt = 1;; ++attempt) {
            setSignPhase(kSignPhasePin, kSignMessagePin);
            auto pin = promptPINMac(company, taxCode, purpose, signMode);
            if (!pin || pin->empty()) {
                return fail("Người dùng đã hủy nhập mã PIN.");
            }
            setSignPhase(kSignPhaseWaiting, kSignMessageWaiting);
            Status signed_ = sign ? sign(*pin) : Status(fail("no sign operation"));
            if (signed_) {
                return {};
            }
            TranslatedError t = translatePKCS11Error(&signed_.error());
            if (classify(signed_.error()) == TokenFailure::PINIncorrect && attempt < 3) {
                showErrorDialogMacSync("Sai mã PIN", t.message);
                continue;
            }
            return fail(t.message);
        }
    };
    Status result = run();

    // Every way out: interactions down, the activity finished, then the gate.
    interaction.reset();
    finishSignActivity(result ? std::nullopt : std::optional<Error>(result.error()));
    gate.unlock();
    return result;
}

bool noCertificateAlertDue(std::optional<std::chrono::steady_clock::time_point> last,
                           std::chrono::steady_clock::time_point now) {
    return !last || now - *last >= std::chrono::seconds(3);
}

void showNoCertificateAlertMac(const std::string& actionContext) {
    std::lock_guard lock(noCertAlertLock);
    auto now = std::chrono::steady_clock::now();
    if (!noCertificateAlertDue(lastNoCertAlertTime, now)) {
        return;
    }
    lastNoCertAlertTime = now;
    const char* advice =
        "\n\n• Vui lòng cắm USB Token vào máy tính.\n• Hoặc đăng nhập tài khoản QuillaSign để ký "
        "từ xa qua Cloud.";
    std::string message =
        actionContext.empty()
            ? std::string("Hệ thống không tìm thấy chứng thư số hoặc USB Token nào.") + advice
            : "Không thể thực hiện " + actionContext + " do không tìm thấy chứng thư số nào." +
                  advice;
    showErrorDialogMac("Không tìm thấy chứng thư số", message);
}

}  // namespace quilla
