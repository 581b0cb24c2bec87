// The rows of a deleted account's own teams, removed in short transactions.
//
// An account deletion hides everything in its first transaction: the account becomes a
// tombstone, its memberships go (a team of its own then has no member, which no live team ever
// has, as its last owner cannot leave), the teams' projects are marked deleted and their share
// links removed. What those teams held (operation lists, snapshots, versions, library versions,
// and at last the team row with the rest) is then removed a bounded amount at a time, so that
// other requests are served between the transactions. A team found without members at the start
// is one whose removal was cut short, and is finished then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db.hpp"

namespace zd::routes::account {

// Teams without any member: those whose rows are still to be removed.
std::vector<std::string> teams_to_sweep(Tx& tx);

// Where a sweep is in overwriting a large value before its row goes (none: at no such value).
// Kept between steps by the caller; a stop in between only means overwriting it again.
struct SweepPlace {
    std::size_t part = 0;
    std::int64_t rowid = 0;
    std::uint64_t zeroed = 0;
};

// One transaction of the removal of `team_id`: deletes its rows, at most `bytes` of stored values
// (or a single row larger than that, up to 1 MiB or `bytes` if larger; a value larger still is
// overwritten with zeros that much a step, its row deleted with the last piece); once none is
// left, the team row itself. True when the team is gone (or belongs to somebody: then it is not
// this sweep's to remove).
bool sweep_step(Tx& tx, std::string_view team_id, std::uint64_t bytes, SweepPlace& place);
// The same in one transaction however large its values (for tests).
bool sweep_step(Tx& tx, std::string_view team_id, std::uint64_t bytes);

// Removes the teams, one short transaction after another.
boost::asio::awaitable<void> sweep_teams(Db db, std::vector<std::string> team_ids, std::uint64_t bytes);

// The same on the calling thread, for every team left without members: at the start, before the
// server takes requests. The number of teams removed.
std::size_t sweep_left_teams(Db& db, std::uint64_t bytes);

}  // namespace zd::routes::account
