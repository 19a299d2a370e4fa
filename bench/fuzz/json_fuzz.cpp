// libFuzzer target for the JSON reader of text from outside and the stream
// reader's path (parseJsonMovingStrings, which holds long strings apart from
// the text): both must refuse an input or read the same value from it, and
// a value read must be written and read back unchanged. Each input is read
// as it is, and with every "@@" made a string of 70 KiB (long enough to be
// held apart). The bytes are also read as a pipe's stream of values.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/json_stream.hpp"

using namespace quilla;

namespace {

void compare(const std::string& text) {
    auto parsed = parseJson(text);
    auto moved = parseJsonMovingStrings(text);
    if (parsed.has_value() != moved.has_value()) {
        std::abort();  // the two paths judge the same text differently
    }
    if (!parsed) {
        return;
    }
    if (!(*parsed == *moved)) {
        std::abort();
    }
    auto again = parseJson(writeJsonCompact(*parsed));
    if (!again || !(*again == *parsed)) {
        std::abort();
    }
    (void)sortedKeys(*parsed);
}

void stream(std::string_view text) {
    UniqueFd fd(::memfd_create("stream", MFD_CLOEXEC));
    if (!fd || !writeAll(fd.get(), text)) {
        std::abort();
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    JsonStreamReader reader(fd.get(), text.size());
    for (int i = 0; i < 8; ++i) {
        if (i % 2 == 1 ? !reader.next() : !reader.nextDecoded()) {
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    compare(text);
    stream(text);
    if (text.find("@@") == std::string::npos) {
        return 0;
    }
    std::string expanded;
    for (size_t at = 0;;) {
        size_t marker = text.find("@@", at);
        expanded.append(text, at, marker == std::string::npos ? std::string::npos : marker - at);
        if (marker == std::string::npos) {
            break;
        }
        expanded.append(70 * 1024, 'Q');
        at = marker + 2;
    }
    compare(expanded);
    stream(expanded);
    return 0;
}
