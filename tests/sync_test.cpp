// Project sync against the real server: long-poll wake-ups, delete ending a waiting pull, the
// wait bound, and byte-identical answers after a restart (cold head cache).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "config.hpp"
#include "db.hpp"
#include "routes/auth.hpp"
#include "support/server.hpp"

namespace zd {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::HttpResponse;
using test::TestServer;

// A data directory seeded before the server starts: one team with an owner and a viewer, and an
// access token for each.
struct Seeded {
    // A temporary directory that holds the database file for as long as this object lives. A test
    // declares its Seeded before its server, so the server is destroyed first and the directory
    // outlasts it.
    test::TempDir dir;
    std::string tid, owner_token, viewer_token;

    Seeded() {
        // A local handle that closes when the constructor returns, so seeding is over before a
        // test starts its server on the same directory.
        Db db = Db::open(dir.path() / "zd-revev.sqlite3");
        const Config config = Config::defaults();
        // One transaction writes the users, team, memberships and sessions together. It fills tid
        // and the two tokens as it goes, so they are set once the constructor returns.
        db.run_sync([&](Tx& tx) {
            const std::string owner = routes::auth::insert_user(tx, "olga", "Olga", std::nullopt, "x", false);
            const std::string viewer = routes::auth::insert_user(tx, "vera", "Vera", std::nullopt, "x", false);
            tid = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{tid});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{tid, owner});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'viewer')", Params{tid, viewer});
            owner_token = zd::auth::create_session(tx, config, owner, "127.0.0.1").access_token;
            viewer_token = zd::auth::create_session(tx, config, viewer, "127.0.0.1").access_token;
        });
    }

    // Const and free of side effects, so a test can call it twice to start a second server on the
    // same data, as the restart test does. The raised rate setting keeps the tests' many quick
    // requests from being turned away. An empty `toml` leaves the configuration text unset.
    test::ServerOptions options(const std::string& toml = "") const {
        test::ServerOptions o;
        o.env = {{"ZD_REVEV_DATA_DIR", dir.path().string()}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}};
        if (!toml.empty()) o.config_toml = toml;
        return o;
    }
};

// Requests as one user. It holds the server by reference, so it must not outlive it: after a
// restart a new Client is made for the new server, with the same token.
struct Client {
    const TestServer& srv;
    std::string token;

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {}) const {
        test::HeaderList h{{"authorization", "Bearer " + token}};
        if (!body.empty()) h.emplace_back("content-type", "application/json");
        return srv.request(method, target, h, body);
    }
    // `snapshot` is pasted into the request as raw JSON, so it must be valid JSON text and not a
    // plain string. A status other than 201 is recorded as a failure, and converting a missing id
    // to a string then throws, which ends the test.
    std::string create_project(const std::string& tid, const std::string& snapshot = R"({"name":"Doc"})") const {
        auto r = call("POST", "/api/teams/" + tid + "/projects", R"({"name":"Doc","snapshot":)" + snapshot + "}");
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body)["id"];
    }
    // `ops` is pasted in as a raw JSON array and `client` goes in unescaped. `base` is the
    // revision the pusher has seen: equal to the head the batch simply follows, while a lower one
    // makes the server rebase it, as the test of large revisions does with base 0 at head 4.
    HttpResponse push(const std::string& pid, const std::string& client, std::int64_t base, const std::string& ops) const {
        return call("POST", "/api/projects/" + pid + "/ops",
                    R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) + R"(,"ops":)" + ops + "}");
    }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST(SyncServer, WaitingPullWakesWithinMillisecondsOfAPush) {
    Seeded seed;
    TestServer srv(seed.options());
    Client owner{srv, seed.owner_token};
    Client viewer{srv, seed.viewer_token};
    const std::string pid = owner.create_project(seed.tid);

    for (int round = 1; round <= 3; ++round) {
        // The revision before this round's push: round 1 waits from 0 and its push makes revision
        // 1, round 3 waits from 2 and sees revision 3.
        const std::int64_t head = round - 1;
        // The async policy forces a thread of its own; a deferred call would run only in get(),
        // and nothing would be waiting when the push arrives. The future's destructor joins that
        // thread, so the locals captured by reference stay valid even when an ASSERT leaves the
        // test early.
        auto waiting = std::async(std::launch::async, [&] {
            auto r = viewer.call("GET", "/api/projects/" + pid + "/ops?since=" + std::to_string(head) + "&wait=25");
            // The time is taken on the waiting thread as its answer arrives, not when the main
            // thread gets round to looking.
            return std::pair{r, Clock::now()};
        });
        // Let the pull park on the hub; it must still be waiting.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        auto pushed = owner.push(pid, "writer", head, R"([{"op":"set","path":["n"],"value":)" + std::to_string(round) + "}]");
        const auto pushed_at = Clock::now();
        ASSERT_EQ(pushed.status, 200) << pushed.body;
        // Five seconds is well under the 25 the pull asked for, so being ready by then shows that
        // the push ended the wait and not its time limit.
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto [answer, answered_at] = waiting.get();
        ASSERT_EQ(answer.status, 200) << answer.body;
        // The push's answer and the pull's answer leave the server at about the same moment.
        const double lag_ms = std::chrono::duration<double, std::milli>(answered_at - pushed_at).count();
        // The lag can be negative, when the pull's answer arrives before the push's own, so only
        // an upper limit is checked.
        EXPECT_LT(lag_ms, 500.0);
        const json body = json::parse(answer.body);
        EXPECT_EQ(body["head"], round);
        ASSERT_EQ(body["batches"].size(), 1u);
        EXPECT_EQ(body["batches"][0]["rev"], round);
        // The client id is what the push named itself, while the username comes from the token
        // that sent it.
        EXPECT_EQ(body["batches"][0]["client_id"], "writer");
        EXPECT_EQ(body["batches"][0]["username"], "olga");
    }
}

