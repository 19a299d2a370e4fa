#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <stdexcept>

#include "support/strings.hpp"
#include "support/url.hpp"

namespace quilla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

template <typename Stream>
asio::awaitable<void> exchange(Stream& stream, const Url& u, const ClientRequest& r,
                               ClientReply& out) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(r.method);
    req.target(u.target());
    req.version(11);
    req.set(bhttp::field::host, u.hostPort());
    req.set(bhttp::field::user_agent, "QuillaSign");
    for (const auto& [k, v] : r.headers) {
        req.set(k, v);
    }
    req.body() = r.body;
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT") {
        req.prepare_payload();
    }
    req.keep_alive(false);
    co_await bhttp::async_write(stream, req, asio::use_awaitable);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(r.bodyLimit);
    if (r.method == "HEAD") {
        parser.skip(true);
    }
    co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& res = parser.get();
    if (res.body().size() > r.bodyLimit) {
        throw std::runtime_error("reply body over the limit of " + std::to_string(r.bodyLimit) +
                                 " bytes");
    }
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    out.body = std::move(res.body());
}

asio::awaitable<void> run(asio::io_context& io, const Url& u, const ClientRequest& r,
                          ClientReply& out, std::optional<std::string>& error) {
    try {
        tcp::resolver resolver(io);
        auto endpoints =
            co_await resolver.async_resolve(u.host, u.effectivePort(), asio::use_awaitable);
        if (u.scheme == "https") {
            ssl::context ctx(ssl::context::tls_client);
            ctx.set_default_verify_paths();
            ctx.set_verify_mode(ssl::verify_peer);
            ctx.set_verify_callback(ssl::host_name_verification(u.host));
            ssl::stream<tcp::socket> stream(io, ctx);
            if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str())) {
                throw std::runtime_error("TLS: cannot set the server name");
            }
            co_await asio::async_connect(stream.next_layer(), endpoints, asio::use_awaitable);
            co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_await exchange(stream, u, r, out);
            beast::error_code ec;
            stream.next_layer().close(ec);
        } else {
            tcp::socket socket(io);
            co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
            co_await exchange(socket, u, r, out);
            beast::error_code ec;
            socket.close(ec);
        }
        error.reset();
    } catch (const boost::system::system_error& e) {
        error = e.code().message();
    } catch (const std::exception& e) {
        error = e.what();
    }
}

}  // namespace

Result<ClientReply> fetch(const ClientRequest& request) {
    auto url = parseUrl(request.url);
    if (!url) {
        return fail(url.error());
    }
    if (url->scheme != "http" && url->scheme != "https") {
        return fail("unsupported protocol scheme \"" + url->scheme + "\"");
    }
    if (url->host.empty() || !url->userinfo.empty()) {
        return fail("invalid URL: a host and no user information are needed");
    }
    try {
        // The io_context goes first at the end of this scope: its pending
        // coroutine frames refer to `out` and `error`.
        ClientReply out;
        std::optional<std::string> error = "request did not finish";
        asio::io_context io;
        asio::co_spawn(io, run(io, *url, request, out, error), asio::detached);
        io.run_for(request.timeout);
        if (!io.stopped()) {
            io.stop();
            return fail(request.method + " " + request.url + ": time limit exceeded");
        }
        if (error) {
            return fail(request.method + " " + request.url + ": " + *error);
        }
        return out;
    } catch (const std::exception& e) {
        return fail(request.method + " " + request.url + ": " + e.what());
    }
}

}  // namespace quilla::http
