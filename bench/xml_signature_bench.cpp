// The e-invoice XML signature against xmlsec1 --sign, alternately in one run,
// at several invoice sizes.
//
// What is timed, for each program, with the same invoice, key and
// certificate, each run under /usr/bin/time for its peak resident set:
//  - ours, `xml_signature_bench sign`: reads the invoice, signs it through
//    SignVietInvoiceXML with a software InvoiceSigner as the agent's routes
//    do (parse of the whole document, canonical form of DLHDon digested as it
//    is made, the Object and SignedInfo, RSA-SHA256, insertion by text) and
//    writes the signed invoice: its time is from its start to that moment,
//    when it writes a byte to descriptor 3 (where the agent replies). Then,
//    as the agent after its reply, it hands the diagnostic copies
//    (debug_sign/ and the lines on standard output) to their writer and
//    waits for them before it exits: that time is reported too ("with the
//    copies"), and the peak memory is the whole run's;
//  - xmlsec1 --sign on the same invoice carrying an empty signature template
//    (one enveloped reference to DLHDon, inclusive C14N, RSA-SHA256), from
//    its start to its exit.
// Every output of both is checked with xmlsec1 --verify after its run,
// outside the time; two warm-up rounds are not counted; the two take turns at
// going first; outputs and copies of the round before are removed first. The
// floor of our memory is the same program signing an invoice of one goods
// line.
//
// Usage:
//   xml_signature_bench make <invoice.xml> <template.xml> <bytes>
//   xml_signature_bench sign <key.pem> <cert.pem> <invoice.xml> <signed.xml>
//   xml_signature_bench run <key.pem> <cert.pem> <workdir> <rounds> <MiB>...
// bench/xml_signature.sh makes the key and runs it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "service/vietinvoice_signer.hpp"
#include "support/files.hpp"
#include "support/helpers.hpp"
#include "support/software_signer.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quilla::bench::stats;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "xml_signature_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string invoice(const std::string& seller, size_t targetBytes) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HDon><DLHDon Id=\"_BENCH\"><TTChung>"
        "<PBan>2.0.1</PBan><THDon>H\xC3\xB3\x61 \xC4\x91\xC6\xA1n GTGT</THDon></TTChung>"
        "<NDHDon><DSHHDVu>\n";
    std::string tail =
        "</DSHHDVu></NDHDon></DLHDon><DSCKS><NBan>" + seller + "</NBan><NMua /></DSCKS></HDon>\n";
    doc.reserve(targetBytes + 4096);
    for (int i = 1; i == 1 || doc.size() + tail.size() < targetBytes; ++i) {
        std::string n = std::to_string(i);
        doc += "  <HHDVu TChat=\"1\"><STT>" + n + "</STT><MHHDVu>SP-" + n +
               "</MHHDVu><THHDVu>B\xC3\xBAt bi &amp; v\xE1\xBB\x9F h\xE1\xBB\x8D\x63 sinh " + n +
               "</THHDVu><DVTinh>C\xC3\xA1i</DVTinh><SLuong>10</SLuong><DGia>5000</DGia>"
               "<ThTien>50000</ThTien><TSuat>10%</TSuat></HHDVu>\n";
    }
    return doc + tail;
}

const char* kTemplate =
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
    "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<Reference URI=\"#_BENCH\"><Transforms>"
    "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
    "</Transforms><DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
    "<DigestValue/></Reference></SignedInfo><SignatureValue/><KeyInfo><X509Data>"
    "<X509Certificate/></X509Data></KeyInfo></Signature>";

void make(const std::string& invoicePath, const std::string& templatePath, size_t bytes) {
    quilla::test::writeFile(invoicePath, invoice("", bytes));
    quilla::test::writeFile(templatePath, invoice(kTemplate, bytes));
}

int sign(const char* key, const char* cert, const char* in, const char* out) {
    auto doc = quilla::readFileLimited(in, 256 << 20);
    if (!doc) {
        std::fprintf(stderr, "%s\n", doc.error().what());
        return 1;
    }
    quilla::test::SoftwareSigner signer(key, cert);
    quilla::SignatureDiagnostics diagnostics;
    auto signedXml = quilla::SignVietInvoiceXML(*doc, "BENCH", "/HDon/DSCKS/NBan", signer,
                                                signer.Certificate(), &diagnostics);
    if (!signedXml) {
        std::fprintf(stderr, "%s\n", signedXml.error().what());
        return 1;
    }
    quilla::test::writeFile(out, *signedXml);
    // The signed invoice is out: where the agent replies. The bench started
    // with a pipe on descriptor 3 reads the time here.
    if (::write(3, "", 1) < 0 && errno != EBADF) {
        return 1;
    }
    ::close(3);
    // As the agent's request ends, its input goes.
    std::string().swap(*doc);
    quilla::writeSignatureDiagnosticsLater(std::move(diagnostics), std::move(*signedXml));
    quilla::waitForSignatureDiagnostics();
    return 0;
}

struct Sample {
    double ms = 0;       // from its start to its exit
    double readyMs = 0;  // from its start to its signed output (ours: the byte on descriptor 3)
    double peakMiB = 0;
};

