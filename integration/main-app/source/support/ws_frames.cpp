#include "support/ws_frames.hpp"

#include <algorithm>
#include <string>

namespace quilla::net {

namespace {

constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kClose = 0x8;

// Whether Boost.Beast (1.74) takes `code` in a close frame: it refuses 0-999,
// 1004-1006 and 1014-2999, and takes every code from 3000 up.
bool beastTakes(uint16_t code) {
    return code >= 3000 || (code >= 1000 && code <= 1013 && (code < 1004 || code > 1006));
}

// Boost's error_category has a protected non-virtual destructor by design;
// its categories are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FrameErrorCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "quilla.websocket"; }
    std::string message(int ev) const override {
        switch (static_cast<FrameError>(ev)) {
            case FrameError::tooManyFrames:
                return "websocket: too many frames in one message";
            case FrameError::messageTooSlow:
                return "websocket: a message took too long";
            case FrameError::badCloseCode:
                return "websocket: bad close code";
        }
        return "websocket: frame error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& frameErrorCategory() {
    static const FrameErrorCategory category;
    return category;
}

bool closeCodeAllowed(uint16_t code) {
    return beastTakes(code) && code <= 4999;
}

void FrameCheck::frameStarts() {
    fin_ = (head_[0] & 0x80) != 0;
    opcode_ = head_[0] & 0x0F;
    masked_ = (head_[1] & 0x80) != 0;
    uint64_t len = head_[1] & 0x7F;
    size_t at = 2;
    if (len == 126) {
        len = (uint64_t{head_[2]} << 8) | head_[3];
        at = 4;
    } else if (len == 127) {
        len = 0;
        for (size_t i = 2; i < 10; ++i) {
            len = (len << 8) | head_[i];
        }
        at = 10;
    }
    if (masked_) {
        std::copy(head_ + at, head_ + at + 4, key_);
    }
    payloadLeft_ = len;
    payloadAt_ = 0;
    closeHigh_ = 0;
    inPayload_ = len > 0;

    // Every frame from a message's first data frame to its final one counts,
    // the control frames between them included.
    if (!inMessage_ && (opcode_ == kText || opcode_ == kBinary)) {
        inMessage_ = true;
        frames_ = 0;
        ++started_;
    }
    if (inMessage_) {
        ++frames_;
    }
    // A final data frame without payload ends its message here.
    bool data = opcode_ == kText || opcode_ == kBinary || opcode_ == kContinuation;
    if (data && fin_ && len == 0) {
        inMessage_ = false;
    }
}

ErrorCode FrameCheck::payload(std::span<uint8_t> bytes) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, bytes.size()));
    if (opcode_ == kClose) {
        auto maskAt = [&](uint64_t at) { return masked_ ? key_[at % 4] : uint8_t{0}; };
        // The code: the first two bytes of the payload.
        for (size_t i = 0; i < take && payloadAt_ + i < 2; ++i) {
            uint8_t plain = bytes[i] ^ maskAt(payloadAt_ + i);
            if (payloadAt_ + i == 0) {
                closeHigh_ = plain;
                continue;
            }
            uint16_t code = static_cast<uint16_t>((closeHigh_ << 8) | plain);
            if (closeCodeAllowed(code)) {
                continue;
            }
            if (i == 1) {
                // Both bytes in hand: the code becomes 0, which Beast refuses.
                bytes[0] = maskAt(0);
                bytes[1] = maskAt(1);
                continue;
            }
            // The first byte went to Beast with an earlier read; only a low
            // byte of 0 can still turn the code into one Beast refuses.
            if (beastTakes(static_cast<uint16_t>(closeHigh_ << 8))) {
                return makeErrorCode(FrameError::badCloseCode);
            }
            bytes[0] = maskAt(1);
        }
    }
    payloadAt_ += take;
    payloadLeft_ -= take;
    if (payloadLeft_ == 0) {
        inPayload_ = false;
        bool data = opcode_ == kText || opcode_ == kBinary || opcode_ == kContinuation;
        if (data && fin_) {
            inMessage_ = false;
        }
    }
    return {};
}

ErrorCode FrameCheck::received(std::span<uint8_t> bytes) {
    size_t i = 0;
    while (httpHeadLeft_ && i < bytes.size()) {
        static constexpr char kBlankLine[] = "\r\n\r\n";
        char c = static_cast<char>(bytes[i++]);
        blankLineSeen_ = c == kBlankLine[blankLineSeen_] ? blankLineSeen_ + 1 : c == '\r' ? 1 : 0;
        httpHeadLeft_ = blankLineSeen_ < 4;
    }
    while (i < bytes.size()) {
        if (inPayload_) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, bytes.size() - i));
            if (ErrorCode bad = payload(bytes.subspan(i, take))) {
                return bad;
            }
            i += take;
            continue;
        }
        // The header: two bytes, then as many more as they announce.
        head_[headHave_++] = bytes[i++];
        if (headHave_ == 2) {
            uint8_t len = head_[1] & 0x7F;
            headNeed_ = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        }
        if (headHave_ < headNeed_) {
            continue;
        }
        frameStarts();
        headHave_ = 0;
        headNeed_ = 2;
        if (inMessage_ && frames_ > maxFrames_) {
            return makeErrorCode(FrameError::tooManyFrames);
        }
    }
    return {};
}

}  // namespace quilla::net
