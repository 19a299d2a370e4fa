/*
 * Settles which identity a connection uses and talks to the picker that asks the user. A session
 * lists the identities afresh on each call, then settles on one through the picker, by matching
 * its kept copy, or by taking the sole entry. The default picker is a child process that gets JSON
 * rows on its input and answers with one JSON object. Its index is a bare position, so the caller
 * must check it against the same list that was shown.
 */
#include "bridges/common/selection.hpp"

#include <cmath>

#include "platform/child_process.hpp"
#include "platform/prompt_tools.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"
#include "token/signing_identities.hpp"

namespace quilla {

// chooseVNPTIdentity has a second, defaulted parameter; a default argument is lost when a function
// is stored in a std::function, so the lambda supplies it.
vnptSession::vnptSession()
    : enumerate(listVNPTIdentities),
      choose([](const std::vector<vnptIdentity>& list) { return chooseVNPTIdentity(list); }) {}

bool sameVNPTIdentity(const vnptIdentity& kept, const vnptIdentity& listed) {
    return kept.mode == listed.mode && kept.slot == listed.slot && kept.local == listed.local &&
           kept.remote == listed.remote && kept.cert.Raw == listed.cert.Raw &&
           kept.cert.ID == listed.cert.ID;
}

Result<vnptIdentity> vnptSession::identity(TokenService& svc, bool selecting) {
    auto listed = enumerate(svc);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    const std::vector<vnptIdentity>& list = *listed;
    // With showList off, one identity skips the picker and two open it. With showList on, even an
    // empty list goes to choose, and then no index can pass the range check.
    if (selecting && (showList || list.size() > 1)) {
        auto index = choose(list);
        if (!index) {
            selected.reset();
            return std::unexpected(index.error());
        }
        if (*index < 0 || static_cast<uint64_t>(*index) >= list.size()) {
            selected.reset();
            return fail(kSelectionInvalid);
        }
        selected = list[static_cast<size_t>(*index)];
        return *selected;
    }
    // Signing calls come here, and so do selecting calls that did not open the picker. The kept
    // choice is tested before a sole entry is taken, so a swapped token gives kSelectionChanged
    // once instead of a silent switch; the next selecting call may then take the new one.
    if (selected) {
        for (const vnptIdentity& candidate : list) {
            if (sameVNPTIdentity(*selected, candidate)) {
                selected = candidate;  // fresh token details, same identity
                return *selected;
            }
        }
        selected.reset();
        return fail(kSelectionChanged);
    }
    if (selecting && list.size() == 1) {
        selected = list.front();
        return *selected;
    }
    // No choice is kept here: a signing call came without one, or a selecting call found an empty
    // list.
    return fail(kSelectionMissing);
}

Result<bool> parseVNPTShowList(const Json& args) {
    if (!args.is_array() || args.size() != 1) {
        return fail(kShowListArgumentCount);
    }
    const Json& v = args.front();
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    if (v.is_number_integer()) {
        // Unsigned and signed integers alike: only 0 and 1 count.
        if (v.is_number_unsigned() ? v.get<uint64_t>() == 1 : v.get<int64_t>() == 1) {
            return true;
        }
        if (v.is_number_unsigned() ? v.get<uint64_t>() == 0 : v.get<int64_t>() == 0) {
            return false;
        }
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        if (d == 1.0) {
            return true;
        }
        if (d == 0.0) {
            return false;
        }
    } else if (v.is_string()) {
        // Text " TRUE " counts as on, but text "1.0" is refused although the number 1.0 is
        // accepted above.
        std::string text = toLowerAscii(trimmed(v.get<std::string>()));
        if (text == "1" || text == "true") {
            return true;
        }
        if (text == "0" || text == "false") {
            return false;
        }
    }
    return fail(kShowListArgumentValue);
}

// Rows must keep the list's order, because the picker answers with nothing but a position.
Json identityChooserRows(const std::vector<vnptIdentity>& identities) {
    Json rows = Json::array();
    for (const vnptIdentity& id : identities) {
        Json row = Json::object();
        row["subject"] = id.cert.Subject;
        row["issuer"] = id.cert.Issuer;
        row["serial"] = id.cert.SerialNumber;
        row["expiry"] = utcDate(id.cert.NotAfter);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<IdentityChooserReply> parseIdentityChooserReply(std::string_view output) {
    auto parsed = parseJson(output);
    if (!parsed || !parsed->is_object()) {
        return fail(kChooserBadReply);
    }
    IdentityChooserReply reply;
    auto index = jsonInt(*parsed, "index");
    auto cancelled = jsonBool(*parsed, "cancelled");
    if (!index || !cancelled) {
        return fail(kChooserBadReply);
    }
    reply.index = *index;
    reply.cancelled = *cancelled;
    return reply;
}

Result<int64_t> chooseVNPTIdentity(const std::vector<vnptIdentity>& identities,
                                   const IdentityChooserOptions& options) {
    std::string input = writeJson(identityChooserRows(identities));
    auto program = identityChooserPath();
    if (!program) {
        return std::unexpected(program.error());
    }
    ChildOptions child;
    child.program = *program;
    child.args = {"--choose-certificate"};
    child.out = Stream::Pipe;
    child.err = Stream::Inherit;  // the picker's own complaints go to the agent's log
    auto run = runProgram(child, input, options.deadline, options.outputLimit);
    if (!run) {
        return failWrap(kChooserRunFailed, run.error());
    }
    // runProgram can succeed while the picker itself failed, so the exit status is tested before
    // the output is read as a reply.
    if (!run->status.success()) {
        std::string cause = run->status.killedAtDeadline ? "deadline exceeded" : run->status.text();
        return failWrap(kChooserRunFailed, Error(cause));
    }
    auto reply = parseIdentityChooserReply(run->out);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // A cancelled reply carries an index too, so this test must come before the index is returned.
    if (reply->cancelled) {
        return fail(kChooserCancelled);
    }
    return reply->index;
}

}  // namespace quilla
