#include "ws_test_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <random>

#include "support/timing.hpp"

namespace quilla::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    std::mt19937 maskKeys{std::random_device{}()};

    // Runs one asynchronous operation to its end under a time limit
    // (stretched by testTime()).
    template <typename Start>
    beast::error_code run(Start start, std::chrono::milliseconds timeout) {
        beast::get_lowest_layer(ws).expires_after(testTime(timeout));
        beast::error_code result;
        bool done = false;
        start([&](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        ioc.restart();
        ioc.run();
        if (!done) {
            return asio::error::operation_aborted;
        }
        return result;
    }

    // One masked message in a single frame, written on the socket itself:
    // a failed write (the server answered and closed) leaves the WebSocket
    // stream as it was, so what the server sent is still read from it.
    beast::error_code sendFrame(uint8_t opcode, std::string_view payload,
                                std::chrono::milliseconds timeout) {
        std::string frame;
        frame.reserve(payload.size() + 14);
        frame += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else if (payload.size() <= 0xffff) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xff);
            }
        }
        uint32_t key = maskKeys();
        char mask[4];
        for (int i = 0; i < 4; ++i) {
            mask[i] = static_cast<char>((key >> (8 * i)) & 0xff);
            frame += mask[i];
        }
        for (size_t i = 0; i < payload.size(); ++i) {
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        }
        return run(
            [&](auto handler) {
                asio::async_write(beast::get_lowest_layer(ws), asio::buffer(frame),
                                  [handler](beast::error_code e, size_t) mutable { handler(e); });
            },
            timeout);
    }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTestClient::~WsTestClient() {
    drop();
}

Result<std::unique_ptr<WsTestClient>> WsTestClient::connect(uint16_t port,
                                                            const std::string& target,
                                                            const std::string& host,
                                                            std::chrono::milliseconds timeout) {
    auto impl = std::make_unique<Impl>();
    tcp::endpoint endpoint(asio::ip::make_address(host), port);
    auto ec = impl->run(
        [&](auto handler) {
            beast::get_lowest_layer(impl->ws).async_connect(
                endpoint, [handler](beast::error_code e) mutable { handler(e); });
        },
        timeout);
    if (ec) {
        return fail("connect: " + ec.message());
    }
    impl->ws.read_message_max(64u << 20);
    std::string hostHeader = host + ":" + std::to_string(port);
    ec = impl->run(
        [&](auto handler) {
            impl->ws.async_handshake(hostHeader, target,
                                     [handler](beast::error_code e) mutable { handler(e); });
        },
        timeout);
    if (ec) {
        return fail("handshake: " + ec.message());
    }
    return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

Status WsTestClient::sendText(std::string_view text, std::chrono::milliseconds timeout) {
    auto ec = impl_->sendFrame(0x1, text, timeout);
    return ec ? Status(fail("write: " + ec.message())) : Status();
}

Status WsTestClient::sendBinary(std::string_view data, std::chrono::milliseconds timeout) {
    auto ec = impl_->sendFrame(0x2, data, timeout);
    return ec ? Status(fail("write: " + ec.message())) : Status();
}

Result<WsTestClient::Message> WsTestClient::read(std::chrono::milliseconds timeout) {
    impl_->buffer.clear();
    auto ec = impl_->run(
        [&](auto handler) {
            impl_->ws.async_read(impl_->buffer,
                                 [handler](beast::error_code e, size_t) mutable { handler(e); });
        },
        timeout);
    if (ec) {
        return fail("read: " + ec.message());
    }
    Message m;
    m.data = beast::buffers_to_string(impl_->buffer.data());
    m.binary = impl_->ws.got_binary();
    return m;
}

Json WsTestClient::request(const Json& request, std::chrono::milliseconds timeout) {
    if (auto s = sendText(writeJsonCompact(request)); !s) {
        ADD_FAILURE() << s.error().text();
        return Json();
    }
    auto reply = read(timeout);
    if (!reply) {
        ADD_FAILURE() << "no reply to " << request.value("CODE", "") << ": "
                      << reply.error().text();
        return Json();
    }
    EXPECT_FALSE(reply->binary);
    auto parsed = parseJson(reply->data);
    if (!parsed) {
        ADD_FAILURE() << "reply is not JSON: " << reply->data;
        return Json();
    }
    return *parsed;
}

int WsTestClient::closeCode() const {
    return static_cast<int>(impl_->ws.reason().code);
}

bool WsTestClient::closedByPeer(std::chrono::milliseconds timeout) {
    auto r = read(timeout);
    // A read that gave up at the time limit says nothing about the peer.
    return !r && r.error().text().find("timeout") == std::string::npos &&
           r.error().text().find("aborted") == std::string::npos;
}

void WsTestClient::drop() {
    if (impl_) {
        beast::error_code ec;
        beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(impl_->ws).socket().close(ec);
    }
}

}  // namespace quilla::test
