// A connection's certificate choice: which identity a certificate request
// picks and keeps, when a signing request may use it, the list option's
// values, and the picker's rows and reply (the picker itself is injected).
#include <gtest/gtest.h>

#include "bridges/common/selection.hpp"
#include "platform/own_executable.hpp"
#include "platform/prompt_tools.hpp"
#include "support/files.hpp"

namespace quilla {
namespace {

// Fills the interface so that instances can exist and be told apart by address. Each call fails,
// so a selection that reached for a token would surface as an error text in place of the expected
// result.
class NoAccess : public TokenAccess {
  public:
    Result<std::vector<TokenInfo>> ListTokens() override { return fail("not here"); }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return fail("not here");
    }
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not here");
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not here");
    }
};

// Two distinct remote reader instances. Only their identity matters here (the
// choice compares instances and never calls them), so they point at storage
// that is never used as a reader.
std::shared_ptr<RemoteTokenReader> remoteInstance(int n) {
    static std::array<std::max_align_t, 2> storage;
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
    // no destructor ever runs on the storage. The same n gives the same address on every call,
    // which is what makes two identities count as one reader. n must be 0 or 1, as the array has
    // two elements.
    return std::shared_ptr<RemoteTokenReader>(std::shared_ptr<void>(),
                                              reinterpret_cast<RemoteTokenReader*>(&storage[n]));
}

// Shared by every identity that local() builds, so two of them differ in router only when a test
// replaces it.
const std::shared_ptr<TokenAccess> kRouter = std::make_shared<NoAccess>();

// certTag goes into the object id, the raw bytes and the subject, so two tags mean two different
// certificates in every field. The raw bytes are no real certificate; they only need to compare
// equal or unequal.
vnptIdentity local(uint64_t slot, uint8_t certTag, std::string label = "Token") {
    vnptIdentity id;
    id.token.SlotID = slot;
    id.token.Label = std::move(label);
    id.cert.ID = {certTag};
    id.cert.Raw = {0x30, certTag};
    id.cert.Subject = "Subject " + std::to_string(certTag);
    id.slot = slot;
    id.local = kRouter;
    id.mode = "local";
    return id;
}

// Starts from a local identity and swaps the router for a remote reader, so slot and certificate
// stay equal to those of local() with the same arguments.
vnptIdentity online(uint64_t slot, uint8_t certTag, int reader) {
    vnptIdentity id = local(slot, certTag);
    id.local = nullptr;
    id.remote = remoteInstance(reader);
    id.mode = "online";
    return id;
}

// A session whose list and picker the test controls.
class Selection : public ::testing::Test {
  protected:
    void SetUp() override {
        TokenServiceHooks hooks;
        // Refusing to create a reader keeps the real service away from hardware; the lists come
        // from the enumerate hook below.
        hooks.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return fail("no hardware in unit tests");
        };
        hooks.signingMode = [] { return SigningModeView{}; };
        svc = std::make_shared<TokenService>("/opt/quillasign/lib/brand.so", hooks);
        // The hook reads the members at call time, so a test can change listed or listError
        // between two requests and play a token being swapped. An error, when set, wins over the
        // list.
        session.enumerate = [this](TokenService&) -> Result<std::vector<vnptIdentity>> {
            if (listError) {
                return fail(*listError);
            }
            return listed;
        };
        // Counts each run and notes how many rows it was given, so tests can tell a picker that
        // was skipped from one that answered.
        session.choose = [this](const std::vector<vnptIdentity>& list) -> Result<int64_t> {
            ++pickerRuns;
            shownRows = list.size();
            return pickerAnswer;
        };
    }

    // The identity's certificate tag, or the error's text.
    std::string pick(bool selecting) {
        auto r = session.identity(*svc, selecting);
        return r ? "cert " + std::to_string(r->cert.ID.at(0)) : r.error().text();
    }

    std::shared_ptr<TokenService> svc;
    vnptSession session;
    std::vector<vnptIdentity> listed;
    std::optional<std::string> listError;
    // Holds either an index counted from zero or an error, so a test can also play a cancelled
    // picker.
    Result<int64_t> pickerAnswer = int64_t{0};
    int pickerRuns = 0;
    size_t shownRows = 0;
};

