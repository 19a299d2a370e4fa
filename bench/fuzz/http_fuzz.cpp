// libFuzzer target for the HTTP session of the server kit: an input is all
// that a client sends on one connection (requests one after another, their
// heads, bodies and chunked framing), served by the same session as the
// agent's listeners, with the local API's Host and origin guards, body and
// head limits, path cleaning and routes of every kind.
#include <cstdint>
#include <string_view>

#include "network_fuzz.hpp"
#include "quiet_output.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quilla::fuzz::closeOutputDuringRuns(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quilla::fuzz::serveInput(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
