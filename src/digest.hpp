// The e-mail digest: unread notifications that were never mailed and are at least ten minutes
// old, collected into one mail per user whose hourly or daily digest is due.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db.hpp"
#include "mail.hpp"
#include "notify.hpp"

namespace zd {

struct AppState;

namespace notify {

inline constexpr std::int64_t kDigestGraceMs = 600000;  // 10 minutes
inline constexpr std::int64_t kHourlyMs = 3600000;
inline constexpr std::int64_t kDailyMs = 86400000;
inline constexpr std::size_t kDigestListed = 20;
inline constexpr std::chrono::seconds kDigestPeriod{300};

// The digest mail: intro, the first 20 notifications (each with its excerpt line when it has an
// excerpt), the "more" line beyond 20, the closing line and the footer. `n` is items.size().
OutMail digest_mail(const Config& config, std::string to, std::string_view username,
                    const std::vector<Notification>& items, bool cs);

// One pass inside the caller's transaction at the time `now`: queues one digest per due user,
// marks the notifications it counted and moves last_digest_at; the number of digests queued.
std::int64_t digest_tx(Tx& tx, const AppState& state, std::int64_t now);
// The same as one transaction; 0 without database work while mail is disabled.
boost::asio::awaitable<std::int64_t> run_digest(const AppState& state, std::int64_t now);

// The background task: a pass at once, then every 300 seconds; never returns.
boost::asio::awaitable<void> digest_worker(AppState state);

}  // namespace notify
}  // namespace zd
