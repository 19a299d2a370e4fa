// The e-invoice service client against the tests' fake service over HTTPS on
// loopback: both calls byte for byte, the reply forms, and the safe forms (the
// test authority only through SSL_CERT_FILE, no redirect followed, the time
// and size limits, nothing secret on standard output).
#include <gtest/gtest.h>

#include "service/vietinvoice_client.hpp"
#include "support/env.hpp"
#include "support/fake_einvoice.hpp"
#include "support/stderr_capture.hpp"
#include "support/timing.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJmdWxsbmFtZSI6IkEifQ.c2VjcmV0LXNpZ25hdHVyZQ";

class ServiceClient : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("SSL_CERT_FILE", service_.caFile()); }

    VietInvoiceClient client() {
        VietInvoiceProtocolData d;
        d.ServerBaseURL = "https://" + service_.domain();
        d.JWTToken = kToken;
        d.TaxCode = "0101234567";
        d.InvoiceID = "INV-1";
        return VietInvoiceClient(d);
    }

    FakeEInvoiceService service_;
    EnvGuard env_;
};

TEST_F(ServiceClient, BothCallsAsTheServiceExpectsThem) {
    service_.setDownload({.body = R"([{"xml":"<HDon>1</HDon>"}])"});
    service_.setSubmit({.body = R"({"success":true,"id":7})"});
    auto c = client();
    auto xml = c.DownloadInvoiceXML();
    ASSERT_TRUE(xml) << xml.error().text();
    EXPECT_EQ(*xml, "<HDon>1</HDon>");

    StdoutCapture out;
    auto reply = c.SendSignedXML("<a b=\"1\">&amp;</a>", "Nguyễn Văn A");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(writeJsonCompact(*reply), R"({"success":true,"id":7})");

    auto calls = service_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].target, FakeEInvoiceService::kDownloadTarget);
    EXPECT_EQ(calls[0].body, R"({"invoiceClassify":"HD","invoiceIds":["INV-1"]})");
    EXPECT_EQ(calls[1].target, FakeEInvoiceService::kSubmitTarget);
    EXPECT_EQ(calls[1].body,
              R"({"signInvoice":null,"signedBy":"INV-1","signedXmls":["\u003ca b=\"1\"\u003e)"
              R"(\u0026amp;\u003c/a\u003e"],"taxCode":"Nguyễn Văn A"})");
    for (const auto& call : calls) {
        EXPECT_EQ(call.method, "POST");
        auto header = [&](const std::string& name) {
            for (const auto& [k, v] : call.headers) {
                if (k == name) {  // exactly as named, letter case included
                    return v;
                }
            }
            return std::string("(missing)");
        };
        EXPECT_EQ(header("Authorization"), "Bearer " + kToken);
        EXPECT_EQ(header("api_key"), kToken);
        EXPECT_EQ(header("X-Domain"), service_.domain());
        EXPECT_EQ(header("Content-Type"), "application/json");
        EXPECT_EQ(header("Accept"),
                  "application/json, application/xml, text/json, text/x-json, text/javascript, "
                  "text/xml");
        EXPECT_EQ(header("User-Agent"), "RestSharp/105.2.3.0");
        EXPECT_EQ(header("Host"), service_.domain());
    }

    std::string printed = out.text();
    EXPECT_NE(printed.find("=== SUBMIT SIGNED XML ===\nURL: https://" + service_.domain() +
                           "/api/v1/invoice/complete-seller-signing\nMethod: POST\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Header: X-Domain = " + service_.domain() + "\n"), std::string::npos);
    EXPECT_NE(printed.find("SignedBy: Nguyễn Văn A\nXML size: 18 bytes\n"), std::string::npos);
    EXPECT_NE(printed.find("Response status: 200\n"), std::string::npos);
    EXPECT_EQ(printed.find("c2VjcmV0LXNpZ25hdHVyZQ"), std::string::npos) << printed;
}

