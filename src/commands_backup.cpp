// The backup, backup verify and restore commands: argument handling and the lines they print.
#include <cstdio>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>

#include "backup.hpp"
#include "blocking.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "db.hpp"
#include "error.hpp"

namespace zd::cli {

namespace {

void print(const std::string& text) {
    // A failed write does not change the outcome: the work is done.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

// An unsigned 64-bit decimal count: digits with an optional leading "+".
std::optional<std::uint64_t> parse_count(std::string_view s) {
    // Only one sign is dropped, so "+14" gives 14, while "+", "++1" and "-1" are refused by the
    // checks below.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap silently. With v at
        // 1844674407370955161 a next digit of 5 still fits (it gives UINT64_MAX) and a 6 is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// On failure the message is already printed and `status` holds what fail returned, so the caller
// only has to return it. On success `status` is left alone.
std::optional<Config> load_config(const std::optional<std::string>& path, int& status) {
    try {
        return Config::load(path);
    } catch (const ConfigError& e) {
        status = fail(e.text());
    } catch (const std::exception& e) {
        status = fail(e);
    }
    return std::nullopt;
}

}  // namespace

int backup(const std::optional<std::string>& config_path, std::vector<std::string> args) {
    Opt out = take_opt(args, "--out");
    Opt daily = take_opt(args, "--keep-daily");
    Opt weekly = take_opt(args, "--keep-weekly");
    // Each take_opt call removed its pair from `args`, so anything left is an unknown word or a
    // repeated option. An --out without its value counts as not present and ends here too.
    if (!out.present() || daily.missing_value() || weekly.missing_value() || !args.empty()) return usage_error();
    auto keep_daily = parse_count(daily.present() ? daily.value : "14");
    if (!keep_daily) return usage_error();
    auto keep_weekly = parse_count(weekly.present() ? weekly.value : "8");
    if (!keep_weekly) return usage_error();

    int status = kFailed;
    auto config = load_config(config_path, status);
    if (!config) return status;
    // A data directory without a database yet gets an empty, migrated one, which is what its
    // snapshot then holds; a missing data directory is not created and fails to open.
    std::optional<Db> db;
    try {
        db.emplace(Db::open(config->data_dir / "zd-revev.sqlite3"));
    } catch (const ApiError& e) {
        return fail(e.message());
    } catch (const std::exception& e) {
        return fail(e);
    }

    const std::filesystem::path data_dir = config->data_dir;
    const std::filesystem::path out_dir = out.value;
    // A daily count of 0 is raised to 1; a weekly count of 0 is passed on as given.
    const std::uint64_t d = *keep_daily == 0 ? 1 : *keep_daily;
    const std::uint64_t w = *keep_weekly;
    // The lambda borrows the database, the paths and the counts by reference. They outlive the
    // task because this function blocks on the future before it returns. An exception thrown by
    // the backup is kept in the future and not let loose on a pool thread.
    auto task = std::make_shared<std::packaged_task<backup::Result<backup::BackupReport>()>>(
        [&] { return backup::backup(*db, data_dir, out_dir, d, w); });
    auto done = task->get_future();
    // A packaged_task can only be moved, so the handler holds it by shared pointer, which also
    // keeps it alive until the pool has run it.
    boost::asio::post(blocking_pool(), [task] { (*task)(); });
    std::optional<backup::Result<backup::BackupReport>> result;
    try {
        // Waits for the pool. Failures come back in two ways: a thrown exception leaves get()
        // here, and a returned error is tested below.
        result.emplace(done.get());
    } catch (const std::exception& e) {
        return fail(e);
    }
    if (!*result) return fail(result->error());
    const backup::BackupReport& r = result->value();
    const backup::Manifest& m = r.manifest;
    std::string text = "backup " + r.path.string() + " ok: " + std::to_string(m.users) + " users, " +
                       std::to_string(m.projects) + " projects, " + std::to_string(m.blob_count) + " blobs (" +
                       std::to_string(m.blob_bytes) + " bytes)\n";
    for (const auto& name : r.removed) text += "retention: removed " + name + "\n";
    print(text);
    return kOk;
}

int backup_verify(const std::string& snapshot_dir) {
    auto r = backup::verify(snapshot_dir);
    if (!r) return fail(r.error());
    print(snapshot_dir + " ok: manifest hashes match, integrity_check ok, " + std::to_string(r->blobs) + " blobs, " +
          std::to_string(r->manifest.users) + " users, " + std::to_string(r->manifest.projects) + " projects\n");
    return kOk;
}

int restore(const std::optional<std::string>& config_path, std::vector<std::string> args) {
    Opt from = take_opt(args, "--from");
    if (!from.present()) return usage_error();
    // Removes the first match and stops, so a flag given twice leaves a copy in `args` and ends as
    // a usage error. Returning straight after the erase also means the invalidated iterator is not
    // used again.
    auto take_flag = [&args](std::string_view flag) {
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (*it != flag) continue;
            args.erase(it);
            return true;
        }
        return false;
    };
    // --from has already taken the word after it as is, so "--from --force" names a directory and
    // sets no flag.
    const bool force = take_flag("--force");
    const bool dry_run = take_flag("--dry-run");
    if (!args.empty()) return usage_error();

    int status = kFailed;
    auto config = load_config(config_path, status);
    if (!config) return status;
    const std::string data_dir = config->data_dir.string();

    // The dry-run line says whether the restore would have to move data aside; look before
    // restore() does, with the same rule.
    std::optional<bool> nonempty;
    if (dry_run) {
        // A failed look is not reported here: `nonempty` stays unset and the dry-run line gets no
        // ending.
        if (auto seen = backup::data_dir_nonempty(config->data_dir)) nonempty = seen.value();
    }
    // A dry run makes the same call with its flag set, so an error ends the command before its
    // line is printed.
    auto r = backup::restore(from.value, config->data_dir, force, dry_run);
    if (!r) return fail(r.error());
    const backup::RestorePlan& plan = r.value();
    if (dry_run) {
        std::string ending;
        if (nonempty.value_or(false))
            ending = force ? " (current data would be moved aside)" : " (needs --force: data_dir is not empty)";
        print("dry run: " + from.value + " verified (" + std::to_string(plan.report.blobs) + " blobs, " +
              std::to_string(plan.report.manifest.users) + " users, " + std::to_string(plan.report.manifest.projects) +
              " projects); would restore into " + data_dir + ending + "\n");
        return kOk;
    }
    std::string text;
    if (plan.moved_aside)
        text += "previous data moved to " + plan.moved_aside->string() + " (delete it once the restore is confirmed)\n";
    text += "restored " + from.value + " into " + data_dir + " (" + std::to_string(plan.blobs) + " blobs verified)\n";
    print(text);
    return kOk;
}

}  // namespace zd::cli
