/*
 * Builds raw WebSocket byte streams and runs them through FrameCheck, which follows frame
 * boundaries ahead of Boost.Beast, limits the frames in one message and rewrites forbidden close
 * codes in place. Small builders make frames and join them, and feed() passes the stream on in
 * pieces of a chosen size. One checker keeps its state from piece to piece, so headers, masks and
 * close codes may be split anywhere. Because the checker may alter its input, tests that compare
 * bytes keep a copy.
 */
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quilla::net {
namespace {

using Bytes = std::vector<uint8_t>;

// One frame as a client sends it: masked with `key` (all zero: unmasked).
Bytes frame(uint8_t opcode, bool fin, const Bytes& payload, Bytes key = {1, 2, 3, 4}) {
    // The top bit of the first byte marks a message's last frame; the opcode sits in the low four
    // bits.
    Bytes out{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
    bool masked = key != Bytes{0, 0, 0, 0};
    uint8_t maskBit = masked ? 0x80 : 0;
    // Up to 125 bytes the length fits beside the mask bit. 126 announces a 16-bit length and 127 a
    // 64-bit one, both with the high byte first, so the 70000-byte payload used below takes the
    // longest header.
    if (payload.size() < 126) {
        out.push_back(maskBit | static_cast<uint8_t>(payload.size()));
    } else if (payload.size() < 65536) {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<uint8_t>(payload.size()));
    } else {
        out.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> shift));
        }
    }
    if (masked) {
        out.insert(out.end(), key.begin(), key.end());
    }
    for (size_t i = 0; i < payload.size(); ++i) {
        // Each payload byte is XORed with the key byte at its position modulo four. Applying the
        // same key again restores it, which the close code test relies on.
        out.push_back(payload[i] ^ (masked ? key[i % 4] : 0));
    }
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The code goes high byte first, followed by a three-byte reason, so the payload is 5 bytes long.
Bytes closePayload(uint16_t code) {
    return {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 'b', 'y', 'e'};
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Feeds `bytes` in pieces of `piece` bytes; the first error, or none.
ErrorCode feed(FrameCheck& check, Bytes& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        if (ErrorCode e = check.received({bytes.data() + at, n})) {
            return e;
        }
    }
    return {};
}

TEST(WsFrames, MessagesAreFollowedFrameByFrameInPiecesOfAnySize) {
    // The first message uses the limit of 4 exactly: its opening frame, the ping in between, an
    // empty continuation and the final frame. The binary frame is the second message and the
    // unfinished text the third, hence three started and one still open.
    Bytes stream = join({frame(0x1, false, text("Xin ")), frame(0x9, true, text("ping")),
                         frame(0x0, false, {}), frame(0x0, true, text("chào")),
                         frame(0x2, true, Bytes(70000, 7)), frame(0x1, false, text("open"))});
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameCheck check(4);
        Bytes copy = stream;
        EXPECT_FALSE(feed(check, copy, piece));
        EXPECT_EQ(copy, stream) << "nothing is changed";
        EXPECT_EQ(check.messagesStarted(), 3u);
        EXPECT_TRUE(check.inMessage()) << "the last message has not ended";
    }
}

// A client's stream starts with the server's handshake reply, passed over
// up to its blank line, whatever it holds.
TEST(WsFrames, AClientPassesOverTheHandshakeReply) {
    // The extra carriage return after X-Odd looks like the start of the blank line but is not one.
    // A matcher that stopped there would read the Connection line as frames.
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Odd: a\r\r\n"
        "Connection: Upgrade\r\n\r\n";
    Bytes stream = join({text(head), frame(0x1, true, text("connected"), {0, 0, 0, 0}),
                         frame(0x8, true, closePayload(999), {0, 0, 0, 0})});
    for (size_t piece : {size_t{1}, size_t{5}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameCheck check(4, true);
        Bytes copy = stream;
        EXPECT_FALSE(feed(check, copy, piece));
        EXPECT_EQ(check.messagesStarted(), 1u);
        EXPECT_FALSE(check.inMessage());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), copy.begin())) << "the head is untouched";
        // 999 is a code no peer may send, so the checker works on the bytes after the head even
        // while it leaves the head alone.
        EXPECT_NE(copy, stream) << "the close code was rewritten";
    }
}

