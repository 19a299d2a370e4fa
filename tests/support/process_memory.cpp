#include "process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fd.hpp"

namespace quilla::test {

namespace {
constexpr uint64_t kLargestRange = uint64_t{16} << 30;
}  // namespace

size_t occurrencesInMemory(pid_t pid, std::string_view needle) {
    struct Range {
        uint64_t start, end;
    };
    std::vector<Range> ranges;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string span, perms;
        in >> span >> perms;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' ||
            line.find("[vvar]") != std::string::npos) {
            continue;
        }
        size_t dash = span.find('-');
        Range r{std::stoull(span.substr(0, dash), nullptr, 16),
                std::stoull(span.substr(dash + 1), nullptr, 16)};
        // A sanitized build reserves terabytes for its shadow memory; reading
        // them would make the kernel map them in the agent and end it. No data
        // of the program is there.
        if (r.end - r.start > kLargestRange) {
            continue;
        }
        ranges.push_back(r);
    }
    UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!mem || needle.empty()) {
        return 0;
    }
    constexpr size_t kStep = 1u << 20;
    std::string buf;
    size_t found = 0;
    for (const Range& r : ranges) {
        // Pieces overlap by one byte less than the needle, so nothing is missed.
        for (uint64_t at = r.start; at < r.end;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(kStep, r.end - at));
            buf.resize(want);
            ssize_t got = ::pread(mem.get(), buf.data(), want, static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            std::string_view piece(buf.data(), static_cast<size_t>(got));
            for (size_t p = piece.find(needle); p != std::string_view::npos;
                 p = piece.find(needle, p + 1)) {
                ++found;
            }
            if (static_cast<size_t>(got) < want || at + static_cast<uint64_t>(got) >= r.end) {
                break;
            }
            at += static_cast<uint64_t>(got) - (needle.size() - 1);
        }
    }
    return found;
}

}  // namespace quilla::test
