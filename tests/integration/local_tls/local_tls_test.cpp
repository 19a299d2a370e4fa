// The local certificate authority: the files it writes, checked with the
// openssl tool; a TLS server that presents the set, checked with s_client;
// reuse, renewal and bad folders.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "service/local_tls.hpp"
#include "support/files.hpp"
#include "support/helpers.hpp"

namespace quilla {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::CommandResult;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;
using Clock = std::chrono::system_clock;

const char* const kSetFiles[] = {"root_ca.crt", "localhost.crt", "localhost_bundle.crt",
                                 "localhost.key"};
constexpr uid_t kNobody = 65534;

CommandResult openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return runCommand(args);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

// Name -> content of the regular files in `dir`.
std::map<std::string, std::string> filesIn(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) {
            out[e.path().filename()] = readFile(e.path());
        }
    }
    return out;
}

// The ".previous-<stamp>" copies of `name` in `dir`.
std::vector<std::string> previousCopies(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    std::regex form(std::regex_replace(name, std::regex("\\."), "\\.") +
                    "\\.previous-[0-9]{8}-[0-9]{6}\\.[0-9]{9}");
    for (const auto& [file, content] : filesIn(dir)) {
        if (std::regex_match(file, form)) {
            out.push_back(content);
        }
    }
    return out;
}

// Folder 0700, every file 0600, no temporary file left behind.
void expectPrivateFolder(const std::string& dir) {
    EXPECT_EQ(modeOf(dir), 0700u);
    for (const auto& [name, content] : filesIn(dir)) {
        EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
        EXPECT_FALSE(name.starts_with(".tls-")) << name;
    }
}

