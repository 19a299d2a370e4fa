// libFuzzer target for WebSocket frames as the server kit reads them: each
// input is what a client sends once its upgrade to an echo route is answered (frames,
// masked or not, fragmented, control frames, a close), on a connection
// served by the same session and WebSocket code as the bridges' listeners.
#include <cstdint>
#include <string_view>
#include <vector>

#include "network_fuzz.hpp"
#include "quiet_output.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quilla::fuzz::closeOutputDuringRuns(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quilla::fuzz::serveInput(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:28765\r\nConnection: Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