TEST(SyncServer, WaitIsBoundedAndSkippedWhenBehind) {
    Seeded seed;
    TestServer srv(seed.options());
    Client owner{srv, seed.owner_token};
    const std::string pid = owner.create_project(seed.tid);

    auto t0 = Clock::now();
    auto r = owner.call("GET", "/api/projects/" + pid + "/ops?since=0&wait=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"head":0,"batches":[],"more":false})");
    // The lower limit sits a little under the one second asked for, to leave room for timer
    // differences. Running out of time is no error: the answer is a 200 with an empty list.
    EXPECT_GE(ms_since(t0), 900.0);
    EXPECT_LT(ms_since(t0), 5000.0);

    t0 = Clock::now();
    EXPECT_EQ(owner.call("GET", "/api/projects/" + pid + "/ops?since=0&wait=0").status, 200);
    EXPECT_LT(ms_since(t0), 500.0);

    ASSERT_EQ(owner.push(pid, "c", 0, R"([{"op":"set","path":["a"],"value":1}])").status, 200);
    t0 = Clock::now();
    // The pull has seen revision 0 and the head is now 1, so there is something to send and the 30
    // seconds are not used.
    auto behind = owner.call("GET", "/api/projects/" + pid + "/ops?since=0&wait=30");
    EXPECT_LT(ms_since(t0), 500.0);
    EXPECT_EQ(json::parse(behind.body)["batches"].size(), 1u);
}

