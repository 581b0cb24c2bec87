// The cache of stored operation texts behind the pull: its byte budget, and pull answers that
// stay byte for byte what they were with the cache cold, warm or partly filled, after a username
// change and after the project's deletion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "lib.hpp"
#include "ops.hpp"
#include "ops_cache.hpp"
#include "routes/account_data.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "routes/projects.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using nlohmann::ordered_json;

OpsText text_of(std::size_t size, char fill) { return std::make_shared<const std::string>(size, fill); }

// ---------------------------------------------------------------------------------------------
// The cache alone

TEST(OpsTextCache, LeastRecentlyUsedLeaveBeyondTheBudget) {
    constexpr std::size_t kText = 1000;
    constexpr std::size_t kCost = kText + OpsTextCache::kEntryOverhead;
    OpsTextCache cache(3 * kCost);
    cache.put("p", 1, text_of(kText, 'a'));
    cache.put("p", 2, text_of(kText, 'b'));
    cache.put("q", 1, text_of(kText, 'c'));
    EXPECT_EQ(cache.bytes(), 3 * kCost);
    // Using p/1 makes p/2 the least recently used; the next entry pushes it out.
    ASSERT_TRUE(cache.find("p", {1})[0]);
    cache.put("q", 2, text_of(kText, 'd'));
    const auto p = cache.find("p", {1, 2, 3});
    const auto q = cache.find("q", {1, 2});
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(*p[0], std::string(kText, 'a'));
    EXPECT_FALSE(p[1]) << "the least recently used entry left";
    EXPECT_FALSE(p[2]);
    EXPECT_EQ(*q[0], std::string(kText, 'c'));
    EXPECT_EQ(*q[1], std::string(kText, 'd'));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * kCost);

    // A text larger than the whole budget is not kept and pushes nothing out.
    cache.put("r", 1, text_of(3 * kCost - OpsTextCache::kEntryOverhead + 1, 'e'));
    EXPECT_FALSE(cache.find("r", {1})[0]);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(OpsTextCache, SharedTextsOutliveTheirEntriesAndRemoveTakesOneProject) {
    OpsTextCache cache(std::size_t{1} << 20);
    cache.put("p", 1, text_of(10, 'a'));
    cache.put("p", 2, text_of(10, 'b'));
    cache.put("q", 1, text_of(10, 'c'));
    cache.put("p", 1, text_of(10, 'z'));  // a revision's text never changes: the first stays
    const OpsText held = cache.find("p", {1})[0];
    cache.remove("p");
    cache.remove("nope");
    EXPECT_EQ(*held, std::string(10, 'a')) << "a holder keeps its text";
    EXPECT_FALSE(cache.find("p", {1})[0]);
    EXPECT_FALSE(cache.find("p", {2})[0]);
    EXPECT_TRUE(cache.find("q", {1})[0]);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 10 + OpsTextCache::kEntryOverhead);
    // A handle shares the same cache.
    const OpsTextCache handle = cache;
    handle.remove("q");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Pull answers through the service

struct Site {
    test::TestState t;
    AppState& st = t.state();
    http::Service service{st, routes::api_router(1 << 20)};
    zd::auth::AuthUser owner;
    std::string token, tid, pid;

    Site() {
        owner.user_id = st.db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, "olga", "olga", std::nullopt, "x", false); });
        owner.username = "olga";
        token = test::session_token(st, owner.user_id);
        tid = st.db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, owner.user_id});
            return id;
        });
        pid = st.db.run_sync([&](Tx& tx) { return pj::create_in(tx, tid, owner, "Doc", "{}"); }).id;
    }

    std::int64_t push(std::int64_t base, const std::string& ops_json) {
        const auto list = ops::parse_ops(ops_json);
        return st.db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, pid, owner, "c1", base, list); }).rev;
    }
    // A revision stored as text in another form than the server writes.
    void store(std::int64_t rev, const std::string& ops_text) {
        st.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, 'old', ?3, 7, ?4)",
                    Params{pid, rev, owner.user_id, ops_text});
            tx.exec("UPDATE projects SET rev = ?1 WHERE id = ?2", Params{rev, pid});
        });
    }
    http::Response pull(std::int64_t since) {
        return test::call(service, "GET", "/api/projects/" + pid + "/ops?since=" + std::to_string(since), token);
    }
    // The answer written from the operations read the long way, without the cache.
    std::string reference(std::int64_t since) {
        return st.db.run_sync([&](Tx& tx) {
            return ordered_json(pj::pull_read(tx, pid, owner.user_id, since)).dump(-1, ' ', false, json::error_handler_t::replace);
        });
    }
    std::string stored_ops(std::int64_t rev) {
        return st.db.run_sync([&](Tx& tx) {
            return *tx.row("SELECT ops FROM revisions WHERE project_id = ?1 AND rev = ?2", Params{pid, rev},
                           [](const Row& r) { return r.text(0); });
        });
    }
};