TEST_F(ServiceClient, ReplyFormsAndServiceErrors) {
    auto c = client();
    service_.setSubmit({.body = "Đã nhận"});
    auto raw = c.SendSignedXML("<x/>", "A");
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(writeJsonCompact(*raw), R"({"success":true,"raw":"Đã nhận"})");

    service_.setSubmit({.status = 500, .body = "{\"message\":\"boom\"}"});
    EXPECT_EQ(c.SendSignedXML("<x/>", "A").error().text(),
              "API trả về lỗi 500: {\"message\":\"boom\"}");
    service_.setDownload({.status = 500, .body = std::string(10000, 'e')});
    std::string error = c.DownloadInvoiceXML().error().text();
    EXPECT_TRUE(error.starts_with("API trả về lỗi 500: eeee")) << error;
    EXPECT_LT(error.size(), 4200u);  // a long body is cut
}

TEST_F(ServiceClient, RedirectsAreNotFollowed) {
    service_.setDownload(
        {.status = 302, .location = "https://" + service_.domain() + "/collect?key=1"});
    service_.setSubmit({.status = 307, .location = "https://" + service_.domain() + "/collect"});
    auto c = client();
    EXPECT_TRUE(c.DownloadInvoiceXML().error().text().starts_with("API trả về lỗi 302: "));
    EXPECT_TRUE(c.SendSignedXML("<x/>", "A").error().text().starts_with("API trả về lỗi 307: "));
    auto calls = service_.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_NE(call.target, "/collect") << "the token went to the redirect's target";
    }
}

TEST_F(ServiceClient, LimitsOfTimeAndSize) {
    auto c = client();
    c.Timeout = 1s;
    service_.setDownload({.hang = true});
    auto start = std::chrono::steady_clock::now();
    auto hung = c.DownloadInvoiceXML();
    ASSERT_FALSE(hung);
    EXPECT_TRUE(hung.error().text().starts_with("gọi API VietinVoice thất bại: "))
        << hung.error().text();
    EXPECT_NE(hung.error().text().find("time limit exceeded"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testTime(10s));

    c.Timeout = testTime(30s);
    service_.setDownload({.flood = 100u << 20});
    start = std::chrono::steady_clock::now();
    auto flood = c.DownloadInvoiceXML();
    ASSERT_FALSE(flood);
    EXPECT_TRUE(flood.error().text().starts_with("gọi API VietinVoice thất bại: "))
        << flood.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, testTime(20s));
    service_.setSubmit({.flood = 2u << 20});
    EXPECT_TRUE(
        c.SendSignedXML("<x/>", "A").error().text().starts_with("gửi XML đã ký thất bại: "));
}

// A reply whose head came and whose body was cut off is a failure to read the
// reply, not to call the service.
TEST_F(ServiceClient, AReplyCutOffInItsBodyIsAReadFailure) {
    auto c = client();
    service_.setDownload({.body = R"([{"xml":"<HDon>1</HDon>"}])", .cut = true});
    auto download = c.DownloadInvoiceXML();
    ASSERT_FALSE(download);
    EXPECT_TRUE(download.error().text().starts_with("đọc response thất bại: "))
        << download.error().text();
    service_.setSubmit({.body = R"({"success":true,"id":7})", .cut = true});
    auto submit = c.SendSignedXML("<x/>", "A");
    ASSERT_FALSE(submit);
    EXPECT_TRUE(submit.error().text().starts_with("đọc response thất bại: "))
        << submit.error().text();
}

TEST_F(ServiceClient, OnlyATrustedCertificateIsAccepted) {
    // Without SSL_CERT_FILE the system's trust store knows nothing of the test authority.
    env_.unset("SSL_CERT_FILE");
    service_.setDownload({.body = "<HDon/>"});
    auto c = client();
    auto r = c.DownloadInvoiceXML();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos)
        << r.error().text();
    EXPECT_TRUE(service_.calls().empty());

    // Another authority's bundle does not help either.
    FakeEInvoiceService other;
    env_.set("SSL_CERT_FILE", other.caFile());
    EXPECT_FALSE(c.DownloadInvoiceXML());
    EXPECT_TRUE(service_.calls().empty());
}

}  // namespace
}  // namespace quilla::test
