// An answer given before a request's body has arrived (a refused token or role, a body over its
// limit, a full disk) reaches a client that sends its whole body before it reads anything: the
// server reads and drops the rest of the body, then closes. A client that stops sending is closed
// after the quiet time rather than held for the whole drain, and one that trickles below the body
// floor is cut. Real sockets; the limits and the drain's times are shrunk through the options.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "disk_space.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "routes/auth.hpp"
#include "routes/projects.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EarlyAnswer : public ::testing::Test {
protected:
    static constexpr std::uint64_t kJsonLimit = 256 * 1024;
    test::TestState t{[](Config& c) {
        c.rate_auth_per_min = 100000;
        c.rate_api_per_min = 100000;
        c.max_json_bytes = kJsonLimit;
    }};
    AppState& st = t.state();
    test::InProcessHttp server;
    std::uint16_t port = 0;
    std::string owner_token, viewer_token, tid, pid;

    std::string user(const std::string& name, const std::string& role) {
        const std::string uid =
            st.db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", false); });
        st.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3)", Params{tid, uid, role});
        });
        return uid;
    }

    void start(http::ConnectionLimits limits) {
        tid = st.db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            return id;
        });
        zd::auth::AuthUser owner;
        owner.user_id = user("owner", "owner");
        owner.username = "owner";
        owner_token = test::session_token(st, owner.user_id);
        viewer_token = test::session_token(st, user("viewer", "viewer"));
        pid = st.db.run_sync([&](Tx& tx) { return routes::projects::create_in(tx, tid, owner, "Doc", "{}"); }).id;
        port = server.start(zd::app(st), limits);
    }

    void TearDown() override { server.stop(); }

    static std::string head(const std::string& method, const std::string& target, const std::string& token,
                            const std::string& type, std::uint64_t length) {
        std::string h = method + " " + target + " HTTP/1.1\r\nhost: x\r\n";
        if (!token.empty()) h += "authorization: Bearer " + token + "\r\n";
        return h + "content-type: " + type + "\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
    }
    std::string blob_put(const std::string& token, std::uint64_t length) const {
        return head("PUT", "/api/teams/" + tid + "/blobs/" + std::string(64, 'a'), token, "image/png", length);
    }
};

TEST_F(EarlyAnswer, AClientThatSendsItsWholeBodyFirstReadsTheAnswer) {
    start({.drain_time = 30s, .drain_quiet = 5s});
    // Below the reserve: every upload is refused as it arrives.
    struct Case {
        const char* what;
        std::function<std::string()> head;
        std::uint64_t length;
        const char* status;
        bool full_disk = false;
    };
    const std::vector<Case> cases = {
        {"an upload without a token", [&] { return blob_put("", 3 << 20); }, 3 << 20, "HTTP/1.1 401 "},
        {"an upload from a viewer", [&] { return blob_put(viewer_token, 6 << 20); }, 6 << 20, "HTTP/1.1 403 "},
        {"a push over the body limit",
         [&] { return head("POST", "/api/projects/" + pid + "/ops", owner_token, "application/json", 4 << 20); }, 4 << 20,
         "HTTP/1.1 413 "},
        {"an upload on a full disk", [&] { return blob_put(owner_token, 3 << 20); }, 3 << 20, "HTTP/1.1 507 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.full_disk) {
            st.blobs.space().probe_with(
                [] { return std::optional<DiskFigures>(DiskFigures{std::uint64_t{4} << 30, std::uint64_t{1} << 20}); },
                0s);
        }
        test::RawConn client(port);
        std::string body(c.length, 'x');
        body.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_NO_THROW(client.send(c.head() + body)) << "the whole body went out";
        const auto sent = Clock::now();
        const std::string got = client.read_all(20s);
        EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 300);
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got.substr(0, 300);
        EXPECT_LT(Clock::now() - sent, 15s) << "closed once the body was in";
    }
}

// With one connection per address, the probe of the same address is refused while the drain
// holds its connection, and answered once the drain has ended: how long the drain lasted. (Not
// the health check, which the server lets in on room kept for it.)
std::chrono::nanoseconds drain_lasts(std::uint16_t port, Clock::time_point from, const std::function<void()>& meanwhile,
                                     bool& refused_first) {
    refused_first = false;
    for (int probe = 0; Clock::now() - from < 40s; ++probe) {
        test::RawConn c(port);
        c.send("GET /api/config/public HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
        const std::string got = c.read_all(5s);
        if (got.starts_with("HTTP/1.1 200 ")) return Clock::now() - from;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got.substr(0, 300);
        if (probe == 0) refused_first = true;
        meanwhile();
        std::this_thread::sleep_for(100ms);
    }
    return Clock::now() - from;
}

TEST_F(EarlyAnswer, AClientThatStopsSendingIsClosedAfterTheQuietTime) {
    start({.drain_time = 60s, .drain_quiet = 3s, .connections_per_address = 1});
    test::RawConn client(port);
    client.send(blob_put("", 8 << 20) + std::string(256 * 1024, 'x'));
    const auto stopped = Clock::now();
    EXPECT_EQ(client.read_response(10s).status, 401);
    bool refused_first = false;
    const auto took = drain_lasts(port, stopped, [] {}, refused_first);
    EXPECT_TRUE(refused_first) << "the drain counts in the address's share";
    EXPECT_GE(took, 2900ms) << "the quiet time is waited for";
    EXPECT_LT(took, 30s) << "not held for the whole drain";
}

TEST_F(EarlyAnswer, AClientTricklingBelowTheFloorIsCut) {
    start({.min_rate_bytes = 64 * 1024,
           .min_rate_window = 2s,
           .drain_time = 60s,
           .drain_quiet = 5s,
           .connections_per_address = 1});
    test::RawConn client(port);
    client.send(blob_put("", 8 << 20) + "xx");
    const auto from = Clock::now();
    EXPECT_EQ(client.read_response(10s).status, 401);
    // A byte now and then: never quiet for the quiet time, far below the floor.
    bool refused_first = false;
    auto trickle = [&] {
        try {
            client.send("x");
        } catch (const std::exception&) {
            // Closed at last.
        }
    };
    const auto took = drain_lasts(port, from, trickle, refused_first);
    EXPECT_TRUE(refused_first);
    EXPECT_LT(took, 30s) << "cut by the floor, not by the end of the drain";
}

}  // namespace
}  // namespace zd