TEST_F(Selection, ASigningRequestNeedsAnEarlierCertificateRequest) {
    listed = {local(1, 7)};
    EXPECT_EQ(pick(false), kSelectionMissing);  // even with a single certificate
    EXPECT_EQ(pick(true), "cert 7");            // taken without the picker
    EXPECT_EQ(pickerRuns, 0);
    // The signing request that failed two steps earlier now works, because the certificate request
    // in between left its choice in the session.
    EXPECT_EQ(pick(false), "cert 7");
    EXPECT_TRUE(session.selected.has_value());
}

// The picker is skipped only for a single identity with the list off. Its answer is an index from
// zero into the list: with two rows, 1 gives cert 8, while 2 and -1 are refused and not clamped to
// a row.
TEST_F(Selection, ThePickerOpensForSeveralIdentitiesOrWhenTheListIsOn) {
    struct Case {
        std::vector<vnptIdentity> list;
        bool showList;
        int64_t answer;
        int runs;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{local(1, 7)}, false, 0, 0, "cert 7"},
        {{local(1, 7)}, true, 0, 1, "cert 7"},
        {{local(1, 7), local(1, 8)}, false, 1, 1, "cert 8"},
        {{local(1, 7), local(2, 9)}, true, 0, 1, "cert 7"},
        {{local(1, 7), local(1, 8)}, false, 2, 1, kSelectionInvalid},  // one past the end
        {{local(1, 7), local(1, 8)}, false, -1, 1, kSelectionInvalid},
        {{local(1, 7)}, true, 1, 1, kSelectionInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want + " answer " + std::to_string(c.answer));
        // Without the reset, a choice kept from the previous row could be checked again in place
        // of a fresh pick.
        session.selected.reset();
        session.showList = c.showList;
        listed = c.list;
        pickerAnswer = c.answer;
        pickerRuns = 0;
        EXPECT_EQ(pick(true), c.want);
        EXPECT_EQ(pickerRuns, c.runs);
        // A choice is kept exactly when the request returned a certificate; a refused index leaves
        // none behind.
        EXPECT_EQ(session.selected.has_value(), c.want.starts_with("cert "));
    }
}

TEST_F(Selection, AFailedOrCancelledPickClearsTheChoice) {
    listed = {local(1, 7), local(1, 8)};
    pickerAnswer = int64_t{1};
    ASSERT_EQ(pick(true), "cert 8");
    // The list is unchanged and cert 8 is still on it, so the cancellation alone is what drops the
    // earlier choice. Later signing requests then fail and do not fall back to the old
    // certificate.
    pickerAnswer = fail(kChooserCancelled);
    EXPECT_EQ(pick(true), kChooserCancelled);
    EXPECT_FALSE(session.selected.has_value());
    EXPECT_EQ(pick(false), kSelectionMissing);

    pickerAnswer = int64_t{0};
    ASSERT_EQ(pick(true), "cert 7");
    // The second way to lose a choice: the picker answers, but 2 is out of range for two rows.
    pickerAnswer = int64_t{2};
    EXPECT_EQ(pick(true), kSelectionInvalid);
    EXPECT_FALSE(session.selected.has_value());
}

TEST_F(Selection, AListingErrorPassesThroughAndKeepsTheChoice) {
    listed = {local(1, 7), local(1, 8)};
    pickerAnswer = int64_t{1};
    ASSERT_EQ(pick(true), "cert 8");
    // A failed listing says nothing about whether the token is still there, so it must not cost
    // the user the choice made before.
    listError = "Đang quét USB; vui lòng thử lại khi app đã nhận chứng thư";
    EXPECT_EQ(pick(false), *listError);
    EXPECT_EQ(pick(true), *listError);
    // Still one run, from the first request: the list is read before the picker is considered, and
    // its failure ends the request.
    EXPECT_EQ(pickerRuns, 1);
    listError.reset();
    EXPECT_EQ(pick(false), "cert 8");
}

