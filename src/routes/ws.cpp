#include "routes/ws.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <vector>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../auth.hpp"
#include "db.hpp"
#include "error.hpp"
#include "error_body.hpp"
#include "events.hpp"
#include "http/websocket.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "routes/caller.hpp"
#include "routes/ws_session.hpp"
#include "unicode.hpp"

namespace zd::routes::ws {

namespace asio = boost::asio;
using http::Ctx;
using http::Response;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Client messages and cleaning

std::string clean(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < max) {
        const auto d = unicode::decode(text, pos);
        if (!unicode::is_control(d.cp)) {
            if (d.status == unicode::Decoded::Status::Ok)
                out.append(text.substr(pos, d.len));
            else
                unicode::append_utf8(out, unicode::kReplacement);
            ++kept;
        }
        pos += d.len;
    }
    return out;
}

std::string accept_color(const std::optional<std::string>& color) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (color && color->size() == 7 && (*color)[0] == '#') {
        bool ok = true;
        for (std::size_t i = 1; i < 7; ++i) ok = ok && hex((*color)[i]);
        if (ok) return *color;
    }
    return "#888888";
}

std::optional<ClientMsg> ClientMsg::parse(std::string_view text) {
    // The declared members may appear once each; the JSON reader itself would keep the last.
    std::array<int, 4> seen{};
    static constexpr std::array<std::string_view, 4> kDeclared{"type", "client_id", "color", "focus"};
    bool repeated = false;
    auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (std::size_t i = 0; i < kDeclared.size(); ++i)
                if (key == kDeclared[i] && ++seen[i] > 1) repeated = true;
        }
        return true;
    };
    json j;
    try {
        j = json::parse(text.begin(), text.end(), watch_keys);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (repeated || !j.is_object()) return std::nullopt;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "ping") return ClientMsg{Ping{}};
    if (name != "presence") return std::nullopt;

    Presence p;
    auto id = j.find("client_id");
    if (id == j.end() || !id->is_string()) return std::nullopt;
    p.client_id = id->get<std::string>();
    for (auto [key, member] : {std::pair{"color", &p.color}, std::pair{"focus", &p.focus}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *member = it->get<std::string>();
    }
    return ClientMsg{std::move(p)};
}

namespace {

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string hello_text(std::int64_t rev, const std::string& session_id) {
    json j = json::object();
    j["type"] = "hello";
    j["rev"] = rev;
    j["session_id"] = session_id;
    return compact(j);
}

std::string rev_text(const HubRev& v) {
    json j = json::object();
    j["type"] = "rev";
    j["rev"] = v.rev;
    j["client_id"] = v.client_id;
    return compact(j);
}

// ---------------------------------------------------------------------------------------------
// Session
//
// The machinery of routes/ws_session.hpp with four helpers (the socket reader, the revision
// watch, the presence channel and the bus) and the ticker for the access check.

enum Source : std::size_t { kSocket = 0, kRev, kPresence, kBus, kTimer, kSources };

// What a session uses of the shared state: handles only (copying the whole state per session
// would copy its paths and configuration handles for every socket).
struct Shared {
    Db db;
    Hubs hubs;
    Bus bus;
};

struct Session {
    // Subscribes in the order of the members: revision watch, presence, bus.
    Session(asio::any_io_executor ex, std::shared_ptr<http::WebSocket> socket, std::shared_ptr<Hub> hub, const Bus& bus_handle)
        : socket(std::move(socket)),
          hub(std::move(hub)),
          rev(this->hub->subscribe_rev()),
          presence(this->hub->subscribe_presence()),
          bus(bus_handle.subscribe()),
          board(ex) {}

    std::shared_ptr<http::WebSocket> socket;
    std::shared_ptr<Hub> hub;
    RevReceiver rev;
    PresenceReceiver presence;
    BusReceiver bus;

