// RFC 3339 times with the fraction of the second written only as far as it is
// non-zero (up to nine digits; none when it is zero).
//
// Two kinds of time point: TimePoint (the clock's nanoseconds) for the times
// this machine takes, which covers the years 1678 to 2261 only, and Seconds
// for a certificate's validity and the records that carry it, which covers
// every year a certificate can name (0000 to 9999; RFC 5280 writes "no
// expiry" as 9999-12-31). Compare the two in Seconds (wholeSeconds(now)):
// converting a Seconds to a TimePoint overflows outside 1678 to 2261.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace quilla {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::sys_seconds;

inline Seconds wholeSeconds(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

namespace timefmt_detail {
// The writers below take any time point as whole seconds since 1970 and the
// nanoseconds past them, so that no time point is converted to another.
std::string rfc3339(int64_t seconds, int64_t nanos, bool local);
std::string strftimeLocal(int64_t seconds, const char* pattern);
template <typename Duration>
std::pair<int64_t, int64_t> split(std::chrono::sys_time<Duration> t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    int64_t nanos = 0;
    if constexpr (std::chrono::treat_as_floating_point_v<typename Duration::rep> ||
                  std::ratio_less_v<typename Duration::period, std::ratio<1>>) {
        nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    }
    return {secs.time_since_epoch().count(), nanos};
}
}  // namespace timefmt_detail

// UTC with "Z".
template <typename Duration>
std::string rfc3339Utc(std::chrono::sys_time<Duration> t) {
    auto [s, n] = timefmt_detail::split(t);
    return timefmt_detail::rfc3339(s, n, false);
}
// The UTC date alone: "2006-01-02".
template <typename Duration>
std::string utcDate(std::chrono::sys_time<Duration> t) {
    return rfc3339Utc(t).substr(0, 10);
}
// Local time with "Z" for UTC or "+hh:mm"/"-hh:mm".
template <typename Duration>
std::string rfc3339Local(std::chrono::sys_time<Duration> t) {
    auto [s, n] = timefmt_detail::split(t);
    return timefmt_detail::rfc3339(s, n, true);
}

// Accepts "Z" or a numeric offset and any fraction of up to nine digits; a
// time outside the years TimePoint covers is an error, never a wrong time.
Result<TimePoint> parseRfc3339(std::string_view text);
// The same as whole seconds (a fraction is dropped), for any year 0000 to 9999.
Result<Seconds> parseRfc3339Seconds(std::string_view text);

// "2006/01/02 15:04:05", the logger's prefix, in local time.
std::string logTimestamp(TimePoint t);

// The time in the machine's local zone written with a strftime pattern
// ("%Y-%m-%d %H:%M:%S"); whole seconds.
template <typename Duration>
std::string localTimeText(std::chrono::sys_time<Duration> t, const char* pattern) {
    return timefmt_detail::strftimeLocal(timefmt_detail::split(t).first, pattern);
}

}  // namespace quilla