// The kept choice serves while the same certificate is listed on the same
// virtual slot, reader and mode; a replugged token with fresh details keeps it.
TEST_F(Selection, TheKeptChoiceIsCheckedAgainBeforeEverySigning) {
    struct Change {
        std::string what;
        vnptIdentity listedNow;
        bool kept;
    };
    // Each variant changes one property and leaves the rest as in the kept identity, so a refusal
    // can only come from that property.
    vnptIdentity otherRouterId = local(1, 7);
    otherRouterId.local = std::make_shared<NoAccess>();
    vnptIdentity otherDer = local(1, 7);
    otherDer.cert.Raw.push_back(0);
    vnptIdentity otherObjectId = local(1, 7);
    otherObjectId.cert.ID = {9};
    // The raw bytes are those of the kept certificate, so only the object id differs. The same
    // certificate under another id is not accepted.
    otherObjectId.cert.Raw = {0x30, 7};
    const std::vector<Change> changes = {
        {"replugged, new label", local(1, 7, "Replugged"), true},
        {"another virtual slot", local(2, 7), false},
        {"another router", otherRouterId, false},
        {"another certificate", otherDer, false},
        {"another object id", otherObjectId, false},
        {"online now", online(1, 7, 0), false},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        session.selected.reset();
        listed = {local(1, 7)};
        ASSERT_EQ(pick(true), "cert 7");
        // Another certificate on the same slot comes first, so the kept one has to be found by
        // comparing and not by its position in the list.
        listed = {local(1, 5), c.listedNow};
        if (c.kept) {
            auto r = session.identity(*svc, false);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->token.Label, "Replugged") << "a fresh copy of the listed identity";
            // The session's copy is refreshed too, so later requests see the current token details
            // and not those from before the replug.
            EXPECT_EQ(session.selected->token.Label, "Replugged");
        } else {
            EXPECT_EQ(pick(false), kSelectionChanged);
            EXPECT_FALSE(session.selected.has_value());
            // The change is reported once. That clears the choice, so the next signing request
            // gets the error for having none.
            EXPECT_EQ(pick(false), kSelectionMissing);
        }
    }
}

TEST_F(Selection, ANewRemoteReaderAfterAReconnectNeedsANewChoice) {
    listed = {online(1, 7, 0)};
    ASSERT_EQ(pick(true), "cert 7");
    EXPECT_EQ(pick(false), "cert 7");
    // Slot, certificate and mode are the same; only the reader instance differs. Comparing
    // instances ties the choice to the connection it was made on.
    listed = {online(1, 7, 1)};
    EXPECT_EQ(pick(false), kSelectionChanged);
}

// With one identity and the list off, a certificate request checks a kept
// choice again rather than taking the single identity anew.
TEST_F(Selection, ACertificateRequestChecksAKeptChoiceFirst) {
    listed = {local(1, 7)};
    ASSERT_EQ(pick(true), "cert 7");
    listed = {local(1, 8)};
    // The user is told of the change before another certificate is used. This also clears the old
    // choice, so the next request takes cert 8 as the only identity, without the picker.
    EXPECT_EQ(pick(true), kSelectionChanged);
    EXPECT_EQ(pick(true), "cert 8");
    EXPECT_EQ(pickerRuns, 0);
}

// Exactly one argument in an array is required, and the count is judged before the value: a bare 1
// or an object fails on count, while [[1]] has one argument of the wrong kind. Numbers go by
// value, so 1.0, 1e0 and -0.0 are accepted. Strings are trimmed and compared without regard to
// case, but only against true, false, 1 and 0, so "1.0" as a string is refused.
TEST(ShowListOption, ValuesAndArgumentCounts) {
    struct Case {
        const char* args;
        std::string want;  // "true", "false" or an error text
    };
    const std::vector<Case> cases = {
        {"[1]", "true"},
        {"[0]", "false"},
        {"[true]", "true"},
        {"[false]", "false"},
        {"[1.0]", "true"},
        {"[0.0]", "false"},
        {"[-0.0]", "false"},
        {"[1e0]", "true"},
        {R"([" TRUE\t"])", "true"},
        {R"(["False"])", "false"},
        {R"([" 1 "])", "true"},
        {R"(["0"])", "false"},
        {"[2]", kShowListArgumentValue},
        {"[-1]", kShowListArgumentValue},
        {"[0.5]", kShowListArgumentValue},
        {"[18446744073709551615]", kShowListArgumentValue},
        {R"(["yes"])", kShowListArgumentValue},
        {R"([""])", kShowListArgumentValue},
        {R"(["1.0"])", kShowListArgumentValue},
        {"[null]", kShowListArgumentValue},
        {"[[1]]", kShowListArgumentValue},
        {"[{}]", kShowListArgumentValue},
        {"[]", kShowListArgumentCount},
        {"[1, 0]", kShowListArgumentCount},
        {"null", kShowListArgumentCount},
        {"1", kShowListArgumentCount},
        {R"({"0": 1})", kShowListArgumentCount},
    };
    for (const Case& c : cases) {
        auto r = parseVNPTShowList(Json::parse(c.args));
        // r tells whether parsing succeeded and *r is the parsed flag, so a valid false is not
        // mistaken for an error.
        std::string got = r ? (*r ? "true" : "false") : r.error().text();
        EXPECT_EQ(got, c.want) << c.args;
    }
}

