#include "routes/account_sweep.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "log.hpp"

namespace zd::routes::account {

namespace {

// Rows a single transaction deletes at most, whatever their size: small rows cost little each,
// but a cascade over thousands of them adds up.
constexpr std::int64_t kRowsPerStep = 2000;
// What a row counts beside its large value.
constexpr std::uint64_t kRowBytes = 64;
// A value larger than a step's bytes and than this is overwritten with zeros a piece of that size
// a step, and its row deleted with the last piece: deleting it at once would overwrite it whole
// in one transaction (the database overwrites what it deletes). Smaller ones go whole, alone.
constexpr std::uint64_t kPieceFloor = std::uint64_t{1} << 20;

// One kind of row a team holds: how its rows are found (?1 the team, ?2 how many), the column
// whose size is counted when it has a large one, and for a project's rows how the project of a
// row (?1) is marked deleted.
struct Part {
    std::string_view find;
    const char* table;
    const char* column;
    std::string_view remove;
    std::string_view mark = {};
};

constexpr std::array<Part, 4> kParts = {{
    {"SELECT r.rowid FROM projects p JOIN revisions r ON r.project_id = p.id WHERE p.team_id = ?1 LIMIT ?2",
     "revisions", "ops", "DELETE FROM revisions WHERE rowid = ?1",
     "UPDATE projects SET deleted = 1 WHERE id = (SELECT project_id FROM revisions WHERE rowid = ?1) AND deleted = 0"},
    {"SELECT s.rowid FROM projects p JOIN snapshots s ON s.project_id = p.id WHERE p.team_id = ?1 LIMIT ?2",
     "snapshots", "data", "DELETE FROM snapshots WHERE rowid = ?1",
     "UPDATE projects SET deleted = 1 WHERE id = (SELECT project_id FROM snapshots WHERE rowid = ?1) AND deleted = 0"},
    {"SELECT v.rowid FROM projects p JOIN versions v ON v.project_id = p.id WHERE p.team_id = ?1 LIMIT ?2",
     nullptr, nullptr, "DELETE FROM versions WHERE rowid = ?1"},
    {"SELECT v.rowid FROM library_items i JOIN library_versions v ON v.item_id = i.id WHERE i.team_id = ?1 LIMIT ?2",
     "library_versions", "data", "DELETE FROM library_versions WHERE rowid = ?1"},
}};

}  // namespace

std::vector<std::string> teams_to_sweep(Tx& tx) {
    return tx.rows("SELECT t.id FROM teams t WHERE NOT EXISTS (SELECT 1 FROM members m WHERE m.team_id = t.id)",
                   Params{}, [](const Row& r) { return r.text(0); });
}

namespace {
// Overwrites the next piece of the value `at` points to; on its last piece the row goes too. A
// project's value is overwritten only once the project is marked deleted, in the same transaction
// as the first piece at the latest: readers of its texts where they lie (answers read while they
// are sent) find the mark in any transaction that could see a changed byte, and end. The
// deletion of the account marked it already; this keeps it so whatever left the team behind.
void overwrite_piece(Tx& tx, SweepPlace& at, std::uint64_t piece) {
    const Part& part = kParts[at.part];
    if (at.zeroed == 0 && !part.mark.empty()) tx.exec(part.mark, Params{at.rowid});
    const std::optional<std::uint64_t> size = tx.zero_value(part.table, part.column, at.rowid, at.zeroed, piece);
    at.zeroed += piece;
    if (!size || at.zeroed >= *size) {
        if (size) tx.exec_zeroed(part.remove, Params{at.rowid});
        at = SweepPlace{};
    }
}
}  // namespace

bool sweep_step(Tx& tx, std::string_view team_id, std::uint64_t bytes, SweepPlace& place) {
    const bool joined = tx.row("SELECT 1 FROM members WHERE team_id = ?1 LIMIT 1", Params{team_id},
                               [](const Row&) { return true; })
                            .has_value();
    if (joined) return true;
    const std::uint64_t piece = std::max(bytes, kPieceFloor);
    if (place.rowid) {
        overwrite_piece(tx, place, piece);
        return false;
    }
    std::uint64_t spent = 0;
    std::int64_t rows = 0;
    for (std::size_t p = 0; p < kParts.size(); ++p) {
        const Part& part = kParts[p];
        for (;;) {
            const std::vector<std::int64_t> found =
                tx.rows(part.find, Params{team_id, kRowsPerStep - rows}, [](const Row& r) { return r.i64(0); });
            if (found.empty()) break;
            for (const std::int64_t rowid : found) {
                std::uint64_t size = kRowBytes;
                if (part.column) size += tx.value_bytes(part.table, part.column, rowid).value_or(0);
                // A row that would take the step past its bytes waits for the next one, unless it
                // is the step's first: a single large row goes alone, a very large one in pieces.
                if (rows > 0 && spent + size > bytes) return false;
                if (size - kRowBytes > piece) {
                    place = SweepPlace{p, rowid, 0};
                    overwrite_piece(tx, place, piece);
                    return false;
                }
                spent += size;
                tx.exec(part.remove, Params{rowid});
                if (++rows >= kRowsPerStep || spent >= bytes) return false;
            }
        }
    }
    // What is left is small: the projects' rows, blobs held, library items, and the team row.
    tx.exec("DELETE FROM teams WHERE id = ?1", Params{team_id});
    return true;
}

bool sweep_step(Tx& tx, std::string_view team_id, std::uint64_t bytes) {
    SweepPlace place;
    for (;;) {
        const bool done = sweep_step(tx, team_id, bytes, place);
        if (done || !place.rowid) return done;
    }
}

namespace {
// One step as a unit of work. The place is the step's own until it ends: a step rolled back
// leaves the caller's as it was.
auto step_unit(const std::string& team, std::uint64_t bytes, SweepPlace place) {
    return [&team, bytes, place](Tx& tx) mutable {
        const bool finished = sweep_step(tx, team, bytes, place);
        return std::pair<bool, SweepPlace>(finished, place);
    };
}
}  // namespace

boost::asio::awaitable<void> sweep_teams(Db db, std::vector<std::string> team_ids, std::uint64_t bytes) {
    for (const std::string& team : team_ids) {
        SweepPlace place;
        // Each step is long from its start: it may overwrite a piece of a large value (1 MiB or
        // more) or remove up to `bytes`, and a deletion's steps come one right after another, so
        // they wait while the log has no room (each commit counts whole in its bound) rather than
        // grow it by the account's size.
        for (bool done = false; !done;) std::tie(done, place) = co_await db.run(step_unit(team, bytes, place), true);
    }
}

std::size_t sweep_left_teams(Db& db, std::uint64_t bytes) {
    const std::vector<std::string> teams = db.run_sync([](Tx& tx) { return teams_to_sweep(tx); });
    for (const std::string& team : teams) {
        SweepPlace place;
        for (bool done = false; !done;) std::tie(done, place) = db.run_sync(step_unit(team, bytes, place));
    }
    if (!teams.empty())
        log::get("zd_revev::routes::account")->info("finished removing the rows of deleted accounts teams={}", teams.size());
    return teams.size();
}

}  // namespace zd::routes::account