// The set verifies with the openssl tool and its key belongs to its certificate.
void expectValidSet(const std::string& dir) {
    auto verify = openssl({"verify", "-CAfile", dir + "/root_ca.crt", dir + "/localhost.crt"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    auto certKey = openssl({"x509", "-in", dir + "/localhost.crt", "-noout", "-pubkey"});
    auto keyKey = openssl({"pkey", "-in", dir + "/localhost.key", "-pubout"});
    EXPECT_EQ(certKey.exitCode, 0);
    EXPECT_EQ(certKey.out, keyKey.out);
    EXPECT_EQ(readFile(dir + "/localhost_bundle.crt"),
              readFile(dir + "/localhost.crt") + readFile(dir + "/root_ca.crt"));
}

// `openssl x509 -text` with every run of blanks made one space.
std::string certificateText(const std::string& path) {
    auto r = openssl({"x509", "-in", path, "-noout", "-text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return std::regex_replace(r.out, std::regex("\\s+"), " ");
}

Clock::time_point notAfterOf(const std::string& path) {
    auto r = openssl({"x509", "-in", path, "-noout", "-enddate"});
    struct tm t {};
    EXPECT_NE(::strptime(r.out.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &t), nullptr) << r.out;
    return Clock::from_time_t(timegm(&t));
}

// The validity line of `openssl x509 -text`.
std::string opensslTime(Clock::time_point t) {
    time_t tt = Clock::to_time_t(t);
    struct tm u {};
    gmtime_r(&tt, &u);
    char buf[64];
    std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &u);
    return buf;
}

// Each test has its own HOME; the set lives in $HOME/.quillasign. With umask 0
// any mode that is not set on purpose shows up as world-readable.
class LocalTlsTest : public ::testing::Test {
  public:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        oldMask_ = ::umask(0);
        ::setenv("HOME", home_.path().c_str(), 1);
        auto h = homeDir();
        ASSERT_TRUE(h.has_value());
        folder_ = *h + "/.quillasign";
    }
    void TearDown() override { ::umask(oldMask_); }

    LocalTLS load(Clock::time_point now = Clock::now()) {
        auto r = loadLocalTLS(folder_, now);
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return r.value_or(LocalTLS{});
    }

    // A complete set made by the openssl tool in `folder` with the given root
    // and server names, valid for 30 days.
    void writeToolSet(const std::string& folder, const std::string& rootName,
                      const std::string& nameConstraints,
                      const std::string& serverNames = "DNS:localhost,IP:127.0.0.1,IP:::1") {
        ASSERT_TRUE(ensurePrivateDir(folder).has_value());
        std::string cfg = work_.file("openssl.cnf");
        writeFile(cfg,
                  "[req]\ndistinguished_name = dn\n[dn]\n"
                  "[root_ext]\nbasicConstraints = critical,CA:TRUE,pathlen:0\n"
                  "keyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n" +
                      (nameConstraints.empty() ? "" : "nameConstraints = " + nameConstraints) +
                      "\n[server_ext]\nbasicConstraints = critical,CA:FALSE\n"
                      "keyUsage = critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage = serverAuth\n"
                      "subjectAltName = " +
                      serverNames + "\n");
        std::string root = folder + "/root_ca.crt";
        auto r = openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          work_.file("root.key"), "-out", root, "-days", "30", "-config", cfg,
                          "-extensions", "root_ext", "-subj", "/O=QUILLA/CN=" + rootName});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     folder + "/localhost.key", "-out", work_.file("server.csr"), "-config", cfg,
                     "-subj", "/O=QUILLA/CN=localhost"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = openssl({"x509", "-req", "-in", work_.file("server.csr"), "-CA", root, "-CAkey",
                     work_.file("root.key"), "-set_serial", "7", "-days", "30", "-extfile", cfg,
                     "-extensions", "server_ext", "-out", folder + "/localhost.crt"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        writeFile(folder + "/localhost_bundle.crt",
                  readFile(folder + "/localhost.crt") + readFile(root));
    }

    TempDir home_;
    TempDir work_;
    std::string folder_;
    mode_t oldMask_ = 0;
};

TEST_F(LocalTlsTest, NewSetFollowsTheProfiles) {
    auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
    auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
    if (day.month() == std::chrono::February && day.day() == std::chrono::day(29)) {
        now -= std::chrono::hours(24);  // keeps the calendar-year sums below simple
        day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
    }
    auto timeOfDay = now - std::chrono::floor<std::chrono::days>(now);
    auto yearsLater = [&](int n) {
        return Clock::time_point(std::chrono::sys_days(day + std::chrono::years(n)) + timeOfDay);
    };

    LocalTLS tls = load(now);

    std::set<std::string> names;
    for (const auto& [name, content] : filesIn(folder_)) {
        names.insert(name);
    }
    EXPECT_EQ(names, std::set<std::string>(std::begin(kSetFiles), std::end(kSetFiles)));
    expectPrivateFolder(folder_);
    expectValidSet(folder_);
    EXPECT_EQ(tls.certificateChainPem, readFile(folder_ + "/localhost.crt"));
    EXPECT_EQ(tls.privateKeyPem, readFile(folder_ + "/localhost.key"));
    EXPECT_TRUE(tls.privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

    std::string root = certificateText(folder_ + "/root_ca.crt");
    std::string rootName = "O = QUILLA, CN = Quilla Local Root CA";
    for (const std::string& want : {
             "Issuer: " + rootName,
             "Subject: " + rootName,
             "Not Before: " + opensslTime(now - std::chrono::hours(1)),
             "Not After : " + opensslTime(yearsLater(2)),
             std::string("Public-Key: (2048 bit)"),
             std::string("Signature Algorithm: sha256WithRSAEncryption"),
             std::string("X509v3 Basic Constraints: critical CA:TRUE, pathlen:0"),
             std::string("X509v3 Key Usage: critical Certificate Sign, CRL Sign"),
             std::string("X509v3 Name Constraints: critical Permitted: DNS:localhost "
                         "IP:127.0.0.0/255.0.0.0 IP:0:0:0:0:0:0:0:1/"
                         "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF X509v3"),
         }) {
        EXPECT_NE(root.find(want), std::string::npos) << want << "\n" << root;
    }
    EXPECT_EQ(root.find("Extended Key Usage"), std::string::npos);
    EXPECT_EQ(root.find("Subject Alternative Name"), std::string::npos);

    std::string server = certificateText(folder_ + "/localhost.crt");
    for (const std::string& want : {
             "Issuer: " + rootName,
             std::string("Subject: O = QUILLA, CN = localhost"),
             "Not Before: " + opensslTime(now - std::chrono::hours(1)),
             "Not After : " + opensslTime(yearsLater(1)),
             std::string("Public-Key: (2048 bit)"),
             std::string("Signature Algorithm: sha256WithRSAEncryption"),
             std::string("X509v3 Basic Constraints: critical CA:FALSE"),
             std::string("X509v3 Key Usage: critical Digital Signature, Key Encipherment"),
             std::string("X509v3 Extended Key Usage: TLS Web Server Authentication"),
             std::string("X509v3 Subject Alternative Name: DNS:localhost, IP Address:127.0.0.1, "
                         "IP Address:0:0:0:0:0:0:0:1"),
         }) {
        EXPECT_NE(server.find(want), std::string::npos) << want << "\n" << server;
    }
    EXPECT_EQ(server.find("Name Constraints"), std::string::npos);
}

TEST_F(LocalTlsTest, ValidSetIsReusedAndItsKeyModeReset) {
    LocalTLS first = load();
    auto before = filesIn(folder_);
    ASSERT_EQ(::chmod((folder_ + "/localhost.key").c_str(), 0644), 0);

    LocalTLS second = load();

    EXPECT_EQ(filesIn(folder_), before);
    EXPECT_EQ(second.certificateChainPem, first.certificateChainPem);
    EXPECT_EQ(second.privateKeyPem, first.privateKeyPem);
    expectPrivateFolder(folder_);
}

TEST_F(LocalTlsTest, ConcurrentFirstCallsMakeOneSet) {
    std::vector<LocalTLS> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&] { r = load(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& r : results) {
        EXPECT_EQ(r.certificateChainPem, results.front().certificateChainPem);
    }
    EXPECT_EQ(filesIn(folder_).size(), 4u);
}

// A TLS server on a kernel-chosen port that presents the set: it completes
// the handshake, writes one line and closes, for every connection.
class TlsServer {
  public:
    TlsServer(asio::ssl::context ctx, const std::string& address)
        : ctx_(std::move(ctx)),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TlsServer() {
        stop_ = true;
        boost::system::error_code ec;
        asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

  private:
    void run() {
        while (!stop_) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stop_) {
                return;
            }
            asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, ctx_);
            tls.handshake(asio::ssl::stream_base::server, ec);
            if (!ec) {
                asio::write(tls, asio::buffer(std::string("hello over local TLS\n")), ec);
                tls.shutdown(ec);
            }
        }
    }

    asio::io_context io_;
    asio::ssl::context ctx_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(LocalTlsTest, TlsServerIsTrustedForLocalhostAndLoopbackOnly) {
    LocalTLS tls = load();
    struct Case {
        const char* address;
        std::vector<std::string> check;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", {"-verify_hostname", "localhost"}, true},
        {"127.0.0.1", {"-verify_ip", "127.0.0.1"}, true},
        {"::1", {"-verify_ip", "::1"}, true},
        {"127.0.0.1", {"-verify_hostname", "example.com"}, false},
        {"127.0.0.1", {"-verify_hostname", "localhost.example.com"}, false},
        {"127.0.0.1", {"-verify_ip", "127.0.0.2"}, false},
    };
    std::map<std::string, std::unique_ptr<TlsServer>> servers;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.check[0] + " " + c.check[1]);
        auto& server = servers[c.address];
        if (!server) {
            auto ctx = tls.serverContext();
            ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
            try {
                server = std::make_unique<TlsServer>(std::move(*ctx), c.address);
            } catch (const boost::system::system_error& e) {
                ADD_FAILURE() << "cannot listen on " << c.address << ": " << e.what();
                continue;
            }
        }
        std::string host = std::string(c.address).find(':') != std::string::npos
                               ? "[" + std::string(c.address) + "]"
                               : c.address;
        std::vector<std::string> args = {"s_client",
                                         "-connect",
                                         host + ":" + std::to_string(server->port()),
                                         "-verify_return_error",
                                         "-CAfile",
                                         folder_ + "/root_ca.crt",
                                         "-ign_eof"};
        args.insert(args.end(), c.check.begin(), c.check.end());
        auto r = openssl(args);
        if (c.accepted) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("hello over local TLS"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.exitCode, 0) << r.out;
            EXPECT_NE((r.out + r.err).find("mismatch"), std::string::npos) << r.out << r.err;
            EXPECT_EQ(r.out.find("hello over local TLS"), std::string::npos);
        }
    }
}

