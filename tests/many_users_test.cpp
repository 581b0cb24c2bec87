// Many users' large work at once on real sockets: large pushes of several users never hold more
// of the memory budget together than it allows (a charge larger than the budget runs alone), a
// read that waits for its charge holds no cached document meanwhile, and another user's small
// requests, even when their document must be rebuilt from many stored pushes, are answered while
// large work holds the whole budget. The budget is shrunk through its options where it matters.
#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "lib.hpp"
#include "memory_budget.hpp"
#include "ops.hpp"
#include "routes/auth.hpp"
#include "routes/projects.hpp"
#include "support/async.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string request_head(const std::string& method, const std::string& target, const std::string& token,
                         std::optional<std::uint64_t> length = std::nullopt) {
    std::string head = method + " " + target + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n";
    if (length) head += "content-type: application/json\r\ncontent-length: " + std::to_string(*length) + "\r\n";
    return head + "\r\n";
}

// One `set` of `key` to [{"a":1},{"a":1},...] of about `bytes` (a tree about 25 times its text).
std::string objects_push(const std::string& client_id, std::int64_t base, const std::string& key, std::size_t bytes) {
    std::string items;
    items.reserve(bytes + 8);
    while (items.size() < bytes) items += items.empty() ? R"({"a":1})" : R"(,{"a":1})";
    return R"({"client_id":")" + client_id + R"(","base_rev":)" + std::to_string(base) + R"(,"ops":[{"op":"set","path":[")" +
           key + R"("],"value":[)" + items + "]}]}";
}

std::string string_push(const std::string& client_id, std::int64_t base, const std::string& key, std::size_t bytes, char c) {
    return R"({"client_id":")" + client_id + R"(","base_rev":)" + std::to_string(base) + R"(,"ops":[{"op":"set","path":[")" +
           key + R"("],"value":")" + std::string(bytes, c) + "\"}]}";
}

template <class P>
bool eventually(P p, std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

// Bytes the allocator has handed out now, of every arena and mapped chunk.
std::uint64_t allocated() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

class ManyUsers : public ::testing::Test {
protected:
    test::TestState t{[](Config& c) {
        c.rate_auth_per_min = 100000;
        c.rate_api_per_min = 100000;
    }};
    AppState& st = t.state();
    test::InProcessHttp server;
    std::uint16_t port = 0;

    struct User {
        zd::auth::AuthUser user;
        std::string token;
        std::string pid;
        std::int64_t rev = 0;
    };

    // A user with a project of its own holding `doc`.
    User make_user(const std::string& name, const std::string& doc = "{}") {
        User u;
        u.user.user_id =
            st.db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", false); });
        u.user.username = name;
        u.token = test::session_token(st, u.user.user_id);
        const std::string tid = st.db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, u.user.user_id});
            return id;
        });
        const pj::ProjectMeta m = st.db.run_sync([&](Tx& tx) { return pj::create_in(tx, tid, u.user, "Doc", doc); });
        u.pid = m.id;
        u.rev = m.rev;
        return u;
    }

    void start(MemoryBudgetOptions budget = {}) {
        st.budget = MemoryBudget(budget);
        port = server.start(zd::app(st), {});
    }

    void TearDown() override { server.stop(); }

    test::HttpResponse push(User& u, const std::string& body, std::chrono::milliseconds within) {
        test::RawConn c(port);
        c.send(request_head("POST", "/api/projects/" + u.pid + "/ops", u.token, body.size()) + body);
        auto r = c.read_response(within);
        if (r.status == 200) u.rev = json::parse(r.body).value("rev", u.rev);
        return r;
    }
};

TEST_F(ManyUsers, LargePushesOfSeveralUsersNeverHoldMoreThanTheBudgetTogether) {
    // A budget of 8 MiB and a slice of 2 MiB: each push below is charged about 14 MB (its text
    // and a tree about 25 times it), more than the whole budget, so it must run alone.
    start({.total = 8 << 20, .floor = 64 << 10, .slice = 2 << 20, .small = 512 << 10});
    constexpr int kUsers = 4;
    constexpr int kRounds = 3;
    std::vector<User> users;
    for (int i = 0; i < kUsers; ++i) users.push_back(make_user("user" + std::to_string(i)));
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> statuses(kUsers);
    for (int i = 0; i < kUsers; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                User& u = users[static_cast<std::size_t>(i)];
                statuses[static_cast<std::size_t>(i)].push_back(
                    push(u, objects_push("c" + std::to_string(i), u.rev, "data", 512 << 10), 60s).status);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& s : statuses) EXPECT_EQ(s, std::vector<int>(kRounds, 200));
    EXPECT_GT(st.budget.largest(), st.budget.total()) << "each push was charged more than the whole budget";
    // Two of them held at once would have asked for twice the largest.
    EXPECT_LE(st.budget.peak_held(), std::max(st.budget.largest(), st.budget.total() + (std::uint64_t{2} << 20)));
    EXPECT_LT(st.budget.peak_held(), 2 * st.budget.largest());
    EXPECT_TRUE(eventually([&] { return st.budget.available() == st.budget.total(); }, 5s));
}

