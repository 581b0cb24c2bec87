// The server's stop: SIGTERM ends the process whatever its event loops still hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using zd::test::HeaderList;
using zd::test::RawConn;
using zd::test::TestServer;
using zd::test::WsClient;

namespace {

// The server's grace period for requests in progress at a stop, and what the rest may take.
constexpr auto kGrace = 10s;
constexpr auto kSlack = 5s;

HeaderList bearer(const std::string& token, bool with_json = false) {
    HeaderList h{{"authorization", "Bearer " + token}};
    if (with_json) h.emplace_back("content-type", "application/json");
    return h;
}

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
        auto made = srv.request("POST", "/api/teams/" + tid + "/projects", bearer(token, true), R"({"name":"Song","snapshot":{}})");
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
