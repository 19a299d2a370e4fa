/*
 * Checks the text-level rules for talking to a hub: building an endpoint URL, reading members out
 * of JSON messages, carrying a certificate to JSON and back, picking a proxy from the environment,
 * and parsing URLs. Most tests feed fixed inputs to one function and compare what it returns. The
 * proxy test also depends on process-wide environment variables, so its fixture clears them first
 * and restores them afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/url.hpp"
#include "support/websocket.hpp"
#include "token/hub_protocol.hpp"
#include "token/token_host.hpp"

namespace quilla {
namespace {

// The base gives scheme, host and query; its path and fragment are dropped. In the first case
// b=2&a=x+y comes out ordered by key as a=x+y&b=2, and the & inside the token is escaped to %26 so
// it can't start a new parameter.
TEST(HubEndpoint, SchemePathAndTokenQuery) {
    struct Case {
        std::string base, path, token;
        // Matters only for an empty token: true still writes "token=", false leaves the parameter
        // out.
        bool always;
        std::string want;
    } cases[] = {
        {"https://hub.example:8443/base/?b=2&a=x+y#frag", "/ws/client", "t&k", true,
         "wss://hub.example:8443/ws/client?a=x+y&b=2&token=t%26k"},
        {"http://127.0.0.1:9090", "/ws/client", "", true, "ws://127.0.0.1:9090/ws/client?token="},
        {"http://127.0.0.1:9090?token=old", "/ws/host", "new", false,
         "ws://127.0.0.1:9090/ws/host?token=new"},
        {"http://127.0.0.1:9090/x", "/ws/host", "", false, "ws://127.0.0.1:9090/ws/host"},
        {"ftp://h/p", "/ws/host", "t", false, "ftp://h/ws/host?token=t"},
    };
    for (const auto& c : cases) {
        // Only http and https are turned into ws and wss. Another scheme passes through, as ftp
        // does in the last case, so a result is not proof of a WebSocket URL.
        auto got = hubEndpointURL(c.base, c.path, c.token, c.always);
        ASSERT_TRUE(got) << c.base;
        EXPECT_EQ(*got, c.want) << c.base;
    }
    EXPECT_FALSE(hubEndpointURL("not a url", "/ws/host", "", false));
}

// A missing member or one of the wrong type reads as the zero value of the type asked for, so
// callers can't tell it from a real 0 or empty string.
TEST(HubMembers, LenientReaders) {
    auto msg = *parseJson(
        R"({"a":7,"b":7.9,"c":-3,"d":"7","e":null,"s":5,"t":"x","bad":"QUJD!!!!","pad":"QQ==QUJD"})");
    EXPECT_EQ(hubUint(msg, "a"), 7u);
    EXPECT_EQ(hubUint(msg, "b"), 7u);
    // A negative number gives 0 instead of wrapping round to a huge unsigned value.
    EXPECT_EQ(hubUint(msg, "c"), 0u);
    EXPECT_EQ(hubUint(msg, "d"), 0u);
    EXPECT_EQ(hubUint(msg, "missing"), 0u);
    EXPECT_EQ(hubString(msg, "s"), "");
    EXPECT_EQ(hubString(msg, "t"), "x");
    // The bytes decoded before a fault stand.
    EXPECT_EQ(hubBytes(msg, "bad"), (Bytes{'A', 'B', 'C'}));
    // Padding ends the data: "QQ==" gives 'A', and the "QUJD" after it, which alone would decode
    // to "ABC", is ignored.
    EXPECT_EQ(hubBytes(msg, "pad"), (Bytes{'A'}));
    EXPECT_EQ(hubUint(Json::array(), "a"), 0u);
}

TEST(HubMembers, CertificateRoundTripWithWholeSeconds) {
    CertificateInfo c;
    c.ID = {1, 2, 3};
    c.Subject = "Nguyễn <A> & B";
    c.Issuer = "CA";
    c.SerialNumber = "0A1B";
    c.NotBefore = *parseRfc3339Seconds("2024-01-02T03:04:05Z");
    c.NotAfter = *parseRfc3339Seconds("2030-01-02T03:04:05.75Z");
    c.KeyUsage = kDigitalSignature | kNonRepudiation;
    c.Raw = {0x30, 0x82};
    Json j = hubCertificateJson(c);
    EXPECT_EQ(j["notAfter"], "2030-01-02T03:04:05Z");
    EXPECT_EQ(j["id"], "AQID");
    // Going through text, not just the Json value, also proves that the non-ASCII and markup
    // characters of the subject survive writer and reader.
    auto back = hubCertificateFromJson(*parseJson(writeJsonCompact(j)));
    // The .75 is lost on the way, so the expected value is set to the whole second before
    // comparing.
    c.NotAfter = *parseRfc3339Seconds("2030-01-02T03:04:05Z");
    EXPECT_EQ(back, c);
    // Unreadable members give zero values, not a failure.
    auto odd = hubCertificateFromJson(*parseJson(R"({"notBefore":"soon","keyUsage":3.7,"id":5})"));
    EXPECT_EQ(odd.NotBefore, Seconds{});
    EXPECT_EQ(odd.KeyUsage, 3);
    EXPECT_TRUE(odd.ID.empty());
    EXPECT_EQ(hubTokenFromJson(Json("x")), TokenInfo{});
}

TEST(HubMembers, LimitTextAndHostID) {
    EXPECT_EQ(limitText(std::chrono::seconds(5)), "5s");
    EXPECT_EQ(limitText(std::chrono::seconds(30)), "30s");
    EXPECT_EQ(limitText(std::chrono::milliseconds(250)), "250ms");
    std::string id = hostIDFromSerial("0A1B2C3D");
    // 32 hex digits are 16 bytes, the first half of a SHA-256 digest.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id, hostIDFromSerial("0A1B2C3D"));
    EXPECT_NE(id, hostIDFromSerial("0A1B2C3E"));
    // SHA-256("abc") starts ba7816bf8f01cfea414140de5dae2223.
    EXPECT_EQ(hostIDFromSerial("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

class ProxyEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* k : kKeys) {
            if (const char* v = ::getenv(k)) {
                // The value is copied into a string because the pointer from getenv may not
                // outlive the unsetenv below.
                saved_.emplace_back(k, v);
            }
            ::unsetenv(k);
        }
    }
    void TearDown() override {
        // Everything is unset before restoring, so a variable the test set but that did not exist
        // before doesn't leak into later tests.
        for (const char* k : kKeys) {
            ::unsetenv(k);
        }
        for (const auto& [k, v] : saved_) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
    static constexpr const char* kKeys[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                            "https_proxy", "NO_PROXY",   "no_proxy"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ProxyEnv, ChoosesProxyBySchemeAndHonoursNoProxy) {
    ::setenv("HTTP_PROXY", "http://proxy:3128", 1);
    ::setenv("https_proxy", "http://secure:3128", 1);
    ::setenv("NO_PROXY", "internal.example, .corp.example,hub.example:9000", 1);
    EXPECT_EQ(proxyForUrl("ws", "hub.example", "80"), "http://proxy:3128");
    EXPECT_EQ(proxyForUrl("wss", "hub.example", "443"), "http://secure:3128");
    // An entry with a port covers that port only: port 80 of the same host went through the proxy
    // above.
    EXPECT_EQ(proxyForUrl("ws", "hub.example", "9000"), "");
    EXPECT_EQ(proxyForUrl("ws", "internal.example", "80"), "");
    // An entry without a leading dot covers the host and its subdomains; one with a dot, as in
    // .corp.example, covers subdomains only.
    EXPECT_EQ(proxyForUrl("ws", "a.internal.example", "80"), "");
    EXPECT_EQ(proxyForUrl("ws", "a.corp.example", "80"), "");
    EXPECT_EQ(proxyForUrl("ws", "corp.example", "80"), "http://proxy:3128");
    // Loopback hosts are reached directly although NO_PROXY doesn't list them.
    EXPECT_EQ(proxyForUrl("ws", "127.0.0.1", "9090"), "");
    EXPECT_EQ(proxyForUrl("ws", "localhost", "9090"), "");
    ::setenv("NO_PROXY", "*", 1);
    EXPECT_EQ(proxyForUrl("ws", "hub.example", "80"), "");
}

TEST(Url, ParsesAndWrites) {
    auto u = parseUrl("HTTP://user:pw@[::1]:9090/a/b?x=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->userinfo, "user:pw");
    // The host is held without its brackets; toString puts them back, or the port could not be
    // told from the address.
    EXPECT_EQ(u->host, "::1");
    EXPECT_EQ(u->port, "9090");
    EXPECT_EQ(u->target(), "/a/b?x=1");
    EXPECT_EQ(u->toString(), "http://user:pw@[::1]:9090/a/b?x=1#f");
    EXPECT_EQ(parseUrl("wss://h")->effectivePort(), "443");
    EXPECT_FALSE(parseUrl("http://h:port/"));
    EXPECT_FALSE(parseUrl("/relative"));
    EXPECT_EQ(parseUrl("http:///path")->host, "");
}

TEST(Url, HostsThatCannotBeWrittenBackAreRefused) {
    // The port bound is exact: 65536 is refused here and 65535 is taken below.
    for (const char* bad : {"s://]::", "http://a]b:80/", "http://[abc]/", "http://[1.2.3.4]/",
                            "http://a:b:80/", "http://[::1]x/", "http://[::1/", "http://h:65536/",
                            "http://h:123456/", "http://a[b/", "http://a b/", "http://a\x7f/"}) {
        EXPECT_FALSE(parseUrl(bad)) << bad;
    }
    // Whatever is read is written back to a URL that reads the same.
    for (const char* good :
         {"http://[::1]:80/", "https://[FE80::1]/x", "http://h:/", "http://:80/p", "http:///path",
          "ws://u@v@h:65535/a?b=?#c#d", "wss://h.example/?", "a+b.c-d://h#", "x://h//p://q",
          "http://[::ffff:1.2.3.4]", "https://xn--ngi-8na.vn:443/%2F?q=%zz"}) {
        auto first = parseUrl(good);
        ASSERT_TRUE(first) << good;
        // The second reading is compared with the first, not with the input, since writing may
        // normalise the spelling, as with the upper-case scheme above.
        auto again = parseUrl(first->toString());
        ASSERT_TRUE(again) << good << " -> " << first->toString();
        EXPECT_EQ(again->toString(), first->toString()) << good;
        EXPECT_EQ(again->host, first->host) << good;
        EXPECT_EQ(again->port, first->port) << good;
        EXPECT_EQ(again->userinfo, first->userinfo) << good;
        EXPECT_EQ(again->target(), first->target()) << good;
    }
}

}  // namespace
}  // namespace quilla