// A large body pushed to a document that must be rebuilt from large stored texts (the allocator
// trimmed around the rebuild) is written whole, on the head or behind it.
TEST_F(ManyUsers, ALargeBodyPushedToADocumentRebuiltFromLargeTextsIsWrittenWhole) {
    start({});
    for (const std::int64_t behind : {0, 1}) {
        SCOPED_TRACE(behind);
        User alice = make_user("alice" + std::to_string(behind));
        for (const char* key : {"one", "two", "three"})
            ASSERT_EQ(push(alice, objects_push("a", alice.rev, key, 512 << 10), 60s).status, 200);
        st.heads.forget(alice.pid);
        ASSERT_FALSE(st.heads.cached_rev(alice.pid));
        const std::int64_t head = alice.rev;
        const auto r = push(alice, objects_push("b", head - behind, "four", 768 << 10), 60s);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_EQ(alice.rev, head + 1);
        test::RawConn c(port);
        c.send(request_head("GET", "/api/projects/" + alice.pid, alice.token));
        const json doc = json::parse(c.read_response(60s).body)["snapshot"];
        for (const auto& [key, bytes] : {std::pair<const char*, std::size_t>{"one", 512 << 10}, {"two", 512 << 10},
                                         {"three", 512 << 10}, {"four", 768 << 10}})
            EXPECT_EQ(doc[key].size(), json::parse(objects_push("x", 0, key, bytes))["ops"][0]["value"].size()) << key;
    }
}

TEST_F(ManyUsers, AReadWaitingForItsChargeHoldsNoCachedDocument) {
    // Charges over 512 KiB wait for the budget, which the test holds whole.
    start({.total = 8 << 20, .floor = 64 << 10, .slice = 2 << 20, .small = 512 << 10});
    User alice = make_user("alice");
    // Cached as a tree of about 13 MB after the push, its text not written yet.
    ASSERT_EQ(push(alice, objects_push("a", alice.rev, "data", 512 << 10), 60s).status, 200);
    ASSERT_EQ(st.heads.cached_rev(alice.pid), alice.rev);
    const std::uint64_t cached = st.heads.bytes_of(alice.pid);
    ASSERT_GT(cached, std::uint64_t{8} << 20);

    Charge all = test::run_sync(st.budget.acquire(st.budget.total(), "someone"));
    test::RawConn reader(port);
    reader.send(request_head("GET", "/api/projects/" + alice.pid, alice.token));
    ASSERT_TRUE(eventually([&] { return st.budget.waiting() == 1; }, 10s)) << "the read's answer waits for its charge";
    // Large work elsewhere has the cache make room: what it lets go is freed, not kept alive by
    // the waiting read.
    const std::uint64_t before = allocated();
    st.heads.make_room(std::uint64_t{1} << 40);
    EXPECT_FALSE(st.heads.cached_rev(alice.pid));
    EXPECT_TRUE(eventually([&] { return allocated() + cached / 2 < before; }, 5s))
        << "allocated " << before << " before, " << allocated() << " after the cache let go of " << cached;
    all.release();
    const auto r = reader.read_response(60s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["snapshot"]["data"].size(), json::parse(objects_push("a", 0, "data", 512 << 10))["ops"][0]["value"].size());
}

TEST_F(ManyUsers, SmallRequestsWhoseDocumentMustBeRebuiltFromManyPushesAreServedBesideLargeWork) {
    // The default budget (64 MiB, a slice of 16 MiB for charges up to 8 MiB). Bob's project of
    // about 200 KB takes 99 pushes, as an editor working on it does: 40 KB each, or 1 KB and
    // 40 KB in turn. The next push is the one that stores the periodic snapshot, which a push
    // whose document must be rebuilt is charged for beside the rebuild.
    start({});
    std::string doc = R"({"title":"small","items":[)";
    for (int i = 0; i < 40; ++i) doc += (i ? ",\"" : "\"") + std::string(5000, 'x') + "\"";
    doc += "]}";
    struct History {
        const char* what;
        std::size_t even, odd;  // bytes of the pushes in turn
    };
    const History histories[] = {{"40 KB pushes", 40000, 40000}, {"1 KB and 40 KB pushes in turn", 1000, 40000}};
    struct Case {
        const char* what;
        std::size_t push_bytes;  // 0: the GET of the project
    };
    const Case cases[] = {{"GET of the project", 0}, {"push of 40 KB", 40000}, {"push of 1 KB", 1000}};
    // Work larger than the whole budget runs alone as long as this holds it.
    Charge alone = test::run_sync(st.budget.acquire(4 * st.budget.total(), "someone"));
    int n = 0;
    for (const History& h : histories) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(h.what) + ", " + c.what);
            User bob = make_user("bob" + std::to_string(n++), doc);
            for (int i = 0; i < 99; ++i) {
                const std::int64_t base = bob.rev;
                const std::string value(i % 2 ? h.odd : h.even, static_cast<char>('a' + i % 26));
                bob.rev = st.db.run_sync([&](Tx& tx) {
                    return pj::push_inner(tx, st, bob.pid, bob.user, "b", base, {Op::set({i % 2 ? "note" : "note1"}, json(value))});
                }).rev;
            }
            // The document left the cache: its rebuild reads the stored pushes since its last
            // snapshot.
            st.heads.remove(bob.pid);
            st.ops_texts.remove(bob.pid);
            const auto from = Clock::now();
            test::HttpResponse r;
            try {
                if (c.push_bytes) {
                    r = push(bob, string_push("b", bob.rev, "note", c.push_bytes, 'z'), 10s);
                } else {
                    test::RawConn conn(port);
                    conn.send(request_head("GET", "/api/projects/" + bob.pid, bob.token));
                    r = conn.read_response(10s);
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "no answer while large work holds the budget: " << e.what();
                continue;
            }
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
            EXPECT_LT(Clock::now() - from, 5s);
            if (c.push_bytes) {
                EXPECT_EQ(bob.rev, 100);
            }
        }
    }
    EXPECT_EQ(st.budget.waiting(), 0u);
    // Handed back once each answer has gone out, which may be just after the client has it.
    EXPECT_TRUE(eventually([&] { return st.budget.slice_available() == std::uint64_t{16} << 20; }, 5s))
        << "served from the slice and handed back: " << st.budget.slice_available();
}

}  // namespace
}  // namespace zd
