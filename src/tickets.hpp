// Single-use websocket tickets (AppState.tickets): a client asks for one with its bearer token and
// then opens a websocket with it in the query string, so that the token never sits in a URL.
//
// A ticket is good for one attempt at one socket during 60 seconds. The store is in memory only;
// tickets do not survive a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zd {

// One issued ticket.
struct Ticket {
    std::string user_id;
    std::string username;
    // The project id it opens, or kUserScope for the user socket.
    std::string scope;
    // Milliseconds since the Unix epoch; valid while now < expires_at.
    std::int64_t expires_at = 0;
};

// The store. Copies are handles to the same map.
class Tickets {
public:
    static constexpr std::string_view kUserScope = "*user*";
    static constexpr std::int64_t kLifetimeMs = 60'000;

    Tickets();

    // Stores the ticket under a new 43-character token (32 random bytes, base64url without
    // padding) and returns the token. Every stored ticket that has expired is dropped first.
    // Throws when the system's random source fails: no ticket is ever issued on weaker randomness.
    std::string issue(Ticket ticket) const;
    // A user-socket ticket expiring 60 s from now: (token, expires_at).
    std::pair<std::string, std::int64_t> issue_user(std::string user_id, std::string username) const;
    // Takes the token's ticket out of the store, whatever the outcome, and returns it when it is
    // unexpired and was issued for exactly this scope. A token can be presented only once.
    std::optional<Ticket> redeem(std::string_view token, std::string_view scope) const;

    // Tickets currently held (expired ones included until the next issue).
    std::size_t size() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zd
