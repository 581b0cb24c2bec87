// Large work that comes through the real handlers one request after another counts whole in the
// write-ahead log's bound: with copies that cannot keep up, it waits once the log is at its hard
// bound and not wholly copied, and goes on once the copies catch up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "db.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "routes/auth.hpp"
#include "support/inprocess.hpp"
#include "support/poll.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "support/wal_log.hpp"

namespace zd {
namespace {

// Projects created with large snapshots one after another (an import) wait at the hard bound
// rather than grow the log by all they bring. The log is brought near the bound directly first:
// sent through HTTP, all of it would take a minute on a busy machine.
TEST(LogRoom, NewProjectsWithLargeSnapshotsWaitWhileTheLogHasNoRoom) {
    constexpr int kProjects = 6;
    constexpr std::size_t kText = std::size_t{12} << 20;
    // In memory where the machine has room there: the copies, once let go, are as quick as a quiet
    // disk makes them.
    test::TestState t{[](Config& c) { c.rate_api_per_min = 100000; }, test::memory_or_temp()};
    AppState& st = t.state();
    const std::string uid =
        st.db.run_sync([](Tx& tx) { return routes::auth::insert_user(tx, "ida", "Ida", std::nullopt, "x", false); });
    const std::string token = test::session_token(st, uid);
    const std::string tid = st.db.run_sync([&](Tx& tx) {
        std::string id = zd::auth::new_id();
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, uid});
        return id;
    });
    const std::filesystem::path shm = st.config->data_dir / "zd-revev.sqlite3-shm";
    test::InProcessHttp server;
    const std::uint16_t port = server.start(app(st), {});

    test::copies_held = true;
    detail::set_before_copy(&test::hold_copy);
    // 240 MiB of snapshot rows of a project of the team's: the log just short of the hard bound.
    st.db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO projects (id, team_id, name, rev, created_at, updated_at) VALUES ('p0', ?1, 'P', 0, 1, 1)",
                Params{tid});
    });
    for (int i = 1; i <= 15; ++i)
        st.db.run_sync([i](Tx& tx) {
            tx.exec("INSERT INTO snapshots (project_id, rev, data) VALUES ('p0', ?1, ?2)",
                    Params{i, std::string(std::size_t{16} << 20, 'z')});
        });
    EXPECT_LT(test::log_frames(shm), 65536u) << "the log reached the hard bound before the creations";
    const test::LogPeak peak(shm);
    std::atomic<int> created{0};
    auto creator = std::async(std::launch::async, [&] {
        std::vector<int> statuses;
        for (int i = 0; i < kProjects; ++i) {
            const std::string body = R"({"name":"Import )" + std::to_string(i) + R"(","snapshot":{"s":")" +
                                     std::string(kText, static_cast<char>('a' + i % 26)) + "\"}}";
            test::RawConn c(port);
            c.send("POST /api/teams/" + tid + "/projects HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token +
                   "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body);
            statuses.push_back(c.read_response(std::chrono::seconds(300)).status);
            ++created;
        }
        return statuses;
    });
    // The log reaches the hard bound; a creation takes well under a second, so creations that did
    // not wait would be done, or far past the bound, a few seconds later.
    test::eventually([&] { return test::log_frames(shm) >= 65536; }, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int created_while_held = created.load();
    const std::uintmax_t held_log = peak.bytes();
    test::copies_held = false;
    const bool ended = creator.wait_for(std::chrono::seconds(300)) == std::future_status::ready;
    detail::set_before_copy(nullptr);
    ASSERT_TRUE(ended) << "the creations did not go on once the copies caught up";
    EXPECT_EQ(creator.get(), std::vector<int>(kProjects, 201));
    EXPECT_LT(created_while_held, kProjects) << "the creations did not wait for room in the log";
    EXPECT_GE(held_log, test::kHardLogBound - kText) << "the creations waited before the hard bound";
    EXPECT_LE(held_log, test::kHardLogBound + kText + kText / 4) << "the log reached " << held_log << " bytes";
    server.stop();
}

}  // namespace
}  // namespace zd
