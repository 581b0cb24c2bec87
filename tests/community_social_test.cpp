// Moderation and social routes of the community catalogue against the real server: likes (with
// parallel likers), item reports with the hourly limit and automatic hiding, the moderation
// actions and their state table, the report list and review queue, author blocking and its
// effects, and community author profiles with the website/first-link pairing.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "config.hpp"
#include "db.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "support/server.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HeaderList;
using test::HttpResponse;
using test::ServerOptions;
using test::TestServer;

// An account as the tests use it: `id` goes into SQL and admin paths, `token` into the
// Authorization header that `call()` builds.
struct User {
    std::string id;
    std::string token;
};

// One running server per test, plus helpers that work on it from two sides. Requests go through
// HTTP by way of `call()`, while `exec`, `text` and `count` open the server's own database file,
// so a test can set up states the routes would not produce and check what was really stored.
struct Live {
    TestServer srv;

    // `srv` is built in the initializer list, so its options come from a static function that
    // needs no finished `Live`.
    explicit Live(std::optional<std::string> toml = std::nullopt) : srv(options(std::move(toml))) {}

    static ServerOptions options(std::optional<std::string> toml) {
        ServerOptions o;
        // The general request, login and publish limits are lifted far above what a test sends;
        // the like race alone makes 192 requests (64 × 2 likes and 32 × 2 unlikes). The hourly
        // report limit is not among them, and a test that needs it small passes it in `toml`.
        o.env = {{"ZD_REVEV_RATE_API_PER_MIN", "1000000"},
                 {"ZD_REVEV_RATE_AUTH_PER_MIN", "1000000"},
                 {"ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR", "1000"}};
        o.config_toml = std::move(toml);
        return o;
    }

    fs::path db_path() const { return srv.data_dir() / "zd-revev.sqlite3"; }
    // Every helper call opens its own handle, so nothing is held open between a setup step and the
    // request that follows it.
    Db db() const { return Db::open(db_path()); }
    std::int64_t count(const std::string& sql, const Params& p = {}) const {
        Db d = db();
        return test::count(d, sql, p);
    }
    // Runs the statement in one transaction that has ended when `exec` returns, so the next
    // request already sees the change. It bypasses the server's rules: side data such as the
    // search index must be adjusted by the test itself.
    void exec(const std::string& sql, const Params& p = {}) const {
        db().run_sync([&](Tx& tx) { tx.exec(sql, p); });
    }
    // First column of the row as text. SQL NULL comes back as the word "NULL", which keeps it
    // apart from an empty string in comparisons. The query has to yield a row, because the result
    // is dereferenced without a check.
    std::string text(const std::string& sql, const Params& p = {}) const {
        return *db().run_sync([&](Tx& tx) {
            return tx.row(sql, p, [](const Row& r) { return r.is_null(0) ? std::string("NULL") : r.text(0); });
        });
    }

    // Creates the account and its session directly in the database instead of through the HTTP
    // routes. The session comes second because it needs the new user id. The display name differs
    // from the name ("bob" gets "bob Display"), so a test can tell which of the two a response
    // carries.
    User user(const std::string& name, bool admin = false) const {
        Db d = db();
        User u;
        u.id = d.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name + " Display", std::nullopt, "x", admin); });
        u.token = d.run_sync([&](Tx& tx) { return auth::create_session(tx, Config::defaults(), u.id, "127.0.0.1"); }).access_token;
        return u;
    }

    // A null `u` sends no Authorization header and so makes an anonymous request. The JSON content
    // type depends on whether a payload was passed, not on its content; likes, for example, go out
    // without either.
    HttpResponse call(const std::string& method, const std::string& target, const User* u,
                      const std::optional<std::string>& payload = std::nullopt) const {
        HeaderList h;
        if (u) h.emplace_back("authorization", "Bearer " + u->token);
        if (payload) h.emplace_back("content-type", "application/json");
        return srv.request(method, target, h, payload.value_or(""));
    }
    // A public preset by `u`; returns its id.
    std::string item(const User& u, const std::string& name) const {
        json b = {{"kind", "preset"},
                  {"name", name},
                  {"license", "CC-BY-4.0"},
                  {"data", {{"preset", {{"effect", "rainbow"}, {"params", json::object()}}}}}};
        auto r = call("POST", "/api/community/items", &u, b.dump());
        // EXPECT rather than ASSERT, since a fatal gtest assertion can only be used in a function
        // returning void.
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body)["id"];
    }
    // Reads the table, not the API, so it also works for items that the users of the test can no
    // longer see.
    std::string status(const std::string& id) const {
        return text("SELECT status FROM community_items WHERE id = ?1", {id});
    }
    // PUT sets the like and DELETE takes it back; neither carries a body.
    HttpResponse like(const User& u, const std::string& id, bool on = true) const {
        return call(on ? "PUT" : "DELETE", "/api/community/items/" + id + "/like", &u);
    }
    HttpResponse report(const User& u, const std::string& id, const json& b) const {
        return call("POST", "/api/community/items/" + id + "/report", &u, b.dump());
    }
    HttpResponse moderate(const User& u, const std::string& id, const json& b) const {
        return call("POST", "/api/community/admin/items/" + id + "/moderate", &u, b.dump());
    }
    HttpResponse block(const User& u, const std::string& uid, const json& b) const {
        return call("POST", "/api/community/admin/authors/" + uid + "/block", &u, b.dump());
    }
    HttpResponse profile(const User& u, const json& b) const {
        return call("PUT", "/api/community/me/profile", &u, b.dump());
    }
    // 1 when the item is in the search index, 0 when it is not. The index row is found through the
    // rowid it shares with the item; for an unknown id the inner query gives NULL, which matches
    // nothing, so the answer is 0 as well.
    std::int64_t fts_rows(const std::string& id) const {
        return count("SELECT COUNT(*) FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1)", {id});
    }
};

