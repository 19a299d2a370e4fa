/*
 * Runs each driver operation in a child process, so a driver module that hangs or crashes takes
 * down the child and not the caller. callTokenWorker picks the deadline and starts this same
 * executable with "--token-worker"; executeTokenWorker feeds it the request as JSON on standard
 * input and reads a JSON reply from descriptor 3. In the child, runTokenWorker loads the module,
 * lets dispatch do the operation, writes the reply and exits. The toJson and FromJson functions
 * are the two halves of the wire form and must change together.
 */
#include "token/token_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/own_executable.hpp"
#include "platform/process_setup.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/trace.hpp"
#include "token/pin_change.hpp"
#include "token/pkcs11_module.hpp"
#include "token/token_scan_status.hpp"

namespace quilla {

// ---- wire form -------------------------------------------------------------

Json toJson(const tokenWorkerRequest& r) {
    // The result holds both PINs in plain text, so whoever calls this has to wipe it, as
    // requestText does.
    Json j = Json::object();
    j["NewPIN"] = r.NewPIN.str();
    j["Target"] = toJson(r.Target);
    j["Operation"] = r.Operation;
    j["Path"] = r.Path;
    j["Slot"] = r.Slot;
    j["Serial"] = r.Serial;
    j["Cert"] = toJson(r.Cert);
    j["PIN"] = r.PIN.str();
    j["Digest"] = bytesToJson(r.Digest);
    return j;
}

Json toJson(const tokenWorkerResponse& r) {
    Json j = Json::object();
    j["PINChanged"] = r.PINChanged;
    j["Timings"] = sortedObject(r.Timings);
    if (r.Tokens) {
        Json tokens = Json::array();
        for (const auto& t : *r.Tokens) {
            tokens.push_back(toJson(t));
        }
        j["Tokens"] = std::move(tokens);
    } else {
        // Null means that no token list was produced, which the other side keeps apart from an
        // empty list.
        j["Tokens"] = nullptr;
    }
    std::map<std::string, Json> certs;  // keys in byte order of their decimal text
    for (const auto& [slot, list] : r.Certificates) {
        Json value = nullptr;
        // Null marks a slot whose certificates could not be listed, while an empty array marks a
        // slot that has none. As the keys are text, slot 10 comes before slot 2.
        if (list) {
            value = Json::array();
            for (const auto& c : *list) {
                value.push_back(toJson(c));
            }
        }
        certs[std::to_string(slot)] = std::move(value);
    }
    j["Certificates"] = sortedObject(certs);
    j["Signature"] = bytesToJson(r.Signature);
    j["Error"] = r.Error;
    j["ErrorCode"] = r.ErrorCode;
    return j;
}

namespace {

// A missing key leaves out at its default and is no error. A key that is present must satisfy the
// reader, even if its value is null.
Status takeMember(const Json& j, std::string_view key, auto reader, auto& out) {
    if (!j.is_object() || !j.contains(key)) {
        return {};
    }
    return take(reader(j.at(key)), out);
}

// Once the text has been copied into the Secret, the plain string is wiped.
Status takeSecret(Result<std::string> text, Secret& out) {
    if (!text) {
        return std::unexpected(text.error());
    }
    out = *text;
    wipeString(*text);
    return {};
}

Result<std::vector<CertificateInfo>> certListFromJson(const Json& j) {
    if (!j.is_array()) {
        return fail("json: certificate list is not an array");
    }
    std::vector<CertificateInfo> out;
    // One bad entry fails the whole list; no partial list is returned.
    for (const auto& c : j) {
        auto info = certificateInfoFromJson(c);
        if (!info) {
            return std::unexpected(info.error());
        }
        out.push_back(std::move(*info));
    }
    return out;
}

}  // namespace

Result<tokenWorkerRequest> tokenWorkerRequestFromJson(const Json& j) {
    if (!j.is_object()) {
        return fail("json: request is not an object");
    }
    tokenWorkerRequest r;
    Status s;
    // The chain stops at the first field that fails, and s then holds that field's error. Each new
    // member needs its own link here.
    if (!(s = takeSecret(jsonString(j, "NewPIN"), r.NewPIN)) ||
        !(s = takeMember(j, "Target", tokenInfoFromJson, r.Target)) ||
        !(s = take(jsonString(j, "Operation"), r.Operation)) ||
        !(s = take(jsonString(j, "Path"), r.Path)) || !(s = take(jsonUint(j, "Slot"), r.Slot)) ||
        !(s = take(jsonString(j, "Serial"), r.Serial)) ||
        !(s = takeMember(j, "Cert", certificateInfoFromJson, r.Cert)) ||
        !(s = takeSecret(jsonString(j, "PIN"), r.PIN)) ||
        !(s = take(jsonBytes(j, "Digest"), r.Digest))) {
        return std::unexpected(s.error());
    }
    return r;
}

Result<tokenWorkerResponse> tokenWorkerResponseFromJson(const Json& j) {
    if (!j.is_object()) {
        return fail("json: reply is not an object");
    }
    tokenWorkerResponse r;
    Status s;
    if (!(s = take(jsonBool(j, "PINChanged"), r.PINChanged)) ||
        !(s = take(jsonBytes(j, "Signature"), r.Signature)) ||
        !(s = take(jsonString(j, "Error"), r.Error)) ||
        !(s = take(jsonUint(j, "ErrorCode"), r.ErrorCode))) {
        return std::unexpected(s.error());
    }
    // For the three containers a missing key and a null both mean the default; any other wrong
    // type fails the reply.
    if (j.contains("Timings") && !j["Timings"].is_null()) {
        const Json& t = j["Timings"];
        if (!t.is_object()) {
            return fail("json: Timings is not an object");
        }
        for (const auto& [name, value] : t.items()) {
            if (!value.is_number_integer()) {
                return fail("json: timing " + name + " is not an integer");
            }
            r.Timings[name] = value.get<int64_t>();
        }
    }
    if (j.contains("Tokens") && !j["Tokens"].is_null()) {
        const Json& t = j["Tokens"];
        if (!t.is_array()) {
            return fail("json: Tokens is not an array");
        }
        // Created before the loop so that an empty array becomes an empty list and not an absent
        // one.
        r.Tokens.emplace();
        for (const auto& item : t) {
            auto info = tokenInfoFromJson(item);
            if (!info) {
                return std::unexpected(info.error());
            }
            r.Tokens->push_back(std::move(*info));
        }
    }
    if (j.contains("Certificates") && !j["Certificates"].is_null()) {
        const Json& c = j["Certificates"];
        if (!c.is_object()) {
            return fail("json: Certificates is not an object");
        }
        for (const auto& [key, value] : c.items()) {
            uint64_t slot = 0;
            // The whole key must be an unsigned decimal number: "12" gives slot 12, whereas "12x",
            // "-1", an empty key and a number too large for 64 bits are refused.
            auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), slot);
            if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
                return fail("json: invalid slot key " + key);
            }
            if (value.is_null()) {
                r.Certificates[slot] = std::nullopt;
                continue;
            }
            auto list = certListFromJson(value);
            if (!list) {
                return std::unexpected(list.error());
            }
            r.Certificates[slot] = std::move(*list);
        }
    }
    return r;
}