TEST(IdentityChooserProtocol, RowsInListOrderWithTheExpiryDate) {
    vnptIdentity a = local(1, 7);
    a.cert.Subject = "<b>Nguyễn Văn A</b> & --help";
    a.cert.Issuer = "CA \"1\"";
    a.cert.SerialNumber = "A1B2C3D";
    // 23:30 UTC on the last day: still that day.
    a.cert.NotAfter = std::chrono::sys_days{std::chrono::year{2030} / 1 / 31} +
                      std::chrono::hours(23) + std::chrono::minutes(30);
    vnptIdentity b = local(2, 8);
    b.cert.NotAfter = std::chrono::sys_days{std::chrono::year{1999} / 12 / 1};
    EXPECT_EQ(writeJson(identityChooserRows({a, b})),
              R"([{"subject":"\u003cb\u003eNguyễn Văn A\u003c/b\u003e \u0026 --help",)"
              R"("issuer":"CA \"1\"","serial":"A1B2C3D","expiry":"2030-01-31"},)"
              R"({"subject":"Subject 8","issuer":"","serial":"","expiry":"1999-12-01"}])"
              "\n");
}

// Missing and null fields fall back to index 0 and not cancelled, unknown fields are ignored, and
// the last of two equal keys wins. A wrong type, a fraction, a number too large for the index or a
// second document after the first makes the whole reply invalid.
TEST(IdentityChooserProtocol, Replies) {
    struct Case {
        std::string out;
        std::optional<IdentityChooserReply> want;  // nullopt: not a reply
    };
    // An index of -1 is a well-formed reply. The range depends on the list, which this parser does
    // not have, so the session refuses it later as an invalid selection.
    const std::vector<Case> cases = {
        {R"({"index": 1, "cancelled": false})", IdentityChooserReply{1, false}},
        {"{\"index\":0,\"cancelled\":true}\n", IdentityChooserReply{0, true}},
        {"{}", IdentityChooserReply{0, false}},
        {R"(  {"index": 3, "extra": [1, {"a": 2}]}  )", IdentityChooserReply{3, false}},
        {R"({"index": -1})", IdentityChooserReply{-1, false}},
        {R"({"index": null, "cancelled": null})", IdentityChooserReply{0, false}},
        {R"({"index": 1, "index": 2})", IdentityChooserReply{2, false}},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"1", std::nullopt},
        {R"({"index": "1"})", std::nullopt},
        {R"({"index": 1.5})", std::nullopt},
        {R"({"index": 1e30})", std::nullopt},
        {R"({"cancelled": "true"})", std::nullopt},
        {R"({"index": 1}{"index": 2})", std::nullopt},
        {R"({"index": 1)", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = parseIdentityChooserReply(c.out);
        if (!c.want) {
            ASSERT_FALSE(r) << c.out;
            EXPECT_EQ(r.error().text(), kChooserBadReply);
            // A failed result has no index or flag to compare.
            continue;
        }
        ASSERT_TRUE(r) << c.out;
        EXPECT_EQ(r->index, c.want->index) << c.out;
        EXPECT_EQ(r->cancelled, c.want->cancelled) << c.out;
    }
}

// The picker lies in Helpers beside the agent's own folder: bin/../Helpers.
TEST(IdentityChooserProtocol, ThePickerBesideTheAgent) {
    // Drops any override left by another test, so that the path is worked out from the running
    // executable.
    setPromptToolsForTesting(std::nullopt);
    auto dir = executableDir();
    ASSERT_TRUE(dir);
    auto path = identityChooserPath();
    ASSERT_TRUE(path) << path.error().text();
    // Cutting at the last slash removes the executable's own folder: from /x/bin comes
    // /x/Helpers/IdentityChooser.
    EXPECT_EQ(*path, dir->substr(0, dir->rfind('/')) + "/Helpers/IdentityChooser");
    EXPECT_EQ(path->front(), '/');
}

}  // namespace
}  // namespace quilla
