/*
 * Keeps tickets in a mutex-guarded map under random tokens and gives each one back at most once.
 * Tickets enter through issue, which issue_user calls with the user scope and an expiry filled in,
 * and redeem takes them out.
 */
#include "tickets.hpp"

#include <mutex>
#include <unordered_map>

#include "auth.hpp"
#include "db.hpp"

namespace zd {

struct Tickets::State {
    std::mutex mu;
    std::unordered_map<std::string, Ticket> map;
};

Tickets::Tickets() : state_(std::make_shared<State>()) {}

std::string Tickets::issue(Ticket ticket) const {
    // Drawn before the lock: the random source may block.
    std::string token = auth::new_token();
    std::lock_guard lock(state_->mu);
    const std::int64_t now = db::now_ms();
    // Tickets nobody redeems leave the map only here.
    std::erase_if(state_->map, [now](const auto& entry) { return entry.second.expires_at <= now; });
    state_->map.insert_or_assign(token, std::move(ticket));
    return token;
}

std::pair<std::string, std::int64_t> Tickets::issue_user(std::string user_id, std::string username) const {
    const std::int64_t expires_at = db::now_ms() + kLifetimeMs;
    std::string token = issue(Ticket{std::move(user_id), std::move(username), std::string(kUserScope), expires_at});
    return {std::move(token), expires_at};
}

std::optional<Ticket> Tickets::redeem(std::string_view token, std::string_view scope) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->map.find(std::string(token));
    if (it == state_->map.end()) return std::nullopt;
    Ticket ticket = std::move(it->second);
    // Erased before the checks, so a late try or one with the wrong scope uses the token up too.
    state_->map.erase(it);
    // Strict, to match the sweep in issue: a ticket expiring at 60000 passes at 59999 and fails at
    // 60000.
    if (db::now_ms() < ticket.expires_at && ticket.scope == scope) return ticket;
    return std::nullopt;
}

std::size_t Tickets::size() const {
    std::lock_guard lock(state_->mu);
    return state_->map.size();
}

}  // namespace zd