TEST(WsFrames, AMessageOfTooManyFramesIsAnError) {
    struct Case {
        size_t continuations;  // empty continuation frames after the first frame
        bool final;            // then a final frame
        bool error;
    } cases[] = {
        {2, true, false},   // 4 frames: at the limit
        {3, true, true},    // 5
        {3, false, false},  // 4 so far
        {100000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.continuations);
        Bytes stream = frame(0x1, false, text("a"));
        Bytes empty = frame(0x0, false, {});
        for (size_t i = 0; i < c.continuations; ++i) {
            stream.insert(stream.end(), empty.begin(), empty.end());
        }
        if (c.final) {
            Bytes last = frame(0x0, true, text("z"));
            stream.insert(stream.end(), last.begin(), last.end());
        }
        FrameCheck check(4);
        ErrorCode e = feed(check, stream, 4096);
        EXPECT_EQ(e == makeErrorCode(FrameError::tooManyFrames), c.error) << e.message();
    }
    // Control frames between a message's frames count; those between messages do not.
    FrameCheck check(3);
    Bytes between = join({frame(0x9, true, {}), frame(0x9, true, {}), frame(0x9, true, {}),
                          frame(0x9, true, {}), frame(0x1, true, text("a"))});
    EXPECT_FALSE(feed(check, between, 5));
    Bytes inside = join({frame(0x1, false, text("a")), frame(0x9, true, {}), frame(0xA, true, {}),
                         frame(0x0, true, text("b"))});
    EXPECT_EQ(feed(check, inside, 5), makeErrorCode(FrameError::tooManyFrames));
    EXPECT_EQ(makeErrorCode(FrameError::tooManyFrames).message(),
              "websocket: too many frames in one message");
}

// A close code no peer may send becomes one Boost.Beast refuses (0), so the
// connection fails with 1002; allowed codes pass untouched.
TEST(WsFrames, CloseCodesOutsideTheAllowedRangesAreRewritten) {
    for (uint16_t code : {1000, 1001, 1003, 1007, 1011, 1013, 3000, 4000, 4999}) {
        EXPECT_TRUE(closeCodeAllowed(code)) << code;
    }
    for (uint16_t code : {0, 999, 1004, 1005, 1006, 1014, 1015, 2999, 5000, 65535}) {
        EXPECT_FALSE(closeCodeAllowed(code)) << code;
    }
    for (Bytes key : {Bytes{1, 2, 3, 4}, Bytes{0, 0, 0, 0}}) {
        for (uint16_t code : {5000, 65535, 1004, 999}) {
            // The stream is at most 18 bytes long, so 64 delivers the close code in one call and 1
            // splits it between two calls.
            for (size_t piece : {size_t{1}, size_t{64}}) {
                SCOPED_TRACE(std::to_string(code) + " in pieces of " + std::to_string(piece));
                Bytes stream =
                    join({frame(0x1, true, text("a")), frame(0x8, true, closePayload(code), key)});
                FrameCheck check(16);
                ErrorCode e = feed(check, stream, piece);
                if (e) {
                    // Only when the code's first byte went by alone and its
                    // code stays one Beast would take.
                    EXPECT_EQ(piece, 1u);
                    // Once the first byte has been passed on, only the second can change. For
                    // 5000, 0x1388, any second byte gives 4864 to 5119, which Beast accepts, so
                    // failing is the only way out. For 999, 0x03E7, a zero second byte gives 768,
                    // which is refused. From 0x0C00, 3072, upward no second byte helps.
                    EXPECT_GE(code, 3072);
                    EXPECT_EQ(e, makeErrorCode(FrameError::badCloseCode));
                    continue;
                }
                // The close payload is the last 5 bytes of the stream, so its first two bytes pair
                // with the first two key bytes.
                size_t at = stream.size() - 5;
                bool masked = key != Bytes{0, 0, 0, 0};
                uint16_t seen = static_cast<uint16_t>(((stream[at] ^ (masked ? key[0] : 0)) << 8) |
                                                      (stream[at + 1] ^ (masked ? key[1] : 0)));
                EXPECT_FALSE(seen >= 3000 ||
                             (seen >= 1000 && seen <= 1013 && (seen < 1004 || seen > 1006)))
                    << "Beast would take " << seen;
                EXPECT_EQ(stream[at + 2] ^ (masked ? key[2] : 0), 'b') << "the reason stays";
            }
        }
        // 4000 is allowed, so it must come through unchanged even when its two bytes arrive in
        // separate calls.
        Bytes fine = frame(0x8, true, closePayload(4000), key);
        Bytes copy = fine;
        FrameCheck check(16);
        EXPECT_FALSE(feed(check, copy, 1));
        EXPECT_EQ(copy, fine);
    }
}

}  // namespace
}  // namespace quilla::net
