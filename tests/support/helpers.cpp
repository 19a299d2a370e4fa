/*
 * Gives tests a scratch folder tied to an object's lifetime, whole-file reading and writing, and a
 * way to run a program and collect its result. runCommand() joins the process helpers: it resolves
 * the program with findProgram(), merges variables through environmentWith() and hands both to
 * runProgram(). A failure to run the program comes back in the result's err text, while a scratch
 * folder that cannot be made is reported to the test framework.
 */
#include "helpers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quilla::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() overwrites the X characters in this buffer, so
    // path_ has to be taken after the call.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quilla-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory() and chmod() both follow symbolic links, so links are skipped to leave
        // folders outside the tree alone. The mode changes before increment() descends into the
        // folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

std::string findProgram(const std::string& name) {
    // A name with a slash is returned without checking that it exists.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    for (const char* d : {"/usr/sbin", "/sbin"}) {
        std::string candidate = std::string(d) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Overridden keys are left out of the copy and appended afterwards, so they cannot appear twice:
// A=1, B=2 with an override A=3 gives B=2, A=3.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (!overrides.contains(key)) {
            out.push_back(entry);
        }
    }
    for (const auto& [k, v] : overrides) {
        out.push_back(k + "=" + v);
    }
    return out;
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
    CommandResult r;
    if (argv.empty()) {
        return r;
    }
    ChildOptions o;
    o.program = findProgram(argv[0]);
    if (o.program.empty()) {
        r.err = "program not found: " + argv[0];
        return r;
    }
    o.args.assign(argv.begin() + 1, argv.end());
    o.out = Stream::Pipe;
    o.err = Stream::Pipe;
    if (!env.empty()) {
        o.env = environmentWith(env);
    }
    auto res = runProgram(o, input, testTime(timeout));
    if (!res) {
        r.err = res.error().text();
        return r;
    }
    // An exit with code 3 gives 3 and an end by a signal gives -1. The deadline check below then
    // overrides either.
    r.exitCode = res->status.success() || res->status.signal == 0 ? res->status.code : -1;
    if (res->status.killedAtDeadline) {
        r.exitCode = -1;
    }
    r.out = std::move(res->out);
    r.err = std::move(res->err);
    return r;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string binPath(const std::string& program) {
    return std::string(QUILLA_BIN_DIR) + "/" + program;
}

}  // namespace quilla::test
