#include "bridges/common/pin_prompt.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <stop_token>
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

struct Outcome {
    ExitStatus status;
    Secret out;  // it carries the PIN when the program is a PIN window
};

// Runs a program to its end without a deadline: the user may take as long as
// they like. Its standard output is collected; standard error is the agent's.
// A stop request (an alert's owner at exit) kills it.
Result<Outcome> runToEnd(const std::string& program, std::vector<std::string> args,
                         bool collectOutput, std::stop_token stop = {}) {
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
    outcome.status = child->wait(stop);
    return outcome;
}

void showAlert(const std::string& title, const std::string& message, std::stop_token stop) {
    // The outcome of an alert is ignored: the caller goes on as if it showed.
    if (auto program = findPromptProgram()) {
        (void)runToEnd(*program, {"--alert", "--title", title, "--message", message}, false, stop);
        return;
    }
    (void)runToEnd(promptTools().dialogTool, alertDialogArgs(title, message), false, stop);
}

// The alerts shown while their callers go on, each on a thread owned here.
// A thread whose alert has ended is joined by the next alert or a wait; at
// exit the alerts still open are closed and every thread is joined, so none
// outlives what it uses.
class AlertThreads {
  public:
    // What the threads use is made before this, so that it outlives it.
    AlertThreads() { (void)promptTools(); }
    ~AlertThreads() {
        std::list<Entry> all;
        {
            std::lock_guard lock(mu_);
            all.swap(entries_);
        }
        for (auto& e : all) {
            e.thread.request_stop();
        }
        all.clear();  // joins
    }
    AlertThreads(const AlertThreads&) = delete;
    AlertThreads& operator=(const AlertThreads&) = delete;

    void show(const std::string& title, const std::string& message) {
        std::list<Entry> ended;
        std::lock_guard lock(mu_);
        takeEnded(ended);
        auto& entry = entries_.emplace_back();
        entry.thread = std::jthread([this, &entry, title, message](std::stop_token stop) {
            showAlert(title, message, stop);
            std::lock_guard done(mu_);
            entry.ended = true;
            cv_.notify_all();
        });
    }

    void waitForAll() {
        std::list<Entry> ended;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
            return std::all_of(entries_.begin(), entries_.end(),
                               [](const Entry& e) { return e.ended; });
        });
        takeEnded(ended);
        lock.unlock();
    }

  private:
    struct Entry {
        std::jthread thread;
        bool ended = false;
    };
    // Moves the entries whose alert has ended to `out` (their threads are
    // joined when it goes, outside the lock).
    void takeEnded(std::list<Entry>& out) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (it->ended) {
                out.splice(out.end(), entries_, it);
            }
            it = next;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Entry> entries_;
};

AlertThreads& alertThreads() {
    static AlertThreads threads;
    return threads;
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
    showAlert(title, message, {});
}

void showErrorDialogMac(const std::string& title, const std::string& message) {
    alertThreads().show(title, message);
}

void waitForDetachedAlerts() {
    alertThreads().waitForAll();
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