namespace {

// Wipes the PINs of a request's JSON form.
void wipeSecrets(Json& j) {
    for (const char* key : {"PIN", "NewPIN"}) {
        if (j.is_object() && j.contains(key) && j[key].is_string()) {
            // The reference reaches the string inside the JSON value; wiping a copy would leave
            // the PIN in place.
            wipeString(j[key].get_ref<std::string&>());
        }
    }
}

// The request's text for the worker's standard input; the caller wipes it.
std::string requestText(const tokenWorkerRequest& r) {
    // The PINs exist twice here, in the JSON tree and in the text. The tree is wiped before
    // returning, the text is left to the caller.
    Json j = toJson(r);
    std::string text = writeJsonWiping(j);
    wipeSecrets(j);
    return text;
}

}  // namespace

// ---- trace and watchers ----------------------------------------------------

void driverTrace(std::string_view message) {
    appendTrace("driver-timing.log", message);
}

// The entries come out in name order, for example "map[initialize_ms:12 validate_ms:40]"; no
// timings give "map[]".
std::string formatTimings(const std::map<std::string, int64_t>& timings) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, ms] : timings) {
        if (!first) {
            out += ' ';
        }
        first = false;
        out += name;
        out += ':';
        out += std::to_string(ms);
    }
    out += ']';
    return out;
}

