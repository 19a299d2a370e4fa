#include "json_stream.hpp"

#include <algorithm>
#include <cstring>

#include "support/codec.hpp"
#include "support/files.hpp"

namespace quilla::pdfsign {

Status writeMessage(int fd, const Json& message) {
    return writeAll(fd, writeJson(message));
}

Status writeResultMessage(int fd, const Pieces& pdf) {
    // Base64 text never holds '<', '>', '&', '"' or '\\', so it goes into the
    // JSON string as it is; keys stay in ascending order.
    constexpr std::string_view head = "{\"pdf\":\"", tail = "\",\"type\":\"result\"}\n";
    // Groups of three bytes per write (128 KiB of text): the whole text when
    // it is short. Fresh pages cost a fault each, so a text buffer as long
    // as the document would cost more than the writes it saves.
    const size_t groupsPerWrite = std::min<size_t>(32 * 1024, pdf.size() / 3 + 2);
    std::string text(head.size() + groupsPerWrite * 4 + tail.size(), '\0');
    std::memcpy(text.data(), head.data(), head.size());
    size_t used = head.size();
    uint8_t carry[3];  // bytes that wait for the rest of their group
    size_t carried = 0;
    auto flush = [&]() -> Status {
        Status s = writeAll(fd, std::string_view(text).substr(0, used));
        used = 0;
        return s;
    };
    for (auto part : pdf.parts()) {
        while (!part.empty()) {
            if (used + 4 > groupsPerWrite * 4) {
                if (auto s = flush(); !s) {
                    return s;
                }
            }
            if (carried > 0 || part.size() < 3) {
                size_t take = std::min(3 - carried, part.size());
                std::memcpy(carry + carried, part.data(), take);
                carried += take;
                part = part.subspan(take);
                if (carried == 3) {
                    base64EncodeTo(std::span<const uint8_t>(carry, 3), text.data() + used);
                    used += 4;
                    carried = 0;
                }
                continue;
            }
            size_t groups = std::min(part.size() / 3, (groupsPerWrite * 4 - used) / 4);
            base64EncodeTo(part.first(groups * 3), text.data() + used);
            used += groups * 4;
            part = part.subspan(groups * 3);
        }
    }
    if (used + 4 + tail.size() > text.size()) {
        if (auto s = flush(); !s) {
            return s;
        }
    }
    base64EncodeTo(std::span<const uint8_t>(carry, carried), text.data() + used);
    used += base64EncodedLength(carried);
    std::memcpy(text.data() + used, tail.data(), tail.size());
    used += tail.size();
    return flush();
}

}  // namespace quilla::pdfsign