TEST(SyncServer, DeletingTheProjectEndsAWaitingPullAtOnce) {
    Seeded seed;
    TestServer srv(seed.options());
    Client owner{srv, seed.owner_token};
    Client viewer{srv, seed.viewer_token};
    const std::string pid = owner.create_project(seed.tid);

    auto waiting = std::async(std::launch::async, [&] { return viewer.call("GET", "/api/projects/" + pid + "/ops?since=0&wait=25"); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Taken before the DELETE is sent, so the limit below covers the delete itself as well as
    // waking the pull.
    const auto t0 = Clock::now();
    ASSERT_EQ(owner.call("DELETE", "/api/projects/" + pid).status, 204);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_LT(ms_since(t0), 1000.0);
    auto answer = waiting.get();
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(json::parse(answer.body)["error"], "not_found");

    // A pull arriving after the delete does not wait either.
    const auto t1 = Clock::now();
    EXPECT_EQ(viewer.call("GET", "/api/projects/" + pid + "/ops?since=0&wait=25").status, 404);
    EXPECT_LT(ms_since(t1), 1000.0);
}

TEST(SyncServer, RestartGivesByteIdenticalAnswers) {
    Seeded seed;
    const std::string toml = "snapshot_every = 7\n";
    std::string pid;
    // The two lists run in step: warm[i] is the answer to targets[i]. Later lines use warm[0] as
    // the project and warm[3] as the state at the head, so the first four targets must keep their
    // order.
    std::vector<std::string> targets;
    std::vector<std::string> warm;
    {
        // The first server lives in a block of its own, so it is gone before the second one opens
        // the same directory.
        TestServer srv(seed.options(toml));
        Client owner{srv, seed.owner_token};
        pid = owner.create_project(seed.tid, R"({"name":"Doc","list":[],"z":{"b":1,"a":2}})");
        std::int64_t head = 0;
        for (int i = 1; i <= 30; ++i) {
            std::string ops;
            // The operations rotate over five kinds with changing element ids: i = 5 sets e1, i =
            // 10 sets e2, i = 4 puts e1 in with a null `after`. Some name elements that are not
            // there, such as the order at i = 1 and the delete at i = 3 on a still empty list, and
            // these must be accepted too.
            switch (i % 5) {
                case 0: ops = R"([{"op":"set","path":["list","@e)" + std::to_string(i % 4) + R"("],"value":{"id":"e)" + std::to_string(i % 4) + R"(","v":)" + std::to_string(i) + "}}]"; break;
                case 1: ops = R"([{"op":"order","path":["list"],"ids":["e3","e1"]}])"; break;
                case 2: ops = R"([{"op":"set","path":["z","k)" + std::to_string(i) + R"("],"value":)" + std::to_string(i) + "}]"; break;
                case 3: ops = R"([{"op":"del","path":["list","@e2"]},{"op":"set","path":["name"],"value":"Doc )" + std::to_string(i) + "\"}]"; break;
                default: ops = R"([{"op":"set","path":["list","@e)" + std::to_string(i % 3) + R"("],"value":{"id":"e)" + std::to_string(i % 3) + R"("},"after":null}])"; break;
            }
            auto r = owner.push(pid, "c" + std::to_string(i % 2), head, ops);
            ASSERT_EQ(r.status, 200) << r.body;
            // The next base comes from the answer instead of being counted from i, so the loop
            // does not rely on each push raising the revision by exactly one.
            head = json::parse(r.body)["rev"];
        }
        // Revision 20 is asked for below, and this makes sure that it lies in the past and is not
        // the head.
        ASSERT_GT(head, 20);
        targets = {"/api/projects/" + pid, "/api/projects/" + pid + "/ops?since=0",
                   "/api/projects/" + pid + "/history", "/api/projects/" + pid + "/state?rev=" + std::to_string(head)};
        // With snapshot_every at 7, these take in the start, the multiples 7 and 14, the revision
        // just before 14, and others in between.
        for (std::int64_t rev : {0, 3, 7, 13, 14, 20}) targets.push_back("/api/projects/" + pid + "/state?rev=" + std::to_string(rev));
        for (const auto& t : targets) {
            auto r = owner.call("GET", t);
            ASSERT_EQ(r.status, 200) << t;
            warm.push_back(r.body);
        }
        // The head document read through the cache equals the rebuilt state at the head.
        EXPECT_EQ(json::parse(warm[0])["snapshot"], json::parse(warm[3])["snapshot"]);
        EXPECT_EQ(srv.stop(), 0);
    }
    TestServer again(seed.options(toml));
    Client owner{again, seed.owner_token};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto r = owner.call("GET", targets[i]);
        EXPECT_EQ(r.status, 200) << targets[i];
        // Compared as text and not as parsed JSON, so a changed member order or number format
        // fails as well.
        EXPECT_EQ(r.body, warm[i]) << targets[i];
    }
    // A push on the cold cache continues from the rebuilt head.
    auto meta = json::parse(warm[0])["meta"];
    auto next = owner.push(pid, "late", meta["rev"], R"([{"op":"set","path":["late"],"value":true}])");
    ASSERT_EQ(next.status, 200) << next.body;
    auto doc = json::parse(owner.call("GET", "/api/projects/" + pid).body)["snapshot"];
    auto expected = json::parse(warm[0])["snapshot"];
    expected["late"] = true;
    EXPECT_EQ(doc, expected);
}


