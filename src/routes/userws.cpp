/*
 * Runs one user's websocket from ticket to close. socket_with redeems the ticket, reads the
 * account again, takes a connection share and hands run_session to the upgrade. run_session
 * subscribes to the bus, loads the teams, greets, starts the helpers and then loops as the sole
 * owner over three board slots: socket message, bus event, timer tick. A helper fills its slot and
 * Owner::serve empties it; a false result ends the loop. Bus events are filtered in watch_bus and
 * again in on_bus against team and subscription sets kept in Session, shared without a lock
 * because these coroutines run on one strand.
 */
#include "routes/userws.hpp"

#include <map>
#include <memory>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "../auth.hpp"
#include "db.hpp"
#include "error_body.hpp"
#include "events.hpp"
#include "http/websocket.hpp"
#include "lib.hpp"
#include "notify.hpp"
#include "routes/caller.hpp"
#include "routes/chat.hpp"
#include "routes/ws_session.hpp"
#include "tickets.hpp"

namespace zd::routes::userws {

namespace asio = boost::asio;
using http::Ctx;
using http::Response;
using nlohmann::json;
using zd::auth::AuthUser;

// ---------------------------------------------------------------------------------------------
// Client messages

namespace {

// A required text member; false when missing or not a string.
bool text_of(const json& j, const char* key, std::string& out) {
    // On a refusal `out` keeps its old value, so callers must give up on false rather than read
    // it.
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// An optional text member (null counts as absent); false when of another type.
bool opt_text_of(const json& j, const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The array form's counterpart of opt_text_of: an element cannot be missing there, so null is the
// one way to say "absent".
bool opt_text_value(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

template <class M>
std::optional<ClientMsg> scoped(const json& j) {
    // Only the types are checked here. Whether "scope" is a known word is left to the handlers,
    // which treat an unknown one differently: on_subscribe answers with an error, on_typing stays
    // silent.
    M m;
    if (!text_of(j, "scope", m.scope) || !text_of(j, "scope_id", m.scope_id)) return std::nullopt;
    return ClientMsg{std::move(m)};
}

template <class M>
std::optional<ClientMsg> scoped_array(const json& a) {
    // The size counts the type name too, as in ["typing","team","t1"]. It is tested first because
    // indexing a const array past its end is undefined.
    if (a.size() != 3 || !a[1].is_string() || !a[2].is_string()) return std::nullopt;
    // Positional initialisation: M must declare scope before scope_id, or the two would be swapped
    // without a compile error.
    return ClientMsg{M{a[1].get<std::string>(), a[2].get<std::string>()}};
}

}  // namespace

// Accepts two shapes, an array led by the type name or an object with a "type" member, and turns
// both into the same variant. No exception for bad JSON leaves it; on_text answers an empty result
// with "malformed message" and keeps the connection.
std::optional<ClientMsg> ClientMsg::parse(std::string_view text) {
    json j;
    try {
        // Strict: trailing text and repeated members are refused.
        j = jsonutil::parse_request(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (j.is_array()) {
        if (j.empty() || !j[0].is_string()) return std::nullopt;
        const auto& name = j[0].get_ref<const std::string&>();
        if (name == "ping") return j.size() == 1 ? std::optional<ClientMsg>(ClientMsg{Ping{}}) : std::nullopt;
        if (name == "typing") return scoped_array<Typing>(j);
        if (name == "subscribe") return scoped_array<Subscribe>(j);
        if (name == "unsubscribe") return scoped_array<Unsubscribe>(j);
        // The name plus the six members of Send in declaration order, optional ones written as
        // null: ["send",null,"team","t1","hi",null,null]. A shorter array is refused, and the size
        // test guards the indexing of j[1] to j[6] below.
        if (name != "send" || j.size() != 7) return std::nullopt;
        Send s;
        if (!opt_text_value(j[1], s.nonce) || !j[2].is_string() || !j[3].is_string() || !j[4].is_string() ||
            !opt_text_value(j[5], s.reply_to) || !opt_text_value(j[6], s.anchor))
            return std::nullopt;
        s.scope = j[2].get<std::string>();
        s.scope_id = j[3].get<std::string>();
        s.body = j[4].get<std::string>();
        return ClientMsg{std::move(s)};
    }
    if (!j.is_object()) return std::nullopt;
    std::string type;
    if (!text_of(j, "type", type)) return std::nullopt;
    // Other members of the object are not looked at, while the array form of a ping must have
    // exactly one element.
    if (type == "ping") return ClientMsg{Ping{}};
    if (type == "typing") return scoped<Typing>(j);
    if (type == "subscribe") return scoped<Subscribe>(j);
    if (type == "unsubscribe") return scoped<Unsubscribe>(j);
    if (type != "send") return std::nullopt;
    Send s;
    // A missing or null optional member stays empty, but one of the wrong type, such as a numeric
    // nonce, refuses the whole message. The error reply then carries a null nonce, since nothing
    // parsed is left to echo.
    if (!opt_text_of(j, "nonce", s.nonce) || !text_of(j, "scope", s.scope) || !text_of(j, "scope_id", s.scope_id) ||
        !text_of(j, "body", s.body) || !opt_text_of(j, "reply_to", s.reply_to) || !opt_text_of(j, "anchor", s.anchor))
        return std::nullopt;
    return ClientMsg{std::move(s)};
}

namespace {

// Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
// would throw, and a reply would be lost over one bad string.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string err_json(const std::optional<std::string>& nonce, const ApiError& error) {
    // json keeps its keys sorted, so the members go out in alphabetical order whatever the order
    // of assignment. "nonce" is present even when there is none, as null.
    json j = json::object();
    j["error"] = std::string(error.code());
    j["message"] = error.message();
    j["nonce"] = nonce ? json(*nonce) : json(nullptr);
    if (error.kind() == ApiError::Kind::RateLimited) j["retry_after_s"] = error.retry_after();
    j["type"] = "error";
    return compact(j);
}

// Takes the id by value so that the coroutine owns it across its suspension; `state` is a
// reference and must outlive the call.
asio::awaitable<std::optional<std::pair<TeamSet, bool>>> load_teams(AppState& state, std::string user_id) {
    auto work = [user_id](Tx& tx) {
        // Three cases: no row gives an empty optional and so false, a row with 0 gives true, any
        // other number gives false. The team ids are read in the same transaction, so both answers
        // belong together.
        const auto disabled =
            tx.row("SELECT disabled FROM users WHERE id = ?1", Params{user_id}, [](const Row& r) { return r.i64(0); });
        auto ids = tx.rows("SELECT team_id FROM members WHERE user_id = ?1", Params{user_id},
                           [](const Row& r) { return r.text(0); });
        return std::pair<TeamSet, bool>(TeamSet(ids.begin(), ids.end()), disabled && *disabled == 0);
    };
    try {
        co_return co_await state.db.run(std::move(work));
    } catch (const std::exception&) {
        // An empty result means "could not read", kept apart from "account gone" so that
        // refresh_teams can hold on to the old set.
        co_return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace {

// Compared with the whole payload text in on_bus, so it must match the published bytes exactly; a
// different spacing or an extra member would be forwarded to the client.
constexpr std::string_view kMembership = R"({"type":"membership"})";

// The values index the board's slots and kSources, which comes out as 3, sizes it. A new source
// goes before kSources and needs its own case in Owner::serve.
enum Source : std::size_t { kSocket = 0, kBus, kTimer, kSources };

// What the helpers park and the board they park it on.
struct Session {
    Session(asio::any_io_executor ex, std::shared_ptr<http::WebSocket> socket, const Bus& bus_handle)
        : socket(std::move(socket)), bus(bus_handle.subscribe()), board(ex) {}

    std::shared_ptr<http::WebSocket> socket;
    BusReceiver bus;
    wsbase::Board<kSources> board;
    // Holds one message at a time; serve moves it out before releasing the slot.
    http::WsMessage socket_msg;
    // Set by watch_bus before it parks kBus, and emptied by serve before kBus is released.
    std::optional<BusRecv> bus_msg;

    // The owner's sets; the helper reads them too (same strand).
    TeamSet teams;
    std::unordered_set<std::string> subscriptions;
    // The owner waits with no slot ready: nothing can change the sets before the next event's
    // turn, so the helper may judge team and item events by itself.
    bool owner_idle = false;

    // owner_idle alone is not enough: a slot can fill after the owner began to wait and before it
    // runs again. If that slot holds a subscribe to item X, an event of X arriving now must be
    // parked and not dropped, because serving the slot may add X first.
    bool idle() const {
        if (!owner_idle) return false;
        for (bool r : board.ready)
            if (r) return false;
        return true;
    }
};

// Parks the bus events that may concern the user. Events for other users and events that leave
// the user out are dropped here (that needs nothing the owner changes). Team and item events
// outside the sets are dropped here too while the owner is idle, so that the events of other
// teams do not wake it; otherwise the owner judges them in their turn.
asio::awaitable<void> watch_bus(std::shared_ptr<Session> s, std::string user_id) {
    for (;;) {
        BusRecv r = co_await s->bus.recv();
        // The session may have ended while recv was suspended; nobody would take a parked event
        // any more.
        if (s->board.stopped) co_return;
        // Lag and closure notices are not events, so they skip the filters and are always parked.
        if (auto* ev = std::get_if<std::shared_ptr<const BusEvent>>(&r)) {
            const BusEvent& e = **ev;
            if (e.exclude && *e.exclude == user_id) continue;
            if (e.scope.kind == BusScopeKind::User && e.scope.id != user_id) continue;
            if (s->idle()) {
                if (e.scope.kind == BusScopeKind::Team && !s->teams.contains(e.scope.id)) continue;
                if (e.scope.kind == BusScopeKind::Item && !s->subscriptions.contains(e.scope.id)) continue;
            }
        }
        const bool closed = std::holds_alternative<BusClosed>(r);
        s->bus_msg = std::move(r);
        // The message is stored before the slot is marked, since serve dereferences bus_msg as
        // soon as it sees kBus.
        s->board.park(kBus);
        if (closed) co_return;
        // No further recv until the owner has released the slot, so bus_msg is never overwritten
        // while in use.
        if (!co_await s->board.wait_taken(kBus)) co_return;
    }
}

// The owner's state: used by the owner task only.
struct Owner {
    AppState state;
    AuthUser user;
    std::shared_ptr<Session> s;
    // This and `subscriptions` refer into the Session that `s` keeps alive, so watch_bus sees the
    // owner's changes at once.
    TeamSet& teams;
    std::unordered_set<std::string>& subscriptions;
    // Project id to team id, filled by on_typing after a role check and trimmed by on_tick.
    std::unordered_map<std::string, std::string> project_teams;
    // Time of the last notice that passed, keyed "scope:scope_id", for example "team:t1".
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> typing;

    asio::awaitable<bool> write(const std::string& text) { co_return co_await s->socket->write_text(text); }

    // Adopts a freshly read team set, whatever its active flag; keeps the old one on failure.
    asio::awaitable<void> refresh_teams() {
        auto read = co_await load_teams(state, user.user_id);
        if (read) teams = std::move(read->first);
    }

    asio::awaitable<bool> on_send(ClientMsg::Send m) {
        const auto scope = chat::parse_scope(m.scope);
        if (!scope) co_return co_await write(err_json(m.nonce, ApiError::bad("unknown scope")));
        // The reply is built inside the try and written after it, because C++ does not allow
        // co_await in a catch handler. Success and failure both end in one frame with the client's
        // nonce, which lets it match the answer to its message.
        std::string reply;
        try {
            chat::PostReq req{std::move(m.body), std::move(m.reply_to), std::move(m.anchor)};
            chat::Message posted = co_await chat::post(state, user, *scope, m.scope_id, std::move(req));
            json ack = json::object();
            ack["message"] = posted;
            ack["nonce"] = m.nonce ? json(*m.nonce) : json(nullptr);
            ack["type"] = "ack";
            reply = compact(ack);
        } catch (const ApiError& e) {
            reply = err_json(m.nonce, e);
        } catch (const std::exception& e) {
            reply = err_json(m.nonce, ApiError::join(e.what()));
        }
        co_return co_await write(reply);
    }

    asio::awaitable<bool> on_subscribe(const ClientMsg::Subscribe& m) {
        if (m.scope != "item")
            co_return co_await write(err_json(std::nullopt, ApiError::bad("only item scopes need a subscription")));
        // With 50 items held, subscribing again to one of them still passes, while a new one is
        // refused.
        if (subscriptions.size() >= kMaxSubscriptions && !subscriptions.contains(m.scope_id))
            co_return co_await write(err_json(std::nullopt, ApiError::bad("too many subscriptions")));
        std::optional<ApiError> refused;
        try {
            auto work = [st = state, u = user, id = m.scope_id](Tx& tx) {
                // The result is unused: resolve is called for its exception, which is what refuses
                // the subscription.
                chat::resolve(tx, st, chat::ChatScope::Item, id, u);
            };
            co_await state.db.run(std::move(work));
        } catch (const ApiError& e) {
            refused = e;
        } catch (const std::exception& e) {
            refused = ApiError::join(e.what());
        }
        if (refused) co_return co_await write(err_json(std::nullopt, *refused));
        // Added only after the check has passed. An event of this item arriving during the check
        // is parked, as the owner is not idle, and is judged by on_bus after this insert. Success
        // sends no reply.
        subscriptions.insert(m.scope_id);
        co_return true;
    }

    // Never answers the client: an unknown scope, a conversation out of reach and a throttled
    // notice all end in silence.
    asio::awaitable<void> on_typing(const ClientMsg::Typing& m) {
        const auto now = std::chrono::steady_clock::now();
        const std::string key = m.scope + ":" + m.scope_id;
        auto gap_ok = [&](std::chrono::steady_clock::time_point at) {
            // The cast cuts to whole seconds: 2.9 s counts as 2 and is refused, 3.0 s passes.
            return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() >= kTypingGapS;
        };
        auto found = typing.find(key);
        const bool allowed = found == typing.end() || gap_ok(found->second);

        std::optional<BusScope> target;
        std::optional<std::string> project;
        if (m.scope == "team") {
            // A miss may just mean that the user joined after the last read, so the set is read
            // again before giving up.
            if (!teams.contains(m.scope_id)) co_await refresh_teams();
            if (teams.contains(m.scope_id)) target = BusScope::team(m.scope_id);
        } else if (m.scope == "item") {
            if (subscriptions.contains(m.scope_id)) target = BusScope::item(m.scope_id);
        } else if (m.scope == "project") {
            // A project's notice goes to its team's scope with the project id alongside. The first
            // notice costs a transaction for the role check; later ones use the cached team.
            auto cached = project_teams.find(m.scope_id);
            if (cached == project_teams.end()) {
                try {
                    auto work = [uid = user.user_id, pid = m.scope_id](Tx& tx) {
                        return zd::auth::project_role(tx, pid, uid, Role::Viewer).team_id;
                    };
                    std::string team = co_await state.db.run(std::move(work));
                    cached = project_teams.emplace(m.scope_id, std::move(team)).first;
                } catch (const std::exception&) {
                    // No access, or the lookup failed: no notice, nothing cached.
                }
            }
            if (cached != project_teams.end()) {
                target = BusScope::team(cached->second);
                project = m.scope_id;
            }
        }
        // Notices stopped here never reach the account-wide check below.
        if (!target || !allowed) co_return;
        // Over the account's bound across all its sockets: dropped as a throttled notice is,
        // before the payload is built and before the bus wakes every session.
        if (!state.typing.admit(user.user_id, now)) co_return;
        // Recorded only for a notice that passed, so refused attempts do not extend the wait: with
        // notices at 0, 2 and 3 s, the one at 2 is dropped and the one at 3 passes, measured from
        // 0.
        typing[key] = now;
        // Removes only keys whose gap is over; they would be let through anyway, so forgetting
        // them changes nothing. Younger keys stay, and the map can therefore grow past the
        // threshold.
        if (typing.size() >= kTypingPrune) std::erase_if(typing, [&](const auto& e) { return gap_ok(e.second); });
        json payload = json::object();
        payload["scope"] = m.scope;
        payload["scope_id"] = m.scope_id;
        payload["type"] = "typing";
        payload["user_id"] = user.user_id;
        payload["username"] = user.username;
        // A view into the local `project`, which must stay alive until publish returns.
        std::optional<std::string_view> proj;
        if (project) proj = *project;
        state.bus.publish(std::move(*target), proj, std::string_view(user.user_id), payload);
    }

    // The result says whether the session goes on. A malformed message does not end it by itself;
    // a failed write does. The handlers get references into `msg`, which lives in this coroutine's
    // frame while they are suspended.
    asio::awaitable<bool> on_text(const std::string& text) {
        auto msg = ClientMsg::parse(text);
        if (!msg) co_return co_await write(err_json(std::nullopt, ApiError::bad("malformed message")));
        if (std::holds_alternative<ClientMsg::Ping>(msg->msg)) {
            static const std::string kPong = R"({"type":"pong"})";
            co_return co_await write(kPong);
        }
        if (auto* send = std::get_if<ClientMsg::Send>(&msg->msg)) co_return co_await on_send(std::move(*send));
        if (auto* sub = std::get_if<ClientMsg::Subscribe>(&msg->msg)) co_return co_await on_subscribe(*sub);
        if (auto* unsub = std::get_if<ClientMsg::Unsubscribe>(&msg->msg)) {
            // Only the id counts: the scope is not checked, an unknown id is harmless, and no
            // reply is sent.
            subscriptions.erase(unsub->scope_id);
            co_return true;
        }
        // The other four alternatives are handled above. A new message type needs its own branch
        // before this line, or std::get throws.
        co_await on_typing(std::get<ClientMsg::Typing>(msg->msg));
        co_return true;
    }

    asio::awaitable<bool> on_bus(BusRecv r) {
        if (std::holds_alternative<BusClosed>(r)) co_return false;
        // The client learns how many events it lost, as in {"missed":12,"type":"lagged"}, and the
        // session continues.
        if (auto* lag = std::get_if<BusLagged>(&r)) {
            json j = json::object();
            j["missed"] = lag->missed;
            j["type"] = "lagged";
            co_return co_await write(compact(j));
        }
        auto ev = std::get<std::shared_ptr<const BusEvent>>(std::move(r));
        // Needed although watch_bus filters too: it lets team and item events through while the
        // owner is busy, and the sets may have changed before this turn.
        switch (ev->scope.kind) {
            case BusScopeKind::Team:
                if (!teams.contains(ev->scope.id)) co_return true;
                break;
            case BusScopeKind::Item:
                if (!subscriptions.contains(ev->scope.id)) co_return true;
                break;
            // The id is not compared here, because watch_bus has already dropped events addressed
            // to other users.
            case BusScopeKind::User:
                // Anything addressed to the user may follow a change of membership.
                co_await refresh_teams();
                if (ev->payload == kMembership) co_return true;
                break;
        }
        co_return co_await write(ev->payload);
    }

    asio::awaitable<bool> on_tick() {
        auto read = co_await load_teams(state, user.user_id);
        // Stricter than refresh_teams: a failed read ends the session just as a missing or
        // disabled account does.
        if (!read || !read->second) co_return false;
        teams = std::move(read->first);
        // on_typing trusts a cached project without looking at `teams`, so without this step a
        // user who left the team could go on sending notices to it.
        std::erase_if(project_teams, [&](const auto& e) { return !teams.contains(e.second); });
        co_return true;
    }

    asio::awaitable<bool> serve(Source src) {
        switch (src) {
            case kSocket: {
                // Moved out before the slot is released, because the reader may fill it again
                // while on_text is suspended.
                http::WsMessage m = std::move(s->socket_msg);
                s->board.taken(kSocket);
                if (m.kind == http::WsMessage::Kind::Closed || m.kind == http::WsMessage::Kind::Failed) co_return false;
                // Other kinds of message are ignored and the session goes on.
                if (m.kind != http::WsMessage::Kind::Text) co_return true;
                co_return co_await on_text(m.data);
            }
            case kBus: {
                BusRecv r = std::move(*s->bus_msg);
                s->bus_msg.reset();
                // The helper looks again only once this event's frame is written: while the
                // client does not read, the events after it wait in the bus's ring, which counts
                // what a receiver that falls too far behind loses.
                const bool go = co_await on_bus(std::move(r));
                s->board.taken(kBus);
                co_return go;
            }
            case kTimer:
                s->board.taken(kTimer);
                co_return co_await on_tick();
            default:
                co_return false;
        }
    }
};

asio::awaitable<void> run_session(std::shared_ptr<http::WebSocket> socket, AppState state, AuthUser user,
                                  SessionOptions options) {
    const std::string session_id = zd::auth::new_id();
    // Subscribed before anything is read or sent: nothing published from here on is missed.
    auto s = std::make_shared<Session>(socket->executor(), socket, state.bus);
    // Fields are filled in declaration order; the two empty braces are project_teams and typing.
    Owner o{std::move(state), std::move(user), s, s->teams, s->subscriptions, {}, {}};

    auto first = co_await load_teams(o.state, o.user.user_id);
    if (!first) co_return;
    o.teams = std::move(first->first);
    std::int64_t unread = 0;
    try {
        auto work = [uid = o.user.user_id](Tx& tx) { return notify::unread(tx, uid); };
        unread = co_await o.state.db.run(std::move(work));
    } catch (const std::exception&) {
        // The count is only a convenience of the greeting, so a failed read shows 0 instead of
        // ending the session, unlike a failed read of the teams above.
        unread = 0;
    }
    {
        json hello = json::object();
        hello["session_id"] = session_id;
        hello["type"] = "hello";
        hello["unread"] = unread;
        hello["user_id"] = o.user.user_id;
        // Sent before the helpers start, which makes it the first frame; events published
        // meanwhile wait in the bus receiver.
        if (!co_await socket->write_text(compact(hello))) co_return;
    }

    asio::co_spawn(socket->executor(), wsbase::read_socket(s, kSocket), asio::detached);
    wsbase::spawn_helper(s, kBus, watch_bus(s, o.user.user_id));
    wsbase::start_ticker(s, options.check_interval, kTimer);

    for (bool go = true; go;) {
        const auto pick = s->board.pick();
        if (!pick) {
            // Nothing suspends between the empty pick and this line, so on the single strand no
            // slot can become ready unnoticed. The flag is true only around the wait, as idle()
            // requires. Waking does not say which slot filled, hence the return to pick.
            s->owner_idle = true;
            co_await s->board.wake.wait();
            s->owner_idle = false;
            continue;
        }
        go = co_await o.serve(static_cast<Source>(*pick));
    }
    s->board.stop(kBus, kTimer);
    co_await socket->close();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handlers

boost::asio::awaitable<http::Response> ticket(http::Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    // The username travels in the ticket, and socket_with takes it from there rather than from the
    // database.
    auto [token, expires_at] = ctx.state.tickets.issue_user(user.user_id, user.username);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["ticket"] = std::move(token);
    body["expires_at"] = expires_at;
    co_return http::Response::json(200, body);
}

asio::awaitable<Response> socket(Ctx& ctx) { return userws::socket_with(ctx, SessionOptions{}); }

asio::awaitable<Response> socket_with(Ctx& ctx, SessionOptions options) {
    const auto query = ctx.query<UserWsQuery>();
    // Query and upgrade headers are checked before the ticket is redeemed, so a request that fails
    // here does not use it up.
    http::require_websocket_upgrade(ctx.req);
    // Spent from here on, whatever follows.
    auto redeemed = ctx.state.tickets.redeem(query.ticket, Tickets::kUserScope);
    if (!redeemed) throw ApiError::unauthorized();
    auto work = [uid = redeemed->user_id](Tx& tx) {
        return tx.row("SELECT is_admin FROM users WHERE id = ?1 AND disabled = 0", Params{uid},
                      [](const Row& r) { return r.i64(0) != 0; });
    };
    const std::optional<bool> is_admin = co_await ctx.state.db.run(std::move(work));
    // Tests whether a row was found, not the flag inside: an ordinary user yields an optional
    // holding false and passes, while a missing or disabled account yields an empty one.
    if (!is_admin) throw ApiError::unauthorized();
    AuthUser user{redeemed->user_id, redeemed->username, *is_admin, std::string(), "ws"};
    // Taken after the other checks, so their refusals have no share to give back.
    auto share = ws::take_share(ctx.state, user.user_id, options.max_per_user);
    if (!share) co_return ws::share_refused();

    // The share goes with the session and is given back when it ends.
    http::WsSession session = [state = ctx.state, user, options,
                               share = std::move(share)](std::shared_ptr<http::WebSocket> socket) {
        // run_session takes its arguments by value, so the coroutine works on its own state, user
        // and options rather than on the lambda's captures.
        return run_session(std::move(socket), state, user, options);
    };
    Response resp = Response::empty(101);
    resp.upgrade = http::websocket_upgrade(wsbase::limits_of(options, kMaxMessage), std::move(session));
    co_return resp;
}

// ---------------------------------------------------------------------------------------------
// API description

openapi::Operation path_ticket::operation() {
    return openapi::Operation("ticket")
        .respond_ref("200", "UserTicket")
        .respond_ref("401", "ErrorBody")
        .bearer_auth();
}

void path_ticket::schemas(openapi::SchemaList& out) {
    // The name must equal the one path_ticket::operation refers to, or its 200 response would
    // point at no schema.
    out.emplace_back("UserTicket", openapi::object().req("ticket", openapi::str()).req("expires_at", openapi::int64()));
    ErrorBody::schemas(out);
}

openapi::Operation path_socket::operation() {
    // The 101 answer has a plain description and no schema reference, since an upgrade carries no
    // JSON body.
    return openapi::Operation("socket")
        .query("ticket", openapi::str(), true)
        .respond("101", "WebSocket upgrade: the user socket")
        .respond_ref("401", "ErrorBody");
}

void path_socket::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

}  // namespace zd::routes::userws