// Revisions 1..6: written by the server, stored in other forms, with unicode and escapes.
std::int64_t fill(Site& s) {
    std::int64_t head = s.push(0, R"([{"op":"set","path":["a"],"value":{"z":1,"a":[0.5,-0.0,1e300]}}])");
    head = s.push(head, R"([{"op":"set","path":["\u00e9\"\n"],"value":"\ud83d\ude00"}])");
    s.store(++head, R"([ {"value": {"b": 2, "a": "\u00e9\/"}, "path": ["other"], "op": "set"} ])");
    s.store(++head, R"([["set",["n"],1.0E2]])");
    head = s.push(head, R"([{"op":"del","path":["a"]}])");
    head = s.push(head, R"([{"op":"set","path":["empty"],"value":{"o":{},"l":[]}}])");
    return head;
}

TEST(PullCache, AnswersEqualColdWarmAndPartlyCached) {
    Site s;
    const std::int64_t head = fill(s);
    ASSERT_EQ(head, 6);
    // Cold: nothing cached; the pull fills the cache with the window's texts.
    EXPECT_EQ(s.st.ops_texts.size(), 0u);
    auto cold = s.pull(3);
    ASSERT_EQ(cold.status, 200) << cold.body;
    EXPECT_EQ(cold.body, s.reference(3));
    EXPECT_EQ(s.st.ops_texts.size(), 3u);
    // Partly cached: revisions 1..3 and 7..8 read, 4..6 from the cache, in several runs.
    const std::int64_t later = s.push(s.push(head, R"([{"op":"set","path":["b"],"value":1}])"), R"([{"op":"set","path":["c"],"value":[]}])");
    ASSERT_EQ(later, 8);
    for (const std::int64_t since : {0, -5, 2, 3, 7, 8, 100}) {
        SCOPED_TRACE(since);
        auto r = s.pull(since);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, s.reference(since));
    }
    EXPECT_EQ(s.st.ops_texts.size(), 8u);
    // Warm: everything from the cache, the same bytes.
    auto warm = s.pull(0);
    EXPECT_EQ(warm.body, s.reference(0));
    EXPECT_EQ(s.st.ops_texts.size(), 8u);
}

TEST(PullCache, MembersAreReadEveryTimeOperationsComeFromTheCache) {
    Site s;
    const std::int64_t head = fill(s);
    const std::string before = s.pull(0).body;
    ASSERT_NE(before.find("\"username\":\"olga\""), std::string::npos);
    // The user renames; the stored operations of revision 1 are changed behind the server's back,
    // which shows where the next answer takes them from.
    const std::string original = s.stored_ops(1);
    s.st.db.run_sync([&](Tx& tx) {
        tx.exec("UPDATE users SET username = 'olga2' WHERE id = ?1", Params{s.owner.user_id});
        tx.exec("UPDATE revisions SET ops = '[]' WHERE project_id = ?1 AND rev = 1", Params{s.pid});
    });
    const std::string after = s.pull(0).body;
    EXPECT_EQ(after.find("\"username\":\"olga\""), std::string::npos);
    EXPECT_NE(after.find("\"username\":\"olga2\""), std::string::npos);
    EXPECT_NE(after.find("\"ops\":" + original), std::string::npos) << "revision 1 spliced from the cache";
    // Put back, the answer is the reference under the new name.
    s.st.db.run_sync([&](Tx& tx) {
        tx.exec("UPDATE revisions SET ops = ?1 WHERE project_id = ?2 AND rev = 1", Params{original, s.pid});
    });
    EXPECT_EQ(after, s.reference(0));
    EXPECT_EQ(s.st.ops_texts.size(), static_cast<std::size_t>(head));
}

TEST(PullCache, ADeletedProjectLeavesNothingCached) {
    Site s;
    fill(s);
    ASSERT_EQ(s.pull(0).status, 200);
    ASSERT_GT(s.st.ops_texts.size(), 0u);
    auto del = test::call(s.service, "DELETE", "/api/projects/" + s.pid, s.token);
    ASSERT_EQ(del.status, 204) << del.body;
    EXPECT_EQ(s.st.ops_texts.size(), 0u);
    EXPECT_EQ(s.st.ops_texts.bytes(), 0u);
    for (const std::int64_t since : {0, 3}) EXPECT_EQ(s.pull(since).status, 404);
    EXPECT_EQ(s.st.ops_texts.size(), 0u);
}

TEST(PullCache, AnAccountDeletionDropsItsProjectsTexts) {
    Site s;
    fill(s);
    ASSERT_EQ(s.pull(0).status, 200);
    const std::size_t first = s.st.ops_texts.size();
    // A second project of the same team, whose texts stay.
    const std::string deleted = s.pid;
    s.pid = s.st.db.run_sync([&](Tx& tx) { return pj::create_in(tx, s.tid, s.owner, "Other", "{}"); }).id;
    s.push(0, R"([{"op":"set","path":["x"],"value":1}])");
    ASSERT_EQ(s.pull(0).status, 200);
    ASSERT_EQ(s.st.ops_texts.size(), first + 1);
    // What an account deletion calls after its commit for the projects of its removed teams.
    routes::account::close_hubs(s.st, {deleted});
    EXPECT_EQ(s.st.ops_texts.size(), 1u);
    EXPECT_EQ(s.pull(0).body, s.reference(0));
}

}  // namespace
}  // namespace zd
