#include "token/sign_activity.hpp"

#include <utility>

namespace quilla {

Json toJson(const SignActivity& a) {
    Json j = Json::object();
    j["active"] = a.Active;
    j["phase"] = a.Phase;
    j["message"] = a.Message;
    j["elapsed"] = a.Elapsed;
    return j;
}

namespace {
int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

SignActivityTracker::SignActivityTracker(Clock now) : now_(std::move(now)) {}

void SignActivityTracker::begin() {
    std::lock_guard lock(activityMu);
    activityStarted = now_();
    activityPhaseStarted = activityStarted;
    record_ = SignActivity{true, kSignPhasePin, kSignMessagePin, 0};
}

void SignActivityTracker::setPhase(const std::string& phase, const std::string& message) {
    std::lock_guard lock(activityMu);
    if (!record_.Active) {
        return;
    }
    activityPhaseStarted = now_();
    record_.Phase = phase;
    record_.Message = message;
}

void SignActivityTracker::finish(const std::optional<Error>& err) {
    std::lock_guard lock(activityMu);
    record_.Elapsed = wholeSeconds(now_() - activityStarted);
    record_.Active = false;
    if (err) {
        record_.Phase = kSignPhaseError;
        record_.Message = err->text();
    } else {
        record_.Phase = kSignPhaseSuccess;
        record_.Message = kSignMessageSuccess;
    }
}

SignActivity SignActivityTracker::current() const {
    std::lock_guard lock(activityMu);
    SignActivity copy = record_;
    if (copy.Active) {
        copy.Elapsed = wholeSeconds(now_() - activityPhaseStarted);
    }
    return copy;
}

namespace {
SignActivityTracker& processActivity() {
    static SignActivityTracker tracker;
    return tracker;
}
}  // namespace

void beginSignActivity() {
    processActivity().begin();
}
void setSignPhase(const std::string& phase, const std::string& message) {
    processActivity().setPhase(phase, message);
}
void finishSignActivity(const std::optional<Error>& err) {
    processActivity().finish(err);
}
SignActivity currentSignActivity() {
    return processActivity().current();
}

}  // namespace quilla
