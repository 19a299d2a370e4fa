// The fake hub's HTTP API: JSON in and out, "Authorization: Bearer <token>"
// after login, every answer an object with `success` and, on failure, `error`;
// 401 for a missing or unknown token, 403 for a user who is not an admin.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fake_hub.hpp"
#include "support/codec.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"
#include "support/url.hpp"

namespace quilla::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A key that is missing or holds anything but a string reads as an empty string, so the routes
// test only for empty. A body of {"username": 5} therefore counts as having no username.
std::string text(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The view that login and /api/auth/me give a user of themselves. It leaves out the id, the tax
// code and the password.
Json userJson(const HubUser& u) {
    return Json{{"username", u.username},
                {"fullName", u.fullName},
                {"company", u.company},
                {"role", u.role}};
}

// The view for the admin's user list. It carries the id because toggle-user and delete-user
// address accounts by it, and lastLogin is null until the first login through the API.
Json adminUserJson(const HubUser& u) {
    return Json{{"id", u.id},
                {"username", u.username},
                {"fullName", u.fullName},
                {"company", u.company},
                {"taxCode", u.taxCode},
                {"role", u.role},
                {"isActive", u.isActive},
                {"lastLogin", u.lastLogin.empty() ? Json() : Json(u.lastLogin)}};
}

// The comparison is exact, so "Admin" or an empty string is refused.
bool validRole(const std::string& role) {
    return role == "admin" || role == "signer" || role == "viewer";
}

}  // namespace

// Any id set by the caller is overwritten. All ids come from nextUserID_ under the lock, so they
// stay unique among accounts added here, by register and by create-or-link-user. The returned copy
// carries the new id.
HubUser FakeHub::addUser(HubUser user) {
    std::lock_guard lock(mu_);
    user.id = nextUserID_++;
    users_.push_back(user);
    return user;
}

std::vector<HubUser> FakeHub::users() const {
    std::lock_guard lock(mu_);
    return users_;
}

// Opens a session without a password and without touching lastLogin; an unknown username gives an
// empty string. An inactive user gets a token too, but answerHttp ignores it for as long as the
// account is inactive.
std::string FakeHub::tokenFor(const std::string& username) {
    std::lock_guard lock(mu_);
    for (const auto& u : users_) {
        if (u.username == username) {
            std::string token = randomHex(24);
            sessions_[token] = u.id;
            return token;
        }
    }
    return {};
}

// These rows are returned as given, after the known hosts, and no online state is worked out for
// them.
void FakeHub::addListedHost(const Json& host) {
    std::lock_guard lock(mu_);
    listedHosts_.push_back(host);
}

// Inserts at the front, so the entry added last comes first on page 1 of /api/sign-logs.
void FakeHub::addSignLog(const Json& entry) {
    std::lock_guard lock(mu_);
    signLogs_.insert(signLogs_.begin(), entry);
}

// The path is matched without its query string, and the delay applies to each later request for it
// until it is set again.
void FakeHub::setHttpDelay(const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    httpDelays_[path] = delay;
}

// The fixed reply stands in for the whole API on this path, whatever the method or token. The
// request is still recorded and a delay set for the path still applies.
void FakeHub::setHttpReply(const std::string& path, int status, const std::string& contentType,
                           const std::string& body) {
    std::lock_guard lock(mu_);
    httpReplies_[path] = HttpReply{status, contentType, body};
}

// Returns the path to the normal API answers. Clearing a path that has no fixed reply does
// nothing.
void FakeHub::clearHttpReply(const std::string& path) {
    std::lock_guard lock(mu_);
    httpReplies_.erase(path);
}

std::vector<HubHttpRequest> FakeHub::httpRequests() const {
    std::lock_guard lock(mu_);
    return httpRequests_;
}

int FakeHub::httpConnects() const {
    std::lock_guard lock(mu_);
    return httpConnects_;
}