std::string msg(const HttpResponse& r) {
    // Parsing with exceptions off turns a non-JSON body into a discarded value, which is not an
    // object. The raw body is returned then, so a failed comparison shows what the server really
    // said.
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : r.body;
}

// ---------------------------------------------------------------------------------------------
// Likes

TEST(CommunityLikes, CounterMovesOnlyWhenARowChanges) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob"), cid = l.user("cid");
    const std::string id = l.item(ann, "Glow");

    auto r = l.like(bob, id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"likes":1,"liked":true})");
    // Repeating a like succeeds with the same state. The row already exists, so the counter stays
    // at 1.
    EXPECT_EQ(l.like(bob, id).body, R"({"likes":1,"liked":true})");
    // Taking back a like that was never given also succeeds and must not subtract Bob's like from
    // the counter.
    EXPECT_EQ(l.like(cid, id, false).body, R"({"likes":1,"liked":false})");
    EXPECT_EQ(l.like(cid, id).body, R"({"likes":2,"liked":true})");
    EXPECT_EQ(l.like(bob, id, false).body, R"({"likes":1,"liked":false})");
    // Bob's row is gone and Cid's is left, which agrees with the counter of 1 in the last answer.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_likes WHERE item_id = ?1", {id}), 1);

    // A counter out of step with the rows never goes below zero.
    l.exec("UPDATE community_items SET likes = 0 WHERE id = ?1", {id});
    // Cid still has a row here, so this unlike does delete one: 0 - 1 is held at 0 and the row
    // goes all the same.
    EXPECT_EQ(l.like(cid, id, false).body, R"({"likes":0,"liked":false})");
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_likes WHERE item_id = ?1", {id}), 0);
    // Likes and unlikes leave no trace in the audit table, unlike reports and moderation.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM audit WHERE action LIKE 'community.%like%'"), 0);
}

TEST(CommunityLikes, RefusalsByVisibilityStatusAndAuthor) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob"), root = l.user("root", true);
    const std::string id = l.item(ann, "Glow");

    // Unliking is refused as well, although the author can have no like to take back.
    for (bool on : {true, false}) {
        auto r = l.like(ann, id, on);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(msg(r), "you cannot like your own item");
    }
    // Without a login the answer is 401 even though the item itself is public.
    EXPECT_EQ(l.call("PUT", "/api/community/items/" + id + "/like", nullptr).status, 401);
    EXPECT_EQ(l.like(bob, "nope").status, 404);

    // Bob's like is placed while the item is public, so there is a row that the refused unlikes
    // below could wrongly remove.
    l.like(bob, id);
    l.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", {id});
    struct Case { const User* who; int status; };
    // The order of checks shows here. Visibility comes first, so Bob gets 404. Root and Ann can
    // see the hidden item and reach the status check, and Ann gets the status message rather than
    // the one about her own item, so status is tested before authorship.
    for (auto c : {Case{&root, 400}, Case{&ann, 400}, Case{&bob, 404}}) {
        auto r = l.like(*c.who, id, false);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) EXPECT_EQ(msg(r), "only public items can be liked");
    }
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_likes WHERE item_id = ?1", {id}), 1);  // row stays

    // A blocked author's public item: invisible to everybody but administrators.
    l.exec("UPDATE community_items SET status = 'public' WHERE id = ?1", {id});
    // The flag is written straight to the table: the item row stays 'public', and the author's
    // block alone has to hide it.
    l.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 1)", {ann.id});
    // Bob cannot even withdraw his earlier like while the author is blocked, so his row still
    // counts in the next answer.
    EXPECT_EQ(l.like(bob, id, false).status, 404);
    // 2 is Bob's remaining like plus the one root adds now.
    EXPECT_EQ(l.like(root, id).body, R"({"likes":2,"liked":true})");
}

TEST(CommunityLikes, SixtyFourParallelUsersLeaveAnExactCount) {
    Live l;
    const User ann = l.user("ann");
    const std::string id = l.item(ann, "Glow");
    std::vector<User> users;
    // All accounts are made before the first thread starts. The threads hold a reference to this
    // vector and read from it without a lock, so it must not grow any more.
    for (int i = 0; i < 64; ++i) users.push_back(l.user("u" + std::to_string(i)));

    // Everybody likes twice; the even ones then unlike twice.
    std::atomic<int> failures{0};
    // `i` is captured by value because the loop variable changes while the threads run. Each
    // thread acts for a different user, so the contention is on the item's counter, not on a
    // single like row.
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
            // The second round must change nothing. If two requests read the same counter value,
            // or a repeat were counted, the total would drift away from 32.
            for (int k = 0; k < 2; ++k)
                if (l.like(users[i], id).status != 200) ++failures;
            if (i % 2 == 0)
                for (int k = 0; k < 2; ++k)
                    if (l.like(users[i], id, false).status != 200) ++failures;
        });
    // Joined before any check, so that every request has been answered when the counter is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The 32 odd users keep their like. Counter and rows are checked separately, since either
    // could be wrong alone.
    EXPECT_EQ(l.count("SELECT likes FROM community_items WHERE id = ?1", {id}), 32);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_likes WHERE item_id = ?1", {id}), 32);
}

