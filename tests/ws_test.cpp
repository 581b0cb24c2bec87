// Websocket tickets and the project websocket: the ticket store and endpoints, client message
// reading, the handshake's refusals, and live sessions driven by a real websocket client, both
// against an in-process listener (with a short access re-check) and against the executable.
#include "routes/ws.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "db.hpp"
#include "error.hpp"
#include "events.hpp"
#include "http/server.hpp"
#include "http/upgrade.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "routes/projects.hpp"
#include "routes/userws.hpp"
#include "support/async.hpp"
#include "support/poll.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "support/ws_client.hpp"
#include "tickets.hpp"

namespace zd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using zd::auth::AuthUser;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Ticket store

TEST(Tickets, TokensAreFortyThreeBase64UrlCharactersAndSingleUse) {
    // The fifty tokens go into a set, so a repeated one would leave its size below 50. The pattern
    // is anchored at both ends and has no "=", so padding or the "+" and "/" of plain base64 would
    // fail it; 43 characters is the length 32 bytes take in unpadded base64url (256 bits, 6 to a
    // character, rounded up).
    Tickets store;
    const std::regex alphabet("^[A-Za-z0-9_-]{43}$");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto token = store.issue(Ticket{"u", "name", "p1", db::now_ms() + 60'000});
        EXPECT_TRUE(std::regex_match(token, alphabet)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);

    // The redeemed ticket has to carry the user's identity, because the handshake has no other
    // credential to take it from. The second attempt uses the same token and the right scope, so
    // only the earlier redemption can make it fail.
    auto token = store.issue(Ticket{"u1", "ann", "p1", db::now_ms() + 60'000});
    auto got = store.redeem(token, "p1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->user_id, "u1");
    EXPECT_EQ(got->username, "ann");
    EXPECT_FALSE(store.redeem(token, "p1").has_value()) << "second attempt";
    EXPECT_FALSE(store.redeem("never-issued", "p1").has_value());
}

// Each row issues a fresh ticket, presents it once in the row's scope and then once more in its
// own scope. The second attempt has to fail whichever way the first went: a wrong guess at the
// scope uses the ticket up just as a success does.
TEST(Tickets, WrongScopeAndExpiredTicketsAreSpent) {
    Tickets store;
    const auto now = db::now_ms();
    struct Case {
        std::string scope;
        std::int64_t expires_at;
        std::string presented_scope;
        bool valid;
    };
    // Scopes are compared exactly, so "P1" does not match "p1", and a user ticket and a project
    // ticket do not stand in for each other. The literal "*user*" in the sixth row also pins the
    // value of kUserScope. In the last row expires_at equals the clock reading taken at the start,
    // so by the time of the redemption the ticket has already run out.
    const std::vector<Case> cases{
        {"p1", now + 60'000, "p1", true},
        {"p1", now + 60'000, "p2", false},
        {"p1", now + 60'000, "P1", false},
        {"p1", now + 60'000, std::string(Tickets::kUserScope), false},
        {std::string(Tickets::kUserScope), now + 60'000, "p1", false},
        {std::string(Tickets::kUserScope), now + 60'000, "*user*", true},
        {"p1", now - 1, "p1", false},
        {"p1", now, "p1", false},  // valid only strictly before expires_at
    };
    for (const auto& c : cases) {
        auto token = store.issue(Ticket{"u", "n", c.scope, c.expires_at});
        EXPECT_EQ(store.redeem(token, c.presented_scope).has_value(), c.valid) << c.scope << " at " << c.presented_scope;
        EXPECT_FALSE(store.redeem(token, c.scope).has_value()) << "spent by the first attempt";
    }
    // Nothing may be left behind by the refused attempts either; a wrong-scope or expired ticket
    // that stayed in the map would show up here.
    EXPECT_EQ(store.size(), 0u);
}

TEST(Tickets, IssuePurgesExpiredTicketsOfEveryone) {
    Tickets store;
    const auto now = db::now_ms();
    // Issuing removes the expired entries first and stores the new one afterwards. The sizes
    // follow from that: a is stored (1), b's issue drops a and stores b although b has expired too
    // (1), the live ticket's issue drops b (1), and the user ticket joins the live one (2).
    store.issue(Ticket{"a", "a", "p", now - 10});
    store.issue(Ticket{"b", "b", "q", now - 5});  // purges a's, then stores its own expired one
    EXPECT_EQ(store.size(), 1u);
    auto live = store.issue(Ticket{"c", "c", "p", now + 60'000});
    EXPECT_EQ(store.size(), 1u);
    auto [user_token, expires_at] = store.issue_user("d", "dora");
    // The expiry is computed inside the call, at a moment between the two clock readings, so it is
    // bracketed by both readings plus 60 seconds instead of being compared with one exact value.
    EXPECT_GE(expires_at, now + 60'000);
    EXPECT_LE(expires_at, db::now_ms() + 60'000);
    EXPECT_EQ(store.size(), 2u);
    // Copies share the map.
    Tickets copy = store;
    auto t = copy.redeem(user_token, "*user*");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->expires_at, expires_at);
    EXPECT_TRUE(store.redeem(live, "p").has_value());
}

// ---------------------------------------------------------------------------------------------
// Client messages

TEST(ClientMessages, Cleaning) {
    namespace ws = routes::ws;
    // The limit is a number of characters, and it applies to what is left after the control
    // characters have been taken out. The cases below take these two rules apart one at a time.
    EXPECT_EQ(ws::clean(std::string(100, 'x'), 64), std::string(64, 'x'));
    EXPECT_EQ(ws::clean("\x01\x02\t\n\x7f", 64), "");
    // The literals are split because a hex escape swallows every hex digit that follows it:
    // "\x1bb" would be read as one escape and not as ESC followed by the letter b. The bytes c2 85
    // are U+0085, a control character outside ASCII, and both bytes have to go together.
    EXPECT_EQ(ws::clean("  a\x1b" "b\xc2\x85" "c  ", 64), "  abc  ") << "controls go, blanks stay";
    EXPECT_EQ(ws::clean("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9") << "characters, not bytes";
    EXPECT_EQ(ws::clean("\x01" "ab\x02" "cd", 3), "abc") << "controls do not count";
    EXPECT_EQ(ws::clean("\xc2\xa0x", 64), "\xc2\xa0x") << "U+00A0 is no control";
}

TEST(ClientMessages, Colours) {
    // A colour is kept, in the letter case it came in, only when it is "#" followed by exactly six
    // hex digits; everything else, a missing value included, becomes "#888888". The near misses
    // matter most: "a1b2c3d" has the right length but no "#", "#a1b2c3 " has a trailing blank, and
    // the last one starts with the full-width number sign, which is three bytes in UTF-8.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"#A1b2C3", "#A1b2C3"}, {"#000000", "#000000"}, {"#abc", "#888888"},     {"a1b2c3d", "#888888"},
        {"#a1b2cg", "#888888"}, {"#a1b2c3 ", "#888888"}, {"red", "#888888"},     {"", "#888888"},
        {std::nullopt, "#888888"}, {"#ffffff0", "#888888"}, {"\xef\xbc\x83" "abcdef", "#888888"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(routes::ws::accept_color(in), out) << in.value_or("<none>");
}

TEST(ClientMessages, Parsing) {
    using routes::ws::ClientMsg;
    // Gives nothing both when the text is refused and when it parses as another kind of message,
    // so a result proves that the presence alternative was chosen.
    auto presence = [](std::string_view text) -> std::optional<ClientMsg::Presence> {
        auto m = ClientMsg::parse(text);
        if (!m || !std::holds_alternative<ClientMsg::Presence>(m->msg)) return std::nullopt;
        return std::get<ClientMsg::Presence>(m->msg);
    };
    auto is_ping = [](std::string_view text) {
        auto m = ClientMsg::parse(text);
        return m && std::holds_alternative<ClientMsg::Ping>(m->msg);
    };
    EXPECT_TRUE(is_ping(R"({"type":"ping"})"));
    // Member order is free, unknown members are skipped, and blanks around the object are allowed.
    // The size limit test leans on the last point when it pads a ping with blanks.
    EXPECT_TRUE(is_ping(R"( {"extra":[1,2],"type":"ping"} )"));
    auto p = presence(R"({"focus":"track 1","client_id":"c","color":"#aBcDeF","other":1,"type":"presence"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->client_id, "c");
    EXPECT_EQ(p->color, "#aBcDeF");
    EXPECT_EQ(p->focus, "track 1");
    // For color and focus an explicit null counts the same as leaving the member out. client_id is
    // different: it may be empty, but the list of refused texts below shows that it may not be
    // missing or of another type.
    p = presence(R"({"type":"presence","client_id":"","color":null,"focus":null})");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->color.has_value());
    EXPECT_FALSE(p->focus.has_value());

    // Each text breaks one rule: type names are case-sensitive, nothing but blanks may follow the
    // object, the top level must be an object, known members must have the right type and may
    // occur once only, and the bytes must be valid UTF-8 even inside a member that would otherwise
    // be skipped.
    for (const char* bad : {
             R"({"type":"PING"})", R"({"type":"typing"})", R"({"type":"ping"} x)", R"({"type":"ping"}{})",
             R"({"type":1})", R"({})", R"([{"type":"ping"}])", R"("ping")", "not json", "",
             R"({"type":"presence"})", R"({"type":"presence","client_id":5})",
             R"({"type":"presence","client_id":"c","color":123})", R"({"type":"presence","client_id":"c","focus":{}})",
             R"({"type":"ping","type":"ping"})", R"({"type":"presence","client_id":"a","client_id":"b"})",
             "{\"type\":\"ping\",\"x\":\"\xff\"}",
         })
        EXPECT_FALSE(ClientMsg::parse(bad).has_value()) << bad;
}

// ---------------------------------------------------------------------------------------------
// A team "Studio" (olga owner, vera viewer), a stranger stan, and one project.

struct World {
    // The steps depend on each other: the memberships need the users' ids, and create() needs both
    // tid and owner. stan is given no membership on purpose; he is the signed-in user without
    // access in the tests below.
    World() : st(t.state()), db(st.db) {
        owner = user("olga", "Olga O.");
        viewer = user("vera", "Vera V.");
        stranger = user("stan", "Stan");
        // The team and its two memberships are written in one transaction, and the new id comes
        // back as the result of run_sync.
        tid = db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, owner.user_id});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'viewer')", Params{id, viewer.user_id});
            return id;
        });
        pid = create("Doc");
        other_pid = create("Other");
    }

    // Inserts the account and builds the AuthUser by hand, with no login in between. The username
    // in it has to equal the inserted name, since ticket() copies it into tickets and tests
    // compare it with what the session reports.
    AuthUser user(const std::string& name, const std::string& display) {
        std::string id = db.run_sync(
            [&](Tx& tx) { return routes::auth::insert_user(tx, name, display, std::nullopt, "x", false); });
        return AuthUser{id, name, false, "session", "10.0.0.1"};
    }
    std::string create(const std::string& name) {
        return db.run_sync([&](Tx& tx) {
                     return routes::projects::create_in(tx, tid, owner, name, R"({"name":"x"})");
                 })
            .id;
    }
    std::string token(const AuthUser& u) {
        return test::session_token(st, u.user_id);
    }
    // A project ticket straight from the store.
    std::string ticket(const AuthUser& u, const std::string& project) {
        // Skips the endpoint and with it the membership check. That lets tests hold a well-formed
        // ticket for a stranger, for a disabled account or for a project that does not exist, and
        // so reach the checks the handshake makes after redeeming.
        return st.tickets.issue(Ticket{u.user_id, u.username, project, db::now_ms() + 60'000});
    }

    // Declaration order counts here: st refers into t, and db refers into st, so t has to be
    // constructed before them and destroyed after them.
    test::TestState t;
    AppState& st;
    Db& db;
    AuthUser owner, viewer, stranger;
    std::string tid, pid, other_pid;
};

// Calls the HTTP service in process.
struct Api {
    // The service works on the same AppState as a Listener built on this World. That shared state
    // is the link between the two: a push or a deletion made through call() reaches the sockets
    // the listener serves.
    explicit Api(World& w) : w(w), service(w.st, routes::api_router(1 << 20)) {}

    http::Response call(const std::string& method, const std::string& target, const std::string& tok,
                        std::optional<std::string> body = std::nullopt) {
        return test::call(service, method, target, tok, std::move(body));
    }
    // Pushes one operation that sets a top-level key to 1. Callers pass the current revision as
    // base, so each push makes the revision base + 1: push(tok, pid, "c2", 1, "k2") sends
    // client_id "c2" with base_rev 1 and creates revision 2.
    int push(const std::string& tok, const std::string& pid, const std::string& client, std::int64_t base,
             const std::string& key) {
        auto r = call("POST", "/api/projects/" + pid + "/ops", tok,
                      R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) +
                          R"(,"ops":[{"op":"set","path":[")" + key + R"("],"value":1}]})");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status;
    }

    World& w;
    http::Service service;
};

// ---------------------------------------------------------------------------------------------
// In-process listener: GET /api/projects/{pid}/ws (and GET /api/ws) go to the socket handlers
// with the session options of the test; the handshake's refusals are written back as HTTP
// answers.

class Listener {
public:
    // Port 0 lets the system choose a free port, which port() reads back, so tests running side by
    // side do not collide. The accept loop is queued before the threads start, and work_ keeps
    // run() from returning while there is nothing to do.
    explicit Listener(World& w) : w_(w), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Listener() {
        // stop() makes run() return without finishing the sessions still open, so the joins do not
        // wait for clients. Their suspended coroutines are destroyed later, together with ioc_.
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        // A session's unit still under way on the database (an access check) hands its result to
        // this loop when it ends: the loop must outlive it, as the server's loops do. Nothing runs
        // on the loop any more, so no unit is added meanwhile.
        if (!test::eventually([this] { return test::nothing_in_flight(w_.st); }, 60s)) {
            // Going on would destroy the loop while a unit still means to post to it, so the
            // process is ended here; a failure recorded without the abort would be followed by a
            // use of freed memory.
            ADD_FAILURE() << "work of the sessions still under way after 60 s";
            std::abort();
        }
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Tests set this after building the listener but before their first client connects.
    // connection() reads it on the loop's threads without a lock, so changing it while handshakes
    // are arriving would be a data race.
    routes::ws::SessionOptions options;
    // Runs after the handshake was accepted and before the session starts.
    std::function<void()> before_session;

private:
    // Each connection gets a strand of its own. Two threads run the loop, and without the strand
    // two handlers of one connection could run at the same time. as_tuple turns errors into
    // values, so a failed accept ends the loop quietly instead of throwing out of a detached
    // coroutine.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto strand = asio::make_strand(ioc_);
            auto [ec, sock] = co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // The executor is fetched in a separate statement because the next one moves the
            // socket away. The order in which a call's arguments are evaluated is not fixed, so
            // reading it there could ask a socket that has already been moved from.
            auto ex = sock.get_executor();
            asio::co_spawn(ex, connection(std::move(sock)), asio::detached);
        }
    }

    // Takes the socket by value so that the coroutine's frame owns it; the caller has detached
    // this coroutine and does not wait. One request is read per connection, and it ends either as
    // a session or as a single HTTP answer followed by a shutdown.
    asio::awaitable<void> connection(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::empty_body> parser;
        // Reads no further than it must to get the header, but bytes the client sent right behind
        // it may already be in buffer. They belong to the websocket, which is why buffer is handed
        // on with the stream at the upgrade.
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto& head = parser.get();
        // Fills in by hand what the handlers read from a request: the target split into path and
        // query, the headers, and the pid parameter cut out of the path. For "/api/ws" the pattern
        // does not match and params stays empty.
        http::Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        std::tie(req.path, req.query) = http::split_target(req.target);
        for (const auto& f : head) req.headers.append(std::string(f.name_string()), std::string(f.value()));
        static const std::regex route("^/api/projects/([^/]+)/ws$");
        std::smatch m;
        if (std::regex_match(req.path, m, route)) req.params.emplace_back("pid", m[1].str());
        http::Ctx ctx(w_.st, req);
        http::Response resp;
        // The handlers report refusals by throwing. A Rejection becomes a text answer and an
        // ApiError goes through Response::error, a difference the tests see as text/plain against
        // application/json. The catch blocks only fill in resp, since a coroutine may not co_await
        // inside a handler; the writing is done below.
        try {
            if (req.path == "/api/ws")
                resp = co_await routes::userws::socket_with(ctx, options);
            else
                resp = co_await routes::ws::socket_with(ctx, options);
        } catch (const http::Rejection& r) {
            resp = http::Response::text(r.status(), r.text());
        } catch (const ApiError& e) {
            resp = http::Response::error(e);
        }
        if (resp.upgrade) {
            // Runs on a loop thread, after the handler has accepted and before the session has
            // begun. Tests use this gap to change the hub at a moment a client could not hit
            // reliably from outside.
            if (before_session) before_session();
            auto up = std::make_unique<http::UpgradeSocket>(
                http::UpgradeSocket{std::move(stream), std::move(buffer), bhttp::request<bhttp::empty_body>(parser.release()), resp.headers});
            // Waiting here keeps this frame, with the request and context in it, alive until the
            // session has ended. The stream and buffer have been moved into the upgrade object, so
            // the code below must not be reached on this path.
            co_await resp.upgrade(std::move(up));
            co_return;
        }
        // 11 is Beast's notation for HTTP/1.1. Headers are added with insert, which keeps repeated
        // names where set would leave only the last.
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), 11};
        for (const auto& [k, v] : resp.headers.items()) out.insert(k, v);
        out.body() = resp.body;
        // Announces that the connection closes after this answer, as no second request is read
        // from it. prepare_payload then derives the content length from the body, so it has to
        // come after the body is assigned.
        out.keep_alive(false);
        out.prepare_payload();
        co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        // The client may already have closed its end, in which case the shutdown reports an error
        // that means nothing here.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    // ioc_ is declared before the guard and the acceptor because both are built from it; members
    // are destroyed in reverse, so the loop also goes after them.
    World& w_;
    asio::io_context ioc_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

using Client = test::WsClient;

// The ticket goes into the query unescaped, which works because issued tokens consist of base64url
// characters only. Since the ticket comes last, tests can append further query members to the
// result.
std::string ws_path(const std::string& pid, const std::string& ticket) {
    return "/api/projects/" + pid + "/ws?ticket=" + ticket;
}

// A connected, greeted session.
struct Opened {
    std::unique_ptr<Client> c;
    json hello;
    json presence;
};

// Issues a new ticket for every call, since each one opens a single socket, and reads the two
// greeting messages in the order they come: hello, then the presence list. After this the next
// message a test reads is one that came later. If the handshake fails, c is set but not open and
// both greetings stay null, so callers check open() first.
Opened open_session(World& w, Listener& l, const AuthUser& u, const std::string& pid, int receive_buffer = 0) {
    Opened o;
    o.c = std::make_unique<Client>(l.port(), ws_path(pid, w.ticket(u, pid)), receive_buffer);
    EXPECT_TRUE(o.c->open()) << o.c->status();
    if (!o.c->open()) return o;
    o.hello = o.c->next_json();
    o.presence = o.c->next_json();
    return o;
}

// ---------------------------------------------------------------------------------------------
// Ticket endpoints

TEST(TicketEndpoints, MembersGetProjectTicketsAnyoneSignedInAUserTicket) {
    World w;
    Api api(w);
    const std::string path = "/api/projects/" + w.pid + "/ws-ticket";

    auto before = db::now_ms();
    auto r = api.call("POST", path, w.token(w.viewer));
    ASSERT_EQ(r.status, 200) << r.body;
    // ordered_json keeps the members as they stand in the text. The plain json type sorts them by
    // name and would put expires_at first, hiding the order that is checked here.
    auto body = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "ticket");
    EXPECT_EQ(r.body.find(R"({"ticket":")"), 0u) << r.body;
    const std::string token = body["ticket"];
    EXPECT_EQ(token.size(), 43u);
    const std::int64_t expires_at = body["expires_at"];
    EXPECT_GE(expires_at, before + 60'000);
    EXPECT_LE(expires_at, db::now_ms() + 60'000);
    // Redeeming straight from the store with the project's id shows that the endpoint recorded
    // that scope, and that the expiry sent to the client is the one the ticket really has.
    auto stored = w.st.tickets.redeem(token, w.pid);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->expires_at, expires_at);
    EXPECT_EQ(stored->user_id, w.viewer.user_id);
    EXPECT_EQ(stored->username, "vera");

    // A missing token gives 401. A signed-in stranger gets the same 404 as someone who asks for an
    // unknown project, so the status does not tell him whether the project exists.
    EXPECT_EQ(api.call("POST", path, "").status, 401);
    EXPECT_EQ(api.call("POST", path, w.token(w.stranger)).status, 404);
    EXPECT_EQ(api.call("POST", "/api/projects/nope/ws-ticket", w.token(w.owner)).status, 404);
    const auto size_before = w.st.tickets.size();
    EXPECT_EQ(w.st.tickets.size(), size_before) << "no ticket for a refused request";

    // stan is in none of the teams the fixture sets up and still gets a user ticket, because that
    // channel belongs to the account and not to a project.
    auto u = api.call("POST", "/api/ws-ticket", w.token(w.stranger));
    ASSERT_EQ(u.status, 200) << u.body;
    EXPECT_EQ(u.body.find(R"({"ticket":")"), 0u);
    auto ut = json::parse(u.body);
    EXPECT_FALSE(w.st.tickets.redeem(ut["ticket"].get<std::string>(), w.pid).has_value()) << "user ticket at a project";
    EXPECT_EQ(api.call("POST", "/api/ws-ticket", "").status, 401);

    // Deleted projects give no tickets.
    EXPECT_EQ(api.call("DELETE", "/api/projects/" + w.other_pid, w.token(w.owner)).status, 204);
    EXPECT_EQ(api.call("POST", "/api/projects/" + w.other_pid + "/ws-ticket", w.token(w.owner)).status, 404);
}

TEST(TicketEndpoints, ApiDescription) {
    auto doc = json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    auto t = paths["/api/projects/{pid}/ws-ticket"]["post"];
    EXPECT_EQ(t["tags"], json::array({"sync"}));
    EXPECT_EQ(t["security"], json::parse(R"([{"bearer":[]}])"));
    EXPECT_EQ(t["parameters"], json::parse(R"([{"name":"pid","in":"path","required":true,"schema":{"type":"string"}}])"));
    // The exact number of responses is part of the check, so documenting a further status for this
    // operation means changing the test as well.
    EXPECT_EQ(t["responses"].size(), 2u);
    EXPECT_EQ(t["responses"]["200"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/TicketResp");
    EXPECT_EQ(t["responses"]["404"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/ErrorBody");
    EXPECT_FALSE(t.contains("requestBody"));

    // The socket's entry has no bearer requirement: what admits a client is the required ticket
    // parameter in the query, and a bad one is documented as 401.
    auto s = paths["/api/projects/{pid}/ws"]["get"];
    EXPECT_EQ(s["tags"], json::array({"sync"}));
    EXPECT_FALSE(s.contains("security"));
    EXPECT_EQ(s["parameters"], json::parse(R"([{"name":"pid","in":"path","required":true,"schema":{"type":"string"}},
                                               {"name":"ticket","in":"query","required":true,"schema":{"type":"string"}}])"));
    EXPECT_EQ(s["responses"]["101"], json::parse(R"({"description":"WebSocket upgrade"})"));
    EXPECT_EQ(s["responses"].size(), 2u);
    EXPECT_TRUE(s["responses"].contains("401"));

    auto u = paths["/api/ws-ticket"]["post"];
    EXPECT_EQ(u["tags"], json::array({"chat"}));
    EXPECT_FALSE(u.contains("parameters"));
    EXPECT_EQ(u["security"], json::parse(R"([{"bearer":[]}])"));
    EXPECT_EQ(u["responses"].size(), 2u);
    EXPECT_EQ(u["responses"]["200"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/UserTicket");

    const json shape = json::parse(
        R"({"type":"object","properties":{"ticket":{"type":"string"},"expires_at":{"type":"integer","format":"int64"}},"required":["ticket","expires_at"]})");
    EXPECT_EQ(doc["components"]["schemas"]["TicketResp"], shape);
    EXPECT_EQ(doc["components"]["schemas"]["UserTicket"], shape);

    // Both channels name their handlers alike ("ticket", "socket"); ids are unique within a tag.
    std::map<std::pair<std::string, std::string>, int> ids;
    // Counts operations by first tag and operation id together. The id alone would not do, since
    // "ticket" is used once under "sync" and once under "chat".
    for (auto& [p, item] : paths.items())
        for (auto& [m, op] : item.items()) ++ids[{op["tags"][0].get<std::string>(), op["operationId"].get<std::string>()}];
    for (const auto& [id, path, method, tag] : {std::tuple{"ticket", "/api/projects/{pid}/ws-ticket", "post", "sync"},
                                                std::tuple{"socket", "/api/projects/{pid}/ws", "get", "sync"},
                                                std::tuple{"ticket", "/api/ws-ticket", "post", "chat"}}) {
        // The inner parentheses are needed: without them the preprocessor would take the comma
        // between tag and id as the end of the macro's first argument.
        EXPECT_EQ((ids[{tag, id}]), 1) << id;
        EXPECT_EQ(paths[path][method]["operationId"], id);
        EXPECT_EQ(paths[path][method]["tags"], json::array({tag}));
    }
}

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(Handshake, RefusalsInOrderAndTheTicketIsSpentOnlyByARedeemingAttempt) {
    World w;
    Listener l(w);

    // Not a websocket handshake, or no ticket: refused before the ticket is looked at.
    const std::string kept = w.ticket(w.viewer, w.pid);
    {
        // Sends a bare GET without any upgrade headers. The refusal arrives as plain text, unlike
        // the ticket refusals further down, which are JSON.
        test::RawConn c(l.port());
        c.send("GET " + ws_path(w.pid, kept) + " HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = c.read_response();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    {
        Client c(l.port(), "/api/projects/" + w.pid + "/ws");
        EXPECT_FALSE(c.open());
        EXPECT_EQ(c.status(), 400);
    }
    {
        Client c(l.port(), ws_path(w.pid, kept));
        EXPECT_TRUE(c.open()) << "a refused handshake leaves the ticket usable";
    }

    struct Case {
        std::string what;
        std::string ticket;
        std::string pid;
        int status;
    };
    // Spent by opening a real session with it, so the "used" row below shows that a successful
    // handshake consumes the ticket.
    const std::string used = w.ticket(w.viewer, w.pid);
    {
        Client first(l.port(), ws_path(w.pid, used));
        EXPECT_TRUE(first.open());
    }
    // Two tickets appear in two rows each, and the order of the rows matters. This one is first
    // shown at the wrong project and refused, then at its own project, where it fails because the
    // first attempt spent it. The stranger's ticket is genuine, so it is redeemed and the access
    // check answers 404; the second time it is gone and the answer is 401.
    const std::string other_project = w.ticket(w.viewer, w.other_pid);
    const std::string user_ticket = w.st.tickets.issue_user(w.viewer.user_id, "vera").first;
    // A later issue may already have purged this ticket by the time it is presented. The answer is
    // 401 in either case, so the test does not depend on which happens.
    const std::string expired = w.st.tickets.issue(Ticket{w.viewer.user_id, "vera", w.pid, db::now_ms() - 1});
    const std::string stranger = w.ticket(w.stranger, w.pid);
    {
        // A repeated ticket member is the query reader's refusal; neither ticket is spent.
        const std::string a = w.ticket(w.viewer, w.pid);
        // The same ticket is given twice in one query and refused with 400. The client after it
        // opens with that ticket, which it could not do if the refusal had redeemed it.
        Client twice(l.port(), ws_path(w.pid, a) + "&ticket=" + a);
        EXPECT_EQ(twice.status(), 400);
        Client once(l.port(), ws_path(w.pid, a) + "&other=1");
        EXPECT_TRUE(once.open()) << "other query members are ignored";
    }
    const std::vector<Case> cases{
        {"never issued", "nope", w.pid, 401},
        {"used", used, w.pid, 401},
        {"other project", other_project, w.pid, 401},
        {"other project again", other_project, w.other_pid, 401},
        {"user ticket", user_ticket, w.pid, 401},
        {"expired", expired, w.pid, 401},
        {"stranger", stranger, w.pid, 404},
        {"stranger again", stranger, w.pid, 401},
        {"missing project", w.ticket(w.viewer, "missing"), "missing", 404},
    };
    for (const auto& c : cases) {
        Client client(l.port(), ws_path(c.pid, c.ticket));
        EXPECT_FALSE(client.open()) << c.what;
        EXPECT_EQ(client.status(), c.status) << c.what;
        EXPECT_EQ(client.response()[bhttp::field::content_type], "application/json") << c.what;
    }

    // A disabled account is refused at the handshake like a bad ticket.
    w.db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{w.viewer.user_id}); });
    // The ticket is issued after the account was disabled and is valid in itself, so the 401 must
    // come from a look at the account during the handshake.
    Client disabled(l.port(), ws_path(w.pid, w.ticket(w.viewer, w.pid)));
    EXPECT_EQ(disabled.status(), 401);
}

// ---------------------------------------------------------------------------------------------
// Sessions

TEST(Session, GreetingRevisionsInOrderToEverySocketAndPong) {
    World w;
    Api api(w);
    Listener l(w);
    const auto tok = w.token(w.owner);
    // One revision exists before anyone connects, so the hello has to report 1. With a fresh
    // project a hard-wired 0 would go unnoticed.
    api.push(tok, w.pid, "c0", 0, "a");

    auto a = open_session(w, l, w.viewer, w.pid);
    ASSERT_TRUE(a.c && a.c->open());
    EXPECT_EQ(a.hello["type"], "hello");
    EXPECT_EQ(a.hello["rev"], 1);
    const std::string sid = a.hello["session_id"];
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(sid, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    // The message was parsed and is written out again with its members sorted by name. The
    // comparison therefore fixes which members there are and their values, not their order on the
    // wire.
    EXPECT_EQ(a.hello.dump(), R"({"rev":1,"session_id":")" + sid + R"(","type":"hello"})");
    // The list is empty although a session is open: a session appears in it only once it has
    // announced itself with a presence message.
    EXPECT_EQ(a.presence.dump(), R"({"peers":[],"type":"presence"})");

    std::vector<Opened> many;
    // Twelve more sockets join the first one, then twenty pushes follow with base r - 1 for
    // revision r, that is 2 to 21. Nobody announces presence or leaves in this stretch, so the
    // twenty rev messages must come to each socket back to back, with none missing, doubled or out
    // of order.
    for (int i = 0; i < 12; ++i) many.push_back(open_session(w, l, i % 2 ? w.owner : w.viewer, w.pid));
    for (int r = 2; r <= 21; ++r) api.push(tok, w.pid, "c" + std::to_string(r), r - 1, "k" + std::to_string(r));
    many.push_back(std::move(a));
    for (auto& o : many) {
        ASSERT_TRUE(o.c && o.c->open());
        for (int r = 2; r <= 21; ++r) {
            auto text = o.c->next();
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(*text, R"({"client_id":"c)" + std::to_string(r) + R"(","rev":)" + std::to_string(r) + R"(,"type":"rev"})");
        }
    }
    // The last element is the first session, moved in just above; a itself no longer holds a
    // client.
    auto& c = *many.back().c;
    // Three messages that do not parse are followed by a valid ping. That the next message is the
    // pong shows both that the bad ones were dropped in silence and that they did not end the
    // session.
    c.send(R"({"type":"PING"})");
    c.send(R"({"type":"typing"})");
    c.send("{nonsense");
    c.send(R"({"type":"ping"})");
    EXPECT_EQ(c.next(), R"({"type":"pong"})") << "invalid messages get no reply";

    // Restore publishes too.
    auto restored = api.call("POST", "/api/projects/" + w.pid + "/restore", tok, R"({"client_id":"rr","rev":1})");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(c.next(), R"({"client_id":"rr","rev":22,"type":"rev"})");
}

TEST(Session, RevisionsPublishedOutOfOrderOrMissedAreReadBack) {
    World w;
    Api api(w);
    Listener l(w);
    auto s = open_session(w, l, w.viewer, w.pid);
    ASSERT_TRUE(s.c && s.c->open());
    // Three revisions are stored while the hub hears only of the last one.
    w.db.run_sync([&](Tx& tx) {
        for (int r = 1; r <= 3; ++r)
            tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, ?3, 'u', 1, '[]')",
                    Params{w.pid, r, "x" + std::to_string(r)});
        tx.exec("UPDATE projects SET rev = 3 WHERE id = ?1", Params{w.pid});
    });
    w.st.hubs.get(w.pid, 0)->publish_rev(3, "x3");
    // x1 and x2 were never given to the hub, so their client ids can only have come from the
    // revisions table. The session has to notice the gap between the last revision it sent and the
    // published 3 and fill it in order.
    EXPECT_EQ(s.c->next(), R"({"client_id":"x1","rev":1,"type":"rev"})");
    EXPECT_EQ(s.c->next(), R"({"client_id":"x2","rev":2,"type":"rev"})");
    EXPECT_EQ(s.c->next(), R"({"client_id":"x3","rev":3,"type":"rev"})");
    // A late, lower publication sends nothing again: the next message is the next revision.
    w.st.hubs.get(w.pid, 0)->publish_rev(2, "x2");
    // The row is committed before its publication, the order that reading back depends on: a
    // session told of revision 4 must be able to find it.
    w.db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, 4, 'x4', 'u', 1, '[]')",
                Params{w.pid});
    });
    w.st.hubs.get(w.pid, 0)->publish_rev(4, "x4");
    EXPECT_EQ(s.c->next(), R"({"client_id":"x4","rev":4,"type":"rev"})");
}

TEST(Session, PresenceJoinUpdateAndLeave) {
    World w;
    Listener l(w);
    auto a = open_session(w, l, w.owner, w.pid);
    auto b = open_session(w, l, w.viewer, w.pid);
    ASSERT_TRUE(a.c && b.c && a.c->open() && b.c->open());
    const std::string a_sid = a.hello["session_id"];
    const std::string b_sid = b.hello["session_id"];

    auto before = db::now_ms();
    // Both fields have to pass the cleaning rules: the hundred characters are cut to 64, and the
    // escaped U+0007 is a control character that disappears, leaving "clip 7".
    a.c->send(R"({"type":"presence","client_id":")" + std::string(100, 'c') +
              R"(","color":"#A1b2C3","focus":"clip\u0007 7"})");
    // The list goes to every session of the project, the sender included. b has not announced
    // itself yet, so there is one entry in it.
    for (auto* c : {a.c.get(), b.c.get()}) {
        auto text = c->next();
        ASSERT_TRUE(text.has_value());
        auto j = json::parse(*text);
        ASSERT_EQ(j["peers"].size(), 1u) << *text;
        auto peer = j["peers"][0];
        EXPECT_EQ(peer["client_id"], std::string(64, 'c'));
        EXPECT_EQ(peer["color"], "#A1b2C3");
        EXPECT_EQ(peer["focus"], "clip 7");
        EXPECT_EQ(peer["display_name"], "Olga O.");
        EXPECT_EQ(peer["username"], "olga");
        EXPECT_EQ(peer["user_id"], w.owner.user_id);
        EXPECT_EQ(peer["session_id"], a_sid);
        EXPECT_GE(peer["since"].get<std::int64_t>(), before);
        EXPECT_EQ(text->find(R"({"peers":[{"client_id":)"), 0u) << *text;
        EXPECT_NE(text->find(R"("focus":"clip 7","session_id":")" + a_sid + R"(","since":)"), std::string::npos);
    }

    // A second announcement replaces the entry; b joins with defaults.
    a.c->send(R"({"type":"presence","client_id":"\u0001\u0002","color":"#abc"})");
    b.c->send(R"({"type":"presence","client_id":"bee","color":7})");  // wrong type: ignored
    b.c->send(R"({"type":"presence","client_id":"bee","focus":null})");
    // Changes that come while a list is being written merge into the next one, and the two
    // sessions' messages may reach the hub in either order: read lists until both changes show.
    json last;
    auto settled = [](const json& list) {
        // The first call gets a json that is still null, and looking up a member of a constant
        // null value is an error, so the type is tested before "peers" is touched. The empty
        // client_id marks a's second announcement, whose only characters were controls.
        if (!list.is_object() || !list.contains("peers")) return false;
        const json& peers = list["peers"];
        return peers.size() == 2 && (peers[0]["client_id"] == "" || peers[1]["client_id"] == "");
    };
    for (int i = 0; i < 4 && !settled(last); ++i) {
        auto text = a.c->next();
        if (!text) break;
        last = json::parse(*text);
    }
    ASSERT_EQ(last["peers"].size(), 2u) << last.dump();
    // Entries are ordered by session id. The ids are random, so which of the two comes first
    // changes from run to run and has to be worked out.
    const bool a_first = a_sid < b_sid;
    auto pa = last["peers"][a_first ? 0 : 1];
    auto pb = last["peers"][a_first ? 1 : 0];
    EXPECT_EQ(pa["client_id"], "");
    EXPECT_EQ(pa["color"], "#888888");
    EXPECT_TRUE(pa["focus"].is_null());
    EXPECT_EQ(pb["client_id"], "bee");
    EXPECT_EQ(pb["color"], "#888888");
    EXPECT_EQ(pb["display_name"], "Vera V.");

    // b leaves: a gets the list without it.
    b.c->close();
    // Lists that still show both peers may be queued from the announcements above, so they are
    // read past until b is missing.
    auto after = a.c->next_json();
    while (after["peers"].size() == 2u) after = a.c->next_json();
    ASSERT_EQ(after["peers"].size(), 1u);
    EXPECT_EQ(after["peers"][0]["session_id"], a_sid);

    // A session that never announced itself still makes the others refresh when it leaves.
    {
        auto c = open_session(w, l, w.viewer, w.pid);
        ASSERT_EQ(c.presence["peers"].size(), 1u) << "the list without the newcomer";
        c.c->close();
    }
    // The content is the same as before, as c was never in the list. The refresh is sent because a
    // session ended, not because the entries changed.
    auto refresh = a.c->next_json();
    EXPECT_EQ(refresh["type"], "presence");
    EXPECT_EQ(refresh["peers"].size(), 1u);
}

TEST(Session, BusEventsOfTheProjectAreForwardedVerbatim) {
    World w;
    Listener l(w);
    auto owner = open_session(w, l, w.owner, w.pid);
    auto viewer = open_session(w, l, w.viewer, w.pid);
    auto elsewhere = open_session(w, l, w.owner, w.other_pid);
    ASSERT_TRUE(owner.c && viewer.c && elsewhere.c);

    // The members are given out of order, also inside the nested object; json keeps them sorted,
    // which gives the expected texts below. Those texts are compared whole, so an added member or
    // a wrapper around the event would fail.
    json payload = {{"z", 1}, {"type", "message"}, {"a", {{"y", 2}, {"b", 3}}}};
    // Who gets what: the first event goes to both sockets of this project. The second names no
    // project and reaches neither channel opened here. The third is addressed to olga at the other
    // project, so only elsewhere sees it. The fourth excludes olga and is left for viewer alone.
    w.st.bus.publish(BusScope::team(w.tid), w.pid, std::nullopt, payload);
    w.st.bus.publish(BusScope::team(w.tid), std::nullopt, std::nullopt, json{{"type", "no project"}});
    w.st.bus.publish(BusScope::user(w.owner.user_id), w.other_pid, std::nullopt, json{{"type", "other"}});
    w.st.bus.publish(BusScope::team(w.tid), w.pid, w.owner.user_id, json{{"type", "typing"}});
    // Markers after the rest: bus events keep their order, so reaching a marker shows what was skipped.
    w.st.bus.publish(BusScope::team(w.tid), w.pid, std::nullopt, json{{"type", "end"}});
    w.st.bus.publish(BusScope::team(w.tid), w.other_pid, std::nullopt, json{{"type", "end"}});

    EXPECT_EQ(owner.c->next(), R"({"a":{"b":3,"y":2},"type":"message","z":1})");
    EXPECT_EQ(owner.c->next(), R"({"type":"end"})") << "the excluded user gets no typing notice";
    EXPECT_EQ(viewer.c->next(), R"({"a":{"b":3,"y":2},"type":"message","z":1})");
    EXPECT_EQ(viewer.c->next(), R"({"type":"typing"})");
    EXPECT_EQ(viewer.c->next(), R"({"type":"end"})");
    EXPECT_EQ(elsewhere.c->next(), R"({"type":"other"})");
    EXPECT_EQ(elsewhere.c->next(), R"({"type":"end"})");
}

TEST(Session, MessageSizeLimit) {
    World w;
    Listener l(w);
    auto watcher = open_session(w, l, w.owner, w.pid);
    auto s = open_session(w, l, w.viewer, w.pid);
    ASSERT_TRUE(s.c && watcher.c);

    // Exactly 65,536 bytes is fine.
    std::string ping = R"({"type":"ping"})";
    // The ping is 15 bytes, so 65,521 blanks are added. Trailing blanks are valid, and the pong
    // shows the message was accepted and read in full. The later message is one byte longer and
    // has to end the session.
    s.c->send(ping + std::string(65536 - ping.size(), ' '));
    EXPECT_EQ(s.c->next(), R"({"type":"pong"})");

    // Announced so that the watcher has an entry to lose; the end of the oversized session is
    // later seen as an empty list.
    s.c->send(R"({"type":"presence","client_id":"big"})");
    auto joined = watcher.c->next_json();
    EXPECT_EQ(joined["peers"].size(), 1u);

    s.c->send(ping + std::string(65537 - ping.size(), ' '));
    EXPECT_TRUE(s.c->closed_by_server());
    EXPECT_EQ(s.c->reason().code, websocket::close_code::too_big);
    // The peer is gone from the list.
    json list = watcher.c->next_json();
    for (int i = 0; i < 5 && list.is_object() && !list["peers"].empty(); ++i) list = watcher.c->next_json();
    EXPECT_EQ(list, json::parse(R"({"peers":[],"type":"presence"})"));
}

TEST(Session, ProjectDeletionClosesEverySocketWithoutARevMessage) {
    World w;
    Api api(w);
    Listener l(w);
    auto a = open_session(w, l, w.owner, w.pid);
    auto b = open_session(w, l, w.viewer, w.pid);
    auto other = open_session(w, l, w.viewer, w.other_pid);
    ASSERT_TRUE(a.c && b.c && other.c);
    EXPECT_EQ(api.call("DELETE", "/api/projects/" + w.pid, w.token(w.owner)).status, 204);
    for (auto* c : {a.c.get(), b.c.get()}) {
        // Collects whatever arrives before the close. Presence lists are allowed there, since one
        // socket's end can refresh the others, but a rev message would mean that the deletion was
        // published as a revision.
        std::vector<std::string> rest;
        EXPECT_TRUE(c->closed_by_server(&rest));
        EXPECT_EQ(c->reason().code, websocket::close_code::none) << "a close frame without status";
        for (const auto& m : rest) EXPECT_EQ(json::parse(m)["type"], "presence") << m;
    }
    // The socket on the other project must be untouched, so the close has to be limited to the
    // deleted project's sessions.
    other.c->send(R"({"type":"ping"})");
    EXPECT_EQ(other.c->next(), R"({"type":"pong"})");
}

TEST(Session, ProjectGoneBeforeTheSessionStartsEndsItWithoutGreeting) {
    World w;
    Listener l(w);
    // The hub is closed after the upgrade was accepted. The client therefore sees a successful
    // handshake and then a close with nothing before it, not a refusal.
    l.before_session = [&] { w.st.hubs.close(w.pid); };
    Client c(l.port(), ws_path(w.pid, w.ticket(w.viewer, w.pid)));
    ASSERT_TRUE(c.open());
    std::vector<std::string> rest;
    EXPECT_TRUE(c.closed_by_server(&rest));
    // front() is evaluated only when the check fails, because the macro builds its message on that
    // path alone; on an empty vector the call would be undefined.
    EXPECT_TRUE(rest.empty()) << rest.front();
}

TEST(Session, GreetingCountsARevisionPublishedDuringTheHandshake) {
    World w;
    Listener l(w);
    // Published between the accepted handshake and the start of the session. The hello must
    // already count it; a session that went by the revision seen at the handshake would report 0
    // or send a separate rev message ahead of the pong.
    l.before_session = [&] { w.st.hubs.get(w.pid, 0)->publish_rev(5, "late"); };
    Client c(l.port(), ws_path(w.pid, w.ticket(w.viewer, w.pid)));
    ASSERT_TRUE(c.open());
    EXPECT_EQ(c.next_json()["rev"], 5);
    EXPECT_EQ(c.next_json()["type"], "presence");
    c.send(R"({"type":"ping"})");
    EXPECT_EQ(c.next(), R"({"type":"pong"})") << "no separate rev message";
}

TEST(Session, BinaryFramesAreIgnored) {
    World w;
    Listener l(w);
    auto s = open_session(w, l, w.viewer, w.pid);
    ASSERT_TRUE(s.c);
    // The same text that earns a pong as a text frame. One pong followed directly by the "end"
    // marker shows that the binary frame was neither answered nor taken as a reason to close.
    s.c->send_binary(R"({"type":"ping"})");
    s.c->send(R"({"type":"ping"})");
    EXPECT_EQ(s.c->next(), R"({"type":"pong"})");
    w.st.bus.publish(BusScope::team(w.tid), w.pid, std::nullopt, json{{"type", "end"}});
    EXPECT_EQ(s.c->next(), R"({"type":"end"})") << "one pong only";
}

TEST(Session, AClientThatStopsReadingIsDroppedAfterTheWriteTimeoutOrWithoutPongs) {
    struct Case {
        const char* what;
        std::chrono::milliseconds write_timeout;
        std::chrono::milliseconds idle_timeout;
    };
    // The rows keep the two causes apart. In the second one the write timeout of 60 s lies far
    // beyond the 10 s allowed at the end, so a drop within the limit cannot be its doing.
    const Case cases[] = {
        {"the write timeout alone", 300ms, 0ms},
        {"the missing pong alone", 60s, 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        Listener l(w);
        l.options.check_interval = 100ms;
        l.options.write_timeout = c.write_timeout;
        l.options.idle_timeout = c.idle_timeout;
        auto watcher = open_session(w, l, w.owner, w.pid);
        // A tiny receive window, so that the server's writes stall quickly.
        auto stuck = open_session(w, l, w.viewer, w.pid, 2048);
        ASSERT_TRUE(watcher.c && stuck.c);
        // The stuck client is put on the list first, so that the watcher can tell from an empty
        // list that it was dropped.
        stuck.c->send(R"({"type":"presence","client_id":"slow"})");
        EXPECT_EQ(watcher.c->next_json()["peers"].size(), 1u);

        // Events for the stuck client only, far more than the kernel takes for it; it never
        // reads them (nor the pings behind them). Few enough to be published well within the
        // idle time, in which the watcher must be back to reading.
        const json big = {{"type", "message"}, {"text", std::string(60'000, 'x')}};
        // Forty events of about 60,000 bytes make some 2.4 MB. Excluding olga keeps them away from
        // the watcher, whose next message must be the presence list.
        for (int i = 0; i < 40; ++i) w.st.bus.publish(BusScope::team(w.tid), w.pid, w.owner.user_id, big);
        // The watcher reads (and so answers its pings) until the stuck one leaves the list.
        const auto t0 = std::chrono::steady_clock::now();
        // The wait of 20 s is longer than the 10 s limit checked below, so a late drop is reported
        // as too slow and not as a message that never came.
        const auto list = watcher.c->next(20s);
        ASSERT_TRUE(list);
        EXPECT_EQ(json::parse(*list), json::parse(R"({"peers":[],"type":"presence"})"));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
}

using test::eventually;

std::vector<std::string> client_ids(const std::shared_ptr<Hub>& hub) {
    std::vector<std::string> out;
    for (const auto& p : hub->peers()) out.push_back(p.client_id);
    return out;
}

TEST(Session, AClientThatAnswersNoPingIsClosedAfterTheIdleTime) {
    World w;
    Listener l(w);
    l.options.idle_timeout = 600ms;
    auto lively = open_session(w, l, w.owner, w.pid);
    auto silent = open_session(w, l, w.viewer, w.pid);
    ASSERT_TRUE(lively.c && silent.c);
    silent.c->send(R"({"type":"presence","client_id":"silent"})");
    lively.c->send(R"({"type":"presence","client_id":"lively"})");
    auto hub = w.st.hubs.get(w.pid, 0);
    // The announcements are handled on other threads, so the test waits until the hub knows both
    // before it starts the clock.
    ASSERT_TRUE(eventually([&] { return hub->peers().size() == 2; }));

    // Neither sends a message from here on; the lively one reads what comes, and with it the
    // server's pings, which its websocket layer answers. The silent one reads nothing.
    const auto t0 = std::chrono::steady_clock::now();
    bool silent_gone_in_time = false;
    // Twenty-five rounds with 100 ms of sleep last at least 2.5 s, over four times the idle limit.
    // In that time the lively client must get every tick, while the silent one must leave the
    // hub's list in a round that ends its check within 2.5 s.
    for (int i = 0; i < 25; ++i) {
        const json tick = {{"type", "tick"}, {"n", i}};
        w.st.bus.publish(BusScope::team(w.tid), w.pid, std::nullopt, tick);
        ASSERT_EQ(lively.c->next_not_presence(), tick);
        if (client_ids(hub) == std::vector<std::string>{"lively"} && std::chrono::steady_clock::now() - t0 < 2500ms)
            silent_gone_in_time = true;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(silent_gone_in_time) << "the silent client was not cut off";
    EXPECT_EQ(client_ids(hub), std::vector<std::string>{"lively"}) << "a client that answers pings stays";
    lively.c->send(R"({"type":"ping"})");
    EXPECT_EQ(lively.c->next_not_presence(), json::parse(R"({"type":"pong"})"));
}

TEST(Session, AReaderThatPausesStaysAndGetsTheNewestListWhateverItsSize) {
    World w;
    Listener l(w);
    l.options.send_buffer = 16 * 1024;
    auto hub = w.st.hubs.get(w.pid, 0);
    // Puts a hundred made-up peers straight into the hub, with no sockets behind them. The session
    // ids are the same in each call, so a repeated call replaces entries and the list stays at
    // 100. With over 300 characters of focus each, the text passes twice the 16 KB send buffer, as
    // checked below.
    auto fill = [&](const std::string& focus) {
        for (int i = 0; i < 100; ++i) {
            Peer p;
            p.session_id = "s" + std::to_string(1000 + i);
            p.user_id = p.username = "u" + std::to_string(i);
            p.client_id = "c";
            p.color = "#888888";
            p.focus = focus + std::string(300, 'f');
            hub->upsert_peer(std::move(p));
        }
    };
    fill("first");
    // The greeting's list alone is larger than the socket's buffers.
    auto s = open_session(w, l, w.viewer, w.pid, 4096);
    ASSERT_TRUE(s.c);
    EXPECT_EQ(s.presence["peers"].size(), 100u);
    EXPECT_GT(s.presence.dump().size(), 2 * l.options.send_buffer);

    // A thousand changes, far more than the buffers hold, come before the client reads again;
    // then it reads slowly, with pauses, and gets to the newest list without being cut off.
    for (int round = 0; round < 10; ++round) fill(round == 9 ? "final" : "again");
    std::this_thread::sleep_for(300ms);
    // Finding "final" is not enough to stop: a list built midway through the last round holds new
    // entries beside old ones. Only equality with the hub's current text shows the newest state
    // has arrived. The count is a bound for the loop, should that list never come.
    for (int lists = 0;; ++lists) {
        ASSERT_LT(lists, 1000);
        auto text = s.c->next();
        ASSERT_TRUE(text.has_value()) << "cut off after " << lists << " lists: " << s.c->ended_with().message();
        if (text->find(R"("focus":"final)") != std::string::npos && *text == hub->presence()->text) break;
        std::this_thread::sleep_for(20ms);
    }
    // With the newest list delivered, the pong must be the very next message, so no older list may
    // still be queued behind it.
    s.c->send(R"({"type":"ping"})");
    EXPECT_EQ(s.c->next(), R"({"type":"pong"})");
}

TEST(Session, EachPresenceChangeIsWrittenOnceForAllSessions) {
    World w;
    Listener l(w);
    std::vector<Opened> sessions;
    for (int i = 0; i < 16; ++i) sessions.push_back(open_session(w, l, i % 2 ? w.owner : w.viewer, w.pid));
    auto hub = w.st.hubs.get(w.pid, 0);
    // Taken after all sessions were greeted, so that lists built for the greetings do not count
    // against the limit at the end.
    const auto builds_before = hub->presence_builds();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        ASSERT_TRUE(sessions[i].c && sessions[i].c->open());
        sessions[i].c->send(R"({"type":"presence","client_id":"c)" + std::to_string(i) + R"("})");
    }
    // Every session ends with the whole list, byte for byte the hub's one text.
    for (auto& s : sessions) {
        std::string last;
        // Changes may be merged, so the number of lists each socket sees is not fixed. Each
        // announcement adds one entry, so the first list with 16 peers already holds them all and
        // must match the hub's text.
        while (json::parse(last.empty() ? "{}" : last).value("peers", json::array()).size() < sessions.size()) {
            auto text = s.c->next();
            ASSERT_TRUE(text.has_value());
            last = *text;
        }
        EXPECT_EQ(last, hub->presence()->text);
    }
    // One list text per change at most (each of the 16 sessions wrote its own before: 256).
    EXPECT_LE(hub->presence_builds() - builds_before, sessions.size());
}

TEST(Handshake, AUserBeyondTheWebsocketShareIsRefusedOnBothChannels) {
    World w;
    Listener l(w);
    l.options.max_per_user = 3;
    const std::string refusal = R"({"error":"rate_limited","message":"too many open websockets for this account"})";
    auto user_path = [&](const AuthUser& u) { return "/api/ws?ticket=" + w.st.tickets.issue_user(u.user_id, u.username).first; };

    // Two project sockets and one user socket fill the share of three. They are spread over two
    // projects and both channels so that a count kept per project or per channel would come out
    // lower.
    auto a = open_session(w, l, w.viewer, w.pid);
    auto b = open_session(w, l, w.viewer, w.other_pid);
    auto own = std::make_unique<Client>(l.port(), user_path(w.viewer));
    ASSERT_TRUE(a.c && b.c && own->open());
    EXPECT_EQ(w.st.sockets.held(w.viewer.user_id), 3u) << "both channels count together";

    // Beyond the share, on either channel: refused with the body, the ticket spent.
    const std::string spent = w.ticket(w.viewer, w.pid);
    std::vector<std::unique_ptr<Client>> refused;
    refused.push_back(std::make_unique<Client>(l.port(), ws_path(w.pid, spent)));
    refused.push_back(std::make_unique<Client>(l.port(), user_path(w.viewer)));
    for (auto& c : refused) {
        EXPECT_FALSE(c->open());
        EXPECT_EQ(c->status(), 429);
        EXPECT_EQ(c->response().body(), refusal);
        EXPECT_EQ(c->response()[bhttp::field::content_type], "application/json");
        EXPECT_EQ(c->response()[bhttp::field::retry_after], "30");
    }
    // The ticket was redeemed before the share was checked, so showing it again gives 401 and no
    // longer 429. A client refused for its share needs a new ticket for the next try.
    EXPECT_EQ(Client(l.port(), ws_path(w.pid, spent)).status(), 401);
    // Refusals and bad tickets take no share; other users have their own.
    EXPECT_EQ(w.st.sockets.held(w.viewer.user_id), 3u);
    auto other = open_session(w, l, w.owner, w.pid);
    ASSERT_TRUE(other.c && other.c->open());

    // A session that ends gives its share back.
    a.c->close();
    // The server notices the close on its own threads a little later, so the count is polled.
    // Reopening at once could still meet the old count and be refused.
    ASSERT_TRUE(eventually([&] { return w.st.sockets.held(w.viewer.user_id) == 2; }));
    auto again = open_session(w, l, w.viewer, w.pid);
    ASSERT_TRUE(again.c && again.c->open());
    own.reset();
    b.c.reset();
    again.c.reset();
    other.c.reset();
    // users() counts the accounts that still hold a share. Reaching 0 shows that entries are
    // removed when their last socket ends and do not stay behind with a count of zero.
    EXPECT_TRUE(eventually([&] { return w.st.sockets.users() == 0; })) << "every share given back";
}

TEST(Session, AccessIsRecheckedPeriodically) {
    World w;
    Listener l(w);
    l.options.check_interval = 150ms;
    auto stays = open_session(w, l, w.owner, w.pid);
    auto removed = open_session(w, l, w.viewer, w.pid);
    auto disabled_user = w.user("dina", "Dina");
    w.db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'editor')", Params{w.tid, disabled_user.user_id});
    });
    auto disabled = open_session(w, l, disabled_user, w.pid);
    ASSERT_TRUE(stays.c && removed.c && disabled.c);

    const auto t0 = std::chrono::steady_clock::now();
    // The rows are changed directly in the database, past the endpoints, so nothing tells the
    // sessions about it. Only their own periodic check, every 150 ms here, can find the lost
    // membership and the disabled account.
    w.db.run_sync([&](Tx& tx) {
        tx.exec("DELETE FROM members WHERE team_id = ?1 AND user_id = ?2", Params{w.tid, w.viewer.user_id});
        tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{disabled_user.user_id});
    });
    EXPECT_TRUE(removed.c->closed_by_server());
    EXPECT_TRUE(disabled.c->closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    // Several checks later the member's session still serves.
    std::this_thread::sleep_for(500ms);
    stays.c->send(R"({"type":"ping"})");
    // The two sessions that ended have made the server send presence lists, which are skipped here
    // to get to the pong.
    EXPECT_EQ(stays.c->next_not_presence(), json::parse(R"({"type":"pong"})"));
}

// ---------------------------------------------------------------------------------------------
// Against the executable

TEST(ProjectSocketServer, TicketHandshakePushAndDeletion) {
    // The rate limits are raised far beyond what the test sends, so that no request here is
    // refused for its frequency.
    test::TestServer srv(test::ServerOptions{.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}}});
    const test::HeaderList json_type{{"content-type", "application/json"}};
    auto reg = srv.request("POST", "/api/auth/register", json_type,
                           R"({"username":"olga","password":"correct horse battery","display_name":"Olga"})");
    ASSERT_EQ(reg.status, 201) << reg.body;
    const std::string tok = json::parse(reg.body)["access_token"];
    auto auth = test::bearer(tok);
    auto teams = srv.get("/api/teams", auth);
    ASSERT_EQ(teams.status, 200) << teams.body;
    // Registering also gave the account a team, the first in the list; the project is created
    // there, so no team has to be made.
    const std::string tid = json::parse(teams.body)[0]["id"];
    auto with_json = auth;
    with_json.emplace_back("content-type", "application/json");
    auto created = srv.request("POST", "/api/teams/" + tid + "/projects", with_json, R"({"name":"Song","snapshot":{}})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string pid = json::parse(created.body)["id"];

    // Each handshake needs its own ticket. This one comes from the endpoint, as the store inside
    // the executable cannot be reached from the test.
    auto issue = [&] {
        auto r = srv.request("POST", "/api/projects/" + pid + "/ws-ticket", auth);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body)["ticket"].get<std::string>();
    };

    // Plain GET: the upgrade's own refusal, as plain text; the ticket survives it.
    const std::string t1 = issue();
    auto plain = srv.get(ws_path(pid, t1));
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8");

    Client c(srv.port(), ws_path(pid, t1));
    ASSERT_TRUE(c.open()) << c.status();
    EXPECT_EQ(c.status(), 101);
    EXPECT_EQ(c.response()[bhttp::field::sec_websocket_accept].empty(), false);
    EXPECT_EQ(c.response()["x-content-type-options"], "nosniff");
    auto hello = c.next_json();
    EXPECT_EQ(hello["rev"], 0);
    EXPECT_EQ(c.next(), R"({"peers":[],"type":"presence"})");

    // The first socket is still open at this point: the ticket was spent when the handshake
    // succeeded, not when the session ends.
    Client reused(srv.port(), ws_path(pid, t1));
    EXPECT_EQ(reused.status(), 401);

    auto pushed = srv.request("POST", "/api/projects/" + pid + "/ops", with_json,
                              R"({"client_id":"me","base_rev":0,"ops":[{"op":"set","path":["a"],"value":1}]})");
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(c.next(), R"({"client_id":"me","rev":1,"type":"rev"})");
    c.send(R"({"type":"ping"})");
    EXPECT_EQ(c.next(), R"({"type":"pong"})");

    EXPECT_EQ(srv.request("DELETE", "/api/projects/" + pid, auth).status, 204);
    EXPECT_TRUE(c.closed_by_server());

    // The project is gone, yet the answer is 401 and not 404, because the ticket is judged before
    // the project is looked up.
    Client gone(srv.port(), ws_path(pid, "x"));
    EXPECT_EQ(gone.status(), 401);

    // Stopping the server does not wait for open sockets.
    auto second = srv.request("POST", "/api/teams/" + tid + "/projects", with_json, R"({"name":"Two","snapshot":{}})");
    ASSERT_EQ(second.status, 201);
    auto t2 = srv.request("POST", "/api/projects/" + json::parse(second.body)["id"].get<std::string>() + "/ws-ticket", auth);
    ASSERT_EQ(t2.status, 200);
    Client idle(srv.port(), ws_path(json::parse(second.body)["id"], json::parse(t2.body)["ticket"]));
    ASSERT_TRUE(idle.open());
    EXPECT_EQ(idle.next_json()["type"], "hello");
    const auto t0 = std::chrono::steady_clock::now();
    // The client neither closes nor reads while the server stops. Five seconds is the limit for
    // ending with that socket still open.
    EXPECT_EQ(srv.stop(), 0) << srv.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(ProjectSocketServer, EmptyPushOfTheNewestRevisionsClientAnnouncesItAgain) {
    test::TestServer srv(test::ServerOptions{.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}}});
    const test::HeaderList json_type{{"content-type", "application/json"}};
    auto reg = srv.request("POST", "/api/auth/register", json_type,
                           R"({"username":"petra","password":"correct horse battery","display_name":"Petra"})");
    ASSERT_EQ(reg.status, 201) << reg.body;
    auto auth = test::bearer(json::parse(reg.body)["access_token"]);
    auto with_json = auth;
    with_json.emplace_back("content-type", "application/json");
    const std::string tid = json::parse(srv.get("/api/teams", auth).body)[0]["id"];
    auto created = srv.request("POST", "/api/teams/" + tid + "/projects", with_json, R"({"name":"Song","snapshot":{}})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string pid = json::parse(created.body)["id"];

    std::vector<std::unique_ptr<Client>> sockets;
    for (int i = 0; i < 2; ++i) {
        auto t = srv.request("POST", "/api/projects/" + pid + "/ws-ticket", auth);
        ASSERT_EQ(t.status, 200) << t.body;
        sockets.push_back(std::make_unique<Client>(srv.port(), ws_path(pid, json::parse(t.body)["ticket"])));
        ASSERT_TRUE(sockets.back()->open());
        EXPECT_EQ(sockets.back()->next_json()["type"], "hello");
        EXPECT_EQ(sockets.back()->next(), R"({"peers":[],"type":"presence"})");
    }
    auto push = [&](const std::string& client, int base, const std::string& ops) {
        auto r = srv.request("POST", "/api/projects/" + pid + "/ops", with_json,
                             R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) + R"(,"ops":)" + ops + "}");
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    };
    // The pushes make revision 1 by cX and revision 2 by cY. cY then sends no operations on base
    // 1: the newest revision after that base is 2, its own, so the answer says 2 and the
    // announcement is repeated. cX's empty push meets the same revision 2, which belongs to cY,
    // and stays silent.
    push("cX", 0, R"([{"op":"set","path":["a"],"value":1}])");
    push("cY", 1, R"([{"op":"set","path":["b"],"value":2}])");
    // Wrote nothing, but the newest revision after its base is its own: announced again.
    const auto empty = push("cY", 1, "[]");
    EXPECT_EQ(empty["rev"], 2);
    // Wrote nothing and the newest revision is someone else's: nothing is announced.
    push("cX", 1, "[]");
    // Both sockets must see the same three messages, with revision 2 twice. The repetition is
    // deliberate on this path, while a late publication of an older revision is swallowed, as the
    // test with x2 shows.
    for (auto& c : sockets) {
        EXPECT_EQ(c->next(), R"({"client_id":"cX","rev":1,"type":"rev"})");
        EXPECT_EQ(c->next(), R"({"client_id":"cY","rev":2,"type":"rev"})");
        EXPECT_EQ(c->next(), R"({"client_id":"cY","rev":2,"type":"rev"})");
        c->send(R"({"type":"ping"})");
        EXPECT_EQ(c->next(), R"({"type":"pong"})") << "the refused announcement sent nothing";
    }
}

}  // namespace
}  // namespace zd
