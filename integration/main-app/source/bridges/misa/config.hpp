// The fixed values of the MISA KYSO emulation: its ports, listen hosts,
// limits and the version texts portals read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quilla {

// The KYSO service's ports, in the order they are opened.
inline constexpr std::array<std::string_view, 8> misaPortsMac = {
    "11984", "11985", "12680", "12681", "12683", "11994", "11995", "12690"};
// Each port is opened on both loopback addresses, in this order.
inline constexpr std::array<std::string_view, 2> kMISAListenHosts = {"127.0.0.1", "::1"};

// Largest WebSocket message and largest HTTP command body.
inline constexpr size_t kMISAMessageLimit = 32u << 20;
// Deepest nesting of arrays and objects in a command (a KYSO request nests a
// few levels; copying and writing a value recurse on a connection's small stack).
inline constexpr size_t kMISAMaxDepth = 64;
// A connection that sends nothing within this time is closed without a reply.
inline constexpr std::chrono::seconds kMISAFirstByteWait{3};
// Limit for reading a request's header (and for the TLS handshake).
inline constexpr std::chrono::seconds kMISAHeaderTimeout{5};
// Every WebSocket reply must be written within this time.
inline constexpr std::chrono::seconds kMISAWriteDeadline{5};

inline constexpr std::string_view kMISAVersion = "11.2.4.6";
inline constexpr std::string_view kMISAVersionNumber = "1102004006";
inline constexpr std::string_view kMISAProductName = "MISA.KYSO";
inline constexpr std::string_view kMISASystemOS = "macOS Darwin (QuillaSign)";

}  // namespace quilla