// Runs `argv` under /usr/bin/time with its output thrown away; its wall time
// and peak resident set. With `ready`, the program gets a pipe on descriptor
// 3 and the time when a byte comes through it is taken too. Exits the bench
// when it fails.
Sample run(const std::vector<std::string>& command, const std::string& rssFile,
           bool ready = false) {
    std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", rssFile};
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int pipe[2] = {-1, -1};
    if (ready) {
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            die("pipe failed");
        }
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    }
    auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        die("cannot start " + argv[0]);
    }
    Sample s;
    if (ready) {
        ::close(pipe[1]);
        char byte = 0;
        while (::read(pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        s.readyMs = quilla::bench::ms(Clock::now() - start);
        ::close(pipe[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid failed");
        }
    }
    s.ms = quilla::bench::ms(Clock::now() - start);
    if (!ready) {
        s.readyMs = s.ms;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die(command[0] + " failed");
    }
    std::string text = quilla::test::readFile(rssFile);
    s.peakMiB = std::atof(text.substr(text.rfind('\n', text.size() - 2) + 1).c_str()) / 1024.0;
    return s;
}

void verify(const std::string& cert, const std::string& path) {
    auto r = quilla::test::runCommand(
        {"xmlsec1", "--verify", "--pubkey-cert-pem", cert, "--id-attr:Id", "DLHDon", path});
    if (r.exitCode != 0) {
        die("xmlsec1 --verify refuses " + path + ": " + r.err);
    }
}

double median(std::vector<double> v) {
    return stats(std::move(v)).median;
}

int runAll(const std::string& key, const std::string& cert, const std::string& work, int rounds,
           const std::vector<double>& sizesMiB) {
    std::string self = "/proc/self/exe";
    char path[4096];
    ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) {
        die("cannot find this program");
    }
    self.assign(path, static_cast<size_t>(n));
    if (::chdir(work.c_str()) != 0) {
        die("cannot enter " + work);
    }
    std::string rss = work + "/rss.txt";
    // Each program writes a file that is not there yet, as after an earlier
    // signature the agent's copies are gone (a file cut short and written
    // again waits on the disk on a busy machine).
    auto ours = [&](const std::string& in, const std::string& out) {
        std::filesystem::remove(out);
        std::filesystem::remove_all("debug_sign");
        return run({self, "sign", key, cert, in, out}, rss, true);
    };
    auto theirs = [&](const std::string& in, const std::string& out) {
        std::filesystem::remove(out);
        return run({"xmlsec1", "--sign", "--privkey-pem", key + "," + cert, "--id-attr:Id",
                    "DLHDon", "--output", out, in},
                   rss);
    };

    // The floor: the program with an invoice of one goods line.
    make("floor.xml", "floor-template.xml", 0);
    std::vector<double> floors;
    for (int i = 0; i < 5; ++i) {
        floors.push_back(ours("floor.xml", "floor-signed.xml").peakMiB);
    }
    verify(cert, "floor-signed.xml");
    double floor = median(floors);
    std::printf("our floor (one goods line): %.1f MiB peak\n\n", floor);

    for (double mib : sizesMiB) {
        auto bytes = static_cast<size_t>(mib * 1024 * 1024);
        make("invoice.xml", "template.xml", bytes);
        double docMiB =
            static_cast<double>(quilla::test::readFile("invoice.xml").size()) / (1024.0 * 1024.0);
        std::vector<double> oursMs, oursAllMs, theirsMs, oursMem, theirsMem;
        for (int i = 0; i < rounds + 2; ++i) {
            Sample a, b;
            if (i % 2 == 0) {
                a = ours("invoice.xml", "ours.xml");
                b = theirs("template.xml", "theirs.xml");
            } else {
                b = theirs("template.xml", "theirs.xml");
                a = ours("invoice.xml", "ours.xml");
            }
            verify(cert, "ours.xml");
            verify(cert, "theirs.xml");
            if (i >= 2) {  // the first two rounds warm the caches
                oursMs.push_back(a.readyMs);
                oursAllMs.push_back(a.ms);
                theirsMs.push_back(b.ms);
                oursMem.push_back(a.peakMiB);
                theirsMem.push_back(b.peakMiB);
            }
        }
        auto o = stats(oursMs), oa = stats(oursAllMs), t = stats(theirsMs);
        double om = median(oursMem), tm = median(theirsMem);
        std::printf("invoice %.2f MiB, %d rounds, alternating\n", docMiB, rounds);
        std::printf("  %-24s min %9.1f  median %9.1f  max %9.1f ms  peak %7.1f MiB\n",
                    "ours, signed output", o.min, o.median, o.max, om);
        std::printf("  %-24s min %9.1f  median %9.1f  max %9.1f ms\n", "ours, with the copies",
                    oa.min, oa.median, oa.max);
        std::printf("  %-24s min %9.1f  median %9.1f  max %9.1f ms  peak %7.1f MiB\n",
                    "xmlsec1 --sign", t.min, t.median, t.max, tm);
        std::printf("  ratio of medians (ours / xmlsec1): %.2f; with the copies %.2f\n",
                    o.median / t.median, oa.median / t.median);
        std::printf("  our peak / invoice: %.2f; above our floor: %.2f\n\n", om / docMiB,
                    (om - floor) / docMiB);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        make(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
        return 0;
    }
    if (mode == "sign" && argc == 6) {
        return sign(argv[2], argv[3], argv[4], argv[5]);
    }
    if (mode == "run" && argc >= 7) {
        std::vector<double> sizes;
        for (int i = 6; i < argc; ++i) {
            sizes.push_back(std::atof(argv[i]));
        }
        return runAll(argv[2], argv[3], argv[4], std::atoi(argv[5]), sizes);
    }
    std::fprintf(stderr,
                 "usage: xml_signature_bench make <invoice.xml> <template.xml> <bytes>\n"
                 "       xml_signature_bench sign <key.pem> <cert.pem> <invoice.xml> <out.xml>\n"
                 "       xml_signature_bench run <key.pem> <cert.pem> <workdir> <rounds> "
                 "<MiB>...\n");
    return 2;
}
