// Large writes that come through the real handlers one request after another count whole in the
// write-ahead log's bound: with copies that cannot keep up, it waits once the log is at its hard
// bound and not wholly copied, and goes on once the copies catch up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <ostream>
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

// Large writes sent one after another (an import of projects, of library items, of catalogue
// items) wait at the hard bound rather than grow the log by all they bring. The log is brought near
// the bound directly first: sent through HTTP, all of it would take a minute on a busy machine.
struct LargeWrites {
    const char* name;
    int count;
    std::size_t text;  // bytes of the large text each request writes
    // The request's path, given what prepare returned.
    std::string (*path)(const std::string& target);
    // The body of request `i`, with `text` as its large text.
    std::string (*body)(int i, const std::string& text);
    int status = 201;
    // What the requests write to, made before the log is brought near its bound, given the
    // team's id; none: the team's id.
    std::string (*prepare)(AppState& st, const std::string& tid) = nullptr;
};

// A project of the team whose document holds a text of `kDocument` bytes, at revision 0.
constexpr std::size_t kDocument = std::size_t{12} << 20;
std::string large_project(AppState& st, const std::string& tid) {
    st.db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO projects (id, team_id, name, rev, created_at, updated_at) VALUES ('big', ?1, 'B', 0, 1, 1)",
                Params{tid});
        tx.exec("INSERT INTO snapshots (project_id, rev, data) VALUES ('big', 0, ?1)",
                Params{R"({"s":")" + std::string(kDocument, 'd') + "\"}"});
    });
    return "big";
}

const LargeWrites kLargeWrites[] = {
    {"ProjectsWithLargeSnapshots", 6, std::size_t{12} << 20,
     [](const std::string& tid) { return "/api/teams/" + tid + "/projects"; },
     [](int i, const std::string& text) {
         return R"({"name":"Import )" + std::to_string(i) + R"(","snapshot":{"s":")" + text + "\"}}";
     }},
    {"TeamLibraryItems", 6, std::size_t{12} << 20,
     [](const std::string& tid) { return "/api/teams/" + tid + "/library"; },
     [](int i, const std::string& text) {
         return R"({"kind":"palette","name":"Import )" + std::to_string(i) + R"(","data":{"s":")" + text + "\"}}";
     }},
    // Under the catalogue's 4 MiB for an item's data.
    {"CatalogueItems", 16, std::size_t{4000000},
     [](const std::string&) { return std::string("/api/community/items"); },
     [](int i, const std::string& text) {
         return R"({"kind":"preset","name":"Import )" + std::to_string(i) +
                R"(","license":"MIT","data":{"preset":{"effect":"e","params":{}},"s":")" + text + "\"}}";
     }},
    // Small pushes to a large document, each making a snapshot due (one every revision here).
    {"SnapshotsOfSmallPushes", 6, kDocument, [](const std::string& pid) { return "/api/projects/" + pid + "/ops"; },
     [](int i, const std::string&) {
         return R"({"client_id":"c1","base_rev":)" + std::to_string(i) + R"(,"ops":[{"op":"set","path":["k)" +
                std::to_string(i) + R"("],"value":1}]})";
     },
     200, &large_project},
};

void PrintTo(const LargeWrites& w, std::ostream* os) { *os << w.name; }

class LogRoom : public ::testing::TestWithParam<LargeWrites> {};

TEST_P(LogRoom, LargeWritesWaitWhileTheLogHasNoRoom) {
    const LargeWrites& w = GetParam();
    // In memory where the machine has room there: the copies, once let go, are as quick as a
    // quiet disk makes them.
    test::TestState t{[](Config& c) {
                          c.rate_api_per_min = 100000;
                          c.community_publish_per_hour = 1000;
                          c.snapshot_every = 1;
                      },
                      test::memory_or_temp()};
    AppState& st = t.state();
    const std::string uid = st.db.run_sync(
        [](Tx& tx) { return routes::auth::insert_user(tx, "ida", "Ida", std::nullopt, "x", false); });
    const std::string token = test::session_token(st, uid);
    const std::string tid = st.db.run_sync([&](Tx& tx) {
        std::string id = zd::auth::new_id();
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, uid});
        return id;
    });
    const std::string target = w.prepare ? w.prepare(st, tid) : tid;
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
    EXPECT_LT(test::log_frames(shm), 65536u) << "the log reached the hard bound before the writes";
    const test::LogPeak peak(shm);
    std::atomic<int> written{0};
    const auto started = std::chrono::steady_clock::now();
    auto writer = std::async(std::launch::async, [&] {
        std::vector<int> statuses;
        for (int i = 0; i < w.count; ++i) {
            const std::string body = w.body(i, std::string(w.text, static_cast<char>('a' + i % 26)));
            test::RawConn c(port);
            c.send("POST " + w.path(target) + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token +
                   "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
            const auto r = c.read_response(std::chrono::seconds(300));
            EXPECT_EQ(r.status, w.status) << r.body;
            statuses.push_back(r.status);
            ++written;
        }
        return statuses;
    });
    // The log reaches the hard bound. Writes that did not wait would then be done, or far past
    // the bound, after twice the time the writes so far took each for the rest (their texts
    // are read and checked before they are written, seconds each on a busy machine).
    test::eventually([&] { return test::log_frames(shm) >= 65536; }, std::chrono::seconds(120));
    const auto each = (std::chrono::steady_clock::now() - started) / std::max(1, written.load());
    std::this_thread::sleep_for(
        std::clamp<std::chrono::steady_clock::duration>(2 * each * (w.count - written.load()), std::chrono::seconds(3),
                                                        std::chrono::seconds(60)));
    const int written_while_held = written.load();
    const std::uintmax_t held_log = peak.bytes();
    // The writes that wait for room hold none of the memory budget meanwhile: sign-ins and
    // others' work would otherwise wait for them (the one under way when the log reached its bound
    // gives its charge back once written, or refused for want of room).
    const bool budget_whole = test::eventually([&] { return st.budget.available() == st.budget.total(); },
                                               std::chrono::seconds(30));
    test::copies_held = false;
    const bool ended = writer.wait_for(std::chrono::seconds(300)) == std::future_status::ready;
    detail::set_before_copy(nullptr);
    ASSERT_TRUE(ended) << "the writes did not go on once the copies caught up";
    EXPECT_EQ(writer.get(), std::vector<int>(w.count, w.status));
    EXPECT_LT(written_while_held, w.count) << "the writes did not wait for room in the log";
    EXPECT_TRUE(budget_whole) << "writes waiting for room in the log held " << st.budget.total() - st.budget.available()
                              << " bytes of the memory budget";
    EXPECT_GE(held_log, test::kHardLogBound - w.text) << "the writes waited before the hard bound";
    EXPECT_LE(held_log, test::kHardLogBound + w.text + w.text / 4) << "the log reached " << held_log << " bytes";
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LogRoom, ::testing::ValuesIn(kLargeWrites),
                         [](const ::testing::TestParamInfo<LargeWrites>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zd
