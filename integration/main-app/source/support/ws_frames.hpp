// The WebSocket frames a peer sends, watched below the WebSocket layer.
//
// Boost.Beast bounds a message's size but not how many frames make it up
// (an endless run of empty continuation frames keeps a read going forever,
// and the I/O thread busy), nor how long a message may take, and it echoes
// close codes that no peer may send (5000 and up). FrameCheck follows the
// frame headers in the bytes as they arrive, before Beast sees them:
//   - a message (its first data frame to its final one, with the control
//     frames between them) of more than `maxFrames` frames is an error;
//   - it tells when a message starts and ends, so the connection can bound
//     the time one message takes;
//   - a close frame with a code outside 1000-1003, 1007-1013 and 3000-4999
//     gets its code rewritten in place to one Beast refuses itself, so that
//     the connection fails with 1002 (protocol error) as it must. When the
//     code's first byte came in an earlier read, too late to rewrite, a code
//     Beast would take is an error instead (the connection is cut).
// WatchedStream is the stream layer that feeds what a read returned to a
// FrameCheck's owner and fails the read on a broken rule.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

namespace quilla::net {

using ErrorCode = boost::system::error_code;

// The errors of a watched connection.
enum class FrameError {
    tooManyFrames = 1,  // "websocket: too many frames in one message"
    messageTooSlow,     // "websocket: a message took too long"
    badCloseCode,       // "websocket: bad close code"
};
const boost::system::error_category& frameErrorCategory();
inline ErrorCode makeErrorCode(FrameError e) {
    return {static_cast<int>(e), frameErrorCategory()};
}

// Whether a peer may send `code` in a close frame.
bool closeCodeAllowed(uint16_t code);

class FrameCheck {
  public:
    // With `afterHttpHead` (a client) the frames start after the server's
    // handshake reply, which comes through the same stream: its head is
    // passed over up to its blank line.
    explicit FrameCheck(size_t maxFrames, bool afterHttpHead = false)
        : maxFrames_(maxFrames), httpHeadLeft_(afterHttpHead) {}

    // Bytes received, in order; a close code may be rewritten in place. An
    // error is final: the connection must end.
    ErrorCode received(std::span<uint8_t> bytes);

    // Whether a message has begun and not yet ended.
    bool inMessage() const { return inMessage_; }
    // Messages begun so far.
    uint64_t messagesStarted() const { return started_; }

  private:
    void frameStarts();
    ErrorCode payload(std::span<uint8_t> bytes);

    size_t maxFrames_;
    // The handshake reply's head still to pass over, and how much of its
    // closing "\r\n\r\n" has been seen.
    bool httpHeadLeft_ = false;
    size_t blankLineSeen_ = 0;
    // The frame header being read.
    uint8_t head_[14] = {};
    size_t headHave_ = 0;
    size_t headNeed_ = 2;
    // The frame whose payload is being read.
    uint64_t payloadLeft_ = 0;
    uint64_t payloadAt_ = 0;
    uint8_t opcode_ = 0;
    bool fin_ = false;
    bool masked_ = false;
    uint8_t key_[4] = {};
    uint8_t closeHigh_ = 0;  // the close code's first byte, unmasked
    bool inPayload_ = false;
    // The message.
    bool inMessage_ = false;
    size_t frames_ = 0;
    uint64_t started_ = 0;
};

// What a WatchedStream reports to.
class FrameWatch {
  public:
    virtual ~FrameWatch() = default;
    // Bytes just received, in order. A returned error fails the read.
    virtual ErrorCode received(std::span<uint8_t> bytes) = 0;
};

// A stream layer for Beast's websocket::stream: reads go through `watch`
// (set before the first read), writes and everything else pass through.
template <class Next>
class WatchedStream {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    void watch(FrameWatch* w) noexcept { watch_ = w; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                next_.async_read_some(
                    b, [this, b, h = std::move(handler)](ErrorCode ec, size_t n) mutable {
                        if (!ec && n > 0 && watch_ != nullptr) {
                            if (ErrorCode bad = report(b, n)) {
                                ec = bad;
                                n = 0;
                            }
                        }
                        std::move(h)(ec, n);
                    });
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    template <class MutableBuffers>
    ErrorCode report(const MutableBuffers& buffers, size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n > 0; ++it) {
            boost::asio::mutable_buffer b(*it);
            size_t take = std::min(n, b.size());
            if (ErrorCode bad = watch_->received({static_cast<uint8_t*>(b.data()), take})) {
                return bad;
            }
            n -= take;
        }
        return {};
    }

    Next next_;
    FrameWatch* watch_ = nullptr;
};

// WebSocket teardown of a watched stream: that of the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WatchedStream<Next>& stream, ErrorCode& ec) {
    teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quilla::net