// Once the parent dies the system gives this process another parent, so getppid no longer matches
// and the process ends within about a second. That also covers a parent that was gone before the
// call. _exit skips destructors and exit handlers, so a thread stuck in a driver cannot delay the
// end.
void watchTokenParent(pid_t parent) {
    std::thread([parent] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (::getppid() != parent) {
                ::_exit(2);
            }
        }
    }).detach();
}

// The whole text must be a decimal number from 2 to INT32_MAX, so "12 " and "+12" are refused.
// Process 1 is refused as well, as it is no application parent to watch.
std::optional<pid_t> appParentFromText(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 1 ||
        value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

// The setting must name the direct parent, because the watcher compares it with getppid. If it is
// absent or malformed, no watcher is started.
bool watchAppParent() {
    auto parent = appParentFromText(envSetting("QUILLA_PARENT_PID"));
    if (!parent) {
        return false;
    }
    watchTokenParent(*parent);
    return true;
}

// ---- worker side -----------------------------------------------------------

namespace {

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Runs the request's operation on the loaded module; returns the error text.
std::optional<Error> dispatch(singleTokenReader& reader, const tokenWorkerRequest& req,
                              tokenWorkerResponse& reply) {
    if (req.Operation == "scan") {
        auto tokens = reader.ListTokens();
        if (!tokens) {
            return tokens.error();
        }
        for (const auto& t : *tokens) {
            auto certs = reader.ListCertificates(t.SlotID);
            if (certs) {
                reply.Certificates[t.SlotID] = std::move(*certs);
            } else {
                // A slot whose certificates cannot be read does not fail the scan; the token is
                // still reported, with null for its list.
                reply.Certificates[t.SlotID] = std::nullopt;
            }
        }
        // Moved only now, since the loop above still reads the tokens.
        reply.Tokens = std::move(*tokens);
        return std::nullopt;
    }
    if (req.Operation == "certificates") {
        auto certs = reader.ListCertificates(req.Slot);
        if (!certs) {
            return certs.error();
        }
        reply.Certificates[req.Slot] = std::move(*certs);
        return std::nullopt;
    }
    if (req.Operation == "sign") {
        // The token and certificate are checked again in the signing session,
        // before the PIN is sent.
        auto start = std::chrono::steady_clock::now();
        // Splits the time in two: the call stores what has passed so far and restarts the clock.
        // If it comes after 40 ms and the signing returns after 300 ms, validate_ms is 40 and
        // sign_logout_ms 260.
        auto checked = [&] {
            reply.Timings["validate_ms"] = msSince(start);
            start = std::chrono::steady_clock::now();
        };
        auto signature =
            reader.SignHash(req.Slot, req.Serial, req.Cert, req.PIN, req.Digest, checked);
        // Without that call the attempt ended before the split, so the whole time counts as
        // validation.
        if (!reply.Timings.contains("validate_ms")) {
            reply.Timings["validate_ms"] = msSince(start);
        }
        if (!signature) {
            return signature.error();
        }
        reply.Signature = std::move(*signature);
        reply.Timings["sign_logout_ms"] = msSince(start);
        return std::nullopt;
    }
    if (req.Operation == "change-pin") {
        auto ctx = modulePinContext(reader.functions());
        auto changed = changeUserPIN(*ctx, req.Slot, req.Target, req.PIN, req.NewPIN);
        // Set before the error return, so the reply states the outcome in either case.
        reply.PINChanged = changed.has_value();
        if (!changed) {
            return changed.error();
        }
        return std::nullopt;
    }
    return Error("unsupported driver operation");
}

}  // namespace

// Does not return. Until the request is decoded a failure exits with 2 and no reply; from then on
// errors travel inside the reply and the exit status is 0, because the caller treats another
// status as a failed worker and does not look at the driver's error.
void runTokenWorker() {
    ignoreSigpipe();
    endWithParent();
    // Keeps the reply pipe out of programs that the driver may start. It also fails when
    // descriptor 3 is not open, so a run without a reply pipe ends before it reads a request.
    if (::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
        ::_exit(2);
    }
    auto input = readAllLimited(STDIN_FILENO, kTokenWorkerLimit);
    if (!input) {
        ::_exit(2);
    }
    auto json = parseJson(*input);
    // Wiped before the parse result is checked, so that a request that does not parse leaves no
    // PIN text behind either. The JSON tree gets the same treatment below.
    wipeString(*input);
    if (!json) {
        ::_exit(2);
    }
    auto request = tokenWorkerRequestFromJson(*json);
    wipeSecrets(*json);
    if (!request) {
        ::_exit(2);
    }
    tokenWorkerResponse reply;
    auto start = std::chrono::steady_clock::now();
    auto reader = newSingleTokenReader(request->Path);
    reply.Timings["initialize_ms"] = msSince(start);
    std::optional<Error> err;
    if (!reader) {
        err = reader.error();
    } else {
        err = dispatch(**reader, *request, reply);
    }
    if (err) {
        reply.Error = err->text();
        // 0 stands for "no code"; executeTokenWorker attaches a code only when it is not 0.
        reply.ErrorCode = static_cast<uint64_t>(err->code("pkcs11").value_or(0));
    }
    (void)writeAll(3, writeJson(toJson(reply)));
    ::close(3);
    // The module is neither finalised nor unloaded; leaving the process releases it.
    ::_exit(0);
}

// ---- agent side ------------------------------------------------------------

namespace {

// A reply is complete when its line ends and it parses, so a descendant that
// keeps the pipe open cannot hold the caller.
bool replyComplete(std::string_view text) {
    // The worker's text must therefore end in a line break. Parsing is tried only when the last
    // byte is one, which spares the work on most partial replies.
    return !text.empty() && text.back() == '\n' && parseJson(text).has_value();
}

Result<tokenWorkerResponse> decodeReply(Result<std::string> text) {
    if (!text) {
        return std::unexpected(text.error());
    }
    // A worker that exits before it answers leaves the pipe empty, which is reported apart from
    // malformed JSON.
    if (text->empty()) {
        return fail("EOF");
    }
    auto json = parseJson(*text);
    if (!json) {
        return std::unexpected(json.error());
    }
    return tokenWorkerResponseFromJson(*json);
}

}  // namespace

// Failures are reported in result.error, and the order of the tests below decides which message
// wins when several apply.
WorkerResult executeTokenWorker(std::chrono::steady_clock::time_point deadline,
                                const std::string& executable, const std::vector<std::string>& args,
                                const tokenWorkerRequest& request) {
    WorkerResult result;
    std::string input = requestText(request);
    ChildOptions options;
    options.program = executable;
    options.args = args;
    options.in = Stream::Pipe;
    // Whatever a driver prints goes to the null device, so it cannot mix with the reply on
    // descriptor 3.
    options.out = Stream::Null;
    options.err = Stream::Null;
    options.replyPipeFd3 = true;
    options.ownProcessGroup = true;
    auto child = ChildProcess::start(options);
    if (!child) {
        // This early return needs its own wipe, as the text already holds the PINs.
        wipeString(input);
        result.error = child.error();
        return result;
    }
    // One loop feeds the request and reads the reply. The reply pipe closes
    // as soon as the reply is complete or over the limit, so a child still
    // writing an oversized reply gets a broken pipe instead of waiting for
    // its deadline; once the child has ended, what it left running has a
    // second to let go of the pipes.
    Exchange exchange;
    exchange.input = input;
    exchange.limit = kTokenWorkerLimit;
    exchange.deadline = deadline;
    exchange.afterExit = std::chrono::seconds(1);
    exchange.replyComplete = replyComplete;
    auto done = child->communicate(exchange);
    wipeString(input);
    const ExitStatus& status = done.status;
    bool feederDone = done.inputDone;
    // A child that exits with success but has not taken the whole request counts as failed too.
    bool waitFailed = !status.success() || !feederDone;
    Result<tokenWorkerResponse> reply = decodeReply(std::move(done.reply));

    // The clock is read again, so a reply that comes in after the deadline is discarded even if
    // the child ended by itself.
    bool deadlinePassed = status.killedAtDeadline || std::chrono::steady_clock::now() >= deadline;
    Error waitError =
        !feederDone ? Error("feeding the request did not finish") : Error(status.text());
    const WorkerOperation& rule = workerOperation(request.Operation);
    // Tested first, because a lost reply to a PIN change leaves the outcome unknown: the driver
    // may have changed the PIN already, and the deadline message below would invite a second try.
    // Operations without such a text fall through to the ordinary errors.
    if (rule.lostReply != nullptr && (deadlinePassed || waitFailed || !reply)) {
        result.error = Error(rule.lostReply);
    } else if (deadlinePassed) {
        result.error =
            Error("Driver USB quá thời hạn xử lý; tiến trình đã được dừng. Vui lòng thử lại");
    } else if (waitFailed) {
        result.error = Error::wrap("driver worker failed: %w", waitError);
    } else if (!reply) {
        result.error = Error::wrap("invalid driver response: %w", reply.error());
    } else {
        // The reply is kept even when it carries a driver error, so the caller still gets the
        // timings and PINChanged.
        result.reply = std::move(*reply);
        if (!result.reply.Error.empty()) {
            result.error = Error(result.reply.Error);
            if (result.reply.ErrorCode != 0) {
                result.error->withCode("pkcs11", static_cast<int64_t>(result.reply.ErrorCode));
            }
        }
    }
    return result;
}

namespace {

// A new operation needs a row here as well as a branch in dispatch. Give it a lost-reply text if
// repeating it blindly could do harm.
constexpr WorkerOperation kWorkerOperations[] = {
    {"scan", &WorkerDeadlines::scan, nullptr},
    {"certificates", &WorkerDeadlines::certificates, nullptr},
    {"sign", &WorkerDeadlines::sign, nullptr},
    {"change-pin", &WorkerDeadlines::changePIN,
     "Không nhận được kết quả đổi PIN. PIN có thể đã thay đổi; không tự thử lại"},
};

}  // namespace

const WorkerOperation& workerOperation(std::string_view operation) {
    for (const auto& row : kWorkerOperations) {
        if (row.name == operation) {
            return row;
        }
    }
    // An unknown name gets the first row, so "scan" must stay on top. The worker then answers such
    // a request with an "unsupported" error.
    return kWorkerOperations[0];
}

WorkerResult callTokenWorker(const tokenWorkerRequest& request, const WorkerDeadlines& deadlines) {
    auto exe = executablePath();
    if (!exe) {
        return WorkerResult{{}, exe.error()};
    }
    auto start = std::chrono::steady_clock::now();
    // The row stores a pointer to a member, which picks this operation's limit out of the caller's
    // deadlines. Counting begins before the child is started, so its start-up uses up part of the
    // limit.
    auto deadline = start + deadlines.*workerOperation(request.Operation).deadline;
    WorkerResult result = executeTokenWorker(deadline, *exe, {"--token-worker"}, request);
    std::string driver = lastPathElement(request.Path);
    // Only the operation, the driver's file name and timings are traced; keep the PINs and the
    // serial out of this line. When no usable reply came back, the stages read "map[]".
    driverTrace(
        strformat("operation=%s driver=%s elapsed_ms=%lld stages=%s success=%s",
                  request.Operation.c_str(), driver.c_str(), static_cast<long long>(msSince(start)),
                  formatTimings(result.reply.Timings).c_str(), result.ok() ? "true" : "false"));
    return result;
}

}  // namespace quilla
