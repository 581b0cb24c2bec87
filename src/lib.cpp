#include "lib.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "cli.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "private_files.hpp"
#include "routes/account_sweep.hpp"
#include "routes/admin.hpp"
#include "routes/mod.hpp"
#include "stop_signal.hpp"

namespace zd {

std::string failure_text(const ApiError& e) {
    if (e.kind() == ApiError::Kind::Internal && e.detail().starts_with("io: ")) return e.detail();
    e.log_if_internal();
    return e.message();
}

void make_room_for_work(const HeadCache& heads, const OpsTextCache& ops_texts, std::uint64_t bytes, std::string_view keep) {
    // What the caches leave unused is room already: the bound is the caches' budgets and the
    // working memory together. The rest comes from the operation texts first (read again
    // cheaply), then from documents (each rebuilt at a cost, which is charged in turn), never the
    // one the work is about to use.
    const std::uint64_t unused = heads.unused() + ops_texts.unused();
    std::uint64_t rest = bytes - std::min<std::uint64_t>(bytes, unused);
    std::uint64_t texts = 0;
    std::uint64_t documents = 0;
    if (rest) rest -= std::min<std::uint64_t>(rest, texts = ops_texts.make_room(rest));
    if (rest) documents = heads.make_room(rest, keep);
    if (texts || documents)
        log::get("zd_revev::memory")
            ->debug("room for work: {:.1f} MiB of operation texts and {:.1f} MiB of documents let go",
                    static_cast<double>(texts) / (1 << 20), static_cast<double>(documents) / (1 << 20));
}

AppState AppState::open(Config config) {
    auto cfg = std::make_shared<const Config>(std::move(config));
    if (auto ec = create_private_dirs(cfg->data_dir)) throw ApiError::io(ec.message());
    Db db = Db::open(cfg->data_dir / "zd-revev.sqlite3");
    BlobStore blobs = BlobStore::open(cfg->data_dir);
    // The database's writes and the transfers' files share the data directory's file system and
    // its reserve.
    db.keep_room(blobs.space().shared_from_this());
    auto secret = std::make_shared<const SecretKey>(load_or_create_secret(cfg->data_dir / kSecretFileName));
    Mailer mailer = Mailer::from_config(cfg->smtp);
    auto limiter = std::make_shared<security::RateLimiter>(cfg->rate_auth_per_min, cfg->rate_api_per_min);
    HeadCache heads;
    OpsTextCache ops_texts;
    // Work larger than the whole budget runs alone, and the caches make it room first.
    MemoryBudgetOptions work;
    work.make_room = [heads, ops_texts](std::uint64_t bytes, std::string_view keep) {
        make_room_for_work(heads, ops_texts, bytes, keep);
    };
    work.kept_bytes = [heads](std::string_view pid) -> std::uint64_t { return heads.bytes_of(pid); };
    return AppState{std::move(cfg), std::move(db),   std::move(blobs),    std::move(mailer), std::move(limiter),
                    Hubs{},         heads,           ops_texts,           MemoryBudget(std::move(work)),
                    Tickets{},      std::move(secret), MailWake{},        Bus{},           SocketShares{},
                    TypingRate{}};
}

namespace {

AppState open_loaded(Config config) {
    AppState state = AppState::open(std::move(config));
    // Before anything is bound, and before every admin command's own work.
    routes::admin::bootstrap_admin(state);
    return state;
}

// What the server creates is owner-only, but an existing data directory or database keeps the
// mode it has (an operator may have chosen it); one that others can read is pointed out.
void warn_if_open_to_others(const std::filesystem::path& data_dir) {
    auto logger = log::get("zd_revev");
    const std::pair<const char*, std::filesystem::path> checked[] = {
        {"data directory", data_dir}, {"database", data_dir / "zd-revev.sqlite3"}};
    for (const auto& [what, path] : checked) {
        if (auto mode = open_to_others(path))
            logger->warn("{} {} has mode {:04o}, open to other local accounts; left unchanged", what,
                         path.string(), static_cast<unsigned>(*mode));
    }
}

}  // namespace

AppState open(const std::optional<std::string>& config_path) { return open_loaded(Config::load(config_path)); }

std::shared_ptr<http::Service> app(AppState state) {
    const auto& c = *state.config;
    const std::uint64_t blob_limit =
        c.max_blob_bytes > UINT64_MAX - 1024 ? UINT64_MAX : c.max_blob_bytes + 1024;
    http::Router router;
    router.merge(routes::api_router(blob_limit).cors(http::CorsGroup::Api));
    router.merge(routes::share_router().cors(http::CorsGroup::Share));
    router.merge(routes::pages_router());
    return std::make_shared<http::Service>(std::move(state), std::move(router));
}

// At the end of a shutdown that left work under way: how long a database transaction still
// running may take to end.
constexpr std::chrono::milliseconds kLastTransaction{3000};
// After a second signal: how long a transaction still running may take to end.
constexpr std::chrono::milliseconds kHurriedTransaction{100};

// The end of a stop. A transaction still running gets a moment to commit or roll back whole, no
// further one starts (none of them was answered), and the connection closes, copying the
// write-ahead log into the database file and removing it. Work still under way on the blocking
// pool (a huge text being built, a delivery to a relay that does not answer) is not waited for:
// the process then ends at once instead of joining its threads. When the transaction did not end,
// the database is as after a crash: whole transactions, the log replayed at the next start.
int end_stop(Db& db, bool now) {
    if (!db.close(kLastTransaction))
        log::get("zd_revev")->warn("shutdown: a database transaction still running after {} ms is rolled back",
                                   kLastTransaction.count());
    // The database is closed: a signal from here on changes nothing, and the process ends with 0.
    stop_signal::finish();
    stop_signal::on_hurry(nullptr);
    if (!now && blocking_in_flight() == 0) return 0;
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(0);
}

void close_on_hurry(Db db) {
    // The database is closed first unless a transaction holds it longer than a moment (it is
    // rolled back at the next start, as after a crash) or the close takes longer than
    // stop_signal::kHurryBound (the log it leaves is replayed at the next start).
    stop_signal::on_hurry([db]() mutable {
        if (!db.close(kHurriedTransaction))
            log::get("zd_revev")->warn("shutdown: a database transaction still running is rolled back");
    });
}

int serve(const std::optional<std::string>& config_path) {
    // A fixed threshold: buffers of a megabyte and more (request bodies, texts built from them)
    // are mapped apart and go back to the system when freed, instead of the allocator raising
    // the threshold after the first one and keeping later ones in its arenas.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // A few arenas rather than the allocator's eight per core: trees are built on one thread and
    // freed on another, and every arena would otherwise keep its own high-water mark of them.
    mallopt(M_ARENA_MAX, 4);
    // Before the database's threads and every other.
    stop_signal::prepare();
    std::optional<AppState> state;
    try {
        Config config = Config::load(config_path);
        warn_if_open_to_others(config.data_dir);
        state.emplace(open_loaded(std::move(config)));
        // An account deletion cut short by the end of the last run is finished before the first
        // request.
        routes::account::sweep_left_teams(state->db, state->config->delete_batch_bytes);
    } catch (const ConfigError& e) {
        return cli::fail(e.text());
    } catch (const ApiError& e) {
        return cli::fail(failure_text(e));
    } catch (const std::exception& e) {
        return cli::fail(e.what());
    }
    const Config& c = *state->config;
    auto logger = log::get("zd_revev");
    if (!c.bind.is_loopback() && c.public_url.starts_with("http://")) {
        logger->warn(
            "listening on a non-loopback address with an http:// public_url: put a TLS reverse proxy in front "
            "(docs/operations/revev-server.md)");
    }
    logger->info("zd-cloud {} mail={}", ZD_VERSION, state->mail_enabled() ? "smtp" : "off");
    const SocketAddr bind = c.bind;
    // The mail and digest workers start once the address is announced, and only with mail on.
    std::optional<MailBackground> background;
    const AppState background_state = *state;
    // Closed at the end whoever still holds a copy: the close copies the write-ahead log into the
    // database file and removes it, so that the file alone holds every commit after a stop.
    Db db = state->db;
    // A second signal ends the stop at once.
    close_on_hurry(db);
    try {
        auto service = app(std::move(*state));
        const bool settled = http::serve_http(service, bind, [&](const std::string& addr) {
            std::string line = "zd-cloud listening on http://" + addr + "\n";
            (void)std::fwrite(line.data(), 1, line.size(), stdout);
            (void)std::fflush(stdout);
            if (background_state.mail_enabled()) background.emplace(background_state);
        });
        // The event loops were left in place for work still under way: the process ends here.
        if (!settled) end_stop(db, true);
    } catch (const boost::system::system_error& e) {
        return cli::fail(e.code().message());
    } catch (const std::exception& e) {
        return cli::fail(e.what());
    }
    background.reset();
    return end_stop(db, false);
}

}  // namespace zd