    // What each helper parked; `board.ready` says which slots hold something.
    http::WsMessage socket_msg;
    bool rev_closed = false;
    PresenceRecv presence_msg;
    // The version of the presence list last sent: a signal whose list went out already (with the
    // greeting, or coalesced into a later list) sends nothing more.
    std::uint64_t presence_sent = 0;
    std::shared_ptr<const BusEvent> bus_event;  // none: the bus closed

    wsbase::Board<kSources> board;

    // Who is on the other end.
    std::string pid;
    std::string session_id;
    std::string user_id;
    std::string username;
    std::string display_name;
    // The newest revision the client has been told of (the greeting's, then each "rev").
    std::int64_t last_sent = 0;
    // The watch revision last taken and how many of its announcements were accounted for: each
    // further announcement of that same revision (an empty push repeating it) is sent again.
    std::int64_t last_announced_rev = 0;
    std::uint64_t last_repeats = 0;

    void park(Source src) { board.park(src); }
    asio::awaitable<bool> wait_taken(Source src) { return board.wait_taken(src); }
    void taken(Source src) { board.taken(src); }
    void stop() { board.stop(kRev, kTimer); }
};

asio::awaitable<void> watch_rev(std::shared_ptr<Session> s) {
    for (;;) {
        const WatchWait w = co_await s->rev.changed();
        if (s->board.stopped) co_return;
        if (w == WatchWait::Closed) {
            s->rev_closed = true;
            s->park(kRev);
            co_return;
        }
        // The owner reads the newest value when it takes the slot.
        s->park(kRev);
        if (!co_await s->wait_taken(kRev)) co_return;
    }
}

// Parks whenever the hub's list is newer than the one this session sent last, once that list is
// due: signals that come meanwhile are answered by the same newest list.
asio::awaitable<void> watch_presence(std::shared_ptr<Session> s) {
    for (;;) {
        const Hub::PresenceState now = s->hub->presence_state();
        if (now.version > s->presence_sent) {
            if (now.due > std::chrono::steady_clock::now()) {
                asio::steady_timer turn(s->socket->executor(), now.due);
                auto [ec] = co_await turn.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                if (s->board.stopped) co_return;
            }
            s->presence_msg = PresenceRecv{PresenceRecv::Kind::Changed, 0};
            s->park(kPresence);
            if (!co_await s->wait_taken(kPresence)) co_return;
            continue;
        }
        PresenceRecv r = co_await s->presence.recv();
        if (s->board.stopped) co_return;
        if (r.kind == PresenceRecv::Kind::Closed) {
            s->presence_msg = r;
            s->park(kPresence);
            co_return;
        }
    }
}

asio::awaitable<void> watch_bus(std::shared_ptr<Session> s, std::string pid, std::string user_id) {
    for (;;) {
        BusRecv r = co_await s->bus.recv();
        if (s->board.stopped) co_return;
        if (std::holds_alternative<BusLagged>(r)) continue;  // lost events are skipped silently
        if (std::holds_alternative<BusClosed>(r)) {
            s->bus_event = nullptr;
            s->park(kBus);
            co_return;
        }
        auto ev = std::get<std::shared_ptr<const BusEvent>>(std::move(r));
        // Filtered here, so that events of other projects never wake the owner.
        if (!ev->project || *ev->project != pid) continue;
        if (ev->exclude && *ev->exclude == user_id) continue;
        s->bus_event = std::move(ev);
        s->park(kBus);
        if (!co_await s->wait_taken(kBus)) co_return;
    }
}

// Whether the user still exists, is not disabled and may see the project.
asio::awaitable<bool> still_allowed(Shared& state, const std::string& pid, const std::string& user_id) {
    auto work = [pid, user_id](Tx& tx) {
        auto disabled = tx.row("SELECT disabled FROM users WHERE id = ?1", Params{user_id},
                               [](const Row& r) { return r.i64(0); });
        if (!disabled || *disabled != 0) return false;
        try {
            zd::auth::project_role(tx, pid, user_id, Role::Viewer);
            return true;
        } catch (const ApiError&) {
            return false;
        }
    };
    try {
        co_return co_await state.db.run(std::move(work));
    } catch (const std::exception& e) {
        log::get("zd_revev::routes::ws")->warn("websocket access check failed: {}", e.what());
        co_return false;
    }
}

// The stored revisions strictly between two numbers, oldest first; empty when they cannot be read.
asio::awaitable<std::vector<HubRev>> revisions_between(Shared& state, const std::string& pid, std::int64_t after,
                                                       std::int64_t before) {
    auto work = [pid, after, before](Tx& tx) {
        return tx.rows("SELECT rev, client_id FROM revisions WHERE project_id = ?1 AND rev > ?2 AND rev < ?3 ORDER BY rev",
                       Params{pid, after, before}, [](const Row& r) { return HubRev{r.i64(0), r.text(1)}; });
    };
    try {
        co_return co_await state.db.run(std::move(work));
    } catch (const std::exception& e) {
        log::get("zd_revev::routes::ws")->warn("websocket revision catch-up failed: {}", e.what());
        co_return std::vector<HubRev>{};
    }
}

// Serves what one source parked. False when the session must end.
asio::awaitable<bool> serve(Session& s, Shared& state, Source src) {
    auto& socket = s.socket;
    auto& hub = s.hub;
    switch (src) {
    case kSocket: {
        http::WsMessage m = std::move(s.socket_msg);
        s.taken(kSocket);
        if (m.kind == http::WsMessage::Kind::Closed || m.kind == http::WsMessage::Kind::Failed) co_return false;
        if (m.kind != http::WsMessage::Kind::Text) co_return true;
        auto msg = ClientMsg::parse(m.data);
        if (!msg) co_return true;
        if (std::holds_alternative<ClientMsg::Ping>(msg->msg)) {
            static const std::string kPong = R"({"type":"pong"})";
            co_return co_await socket->write_text(kPong);
        }
        auto& p = std::get<ClientMsg::Presence>(msg->msg);
        Peer peer;
        peer.session_id = s.session_id;
        peer.user_id = s.user_id;
        peer.username = s.username;
        peer.display_name = s.display_name;
        peer.client_id = clean(p.client_id, 64);
        peer.color = accept_color(p.color);
        if (p.focus) peer.focus = clean(*p.focus, 128);
        peer.since = db::now_ms();
        // Every session of the project answers the signal with the new list, this one too.
        hub->upsert_peer(std::move(peer));
        co_return true;
    }
    case kRev: {
        if (s.rev_closed) co_return false;
        const HubRevSeen seen = s.rev.borrow_announced();
        const HubRev& v = seen.value;
        s.taken(kRev);
        if (v.rev < 0) co_return false;
        // Announcements of this revision the client already heard: those taken before, or the
        // greeting's when the revision came from the database before its announcement.
        const std::uint64_t prior = v.rev == s.last_announced_rev ? s.last_repeats : (v.rev == s.last_sent ? 1 : 0);
        s.last_announced_rev = v.rev;
        s.last_repeats = seen.repeats;
        if (v.rev < s.last_sent) co_return true;
        std::vector<HubRev> batch;
        // The watch keeps only the newest value: revisions published while this session was busy
        // (or published out of their commit order) are read back, so the client gets each one.
        if (v.rev > s.last_sent + 1) batch = co_await revisions_between(state, s.pid, s.last_sent, v.rev);
        for (std::uint64_t i = prior; i < seen.repeats; ++i) batch.push_back(v);
        for (const auto& r : batch) {
            const std::string text = rev_text(r);
            if (!co_await socket->write_text(text)) co_return false;
            s.last_sent = r.rev;
        }
        co_return true;
    }
    case kPresence: {
        const PresenceRecv r = s.presence_msg;
        s.taken(kPresence);
        if (r.kind == PresenceRecv::Kind::Closed) co_return false;
        // The newest list due, written once for every session of the project; a session that
        // fell behind skips the versions it missed. Held until its write is done.
        const PresenceRef list = hub->presence();
        if (list->version <= s.presence_sent) co_return true;
        s.presence_sent = list->version;
        co_return co_await socket->write_text(list->text);
    }
    case kBus: {
        auto ev = std::move(s.bus_event);
        // Taken once its frame is written, so that the events after it wait in the bus's ring
        // while the client does not read, not here.
        bool go = false;
        if (ev) go = co_await socket->write_text(ev->payload);
        s.taken(kBus);
        co_return go;
    }
    case kTimer: {
        s.taken(kTimer);
        co_return co_await still_allowed(state, s.pid, s.user_id);
    }
    default:
        co_return false;
    }
}

asio::awaitable<void> run_session(std::shared_ptr<http::WebSocket> socket, Shared state, std::string pid, Ticket ticket,
                                  std::string display_name, std::int64_t rev, SessionOptions options) {
    auto hub = state.hubs.get(pid, rev);
    const std::string session_id = zd::auth::new_id();
    // Every subscription is made before anything is sent, so nothing published from here on is
    // missed: revision watch, presence, bus.
    auto ex = socket->executor();
    auto s = std::make_shared<Session>(ex, socket, hub, state.bus);
    s->pid = pid;
    s->session_id = session_id;
    s->user_id = ticket.user_id;
    s->username = ticket.username;
    s->display_name = display_name;

    const HubRevSeen now_seen = s->rev.borrow_announced();
    const HubRev& now = now_seen.value;
    s->last_announced_rev = now.rev;
    s->last_repeats = now_seen.repeats;
    if (now.rev < 0) {
        // The project was deleted after the handshake: no greeting with a stale revision.
        co_await socket->close();
        co_return;
    }
    // A push that landed after the handshake's read is already counted here.
    const std::int64_t head = std::max(now.rev, rev);
    s->last_sent = head;
    {
        const std::string hello = hello_text(head, session_id);
        if (!co_await socket->write_text(hello)) co_return;
        const PresenceRef list = hub->presence();
        s->presence_sent = list->version;
        if (!co_await socket->write_text(list->text)) co_return;
    }

    asio::co_spawn(ex, wsbase::read_socket(s, kSocket), asio::detached);
    wsbase::spawn_helper(s, kRev, watch_rev(s));
    wsbase::spawn_helper(s, kPresence, watch_presence(s));
    wsbase::spawn_helper(s, kBus, watch_bus(s, pid, ticket.user_id));
    wsbase::start_ticker(s, options.check_interval, kTimer);

    for (bool go = true; go;) {
        const auto pick = s->board.pick();
        if (!pick) {
            co_await s->board.wake.wait();
            continue;
        }
        go = co_await serve(*s, state, static_cast<Source>(*pick));
    }

    // Leaving: drop the presence entry (the others get a fresh list either way), stop the
    // helpers, and say goodbye with a close frame whose outcome does not matter.
    hub->remove_peer(session_id);
    s->stop();
    co_await socket->close();
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<http::WebSocket> socket, const AppState& state, std::string pid, Ticket ticket,
                          std::string display_name, std::int64_t rev, SessionOptions options) {
    return run_session(std::move(socket), Shared{state.db, state.hubs, state.bus}, std::move(pid), std::move(ticket),
                       std::move(display_name), rev, options);
}

// ---------------------------------------------------------------------------------------------
// Handlers

asio::awaitable<Response> ticket(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    auto work = [pid, uid = user.user_id](Tx& tx) { zd::auth::project_role(tx, pid, uid, Role::Viewer); };
    co_await ctx.state.db.run(std::move(work));
    const std::int64_t expires_at = db::now_ms() + Tickets::kLifetimeMs;
    std::string token = ctx.state.tickets.issue(Ticket{user.user_id, user.username, pid, expires_at});
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["ticket"] = std::move(token);
    body["expires_at"] = expires_at;
    co_return Response::json(200, body);
}

asio::awaitable<Response> socket(Ctx& ctx) { return socket_with(ctx, SessionOptions{}); }

asio::awaitable<Response> socket_with(Ctx& ctx, SessionOptions options) {
    std::string pid(ctx.param("pid"));
    const auto query = ctx.query<WsQuery>();
    http::require_websocket_upgrade(ctx.req);
    // Spent from here on, whatever follows.
    auto redeemed = ctx.state.tickets.redeem(query.ticket, pid);
    if (!redeemed) throw ApiError::unauthorized();
    Ticket t = std::move(*redeemed);

    struct Opened {
        bool active = false;
        std::string display_name;
        std::int64_t rev = 0;
    };
    auto work = [pid, uid = t.user_id](Tx& tx) {
        Opened o;
        // A disabled or removed account is refused like an unknown ticket, as the user socket does.
        auto disabled = tx.row("SELECT disabled FROM users WHERE id = ?1", Params{uid}, [](const Row& r) { return r.i64(0); });
        if (!disabled || *disabled != 0) return o;
        o.active = true;
        zd::auth::project_role(tx, pid, uid, Role::Viewer);
        o.display_name = tx.row("SELECT display_name FROM users WHERE id = ?1", Params{uid},
                                [](const Row& r) { return r.text(0); })
                             .value_or("");
        o.rev = tx.row("SELECT rev FROM projects WHERE id = ?1", Params{pid}, [](const Row& r) { return r.i64(0); })
                    .value_or(0);
        return o;
    };
    Opened opened = co_await ctx.state.db.run(std::move(work));
    if (!opened.active) throw ApiError::unauthorized();
    auto share = take_share(ctx.state, t.user_id, options.max_per_user);
    if (!share) co_return share_refused();

    // The share goes with the session and is given back when it ends.
    http::WsSession session = [state = Shared{ctx.state.db, ctx.state.hubs, ctx.state.bus}, pid, t,
                               name = std::move(opened.display_name), rev = opened.rev, options,
                               share = std::move(share)](std::shared_ptr<http::WebSocket> socket) {
        return run_session(std::move(socket), state, pid, t, name, rev, options);
    };
    Response resp = Response::empty(101);
    resp.upgrade = http::websocket_upgrade(wsbase::limits_of(options, kMaxMessage), std::move(session));
    co_return resp;
}

std::shared_ptr<const void> take_share(const AppState& state, std::string_view user_id, std::size_t limit) {
    auto share = state.sockets.take(user_id, limit);
    if (share) return share;
    // One line a minute at most, whatever a client tries: the refusals in between are counted.
    static std::mutex mu;
    static std::optional<std::chrono::steady_clock::time_point> last;
    static std::uint64_t unlogged = 0;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t before = 0;
    {
        std::lock_guard lock(mu);
        if (last && now - *last < std::chrono::minutes(1)) {
            ++unlogged;
            return nullptr;
        }
        last = now;
        before = std::exchange(unlogged, 0);
    }
    log::get("zd_revev::routes::ws")
        ->warn("websocket refused: the account holds its share user={} open={} refused_unlogged={}", user_id,
               state.sockets.held(user_id), before);
    return nullptr;
}

Response share_refused() {
    nlohmann::ordered_json body;
    body["error"] = "rate_limited";
    body["message"] = "too many open websockets for this account";
    Response resp = Response::json(429, body);
    resp.headers.set("retry-after", "30");
    return resp;
}

// ---------------------------------------------------------------------------------------------
// API description

openapi::Operation path_ticket::operation() {
    return openapi::Operation("ticket")
        .respond_ref("200", "TicketResp")
        .respond_ref("404", "ErrorBody")
        .bearer_auth();
}

void path_ticket::schemas(openapi::SchemaList& out) {
    out.emplace_back("TicketResp", openapi::object().req("ticket", openapi::str()).req("expires_at", openapi::int64()));
    ErrorBody::schemas(out);
}

openapi::Operation path_socket::operation() {
    return openapi::Operation("socket")
        .query("ticket", openapi::str(), true)
        .respond("101", "WebSocket upgrade")
        .respond_ref("401", "ErrorBody");
}

void path_socket::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

}  // namespace zd::routes::ws