// Ends early once stopping_ is set and cv_ is notified, so a long delay does not hold up shutdown.
// The wait releases mu_, which lets other requests go on meanwhile; the caller must not hold mu_
// already.
void FakeHub::waitOrStop(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// Serves one accepted connection, request after request, until a read or write fails or the client
// does not want it kept alive. It takes over fd from the caller.
void FakeHub::serveHttp(int fd) {
    {
        // The check and the insert share one hold of the lock, so the next holder of mu_ finds fd
        // either already closed or listed in httpFds_.
        std::lock_guard lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        httpFds_.insert(fd);
        ++httpConnects_;
    }
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    // Lives outside the loop because a read may take in bytes of the next request; they must still
    // be there for the next round.
    beast::flat_buffer buffer;
    while (!ec) {
        // A Beast parser handles a single message, so each request needs a new one.
        bhttp::request_parser<bhttp::string_body> parser;
        // 16 MiB, above Beast's default for requests. A larger body makes the read fail, which
        // ends the connection without a reply.
        parser.body_limit(16u << 20);
        bhttp::read(socket, buffer, parser, ec);
        if (ec) {
            break;
        }
        auto& r = parser.get();
        HubHttpRequest req;
        req.method = std::string(r.method_string());
        req.target = std::string(r.target());
        for (const auto& f : r) {
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        req.body = r.body();
        // Records whether the client declared a body, which req.body alone cannot tell:
        // "Content-Length: 0" gives true with an empty body.
        req.hadBody = r.find(bhttp::field::content_length) != r.end() || r.chunked();
        HttpReply reply = answerHttp(req);
        // 11 is Beast's notation for HTTP/1.1.
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
        res.set(bhttp::field::content_type, reply.contentType);
        res.body() = reply.body;
        res.keep_alive(r.keep_alive());
        // Sets Content-Length from the body, so it has to follow the assignment of the body. On a
        // kept-alive connection the client needs that length to find the end of the reply.
        res.prepare_payload();
        bhttp::write(socket, res, ec);
        if (!r.keep_alive()) {
            break;
        }
    }
    // The descriptor leaves httpFds_ before it is closed, under the same lock. After the close the
    // system may give the number to another connection, and the set would then name the wrong
    // socket.
    std::lock_guard lock(mu_);
    httpFds_.erase(fd);
    socket.close(ec);
}

// Takes everything it needs from the shared state in one locked block, then waits and answers
// without that lock. A delay comes first, then a fixed reply if there is one, and only then the
// API.
FakeHub::HttpReply FakeHub::answerHttp(const HubHttpRequest& req) {
    // For "/api/sign-logs?page=2" the path is "/api/sign-logs" and the query "page=2". Without a
    // '?', find gives npos and substr keeps the whole target.
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string query = req.target.find('?') == std::string::npos
                            ? ""
                            : req.target.substr(req.target.find('?') + 1);
    std::chrono::milliseconds delay{0};
    std::optional<HttpReply> fixed;
    // A copy, so it stays valid after the lock is released. During a delay it keeps the role and
    // company the user had when the request arrived.
    std::optional<HubUser> caller;
    {
        std::lock_guard lock(mu_);
        // Recorded before any delay, so a test can see the request while its reply is still held
        // back.
        httpRequests_.push_back(req);
        if (auto it = httpDelays_.find(path); it != httpDelays_.end()) {
            delay = it->second;
        }
        if (auto it = httpReplies_.find(path); it != httpReplies_.end()) {
            fixed = it->second;
        }
        std::string auth = http::findHeader(req.headers, "Authorization").value_or("");
        // The prefix is 7 characters long, hence substr(7) below. A missing header, an unknown
        // token or an inactive user leaves caller empty, and answerApi turns that into 401 where a
        // session is needed.
        if (auth.starts_with("Bearer ")) {
            if (auto s = sessions_.find(auth.substr(7)); s != sessions_.end()) {
                for (const auto& u : users_) {
                    if (u.id == s->second && u.isActive) {
                        caller = u;
                    }
                }
            }
        }
    }
    changed();
    if (delay.count() > 0) {
        waitOrStop(delay);
    }
    if (fixed) {
        return *fixed;
    }
    // A body that is not a JSON object becomes an empty object, so the routes report missing
    // fields rather than a parse error.
    auto body = parseJson(req.body);
    return answerApi(req.method, path, query, body && body->is_object() ? *body : Json::object(),
                     caller);
}

// Tries the routes from top to bottom. Login and register come before the session check because
// their callers have no token yet; whatever follows it may dereference caller. An unknown path
// thus gives 401 without a session and 404 with one.
FakeHub::HttpReply FakeHub::answerApi(const std::string& method, const std::string& path,
                                      const std::string& query, const Json& body,
                                      const std::optional<HubUser>& caller) {
    auto reply = [](int status, const Json& j) {
        return HttpReply{status, "application/json", writeJson(j)};
    };
    auto failure = [&](int status, const std::string& error) {
        return reply(status, Json{{"success", false}, {"error", error}});
    };
    // Puts the members of j beside `success` at the top level: {"token": "x"} becomes {"success":
    // true, "token": "x"}.
    auto ok = [&](Json j) {
        Json out = Json{{"success", true}};
        for (auto& [k, v] : j.items()) {
            out[k] = v;
        }
        return reply(200, out);
    };

    // Held until the reply is built, since the routes read and change users_, sessions_ and the
    // host lists directly. Methods that lock mu_ themselves, such as addUser, must not be called
    // from here.
    std::lock_guard lock(mu_);
    if (path == "/api/auth/login" && method == "POST") {
        std::string username = text(body, "username");
        for (auto& u : users_) {
            // A wrong password and an unknown username end in the same 401 below. The 403 for a
            // disabled account is given only when the password matches.
            if (u.username == username && u.password == text(body, "password")) {
                if (!u.isActive) {
                    return failure(403, "Tài khoản đã bị vô hiệu hoá");
                }
                u.lastLogin = hubTimeNow();
                std::string token = randomHex(24);
                sessions_[token] = u.id;
                return ok(Json{{"token", token}, {"user", userJson(u)}});
            }
        }
        return failure(401, "Sai tên đăng nhập hoặc mật khẩu");
    }
    if (path == "/api/auth/register" && method == "POST") {
        HubUser u;
        u.username = text(body, "username");
        u.password = text(body, "password");
        u.fullName = text(body, "fullName");
        u.company = text(body, "company");
        u.taxCode = text(body, "taxCode");
        if (u.username.empty() || u.password.size() < 6) {
            return failure(400, "Tên đăng nhập bắt buộc, mật khẩu tối thiểu 6 ký tự");
        }
        // The tax code identifies a company. With an empty user list, a first registration with
        // code "0101" becomes admin and a second one signer. An empty code matches nobody, so that
        // account becomes admin.
        bool companyKnown = false;
        for (const auto& other : users_) {
            if (other.username == u.username) {
                return failure(409, "Tên đăng nhập đã tồn tại");
            }
            companyKnown = companyKnown || (!u.taxCode.empty() && other.taxCode == u.taxCode);
        }
        // The first account of a company administers it.
        u.role = companyKnown ? "signer" : "admin";
        u.id = nextUserID_++;
        users_.push_back(u);
        return ok(Json::object());
    }
    if (!caller) {
        return failure(401, "Phiên đăng nhập không hợp lệ hoặc đã hết hạn");
    }
    if (path == "/api/auth/me" && method == "GET") {
        return ok(Json{{"user", userJson(*caller)}});
    }
    if (path == "/api/hosts" && method == "GET") {
        Json hosts = Json::array();
        for (const auto& [id, row] : knownHosts_) {
            // Worked out anew for each request from the open connections, so a host goes offline
            // in the list as soon as its connection leaves conns_. Offline rows keep whatever
            // lastSeen they have stored.
            bool online = std::any_of(conns_.begin(), conns_.end(),
                                      [&](const auto& c) { return c->host && c->hostID == id; });
            Json h = row;
            h["isOnline"] = online;
            if (online) {
                h["lastSeen"] = hubTimeNow();
            }
            hosts.push_back(std::move(h));
        }
        for (const auto& h : listedHosts_) {
            hosts.push_back(h);
        }
        return ok(Json{{"hosts", hosts}});
    }
    if (path == "/api/sign-logs" && method == "GET") {
        int64_t page = 1, limit = 5;
        // std::atoll gives 0 for text that is no number, so "page=x" means page 1 and "limit=x"
        // means 1, not the default 5.
        for (const auto& [k, v] : parseQuery(query)) {
            if (k == "page") {
                page = std::max<int64_t>(1, std::atoll(v.c_str()));
            } else if (k == "limit") {
                limit = std::clamp<int64_t>(std::atoll(v.c_str()), 1, 100);
            }
        }
        int64_t total = static_cast<int64_t>(signLogs_.size());
        // Division rounded up: 11 entries at 5 per page give 15 / 5 = 3 pages. With no entries, 4
        // / 5 = 0 is raised to 1.
        int64_t pages = std::max<int64_t>(1, (total + limit - 1) / limit);
        Json logs = Json::array();
        // With 11 entries and a limit of 5, page 3 covers only index 10, and page 4 starts at 15,
        // past the end, so it returns an empty list with success.
        for (int64_t i = (page - 1) * limit; i < std::min(total, page * limit); ++i) {
            logs.push_back(signLogs_[static_cast<size_t>(i)]);
        }
        return ok(Json{{"logs", logs}, {"page", page}, {"pages", pages}, {"total", total}});
    }
    if (path.starts_with("/api/admin/")) {
        // Checked before the single routes, so a non-admin gets 403 even for an admin path that
        // does not exist.
        if (caller->role != "admin") {
            return failure(403, "Không có quyền quản trị");
        }
        auto sameCompany = [&](const HubUser& u) { return u.taxCode == caller->taxCode; };
        // The result points into users_ and is valid only until that vector changes. An id that is
        // no integer, is unknown or belongs to another company gives null alike, so the caller
        // sees the same 404.
        auto findUser = [&](const Json& id) -> HubUser* {
            for (auto& u : users_) {
                if (id.is_number_integer() && u.id == id.get<int64_t>() && sameCompany(u)) {
                    return &u;
                }
            }
            return nullptr;
        };
        if (path == "/api/admin/users" && method == "GET") {
            Json list = Json::array();
            for (const auto& u : users_) {
                if (sameCompany(u)) {
                    list.push_back(adminUserJson(u));
                }
            }
            return ok(Json{{"users", list}});
        }
        if (path == "/api/admin/toggle-user" && method == "POST") {
            HubUser* u = findUser(body.value("userId", Json()));
            if (u == nullptr) {
                return failure(404, "Không tìm thấy người dùng");
            }
            // Both fields are optional; a missing isActive or role leaves the stored value alone.
            // Deactivating keeps the user's sessions, so their old tokens work again after
            // reactivation.
            if (auto a = body.find("isActive"); a != body.end() && a->is_boolean()) {
                u->isActive = a->get<bool>();
            }
            if (std::string role = text(body, "role"); !role.empty()) {
                if (!validRole(role)) {
                    return failure(400, "Vai trò không hợp lệ");
                }
                u->role = role;
            }
            return ok(Json::object());
        }
        if (path == "/api/admin/delete-user" && method == "POST") {
            HubUser* u = findUser(body.value("userId", Json()));
            if (u == nullptr) {
                return failure(404, "Không tìm thấy người dùng");
            }
            if (u->id == caller->id) {
                return failure(400, "Không thể xoá chính mình");
            }
            // Copied first because u points into users_, and erasing moves the elements it points
            // at.
            int64_t id = u->id;
            std::erase_if(users_, [&](const HubUser& x) { return x.id == id; });
            std::erase_if(sessions_, [&](const auto& s) { return s.second == id; });
            return ok(Json::object());
        }
        if (path == "/api/admin/create-or-link-user" && method == "POST") {
            std::string username = text(body, "username");
            std::string role = text(body, "role");
            if (username.empty() || !validRole(role)) {
                return failure(400, "Thiếu tên đăng nhập hoặc vai trò");
            }
            // Searches every company, since a username is unique across the whole hub.
            auto existing = std::find_if(users_.begin(), users_.end(),
                                         [&](const HubUser& u) { return u.username == username; });
            // Moves an existing account into the caller's company with the given role; its
            // password and full name stay as they are.
            if (body.value("linkOnly", false)) {
                if (existing == users_.end()) {
                    return failure(404, "Không tìm thấy tài khoản " + username);
                }
                existing->company = caller->company;
                existing->taxCode = caller->taxCode;
                existing->role = role;
                return ok(Json{{"message", "Đã liên kết tài khoản " + username}});
            }
            if (existing != users_.end()) {
                return failure(409, "Tên đăng nhập đã tồn tại");
            }
            HubUser u;
            u.username = username;
            u.password = text(body, "password");
            u.fullName = text(body, "fullName");
            // The company name may differ from the caller's, but the tax code is always the
            // caller's, and that is what puts the account within this admin's reach.
            u.company = text(body, "company").empty() ? caller->company : text(body, "company");
            u.taxCode = caller->taxCode;
            u.role = role;
            if (u.password.size() < 6) {
                return failure(400, "Mật khẩu tối thiểu 6 ký tự");
            }
            // Taken only after all checks have passed, so a refused request uses up no id.
            u.id = nextUserID_++;
            users_.push_back(u);
            return ok(Json{{"message", "Đã tạo tài khoản " + username}});
        }
    }
    // A known path with the wrong method ends here too, for example GET /api/auth/login with a
    // valid session.
    return failure(404, "Không tìm thấy: " + method + " " + path);
}

}  // namespace quilla::test
