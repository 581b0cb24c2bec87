// The shared application state, its construction from the configuration, and the server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "blobstore.hpp"
#include "config.hpp"
#include "db.hpp"
#include "events.hpp"
#include "hub.hpp"
#include "mail.hpp"
#include "memory_budget.hpp"
#include "ops_cache.hpp"
#include "secret.hpp"
#include "security.hpp"
#include "text_spills.hpp"
#include "tickets.hpp"

namespace zd {

// Handed to every handler and task. Copies share every shared member; nothing is replaced after
// start-up.
struct AppState {
    std::shared_ptr<const Config> config;
    Db db;
    BlobStore blobs;
    // Outgoing mail; disabled without an [smtp] table.
    Mailer mailer;
    std::shared_ptr<security::RateLimiter> limiter;
    // Live project hubs (revision watch, presence) and the cached head documents.
    Hubs hubs;
    HeadCache heads;
    // Stored revisions' operation texts, spliced into pull answers.
    OpsTextCache ops_texts;
    // Working memory of requests: decoded bodies, rebuilt documents, answers being built.
    MemoryBudget budget;
    // Single-use websocket tickets.
    Tickets tickets;
    std::shared_ptr<const SecretKey> secret;
    // Wakes the mail worker when a mail was queued.
    MailWake mail_wake;
    // The process-wide event bus: committed work is pushed to the open sockets through it.
    Bus bus;
    // Websockets open per user, both channels together.
    SocketShares sockets;
    // Typing notices per account and second, all its sockets together.
    TypingRate typing;
    // Long stored texts copied into files for the answers that send them.
    TextSpills spills;

    // Mail is on exactly when an [smtp] table is configured.
    bool mail_enabled() const { return !mailer.disabled(); }

    // Data directory, database (with migrations), blob store (stale temporary files removed),
    // server key, mailer, rate limiter. Throws ApiError (database, io) or MailerError (a bad
    // [smtp] table) on failure.
    static AppState open(Config config);
};

// Room in the caches for work `bytes` larger than the whole memory budget, as little as the
// caches' budgets allow: what they leave unused counts first, then the least recently used
// operation texts leave, then documents other than the project `keep`'s (the one the work uses).
void make_room_for_work(const HeadCache& heads, const OpsTextCache& ops_texts, std::uint64_t bytes,
                        std::string_view keep = {});

// Loads the configuration and builds the state. Throws ConfigError or ApiError; their what() is
// the text printed after "zd-cloud: ".
AppState open(const std::optional<std::string>& config_path);

// The text printed after "zd-cloud: " for a start-up failure: a file-system failure as "io: " and
// the system's text; any other ApiError (a database failure, a refused bootstrap) as its display
// text, with an internal detail going to the log as usual.
std::string failure_text(const ApiError& e);

// The end of a stop (serve): the database closed (a transaction still running gets a moment), then
// no signal changes the exit status any more. Returns 0, or ends the process with 0 itself when
// `now` or when work is still under way on the blocking pool (its threads are not joined).
int end_stop(Db& db, bool now);
// What a second signal does to `db` (stop_signal::on_hurry) while the stop runs: a close, waited
// for a bounded moment only.
void close_on_hurry(Db db);

// The `serve` command: open, start-up log lines, bind, the listening line on standard output,
// serve until SIGINT or SIGTERM. Returns the exit status (0 after a clean stop, 1 on failure).
int serve(const std::optional<std::string>& config_path);

}  // namespace zd