TEST_F(LocalTlsTest, ServerContextRefusesAKeyOfAnotherCertificate) {
    LocalTLS tls = load();
    TempDir other;
    auto foreign = loadLocalTLS(other.path());
    ASSERT_TRUE(foreign.has_value());
    tls.privateKeyPem = foreign->privateKeyPem;
    EXPECT_FALSE(tls.serverContext().has_value());
    tls.privateKeyPem = "not a key";
    EXPECT_FALSE(tls.serverContext().has_value());
}

// Each case damages a valid set; the next call makes a new one and keeps each
// readable old file under a ".previous-" name, with mode 0600 even where the
// old key file had been made world-readable.
TEST_F(LocalTlsTest, DamagedOrForeignSetIsRecreated) {
    struct Case {
        const char* name;
        std::function<void(LocalTlsTest&)> damage;
    };
    const Case cases[] = {
        {"expired",
         [](LocalTlsTest& t) { t.load(Clock::now() - std::chrono::hours(24 * (365 * 2 + 3))); }},
        {"key of another set",
         [](LocalTlsTest& t) {
             t.load();
             TempDir other;
             ASSERT_TRUE(loadLocalTLS(other.path()).has_value());
             writeFile(t.folder_ + "/localhost.key", readFile(other.file("localhost.key")));
         }},
        {"truncated certificate",
         [](LocalTlsTest& t) {
             t.load();
             std::string crt = readFile(t.folder_ + "/localhost.crt");
             writeFile(t.folder_ + "/localhost.crt", crt.substr(0, crt.size() / 2));
         }},
        {"truncated key",
         [](LocalTlsTest& t) {
             t.load();
             std::string key = readFile(t.folder_ + "/localhost.key");
             writeFile(t.folder_ + "/localhost.key", key.substr(0, key.size() - 100));
         }},
        {"empty root file",
         [](LocalTlsTest& t) {
             t.load();
             writeFile(t.folder_ + "/root_ca.crt", "");
         }},
        {"root of another authority",
         [](LocalTlsTest& t) {
             t.load();
             std::string other = t.work_.file("other");
             t.writeToolSet(other, "Other Local CA", "");
             writeFile(t.folder_ + "/root_ca.crt", readFile(other + "/root_ca.crt"));
         }},
        {"root file missing",
         [](LocalTlsTest& t) {
             t.load();
             fs::remove(t.folder_ + "/root_ca.crt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        c.damage(*this);
        ::chmod((folder_ + "/localhost.key").c_str(), 0644);
        auto damaged = filesIn(folder_);

        LocalTLS tls = load();

        expectValidSet(folder_);
        expectPrivateFolder(folder_);
        EXPECT_EQ(tls.certificateChainPem, readFile(folder_ + "/localhost.crt"));
        if (damaged.contains("root_ca.crt")) {
            EXPECT_NE(readFile(folder_ + "/root_ca.crt"), damaged.at("root_ca.crt"));
        }
        for (const char* name : kSetFiles) {
            auto copies = previousCopies(folder_, name);
            if (damaged.contains(name)) {
                ASSERT_EQ(copies.size(), 1u) << name;
                EXPECT_EQ(copies[0], damaged.at(name)) << name;
            } else {
                EXPECT_TRUE(copies.empty()) << name;
            }
        }
        EXPECT_EQ(filesIn(folder_).size(), 4 + damaged.size());
    }
}

TEST_F(LocalTlsTest, ServerCertificateIsRenewedSevenDaysBeforeItExpires) {
    load();
    auto before = filesIn(folder_);
    auto expiry = notAfterOf(folder_ + "/localhost.crt");
    auto week = std::chrono::seconds(604800);

    load(expiry - week - std::chrono::seconds(1));
    EXPECT_EQ(filesIn(folder_), before) << "reused a week and a second before expiry";

    load(expiry - week);
    EXPECT_NE(readFile(folder_ + "/localhost.crt"), before["localhost.crt"]);
    EXPECT_EQ(previousCopies(folder_, "localhost.crt").size(), 1u);
}

// Sets made by the openssl tool: only the root's name and its name
// constraints differ; the server certificate verifies in every case.
TEST_F(LocalTlsTest, RootMustBeThisSystemsConstrainedAuthority) {
    const std::string both =
        "permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
        "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    struct Case {
        const char* name;
        std::string rootName;
        std::string constraints;
        bool reused;
        std::string serverNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    };
    const Case cases[] = {
        {"same profile", "Quilla Local Root CA", "critical," + both, true},
        {"one IP range", "Quilla Local Root CA",
         "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0", false,
         "DNS:localhost,IP:127.0.0.1"},
        {"two DNS names", "Quilla Local Root CA", "critical,permitted;DNS:example.com," + both,
         false},
        {"constraints not critical", "Quilla Local Root CA", both, false},
        {"other name", "Quilla Local Root", "critical," + both, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        writeToolSet(folder_, c.rootName, c.constraints, c.serverNames);
        expectValidSet(folder_);
        auto before = filesIn(folder_);

        load();

        if (c.reused) {
            EXPECT_EQ(filesIn(folder_), before);
            EXPECT_EQ(modeOf(folder_ + "/localhost.key"), 0600u);
        } else {
            EXPECT_NE(readFile(folder_ + "/root_ca.crt"), before["root_ca.crt"]);
            EXPECT_EQ(previousCopies(folder_, "root_ca.crt"),
                      std::vector<std::string>{before["root_ca.crt"]});
        }
    }
}

TEST_F(LocalTlsTest, BadFolderIsAnErrorAndNothingIsWritten) {
    std::string target = work_.file("target");
    ASSERT_TRUE(fs::create_directory(target));
    std::string file = work_.file("file");
    writeFile(file, "x");
    struct Case {
        const char* name;
        std::string folder;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"symbolic link to a folder", home_.file(".quillasign"),
         [&](const std::string& p) { fs::create_directory_symlink(target, p); }},
        {"dangling symbolic link", home_.file(".quillasign"),
         [&](const std::string& p) { fs::create_symlink(work_.file("none"), p); }},
        {"regular file", home_.file(".quillasign"),
         [&](const std::string& p) { writeFile(p, "x"); }},
        {"home under a file", file + "/home/.quillasign", [](const std::string&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(c.folder, ec);
        c.make(c.folder);

        auto r = loadLocalTLS(c.folder);

        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().text().empty());
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_EQ(readFile(file), "x");
    }
}

TEST_F(LocalTlsTest, FileThatCannotBeReplacedFailsTheSaveAndLeavesNoTemporaryFile) {
    load();
    fs::remove(folder_ + "/root_ca.crt");
    ASSERT_TRUE(fs::create_directory(folder_ + "/root_ca.crt"));

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = loadLocalTLS(folder_);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text().starts_with("save local TLS: rename ")) << r.error().text();
    }
    for (const auto& [name, content] : filesIn(folder_)) {
        EXPECT_FALSE(name.starts_with(".tls-")) << name;
        EXPECT_EQ(modeOf(folder_ + "/" + name), 0600u) << name;
    }
    EXPECT_TRUE(fs::is_directory(folder_ + "/root_ca.crt"));
    EXPECT_TRUE(previousCopies(folder_, "root_ca.crt").empty());
    EXPECT_EQ(previousCopies(folder_, "localhost.key").size(), 2u);
}

// Runs `body` in a child process as the user nobody; the child's answer is
// the text `body` returns ("" for success).
std::string runAsNobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer = "cannot become nobody";
        if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            answer = body();
        }
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? answer : "child crashed";
}

