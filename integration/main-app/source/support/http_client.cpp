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

namespace quilla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

Result<UrlParts> parseHttpUrl(std::string_view url) {
    UrlParts u;
    size_t p = url.find("://");
    if (p == std::string_view::npos) {
        return fail("invalid URL: missing scheme");
    }
    u.scheme = toLowerAscii(url.substr(0, p));
    if (u.scheme != "http" && u.scheme != "https") {
        return fail("unsupported protocol scheme \"" + u.scheme + "\"");
    }
    std::string_view rest = url.substr(p + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) {
        tail = tail.substr(0, hash);
    }
    if (authority.find('@') != std::string_view::npos) {
        return fail("invalid URL: user information is not supported");
    }
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return fail("invalid URL: broken IPv6 host");
        }
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) {
            u.port = std::string(after.substr(1));
        }
    } else {
        size_t colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            u.port = std::string(authority.substr(colon + 1));
        }
    }
    if (u.host.empty()) {
        return fail("invalid URL: no host");
    }
    if (u.port.empty()) {
        u.port = u.scheme == "https" ? "443" : "80";
    }
    if (u.port.find_first_not_of("0123456789") != std::string::npos || u.port.size() > 5) {
        return fail("invalid URL: bad port");
    }
    u.target = tail.empty() ? "/" : std::string(tail);
    if (u.target.starts_with('?')) {
        u.target = "/" + u.target;
    }
    return u;
}

namespace {

template <typename Stream>
asio::awaitable<void> exchange(Stream& stream, const UrlParts& u, const ClientRequest& r,
                               ClientReply& out) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(r.method);
    req.target(u.target);
    req.version(11);
    bool defaultPort =
        (u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80");
    req.set(bhttp::field::host, defaultPort ? u.host : u.host + ":" + u.port);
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

asio::awaitable<void> run(asio::io_context& io, const UrlParts& u, const ClientRequest& r,
                          ClientReply& out, std::optional<std::string>& error) {
    try {
        tcp::resolver resolver(io);
        auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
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
    auto url = parseHttpUrl(request.url);
    if (!url) {
        return fail(url.error());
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
