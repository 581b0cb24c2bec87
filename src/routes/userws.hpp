// The user websocket: one live channel per signed-in user, opened with a single-use user ticket.
//
// It greets with the unread notification count, forwards the bus events of the user's teams,
// those addressed to the user and those of the community items it subscribed to, posts chat
// messages ("send", answered by "ack"), takes item subscriptions and throttled typing notices,
// and answers pings. Every 30 seconds it reads the user's teams again and ends when the user is
// gone or disabled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"
#include "routes/ws.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::userws {

// The query of GET /api/ws.
struct UserWsQuery {
    std::string ticket;
    static constexpr auto fields() { return std::tuple{jsonutil::field("ticket", &UserWsQuery::ticket)}; }
};

// Largest incoming message.
inline constexpr std::size_t kMaxMessage = 65536;
// Most item subscriptions of one connection.
inline constexpr std::size_t kMaxSubscriptions = 50;
// A conversation's typing notices pass at most once per this many whole seconds.
inline constexpr std::int64_t kTypingGapS = 3;
// The typing throttle is pruned when it holds this many keys.
inline constexpr std::size_t kTypingPrune = 201;

// One message from the client.
struct ClientMsg {
    struct Send {
        std::optional<std::string> nonce;
        std::string scope;
        std::string scope_id;
        std::string body;
        std::optional<std::string> reply_to;
        std::optional<std::string> anchor;
    };
    struct Typing {
        std::string scope;
        std::string scope_id;
    };
    struct Subscribe {
        std::string scope;
        std::string scope_id;
    };
    struct Unsubscribe {
        std::string scope;
        std::string scope_id;
    };
    struct Ping {};
    std::variant<Send, Typing, Subscribe, Unsubscribe, Ping> msg;

    // An object tagged by "type" (members in any order, each at most once, undeclared ones
    // ignored) or an array of the type name and every member in order. None for anything else.
    static std::optional<ClientMsg> parse(std::string_view text);
};

// {"error","message","nonce","retry_after_s" (rate limits only),"type":"error"}, compact.
std::string err_json(const std::optional<std::string>& nonce, const ApiError& error);

// The user's team ids and whether the account exists and is enabled; none when reading failed.
using TeamSet = std::unordered_set<std::string>;
boost::asio::awaitable<std::optional<std::pair<TeamSet, bool>>> load_teams(AppState& state, std::string user_id);

// Timing and bounds of a connection, as for the project channel; tests shrink them.
using SessionOptions = ws::SessionOptions;

// POST /api/ws-ticket: a ticket for the user socket, good for 60 seconds and one attempt.
boost::asio::awaitable<http::Response> ticket(http::Ctx& ctx);
// GET /api/ws?ticket=...
boost::asio::awaitable<http::Response> socket(http::Ctx& ctx);
boost::asio::awaitable<http::Response> socket_with(http::Ctx& ctx, SessionOptions options);

// API description.
struct path_ticket {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_socket {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::userws
