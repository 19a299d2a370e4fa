#include "support/timefmt.hpp"

#include <ctime>

#include "support/strings.hpp"

namespace quilla {

namespace {

std::string fraction(int64_t nanos) {
    if (nanos == 0) {
        return "";
    }
    std::string digits = strformat("%09lld", static_cast<long long>(nanos));
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
    }
    return "." + digits;
}

}  // namespace

namespace timefmt_detail {

std::string rfc3339(int64_t seconds, int64_t nanos, bool local) {
    time_t tt = static_cast<time_t>(seconds);
    struct tm tmv {};
    if (local) {
        localtime_r(&tt, &tmv);
    } else {
        gmtime_r(&tt, &tmv);
    }
    std::string out = strformat("%04d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    out += fraction(nanos);
    long off = local ? tmv.tm_gmtoff : 0;
    if (off == 0) {
        out += "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        long a = off < 0 ? -off : off;
        out += strformat("%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
    }
    return out;
}

std::string strftimeLocal(int64_t seconds, const char* pattern) {
    time_t tt = static_cast<time_t>(seconds);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = std::strftime(buf, sizeof buf, pattern, &tmv);
#pragma GCC diagnostic pop
    return std::string(buf, n);
}

}  // namespace timefmt_detail

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

namespace {

// A time as whole seconds and the nanoseconds past them.
struct ParsedTime {
    Seconds seconds;
    int64_t nanos;
};

Result<ParsedTime> parseTime(std::string_view s) {
    auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
    int Y, M, D, h, m, sec;
    if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
        !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
        return bad();
    }
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) {
        return bad();
    }
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (pos - start < 9) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) {
            return bad();
        }
    }
    long offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om)) {
            return bad();
        }
        offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) {
        return bad();
    }
    using namespace std::chrono;
    auto date = year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)};
    if (!date.ok()) {
        return bad();
    }
    // Four-digit years: seconds cover them many times over.
    Seconds t = sys_days(date) + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
    return ParsedTime{t, nanos};
}

}  // namespace

Result<TimePoint> parseRfc3339(std::string_view s) {
    auto t = parseTime(s);
    if (!t) {
        return fail(t.error());
    }
    using namespace std::chrono;
    // The whole seconds TimePoint holds, leaving room for the fraction.
    constexpr int64_t kMax = duration_cast<seconds>(TimePoint::duration::max()).count() - 1;
    constexpr int64_t kMin = duration_cast<seconds>(TimePoint::duration::min()).count() + 1;
    int64_t secs = t->seconds.time_since_epoch().count();
    if (secs > kMax || secs < kMin) {
        return fail("parsing time \"" + std::string(s) + "\": year out of range");
    }
    return TimePoint(duration_cast<TimePoint::duration>(seconds{secs}) +
                     duration_cast<TimePoint::duration>(nanoseconds{t->nanos}));
}

Result<Seconds> parseRfc3339Seconds(std::string_view s) {
    auto t = parseTime(s);
    if (!t) {
        return fail(t.error());
    }
    return t->seconds;
}

std::string logTimestamp(TimePoint t) {
    time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    return strformat("%04d/%02d/%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                     tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

}  // namespace quilla
