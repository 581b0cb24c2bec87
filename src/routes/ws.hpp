// The project websocket: its ticket endpoint, the handshake and the session task.
//
// A member of a project's team takes a single-use ticket with its bearer token, then opens
// GET /api/projects/{pid}/ws?ticket=... The session greets with the head revision and the
// presence list, then sends a "rev" message for every published revision, the presence list on
// every change, the bus events tagged with the project, and "pong" to the client's pings. Every
// 30 seconds it checks that the user may still see the project.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "events.hpp"
#include "http/request.hpp"
#include "http/websocket.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"
#include "tickets.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::ws {

using zd::Ticket;
using zd::Tickets;

// The query of GET /api/projects/{pid}/ws.
struct WsQuery {
    std::string ticket;
    static constexpr auto fields() { return std::tuple{jsonutil::field("ticket", &WsQuery::ticket)}; }
};

// Answer of POST /api/projects/{pid}/ws-ticket.
struct TicketResp {
    std::string ticket;
    std::int64_t expires_at = 0;
};

// One message from the client.
struct ClientMsg {
    struct Presence {
        std::string client_id;
        std::optional<std::string> color;
        std::optional<std::string> focus;
    };
    struct Ping {};
    std::variant<Presence, Ping> msg;

    // None for anything that is not exactly one such message: invalid JSON, trailing text, a
    // missing, repeated or unknown "type", a missing client_id, a member of the wrong type.
    static std::optional<ClientMsg> parse(std::string_view text);
};

// The text without control characters (U+0000-U+001F, U+007F-U+009F), cut after its first `max`
// characters. Not trimmed; may be empty.
std::string clean(std::string_view text, std::size_t max);

// The colour as sent when it is "#" and six hexadecimal digits (case kept), else "#888888".
std::string accept_color(const std::optional<std::string>& color);

// Timing and bounds of a session, of either channel; tests shrink them.
struct SessionOptions {
    std::chrono::milliseconds check_interval{std::chrono::seconds(30)};
    // A write whose client takes nothing for this long ends the session (found at the next
    // check, so up to check_interval later).
    std::chrono::milliseconds write_timeout = http::WsLimits{}.write_timeout;
    std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
    // No frame from the client for this long, not even the pong to the ping sent halfway: the
    // session ends.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // The socket's fixed send buffer (see http::WsLimits).
    std::size_t send_buffer = http::WsLimits{}.send_buffer;
    // Websockets one user may hold open, both channels together.
    std::size_t max_per_user = SocketShares::kPerUser;
};

// One more websocket of the user, for a handshake that is about to be answered with 101; the
// share is given back when the last copy of the handle goes. None when the user already holds
// `limit`; the refusal is logged, at most one line a minute.
std::shared_ptr<const void> take_share(const AppState& state, std::string_view user_id, std::size_t limit);
// The answer to a handshake beyond the user's share: 429, {"error":"rate_limited","message":
// "too many open websockets for this account"}, retry-after: 30.
http::Response share_refused();

inline constexpr std::size_t kMaxMessage = 65536;

// POST /api/projects/{pid}/ws-ticket
boost::asio::awaitable<http::Response> ticket(http::Ctx& ctx);
// GET /api/projects/{pid}/ws
boost::asio::awaitable<http::Response> socket(http::Ctx& ctx);
// The same with the given session timing.
boost::asio::awaitable<http::Response> socket_with(http::Ctx& ctx, SessionOptions options);

// The session task of an accepted connection; returns when the session has ended.
// Keeps handles of the state's database, hubs and bus only.
boost::asio::awaitable<void> run(std::shared_ptr<http::WebSocket> socket, const AppState& state, std::string pid,
                                 Ticket ticket, std::string display_name, std::int64_t rev, SessionOptions options = {});

// API description.
struct path_ticket {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_socket {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::ws