std::string loadAsNobody(const std::string& folder) {
    return runAsNobody([&] {
        auto r = loadLocalTLS(folder);
        return r ? std::string() : "error: " + r.error().text();
    });
}

TEST_F(LocalTlsTest, UnreadableFilesAreReplacedWithoutCopies) {
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    load(Clock::now() - std::chrono::hours(24 * 800));
    auto old = filesIn(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);

    EXPECT_EQ(loadAsNobody(folder_), "");

    EXPECT_EQ(filesIn(folder_).size(), 4u) << "no copy of a file nobody could read";
    for (const char* name : kSetFiles) {
        struct stat st {};
        ASSERT_EQ(::stat((folder_ + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody) << name;
        EXPECT_NE(readFile(folder_ + "/" + name), old[name]) << name;
    }
    expectValidSet(folder_);
    expectPrivateFolder(folder_);
}

TEST_F(LocalTlsTest, HomeOrFolderThatCannotBeWrittenIsAnError) {
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);

    std::string answer = loadAsNobody(folder_);
    EXPECT_TRUE(answer.starts_with("error: mkdir ")) << answer;
    EXPECT_TRUE(answer.ends_with("Permission denied")) << answer;
    EXPECT_FALSE(fs::exists(folder_));

    // An expired set in a folder that is readable but not writable stays as it is.
    load(Clock::now() - std::chrono::hours(24 * 800));
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    for (const char* name : kSetFiles) {
        ASSERT_EQ(::chmod((folder_ + "/" + name).c_str(), 0644), 0);
    }
    auto old = filesIn(folder_);

    answer = loadAsNobody(folder_);
    EXPECT_TRUE(answer.starts_with("error: create ")) << answer;
    EXPECT_EQ(filesIn(folder_), old);
}

}  // namespace
}  // namespace quilla