// ---------------------------------------------------------------------------------------------
// Reports

TEST(CommunityReports, ValidationOrderAndConflicts) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob"), root = l.user("root", true);
    const std::string id = l.item(ann, "Glow");

    // Reasons are compared exactly: neither a capital letter nor the leading space in the next
    // request is forgiven.
    auto r = l.report(bob, id, {{"reason", "Spam"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(msg(r), "reason must be one of spam, offensive, copyright, malware, broken, other");
    EXPECT_EQ(l.report(bob, id, {{"reason", " spam"}}).status, 400);
    // 422 comes from reading the body (null where text is expected, or no reason at all), whereas
    // 400 means the body was well formed but a value in it was refused.
    EXPECT_EQ(l.report(bob, id, {{"reason", "spam"}, {"detail", nullptr}}).status, 422);
    EXPECT_EQ(l.report(bob, id, json::object()).status, 422);
    // One character over the limit of 2000.
    r = l.report(bob, id, {{"reason", "spam"}, {"detail", std::string(2001, 'x')}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(msg(r), "text longer than 2000 characters");
    // Root is an administrator, so the refusal to report one's own item makes no exception for the
    // role.
    r = l.report(root, l.item(root, "Mine"), {{"reason", "spam"}});
    EXPECT_EQ(msg(r), "you cannot report your own item");

    // The raw text has 2004 characters, 2000 of them left after trimming. It is accepted, so the
    // limit applies to the trimmed text, and that is what gets stored.
    r = l.report(bob, id, {{"reason", "broken"}, {"detail", "  " + std::string(2000, 'y') + "\n "}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(l.text("SELECT detail FROM community_reports WHERE item_id = ?1", {id}), std::string(2000, 'y'));
    // A different reason does not make it a new report: what counts is the pair of item and
    // reporter.
    r = l.report(bob, id, {{"reason", "spam"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(msg(r), "you already reported this item");
    // 1 also shows that none of the refused attempts above had touched the counter.
    EXPECT_EQ(l.count("SELECT reports FROM community_items WHERE id = ?1", {id}), 1);
    // The audit entry holds the reason, not the reporter's free text.
    EXPECT_EQ(l.text("SELECT detail FROM audit WHERE action = 'community.report'"), "broken");
}

TEST(CommunityReports, HourlyLimitComesBeforeTheConflict) {
    // Two reports per hour, so the third request within the window is already over the limit.
    Live l("community_reports_per_hour = 2\n");
    const User ann = l.user("ann"), bob = l.user("bob");
    const std::string a = l.item(ann, "A"), b = l.item(ann, "B"), c = l.item(ann, "C");
    EXPECT_EQ(l.report(bob, a, {{"reason", "spam"}}).status, 201);
    EXPECT_EQ(l.report(bob, b, {{"reason", "spam"}}).status, 201);
    // `c` has not been reported yet and would otherwise be accepted; `a` was reported by Bob and
    // would otherwise answer 409. Both get 429, so the limit is checked before the duplicate.
    for (const auto& id : {c, a}) {
        auto r = l.report(bob, id, {{"reason", "spam"}});
        EXPECT_EQ(r.status, 429);
        // The wait is given as 600 seconds, although the window itself is an hour long.
        EXPECT_EQ(r.header("retry-after"), "600");
    }
    // A report exactly one hour old no longer counts.
    l.exec("UPDATE community_reports SET created_at = ?1 WHERE item_id = ?2",
           {db::now_ms() - 3600000 - 5, a});
    // With the report on `a` moved out of the window of 3600000 ms, only the one on `b` counts,
    // and this becomes the second of two allowed.
    EXPECT_EQ(l.report(bob, c, {{"reason", "spam"}}).status, 201);
    // The aged report no longer counts towards the limit but stays in the table.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_reports"), 3);
}

TEST(CommunityReports, ThresholdHidesAPublicItemOnce) {
    // The second open report is the one that hides the item.
    Live l("community_auto_hide_reports = 2\n");
    const User ann = l.user("ann"), bob = l.user("bob"), cid = l.user("cid"), dan = l.user("dan"),
               root = l.user("root", true);
    const std::string id = l.item(ann, "Glow");
    // Kept for comparison: automatic hiding must not look like an edit by the author.
    const std::int64_t updated = l.count("SELECT updated_at FROM community_items WHERE id = ?1", {id});
    ASSERT_EQ(l.report(bob, id, {{"reason", "spam"}}).status, 201);
    // One report is below the threshold of 2, so nothing changes yet.
    EXPECT_EQ(l.status(id), "public");
    ASSERT_EQ(l.report(cid, id, {{"reason", "spam"}}).status, 201);
    EXPECT_EQ(l.status(id), "hidden");
    EXPECT_EQ(l.text("SELECT status_reason FROM community_items WHERE id = ?1", {id}),
              "hidden automatically after reports, awaiting review");
    EXPECT_EQ(l.count("SELECT updated_at FROM community_items WHERE id = ?1", {id}), updated);
    // Hiding has to take the item out of the search index too, otherwise its text could still be
    // found.
    EXPECT_EQ(l.fts_rows(id), 0);
    // Dan is an ordinary user and can no longer see the item, so he gets 404. His report is not
    // stored, which lets him report successfully further down.
    EXPECT_EQ(l.report(dan, id, {{"reason", "spam"}}).status, 404);

    // Resolved reports no longer count: after unhiding, two new reporters are needed again.
    ASSERT_EQ(l.moderate(root, id, {{"action", "unhide"}}).status, 200);
    // First open report since the unhide, which closed Bob's and Cid's. Counting those two as well
    // would hide the item right here.
    ASSERT_EQ(l.report(dan, id, {{"reason", "spam"}}).status, 201);
    EXPECT_EQ(l.status(id), "public");
    // An administrator's report counts towards the threshold like anybody else's.
    ASSERT_EQ(l.report(root, id, {{"reason", "spam"}}).status, 201);
    EXPECT_EQ(l.status(id), "hidden");
    // The item's own counter is never reset by moderation: Bob, Cid, Dan and root make 4. The
    // threshold therefore cannot be read from this column, as only two of those are open.
    EXPECT_EQ(l.count("SELECT reports FROM community_items WHERE id = ?1", {id}), 4);

    // An administrator may report a hidden or deleted item; its status stays.
    const User root2 = l.user("root2", true);
    // A fresh administrator is needed, because root has already reported this item and would get
    // 409. The same goes for root3 below.
    EXPECT_EQ(l.report(root2, id, {{"reason", "other"}}).status, 201);
    EXPECT_EQ(l.status(id), "hidden");
    l.exec("UPDATE community_items SET status = 'deleted' WHERE id = ?1", {id});
    EXPECT_EQ(l.report(l.user("root3", true), id, {{"reason", "other"}}).status, 201);
    EXPECT_EQ(l.status(id), "deleted");
    EXPECT_EQ(l.report(ann, id, {{"reason", "other"}}).status, 404);  // the author no longer sees it
}

// ---------------------------------------------------------------------------------------------
// Moderation

TEST(CommunityModeration, ActionStateTable) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob"), root = l.user("root", true);
    // One row of the state table: the starting state, the action with its reason, and what must
    // hold afterwards.
    struct Case {
        const char* from;
        // When set, the item also has a version 2 waiting for review while version 1 is the
        // current one.
        bool pending_version;
        const char* action;
        const char* reason;
        const char* status;
        const char* status_reason;  // "NULL" for none
        std::int64_t version;
        const char* v2_review;  // review of version 2 afterwards ("" when there is none)
        bool in_search;
    };
    // A waiting version changes what two actions mean. `approve` makes version 2 current, and
    // `reject` refuses only version 2 and leaves the item public at version 1; without a waiting
    // version, `reject` hides the item just as `hide` does. `unhide` and `hide` act on the item
    // alone and leave version 2 waiting.
    const std::vector<Case> cases = {
        {"pending", false, "approve", "", "public", "NULL", 1, "", true},
        {"hidden", false, "unhide", "", "public", "NULL", 1, "", true},
        {"public", false, "hide", "", "hidden", "hidden by a moderator", 1, "", false},
        {"public", false, "hide", " spam\n", "hidden", "spam", 1, "", false},
        {"public", false, "reject", "", "hidden", "hidden by a moderator", 1, "", false},
        {"deleted", false, "unhide", "", "public", "NULL", 1, "", true},
        {"public", false, "delete", "", "deleted", "NULL", 1, "", false},
        {"public", false, "dismiss", "", "public", "NULL", 1, "", true},
        {"public", true, "approve", "", "public", "NULL", 2, "approved", true},
        {"public", true, "reject", "", "public", "NULL", 1, "rejected", true},
        {"public", true, "unhide", "", "public", "NULL", 1, "pending", true},
        {"public", true, "hide", "", "hidden", "hidden by a moderator", 1, "pending", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Names the failing row in the output, for example "public+P reject".
        SCOPED_TRACE(std::string(c.from) + (c.pending_version ? "+P " : " ") + c.action);
        const std::string id = l.item(ann, "Item" + std::to_string(n++));
        // Version 1 starts out unreviewed and is set to approved for every starting state but
        // 'pending', where the action itself has to approve it.
        l.exec("UPDATE community_versions SET review = 'pending' WHERE item_id = ?1", {id});
        if (std::string(c.from) != "pending")
            l.exec("UPDATE community_versions SET review = 'approved' WHERE item_id = ?1", {id});
        // Version 2 copies the content of version 1 but gets the name 'Second' and the size 7, so
        // that the checks below can tell which version the item shows. The item must also point to
        // it through `pending_version`.
        if (c.pending_version) {
            l.exec("INSERT INTO community_versions (item_id, version, name, changelog, data, blobs, sha256, size, "
                   "created_at, review) SELECT item_id, 2, 'Second', '', data, blobs, sha256, 7, created_at, 'pending' "
                   "FROM community_versions WHERE item_id = ?1",
                   {id});
            l.exec("UPDATE community_items SET pending_version = 2 WHERE id = ?1", {id});
        }
        l.exec("UPDATE community_items SET status = ?1 WHERE id = ?2", {std::string(c.from), id});
        // Items are published as public and so are already indexed. The entry is removed for the
        // other starting states, which means `approve` and `unhide` have to put it back for
        // `in_search` to hold.
        if (std::string(c.from) != "public") l.exec("DELETE FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1)", {id});
        // An open report from Bob, so that each row can also check that the action closes it.
        l.exec("INSERT INTO community_reports (id, item_id, reporter_id, reason, created_at) VALUES (?1, ?2, ?3, 'spam', 1)",
               {"r" + id, id, bob.id});

        // The reason is sent even when empty. For a hide, an empty one is replaced by the default
        // "hidden by a moderator", while " spam\n" is stored trimmed as "spam".
        auto r = l.moderate(root, id, {{"action", c.action}, {"reason", c.reason}});
        ASSERT_EQ(r.status, 200) << r.body;
        const json item = json::parse(r.body);
        EXPECT_EQ(item["status"], c.status);
        EXPECT_EQ(l.text("SELECT status_reason FROM community_items WHERE id = ?1", {id}), c.status_reason);
        EXPECT_EQ(item["version"], c.version);
        EXPECT_EQ(l.fts_rows(id), c.in_search ? 1 : 0);
        if (std::string(c.from) == "pending")
            EXPECT_EQ(l.text("SELECT review FROM community_versions WHERE item_id = ?1 AND version = 1", {id}), "approved");
        if (c.pending_version) {
            EXPECT_EQ(l.text("SELECT review FROM community_versions WHERE item_id = ?1 AND version = 2", {id}), c.v2_review);
            // Once version 2 is approved or rejected the pointer must be cleared; it stays 2 only
            // while the version still waits.
            const bool waiting = std::string(c.v2_review) == "pending";
            EXPECT_EQ(item["pending_version"], waiting ? json(2) : json(nullptr));
            // The item has taken over name and size from version 2, not merely its number.
            if (std::string(c.v2_review) == "approved") {
                EXPECT_EQ(item["name"], "Second");
                EXPECT_EQ(item["size"], 7);
            }
            if (std::string(c.v2_review) == "rejected")
                EXPECT_EQ(l.text("SELECT review_reason FROM community_versions WHERE item_id = ?1 AND version = 2", {id}),
                          "rejected by a moderator");
        }
        // Every action closes the open report and records its own name and the moderator,
        // `dismiss` included. If the report were still open, the query would find no row.
        EXPECT_EQ(l.text("SELECT resolution FROM community_reports WHERE item_id = ?1 AND resolved = 1 AND resolved_by = ?2",
                         {id, root.id}),
                  c.action);
        // The audit text is the action, a space and the trimmed reason. With no reason the space
        // remains, as in "unhide ".
        EXPECT_EQ(l.text("SELECT detail FROM audit WHERE action = 'community.moderate' AND target = ?1", {id}),
                  std::string(c.action) + " " + (std::string(c.reason).empty() ? "" : "spam"));
    }
}

TEST(CommunityModeration, RefusalsListAndQueue) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob"), root = l.user("root", true);
    const std::string a = l.item(ann, "A"), b = l.item(ann, "B"), c = l.item(ann, "C");

    // Actions are matched exactly, so the capital letter makes this one unknown.
    auto r = l.moderate(root, a, {{"action", "Hide"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(msg(r), "action must be approve, unhide, hide, reject, delete or dismiss");
    // The same unknown action on an item that does not exist gives 404, so the item is looked up
    // before the action is checked.
    EXPECT_EQ(l.moderate(root, "missing", {{"action", "Hide"}}).status, 404);
    r = l.moderate(root, a, {{"action", "hide"}, {"reason", std::string(501, 'x')}});
    EXPECT_EQ(msg(r), "text longer than 500 characters");
    // Neither refused request has hidden the item.
    EXPECT_EQ(l.status(a), "public");
    r = l.moderate(bob, a, {{"action", "hide"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(msg(r), "server administrators only");
    EXPECT_EQ(l.call("GET", "/api/community/admin/reports", &bob).status, 403);
    EXPECT_EQ(l.call("GET", "/api/community/admin/queue", &bob).status, 403);

    ASSERT_EQ(l.report(bob, a, {{"reason", "spam"}, {"detail", "d"}}).status, 201);
    ASSERT_EQ(l.report(bob, b, {{"reason", "other"}}).status, 201);
    // Closes the report on `b`, so that the plain list holds one entry and the full list two.
    ASSERT_EQ(l.moderate(root, b, {{"action", "dismiss"}}).status, 200);
    r = l.call("GET", "/api/community/admin/reports", &root);
    ASSERT_EQ(r.status, 200);
    json list = json::parse(r.body);
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    // The plain `json` type sorts object keys by name, so the order the server sends can only be
    // checked with `ordered_json`.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "item_id", "item_name", "item_status", "reporter", "reason", "detail",
                                              "created_at", "resolved", "resolution"}));
    EXPECT_EQ(list[0]["item_name"], "A");
    // The reporter is given by username, not by id or display name.
    EXPECT_EQ(list[0]["reporter"], "bob");
    EXPECT_EQ(list[0]["resolution"], nullptr);
    list = json::parse(l.call("GET", "/api/community/admin/reports?all=true", &root).body);
    ASSERT_EQ(list.size(), 2u);
    // A value that is not a proper boolean is refused instead of being taken as false.
    EXPECT_EQ(l.call("GET", "/api/community/admin/reports?all=yes", &root).status, 400);

    // Queue: hidden, pending and public-with-pending-version items; never deleted ones.
    ASSERT_EQ(l.moderate(root, a, {{"action", "hide"}}).status, 200);
    l.exec("UPDATE community_items SET status = 'deleted' WHERE id = ?1", {b});
    // Only the pointer on the item is set, with no version 2 stored. That is enough for the queue,
    // which still reports the number.
    l.exec("UPDATE community_items SET pending_version = 2 WHERE id = ?1", {c});
    list = json::parse(l.call("GET", "/api/community/admin/queue", &root).body);
    std::vector<std::string> ids;
    for (const auto& i : list) ids.push_back(i["id"]);
    // This test does not care about the order of the queue, so both lists are sorted before they
    // are compared.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = {a, c};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    for (const auto& i : list)
        if (i["id"] == c) EXPECT_EQ(i["pending_version"], 2);
}

TEST(CommunityModeration, CatalogueSwitchedOffAnswers404BeforeTheGate) {
    Live l("community_enabled = false\n");
    const User bob = l.user("bob"), root = l.user("root", true);
    // Bob is no administrator and would get 403 with the catalogue on; 404 shows that the switch
    // is tested before the role.
    EXPECT_EQ(l.call("GET", "/api/community/admin/queue", &bob).status, 404);
    EXPECT_EQ(l.call("GET", "/api/community/admin/reports", &root).status, 404);
    EXPECT_EQ(l.block(bob, root.id, {{"blocked", true}}).status, 404);
    EXPECT_EQ(l.like(bob, "x").status, 404);
    // The login is checked even before the switch, so an anonymous like still gets 401. The author
    // page below needs no login and therefore answers 404.
    EXPECT_EQ(l.call("PUT", "/api/community/items/x/like", nullptr).status, 401);
    EXPECT_EQ(l.report(bob, "x", {{"reason", "spam"}}).status, 404);
    EXPECT_EQ(l.call("GET", "/api/community/authors/bob", nullptr).status, 404);
}

// ---------------------------------------------------------------------------------------------
// Blocking

TEST(CommunityBlocking, FlagAuditAndEffects) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob"), root = l.user("root", true);
    const std::string id = l.item(ann, "Glow");

    // Refused even for `false`: the check looks at who is meant, not at what the flag would do.
    auto r = l.block(root, root.id, {{"blocked", false}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(msg(r), "you cannot block yourself");
    EXPECT_EQ(l.block(bob, ann.id, {{"blocked", true}}).status, 403);
    // Bob lacks the rights too, yet the answer is 422 and not 403: the body is read before the
    // role is checked, and `blocked` has no default.
    EXPECT_EQ(l.block(bob, ann.id, {{"reason", "x"}}).status, 422);
    EXPECT_EQ(l.block(root, "nobody", {{"blocked", true}}).status, 404);
    r = l.block(root, ann.id, {{"blocked", true}, {"reason", std::string(501, 'r')}});
    EXPECT_EQ(msg(r), "text longer than 500 characters");

    // The line break is dropped without a space in its place and the ends are trimmed, so "
    // bad\nfaith " becomes "badfaith", both in the author row and in the audit entry.
    r = l.block(root, ann.id, {{"blocked", true}, {"reason", " bad\nfaith " + std::string(100, ' ')}});
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(l.text("SELECT blocked_reason FROM community_authors WHERE user_id = ?1", {ann.id}), "badfaith");
    EXPECT_EQ(l.text("SELECT detail FROM audit WHERE action = 'community.block' AND target = ?1", {ann.id}), "badfaith");

    // Gone from listings and single reads for others; the row stays public.
    auto listed = [&](const User* u) {
        return json::parse(l.call("GET", "/api/community/items", u).body)["total"].get<int>();
    };
    EXPECT_EQ(listed(nullptr), 0);
    EXPECT_EQ(listed(&bob), 0);
    EXPECT_EQ(l.call("GET", "/api/community/items/" + id, &bob).status, 404);
    // The author can still open the item, although it is gone for Bob.
    EXPECT_EQ(l.call("GET", "/api/community/items/" + id, &ann).status, 200);
    EXPECT_EQ(l.status(id), "public");
    EXPECT_EQ(json::parse(l.call("GET", "/api/community/me/quota", &ann).body)["blocked"], true);
    // Built by hand because `item()` expects 201, and publishing must fail here.
    json b = {{"kind", "preset"}, {"name", "More"}, {"license", "CC-BY-4.0"},
              {"data", {{"preset", {{"effect", "rainbow"}, {"params", json::object()}}}}}};
    EXPECT_EQ(l.call("POST", "/api/community/items", &ann, b.dump()).status, 403);
    // The author page itself stays readable for everybody and shows the block as a flag.
    EXPECT_EQ(json::parse(l.call("GET", "/api/community/authors/ann", nullptr).body)["blocked"], true);

    ASSERT_EQ(l.block(root, ann.id, {{"blocked", false}, {"reason", "appeal"}}).status, 204);
    // Unblocking replaces the stored reason instead of clearing it.
    EXPECT_EQ(l.text("SELECT blocked_reason FROM community_authors WHERE user_id = ?1", {ann.id}), "appeal");
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM audit WHERE action = 'community.unblock'"), 1);
    // The item comes back without being touched, since blocking had never changed its status.
    EXPECT_EQ(listed(nullptr), 1);
    // Another administrator may be blocked too.
    EXPECT_EQ(l.block(root, l.user("root2", true).id, {{"blocked", true}}).status, 204);
}

// ---------------------------------------------------------------------------------------------
// Author profiles

TEST(CommunityProfiles, ReadDefaultsSumsAndCase) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob");
    // The user is stored as "ann"; letter case in the path does not matter.
    auto r = l.call("GET", "/api/community/authors/ANN", nullptr);
    ASSERT_EQ(r.status, 200) << r.body;
    json p = json::parse(r.body);
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "display_name", "bio", "website", "avatar_url", "links",
                                              "joined_at", "items", "likes", "downloads", "blocked"}));
    // Ann has saved no profile so far, so these are the defaults: empty text, null and an empty
    // list rather than absent keys.
    EXPECT_EQ(p["bio"], "");
    EXPECT_EQ(p["website"], nullptr);
    EXPECT_EQ(p["links"], json::array());
    EXPECT_EQ(p["items"], 0);
    // %20 is a leading space after decoding. It is not trimmed, so no such user is found.
    EXPECT_EQ(l.call("GET", "/api/community/authors/%20ann", nullptr).status, 404);

    const std::string a = l.item(ann, "A"), b = l.item(ann, "B");
    l.like(bob, a);
    // The hidden item gets 9 likes so that a wrong sum stands out: counting it would give 2 items
    // and 10 likes instead of 1 and 1.
    l.exec("UPDATE community_items SET status = 'hidden', likes = 9 WHERE id = ?1", {b});
    p = json::parse(l.call("GET", "/api/community/authors/ann", nullptr).body);
    EXPECT_EQ(p["items"], 1);
    EXPECT_EQ(p["likes"], 1);
    // Disabling the account makes the page answer 404, whereas a block leaves it readable.
    l.exec("UPDATE users SET disabled = 1 WHERE id = ?1", {ann.id});
    EXPECT_EQ(l.call("GET", "/api/community/authors/ann", nullptr).status, 404);
}

TEST(CommunityProfiles, WebsiteAndFirstLinkStayPaired) {
    Live l;
    const User ann = l.user("ann");
    // Reads the links as stored, independently of what the response says.
    auto links = [&] { return json::parse(l.text("SELECT links FROM community_authors WHERE user_id = ?1", {ann.id})); };

    // Website given, no links: one link labelled with the host.
    auto r = l.profile(ann, {{"bio", "hi"}, {"website", "  https://ann.example/x  "}});
    ASSERT_EQ(r.status, 200) << r.body;
    json p = json::parse(r.body);
    // The surrounding spaces are trimmed before the address is stored and copied into the link.
    EXPECT_EQ(p["website"], "https://ann.example/x");
    EXPECT_EQ(p["links"], json::parse(R"([{"label":"ann.example","url":"https://ann.example/x"}])"));

    // Website given with stored links: the first link's url changes, its label stays.
    l.exec("UPDATE community_authors SET links = ?1 WHERE user_id = ?2",
           {R"([{"label":"Shop","url":"https://ann.example/x"},{"label":"Blog","url":"https://blog.example"}])", ann.id});
    // The first link is recognised as the website's mirror because its url equals the website
    // stored by the previous request.
    r = l.profile(ann, {{"website", "https://new.example"}});
    EXPECT_EQ(json::parse(r.body)["links"],
              json::parse(R"([{"label":"Shop","url":"https://new.example"},{"label":"Blog","url":"https://blog.example"}])"));
    // The request left `bio` out, and the earlier "hi" is gone: the update replaces the whole
    // profile, so an absent text becomes its default.
    EXPECT_EQ(json::parse(r.body)["bio"], "");

    // Without a website the mirrored first link goes; repeating the request changes nothing more.
    r = l.profile(ann, json::object());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["website"], nullptr);
    EXPECT_EQ(links(), json::parse(R"([{"label":"Blog","url":"https://blog.example"}])"));
    // The stored website is null by now, so "Blog" matches nothing and survives although it is the
    // first link.
    r = l.profile(ann, {{"website", nullptr}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(links(), json::parse(R"([{"label":"Blog","url":"https://blog.example"}])"));

    // A first link that is not the stored website stays.
    l.exec("UPDATE community_authors SET website = 'https://other.example' WHERE user_id = ?1", {ann.id});
    ASSERT_EQ(l.profile(ann, {{"website", ""}}).status, 200);
    EXPECT_EQ(links().size(), 1u);

    // Refusals leave everything unchanged.
    struct Bad { json website; const char* message; };
    for (const auto& c : {Bad{"ftp://x.example", "website must be an http(s) URL"},
                          Bad{"https://a b.example", "website must be an http(s) URL"},
                          Bad{"https://" + std::string(293, 'a'), "website must be an http(s) URL"},
                          Bad{"http://", "links must be http(s) URLs (at most 300 characters)"},
                          Bad{"https://x.example/\"q\"", "links must be http(s) URLs (at most 300 characters)"}}) {
        // A valid new `bio` travels with each bad website, so a partial write would show up in the
        // check after the loop.
        r = l.profile(ann, {{"bio", "changed"}, {"website", c.website}});
        EXPECT_EQ(r.status, 400) << c.website;
        EXPECT_EQ(msg(r), c.message);
    }
    EXPECT_EQ(l.text("SELECT bio FROM community_authors WHERE user_id = ?1", {ann.id}), "");
    EXPECT_EQ(l.profile(ann, {{"bio", nullptr}}).status, 422);
    r = l.profile(ann, {{"bio", std::string(2001, 'b')}});
    EXPECT_EQ(msg(r), "text longer than 2000 characters");
    // Exactly 2000 characters are still accepted.
    EXPECT_EQ(l.profile(ann, {{"bio", std::string(2000, 'b')}}).status, 200);
}

// ---------------------------------------------------------------------------------------------
// API description

TEST(CommunitySocialDoc, OperationsAndDistinctBodies) {
    // Parsed in key order, so that the `dump()` comparisons below also fix the order of the
    // fields. No server is needed for this test.
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    // `doc` is const, so looking up a path with [] adds nothing; each path named below has to
    // exist in the description.
    const auto& paths = doc["paths"];
    const auto& author = paths["/api/community/authors/{username}"]["get"];
    EXPECT_EQ(author["operationId"], "author");
    // No `security` entry, in line with the author page being readable without a login.
    EXPECT_FALSE(author.contains("security"));
    EXPECT_EQ(author["tags"].dump(), R"(["community"])");

    const auto& block = paths["/api/community/admin/authors/{uid}/block"]["post"];
    // Compared as a whole, so an added content schema for the empty answer would be noticed.
    EXPECT_EQ(block["responses"]["204"].dump(), R"({"description":""})");
    EXPECT_EQ(block["summary"], "Block (or unblock) an author: a blocked author cannot publish and every item of theirs "
                                "disappears from the\nlibrary (kept in the database for appeals).");
    // The line break belongs to the summary and counts as one of the 150 characters; the whole
    // text stays in the summary, with no separate description.
    EXPECT_EQ(block["summary"].get<std::string>().size(), 150u);
    EXPECT_FALSE(block.contains("description"));

    const auto& queue = paths["/api/community/admin/queue"]["get"];
    EXPECT_EQ(queue["responses"]["200"]["content"]["application/json"]["schema"].dump(),
              R"({"type":"array","items":{"$ref":"#/components/schemas/CommunityItem"}})");
    EXPECT_EQ(queue["summary"], "Items awaiting review (`pending`) or hidden, newest first.");

    // The catalogue's report and moderation bodies keep their own components beside chat's.
    const auto body_ref = [&](const char* path) {
        return paths[path]["post"]["requestBody"]["content"]["application/json"]["schema"]["$ref"].get<std::string>();
    };
    EXPECT_EQ(body_ref("/api/community/items/{id}/report"), "#/components/schemas/CommunityReportReq");
    EXPECT_EQ(body_ref("/api/community/admin/items/{id}/moderate"), "#/components/schemas/CommunityModerateReq");
    EXPECT_EQ(body_ref("/api/messages/{mid}/report"), "#/components/schemas/ReportReq");
    const auto& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas["CommunityModerateReq"]["properties"]["action"]["description"],
              "`approve` / `unhide` (→ public), `hide` / `reject` (→ hidden), `delete`, `dismiss` (close the reports only).");
    EXPECT_EQ(schemas["LikeState"]["required"].dump(), R"(["likes","liked"])");
    // `website`, `avatar_url` and `links` are not listed as required, although the profile test
    // finds them in a response even when they have no value.
    EXPECT_EQ(schemas["AuthorProfile"]["required"].dump(),
              R"(["id","username","display_name","bio","joined_at","items","likes","downloads","blocked"])");
    EXPECT_EQ(schemas["Report"]["properties"]["resolution"]["type"].dump(), R"(["string","null"])");
    EXPECT_EQ(paths["/api/community/items/{id}/like"]["delete"]["operationId"], "unlike");
}

// The report detail, the moderation and block reasons and the profile biography have defaults:
// left out they take them (in the array form only when nothing but defaulted fields follows),
// while null is refused by the body reader like any value of the wrong type.
TEST(CommunitySocialBodies, DefaultedTextsMayBeLeftOutButNotNull) {
    Live l;
    const User ann = l.user("ann"), bob = l.user("bob"), root = l.user("root", true);
    const std::string id = l.item(ann, "Glow");
    const std::string report = "/api/community/items/" + id + "/report";
    const std::string mod = "/api/community/admin/items/" + id + "/moderate";
    const std::string block = "/api/community/admin/authors/" + bob.id + "/block";
    const std::string profile = "/api/community/me/profile";
    // The column is that of the last letter of `null`. In `["spam",null]` the bracket, the quoted
    // word and the comma take 8 characters, so `null` ends at 12.
    const std::string null_text = "invalid type: null, expected a string at line 1 column ";
    struct Case {
        std::string method, path;
        const User* user;
        std::string body;
        int status;
        std::string refusal;  // after the reader's own prefix
    };
    // The rows share one server and run in order. A refused body must leave no trace: if Bob's
    // first two reports had been stored, his third would get 409 instead of 201. Errors name the
    // field for an object body and the position for an array body.
    const std::vector<Case> cases = {
        {"POST", report, &bob, R"({"reason":"spam","detail":null})", 422, "detail: " + null_text + "30"},
        {"POST", report, &bob, R"(["spam",null])", 422, "[1]: " + null_text + "12"},
        {"POST", report, &bob, R"(["spam"])", 201, ""},
        {"POST", mod, &root, R"({"action":"hide","reason":null})", 422, "reason: " + null_text + "30"},
        {"POST", mod, &root, R"(["hide"])", 200, ""},
        {"POST", block, &root, R"({"blocked":true,"reason":null})", 422, "reason: " + null_text + "29"},
        {"POST", block, &root, R"([true,null])", 422, "[1]: " + null_text + "10"},
        {"POST", block, &root, R"([false])", 204, ""},
        {"PUT", profile, &ann, R"({"bio":null})", 422, "bio: " + null_text + "11"},
        {"PUT", profile, &ann, R"([null,null])", 422, "[0]: " + null_text + "5"},
        {"PUT", profile, &ann, R"([])", 422, "invalid length 0, expected struct ProfileReq with 2 elements at line 1 column 2"},
        {"PUT", profile, &ann, R"({"website":null})", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = l.call(c.method, c.path, c.user, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // The refused bodies are compared word for word; for the accepted ones the status is
        // enough.
        if (c.status == 422)
            EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: " + c.refusal);
    }
    // The one accepted report was sent as `["spam"]`, so its left-out detail is stored as an empty
    // text.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_reports WHERE item_id = ?1 AND detail = ''", {id}), 1);
    // The single entry belongs to `[false]`; the two refused block bodies wrote nothing to the
    // audit table.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM audit WHERE action IN ('community.block', 'community.unblock')"), 1);
}

}  // namespace
}  // namespace zd
