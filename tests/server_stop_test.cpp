// The server's stop: SIGTERM ends the process whatever its event loops still hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using zd::test::bearer;
using zd::test::bearer_json;
using zd::test::RawConn;
using zd::test::ServerOptions;
using zd::test::TestServer;
using zd::test::WsClient;

namespace {

// The server's grace period for requests in progress at a stop, and what the rest may take.
constexpr auto kGrace = 10s;
constexpr auto kSlack = 5s;
}  // namespace

// Every event loop holds long polls (waiting only for time, so they are still there when the grace
// period ends and are dropped with the loops) and project and user websockets. The loops' tasks
// hold objects of other loops: the server's list of connections, freed by whichever loop lets the
// server go last. The allocator is told to overwrite freed memory at once, so that an object used
// after its loop was freed fails every time rather than now and then (then it was a stop that
// never ended, waiting for a lock in memory already reused).
TEST(ServerStop, EndsWithinTheGraceWhileEveryLoopHoldsLongPollsAndWebsockets) {
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        TestServer srv({.env = {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=165"},
                                {"ZD_REVEV_RATE_API_PER_MIN", "100000"},
                                {"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}}});
        auto reg = srv.request("POST", "/api/auth/register", {{"content-type", "application/json"}},
                               R"({"username":"stopper","password":"correct horse battery"})");
        ASSERT_EQ(reg.status, 201) << reg.body;
        const std::string token = json::parse(reg.body)["access_token"];
        const std::string tid = json::parse(srv.get("/api/teams", bearer(token)).body)[0]["id"];
        auto made = srv.request("POST", "/api/teams/" + tid + "/projects", bearer_json(token), R"({"name":"Song","snapshot":{}})");
        ASSERT_EQ(made.status, 201) << made.body;
        const std::string pid = json::parse(made.body)["id"];

        // Connections go to the loops in turn: twice as many as there are loops reach each loop.
        std::vector<std::unique_ptr<RawConn>> polls;
        for (unsigned i = 0; i < 2 * loops; ++i) {
            polls.push_back(std::make_unique<RawConn>(srv.port()));
            polls.back()->send("GET /api/projects/" + pid + "/ops?since=0&wait=30 HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
                               token + "\r\n\r\n");
        }
        std::vector<std::unique_ptr<WsClient>> sockets;
        for (unsigned i = 0; i < 2 * loops; ++i) {
            const bool project = i % 2 == 0;
            auto t = srv.request("POST", project ? "/api/projects/" + pid + "/ws-ticket" : std::string("/api/ws-ticket"),
                                 bearer(token));
            ASSERT_EQ(t.status, 200) << t.body;
            const std::string ticket = json::parse(t.body)["ticket"];
            sockets.push_back(std::make_unique<WsClient>(
                srv.port(), project ? "/api/projects/" + pid + "/ws?ticket=" + ticket : "/api/ws?ticket=" + ticket));
            ASSERT_TRUE(sockets.back()->open());
            ASSERT_TRUE(sockets.back()->next().has_value()) << "no greeting";
        }
        // The long polls are waiting by now.
        std::this_thread::sleep_for(300ms);

        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
        while (srv.running() && std::chrono::steady_clock::now() - t0 < kGrace + kSlack) std::this_thread::sleep_for(20ms);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(srv.running()) << "still running " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                                    << " s after SIGTERM";
        EXPECT_EQ(srv.stop(SIGKILL), 0) << srv.stderr_text();
        EXPECT_GE(took, kGrace - 1s) << "the long polls were not waiting";
    }
}

namespace {

// The status a stop ends with when a second SIGINT or SIGTERM cuts it short.
constexpr int kHurried = 130;

// A signed-in user's project, pushed to once (so the database's write-ahead log holds a commit)
// and read once (so its document, a tree of many small values, is in the cache and is freed, every
// byte overwritten, at the end of the stop).
struct Scene {
    std::string token, pid;
};

Scene fill(TestServer& srv) {
    Scene s;
    auto reg = srv.request("POST", "/api/auth/register", {{"content-type", "application/json"}},
                           R"({"username":"stopper","password":"correct horse battery"})");
    EXPECT_EQ(reg.status, 201) << reg.body;
    s.token = json::parse(reg.body)["access_token"];
    const std::string tid = json::parse(srv.get("/api/teams", bearer(s.token)).body)[0]["id"];
    json items = json::array();
    for (int i = 0; i < 20000; ++i) items.push_back({{"n", i}, {"s", "value " + std::to_string(i)}});
    auto made = srv.request("POST", "/api/teams/" + tid + "/projects", bearer_json(s.token),
                            json({{"name", "Song"}, {"snapshot", {{"items", items}}}}).dump());
    EXPECT_EQ(made.status, 201) << made.body;
    s.pid = json::parse(made.body)["id"];
    json ops = json::array({{{"op", "set"}, {"path", {"acknowledged"}}, {"value", "before the stop"}}});
    auto pushed = srv.request("POST", "/api/projects/" + s.pid + "/ops", bearer_json(s.token),
                              json({{"client_id", "c1"}, {"base_rev", 0}, {"ops", ops}}).dump());
    EXPECT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(srv.get("/api/projects/" + s.pid, bearer(s.token)).status, 200);
    return s;
}

ServerOptions perturbed() {
    return {.env = {{"MALLOC_PERTURB_", "165"},
                    {"ZD_REVEV_RATE_API_PER_MIN", "100000"},
                    {"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}}};
}

std::filesystem::path wal_of(const TestServer& srv) { return srv.data_dir() / "zd-revev.sqlite3-wal"; }

bool ends_within(TestServer& srv, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (srv.running()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits for `text` on the server's standard error; false when the process ends or time runs out first.
bool logs_within(TestServer& srv, const std::string& text, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (srv.stderr_text().find(text) == std::string::npos) {
        if (!srv.running() || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether a second signal ended the process while the database's close was still under way (a busy
// disk holds it up): the log it leaves is replayed at the next start.
bool close_left(const TestServer& srv) {
    return srv.stderr_text().find("the database's close still under way after") != std::string::npos;
}

}  // namespace

// A second signal while the stop waits for requests in progress (a long poll holds it for the whole
// grace period) ends the process at once with a status of its own, the database closed and its
// write-ahead log merged into the file (unless a busy disk held the close up past the signal's
// bound): a server started on the data directory afterwards has the acknowledged push.
TEST(ServerStop, ASecondSignalEndsTheStopAtOnceWithItsOwnStatusAndTheLogMerged) {
    struct Moment {
        const char* name;
        int first, second;
        std::chrono::milliseconds after;  // after the first signal, or after `line` appeared
        const char* line;
    };
    const Moment kMoments[] = {
        // Two of a kind sent at once may reach the process as one (the kernel keeps one pending).
        {"right after the first", SIGTERM, SIGINT, 0ms, nullptr},
        {"during the grace", SIGTERM, SIGINT, 1500ms, nullptr},
        {"as the requests still in progress are closed", SIGINT, SIGTERM, 0ms, "shutdown: closing"},
    };
    for (const Moment& m : kMoments) {
        SCOPED_TRACE(m.name);
        TestServer srv(perturbed());
        const Scene s = fill(srv);
        ASSERT_TRUE(std::filesystem::exists(wal_of(srv))) << "nothing to merge: the test proves nothing";
        RawConn poll(srv.port());
        poll.send("GET /api/projects/" + s.pid + "/ops?since=1&wait=30 HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
                  s.token + "\r\n\r\n");
        std::this_thread::sleep_for(200ms);

        ASSERT_EQ(::kill(srv.pid(), m.first), 0);
        if (m.line) {
            ASSERT_TRUE(logs_within(srv, m.line, kGrace + kSlack)) << srv.stderr_text();
        }
        std::this_thread::sleep_for(m.after);
        if (!srv.running()) {
            // The stop goes on for a moment after its last line; a test thread held up longer than
            // that sees it over, which leaves only what every stop must do.
            EXPECT_EQ(srv.stop(SIGKILL), 0) << srv.stderr_text();
            EXPECT_FALSE(std::filesystem::exists(wal_of(srv)));
            ASSERT_NE(m.line, nullptr) << "the stop ended before the second signal: " << srv.stderr_text();
            continue;
        }
        ASSERT_EQ(::kill(srv.pid(), m.second), 0);
        EXPECT_TRUE(ends_within(srv, 3s)) << "still running 3 s after the second signal";
        EXPECT_FALSE(srv.end_signal().has_value())
            << "ended by signal " << srv.end_signal().value_or(0) << " itself\n" << srv.stderr_text();
        EXPECT_EQ(srv.stop(SIGKILL), kHurried) << srv.stderr_text();
        if (!close_left(srv))
            EXPECT_FALSE(std::filesystem::exists(wal_of(srv))) << "the write-ahead log was left beside the database";

        ServerOptions again = perturbed();
        again.env.emplace_back("ZD_REVEV_DATA_DIR", srv.data_dir().string());
        TestServer next(again);
        auto read = next.get("/api/projects/" + s.pid, bearer(s.token));
        EXPECT_EQ(read.status, 200) << read.body;
        EXPECT_NE(read.body.find("before the stop"), std::string::npos) << "the acknowledged push is gone";
        EXPECT_EQ(next.stop(), 0) << next.stderr_text();
    }
}

// A stop without requests to wait for ends within milliseconds; a second signal sent at steps through
// them reaches it in every part, the last ones (the event loops gone, their memory freed, the
// database closing) included. It never ends the process by itself, and the log is merged whoever
// ends the stop (unless a busy disk held the second signal's close up past its bound).
TEST(ServerStop, ASecondSignalLateInTheStopNeverEndsTheProcessByItself) {
    int hurried = 0, finished = 0;
    for (const auto delay : {0us, 200us, 500us, 1000us, 1500us, 2000us, 3000us, 4000us, 5000us, 7000us, 10000us,
                             14000us, 20000us, 30000us, 50000us}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " us after the first");
        TestServer srv(perturbed());
        fill(srv);
        ASSERT_EQ(::kill(srv.pid(), SIGINT), 0);
        std::this_thread::sleep_for(delay);
        if (srv.running()) {
            ASSERT_EQ(::kill(srv.pid(), SIGINT), 0);
        }
        ASSERT_TRUE(ends_within(srv, kGrace + kSlack));
        EXPECT_FALSE(srv.end_signal().has_value())
            << "ended by signal " << srv.end_signal().value_or(0) << " itself\n" << srv.stderr_text();
        const int status = srv.stop(SIGKILL);
        EXPECT_TRUE(status == 0 || status == kHurried) << status << "\n" << srv.stderr_text();
        (status == kHurried ? hurried : finished) += 1;
        if (!close_left(srv))
            EXPECT_FALSE(std::filesystem::exists(wal_of(srv))) << "the write-ahead log was left beside the database";
    }
    // Some signals must have come within the stop, or the steps tested nothing.
    EXPECT_GT(hurried, 0) << finished << " stops had ended before their second signal";
}
