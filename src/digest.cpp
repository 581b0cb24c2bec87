#include "digest.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config.hpp"
#include "lib.hpp"
#include "log.hpp"

namespace zd::notify {

namespace asio = boost::asio;

namespace {

std::string_view label(std::string_view kind, bool cs) {
    if (kind == "item_comment") return cs ? "okomentoval(a) vaši položku" : "commented on your item";
    if (kind == "project_comment") return cs ? "okomentoval(a) projekt" : "commented on a project";
    if (kind == "reply") return cs ? "vám odpověděl(a)" : "replied to you";
    if (kind == "mention") return cs ? "vás zmínil(a)" : "mentioned you";
    if (kind == "team_added") return cs ? "vás přidal(a) do týmu" : "added you to a team";
    return cs ? "upozornění" : "notification";
}

struct Candidate {
    std::string id;
    std::string username;
    std::string email;
    std::string digest;
    std::string locale;
    std::int64_t last_digest_at = 0;
};

}  // namespace

OutMail digest_mail(const Config& config, std::string to, std::string_view username,
                    const std::vector<Notification>& items, bool cs) {
    const std::string n = std::to_string(items.size());
    std::string body = cs ? "Dobrý den, " + std::string(username) + ",\n\nmáte " + n + " nepřečtených upozornění:\n\n"
                          : "Hello " + std::string(username) + ",\n\nyou have " + n + " unread notifications:\n\n";
    for (std::size_t i = 0; i < items.size() && i < kDigestListed; ++i) {
        const Notification& item = items[i];
        const std::string actor = item.actor ? item.actor->display_name : std::string("Zendrofax");
        body += "• " + actor + " " + std::string(label(item.kind, cs)) + " — " + item.title + "\n";
        if (!item.excerpt.empty()) body += "  „" + item.excerpt + "“\n";
    }
    if (items.size() > kDigestListed) {
        const std::string more = std::to_string(items.size() - kDigestListed);
        body += cs ? "… a dalších " + more + "\n" : "… and " + more + " more\n";
    }
    body += cs ? "\nOtevřete Zendrofax Studio nebo Launcher a přečtěte si je. Souhrny vypnete v nastavení účtu."
               : "\nOpen Zendrofax Studio or the Launcher to read them. Turn digests off in your account settings.";
    body += mail::footer(config, cs);
    std::string subject = cs ? n + " nových upozornění – Zendrofax Revev" : n + " new notifications – Zendrofax Revev";
    return OutMail{std::move(to), std::move(subject), std::move(body)};
}

std::int64_t digest_tx(Tx& tx, const AppState& state, std::int64_t now) {
    const std::int64_t cutoff = now - kDigestGraceMs;
    auto candidates = tx.rows(
        "SELECT u.id, u.username, u.email, COALESCE(s.email_digest, 'daily'), COALESCE(s.locale, 'en'), "
        "COALESCE(s.last_digest_at, 0) FROM users u LEFT JOIN user_settings s ON s.user_id = u.id "
        "WHERE u.email IS NOT NULL AND u.email_verified_at IS NOT NULL AND u.disabled = 0 AND u.deleted_at IS NULL "
        "AND EXISTS (SELECT 1 FROM notifications n WHERE n.user_id = u.id AND n.read_at IS NULL "
        "AND n.emailed_at IS NULL AND n.created_at <= ?1)",
        Params{cutoff}, [](const Row& r) {
            return Candidate{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.i64(5)};
        });
    std::int64_t queued = 0;
    for (Candidate& c : candidates) {
        std::int64_t interval = 0;
        if (c.digest == "hourly") {
            interval = kHourlyMs;
        } else if (c.digest == "daily") {
            interval = kDailyMs;
        } else {
            continue;
        }
        if (now - c.last_digest_at < interval) continue;
        auto items = tx.rows(
            "SELECT n.id, n.kind, n.created_at, n.read_at, u.username, u.display_name, n.scope, n.scope_id, "
            "n.message_id, n.title, n.excerpt FROM notifications n LEFT JOIN users u ON u.id = n.actor_id "
            "WHERE n.user_id = ?1 AND n.read_at IS NULL AND n.emailed_at IS NULL AND n.created_at <= ?2 "
            "ORDER BY n.created_at",
            Params{c.id, cutoff}, [](const Row& r) { return notify::map(r); });
        if (items.empty()) continue;
        OutMail m = digest_mail(*state.config, std::move(c.email), c.username, items, c.locale == "cs");
        (void)mail::enqueue(tx, state, "digest", c.id, std::move(m));
        for (const Notification& item : items)
            tx.exec("UPDATE notifications SET emailed_at = ?1 WHERE id = ?2", Params{now, item.id});
        tx.exec(
            "INSERT INTO user_settings (user_id, last_digest_at) VALUES (?1, ?2) "
            "ON CONFLICT(user_id) DO UPDATE SET last_digest_at = excluded.last_digest_at",
            Params{c.id, now});
        ++queued;
    }
    return queued;
}

asio::awaitable<std::int64_t> run_digest(const AppState& state, std::int64_t now) {
    if (state.mailer.disabled()) co_return 0;
    auto work = [state, now](Tx& tx) { return digest_tx(tx, state, now); };
    Db db = state.db;
    co_return co_await db.run(std::move(work));
}

asio::awaitable<void> digest_worker(AppState state) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next_tick);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Missed ticks are not skipped: after a long pass the next one follows at once.
        next_tick += kDigestPeriod;
        try {
            co_await run_digest(state, db::now_ms());
        } catch (const ApiError& e) {
            e.log_if_internal();
            log::get("zd_revev::notify")->warn("digest worker error={}", e.message());
        } catch (const std::exception&) {
            log::get("zd_revev::notify")->warn("digest worker error=internal error");
        }
    }
}

}  // namespace zd::notify