// Revisions too large to hold all at once, answered while they are read: over the wire the
// answer has the length it announces (the connection stays usable after it), HEAD announces the
// same, and the operations come back as pushed, to a pull and to a push rebased over them.
TEST(SyncServer, LargeRevisionsComeBackWholeWhileTheyAreReadAPieceAtATime) {
    Seeded seed;
    TestServer srv(seed.options());
    Client owner{srv, seed.owner_token};
    const std::string pid = owner.create_project(seed.tid);
    std::vector<std::string> values;
    for (int i = 0; i < 4; ++i) {
        // Each value is 3 MiB of one letter, 'a' for k0 to 'd' for k3, so the four revisions come
        // to over 12 MiB and a mixed-up value is noticed.
        values.push_back(std::string(std::size_t{3} << 20, static_cast<char>('a' + i)));
        auto r = owner.push(pid, "writer", i, R"([{"op":"set","path":["k)" + std::to_string(i) + R"("],"value":")" +
                                                  values.back() + R"("}])");
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    }
    const std::string target = "/api/projects/" + pid + "/ops?since=0";
    const std::string request_head = "Host: x\r\nauthorization: Bearer " + seed.owner_token + "\r\n\r\n";
    test::RawConn conn(srv.port());
    conn.send("GET " + target + " HTTP/1.1\r\n" + request_head);
    const HttpResponse pulled = conn.read_response(std::chrono::seconds(60));
    ASSERT_EQ(pulled.status, 200);
    EXPECT_EQ(pulled.header("content-length"), std::to_string(pulled.body.size()));
    const json body = json::parse(pulled.body);
    EXPECT_EQ(body["head"], 4);
    ASSERT_EQ(body["batches"].size(), 4u);
    // A plain comparison inside EXPECT_TRUE, so that a failure prints the index and not two 3 MiB
    // strings.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(body["batches"][i]["ops"][0]["value"] == values[i]) << i;
    conn.send("HEAD " + target + " HTTP/1.1\r\n" + request_head);
    // An answer to HEAD announces a length but carries no body, so it needs its own reader; one
    // that waited for the announced bytes would never finish.
    const HttpResponse head = conn.read_head_response(std::chrono::seconds(60));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(pulled.body.size()));
    // The same connection goes on after both.
    conn.send("GET /api/projects/" + pid + "/ops?since=4 HTTP/1.1\r\n" + request_head);
    // If an earlier answer had been longer or shorter than announced, this read would begin in the
    // wrong place and not find this exact body.
    EXPECT_EQ(conn.read_response().body, R"({"head":4,"batches":[],"more":false})");

    // Pushed from base 0 while the head is 4, so the answer holds the four missed batches and then
    // this one. Value k2 was written by the push with i = 2, which is revision 3, and that is the
    // one conflict reported.
    auto rebased = owner.push(pid, "late", 0, R"([{"op":"set","path":["k2"],"value":"mine"}])");
    ASSERT_EQ(rebased.status, 200) << rebased.body.substr(0, 200);
    const json answer = json::parse(rebased.body);
    ASSERT_EQ(answer["batches"].size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(answer["batches"][i], body["batches"][i]) << i;
    EXPECT_EQ(answer["batches"][4]["ops"], json::parse(R"([{"op":"set","path":["k2"],"value":"mine"}])"));
    ASSERT_EQ(answer["conflicts"].size(), 1u);
    EXPECT_EQ(answer["conflicts"][0]["rev"], 3);
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace zd
