// Projects and sync in process: the push rules, state rebuilds and the head cache, pull windows,
// history, versions, restore and delete, and the handlers through the HTTP service.
#include "routes/projects.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "error.hpp"
#include "http/server.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "support/tempdb.hpp"
#include "support/errors.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using pj::PushResult;
using zd::auth::AuthUser;

using test::Outcome;
using test::outcome;

// Turns a JSON op list into the vector that push takes, so a test can state its operations in the
// same text form that the HTTP body and the revisions table use. The text must be a JSON array;
// "[]" gives an empty vector, which a push treats as a plain catch-up.
std::vector<Op> ops_of(std::string_view text) { return ops::parse_ops(text); }

// A team "Studio" with an owner, an admin, an editor and a viewer, a stranger outside it, and one
// project whose creation document is {"name":"Doc","items":[]}.
struct World {
    // The callback sets the snapshot interval while the state is being built, because the project
    // created at the end of this constructor already runs under that configuration. st and db are
    // references into t, so they can be bound only after t exists; the order of the member
    // declarations below guarantees that.
    explicit World(std::int64_t snapshot_every = 100)
        : t([snapshot_every](Config& c) { c.snapshot_every = snapshot_every; }), st(t.state()), db(st.db) {
        owner = user("olga");
        admin = user("adam");
        editor = user("eddi");
        viewer = user("vera");
        stranger = user("stan");
        // The team and its memberships are written straight into the tables, without going through
        // a route. The stranger has a user row but gets no members row, and that is the whole
        // difference behind the 404 answers the tests expect for that user, as opposed to the 403
        // a viewer gets.
        tid = db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            // Naming std::pair in the first element fixes the element type of the list; the other
            // elements are bare braces with no type of their own and are converted to it. Without
            // it the loop would not compile.
            for (auto [u, role] : {std::pair{&owner, "owner"}, {&admin, "admin"}, {&editor, "editor"}, {&viewer, "viewer"}})
                tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3)", Params{id, u->user_id, role});
            return id;
        });
        // This must come last: create() inserts under tid and acts as the editor, so both have to
        // be set, and the editor must already be a member. The project starts at revision 0 with a
        // stored snapshot of this document and no row in revisions.
        pid = create(R"({"name":"Doc","items":[]})");
    }

    // Inserts a user row and builds the matching AuthUser by hand, with no login and no session
    // behind it. That is enough for calls that take an AuthUser directly; a test that goes through
    // HTTP needs a real token, which Api::token makes from the same user id.
    AuthUser user(const std::string& name) {
        std::string id = db.run_sync(
            [&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", false); });
        return AuthUser{id, name, false, "session", "10.0.0.1"};
    }

    // Parsing and dumping the text first brings it into nlohmann's compact form with object keys
    // in ascending order, so the literal in a test may be spaced or ordered freely. The editor is
    // the creator whichever test calls it, which is why updated_by of a fresh project reads
    // "eddi".
    std::string create(const std::string& doc, const std::string& name = "Doc") {
        return db.run_sync([&](Tx& tx) { return pj::create_in(tx, tid, editor, name, json::parse(doc).dump()); }).id;
    }

    // Runs one push in a single run_sync call, straight on push_inner and without the HTTP layer.
    // The list is taken by value and moved on, so a caller that moves its vector in must not read
    // it afterwards. Errors come out as exceptions, which the tests catch with outcome().
    PushResult push(const AuthUser& u, const std::string& client, std::int64_t base, std::vector<Op> list,
                    const std::string& project = "") {
        // An empty project name stands for the fixture's own project. Both branches are existing
        // strings, so the reference binds to one of them without a copy. It also means that an
        // empty project id cannot itself be tested through this helper.
        const std::string& p = project.empty() ? pid : project;
        return db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, p, u, client, base, std::move(list)); });
    }
    // Overload for literal op lists. It has no project parameter, so it can reach the fixture's
    // own project and no other; a test with a second project has to use the vector overload.
    PushResult push(const AuthUser& u, const std::string& client, std::int64_t base, std::string_view list) {
        return push(u, client, base, ops_of(list));
    }

    // Reads the revision number from the project's row in the database and not from the head
    // cache, so it stays a valid reference point after a test has emptied or damaged the cache.
    std::int64_t head() { return db.run_sync([&](Tx& tx) { return pj::meta(tx, pid).rev; }); }
    // state_at_rev is handed no AppState, so the head cache is not among its inputs and the answer
    // comes from stored snapshots and revisions. That makes it the independent side when a test
    // compares it with st.heads.
    json state(std::int64_t rev) { return db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, rev); }); }
    std::int64_t count(const std::string& sql, const Params& p) { return test::count(db, sql, p); }
    std::int64_t revisions() { return count("SELECT COUNT(*) FROM revisions WHERE project_id = ?1", Params{pid}); }
    // Three results are told apart: no value when there is no such audit row, "<null>" when the
    // newest row has a null detail, and otherwise the detail text. Rows are matched on pid, so
    // actions on a second project are not seen here.
    std::optional<std::string> last_audit(const std::string& action) {
        return db.run_sync([&](Tx& tx) {
            return tx.row("SELECT detail FROM audit WHERE action = ?1 AND target = ?2 ORDER BY id DESC LIMIT 1",
                          Params{action, pid}, [](const Row& r) { return r.opt_text(0).value_or("<null>"); });
        });
    }

    // Stores revisions 1..n directly (each sets "n" to its number), written by a user without a row.
    void seed_revisions(std::int64_t n) {
        // Inserting rows directly is far quicker than thousands of pushes, but it skips what a
        // push does besides: no snapshot is written and the head cache is not touched. It numbers
        // from 1, so it fits only a project still at revision 0. The user 'ghost' has no row,
        // which lets tests check that a missing writer shows as an empty username.
        db.run_sync([&](Tx& tx) {
            for (std::int64_t r = 1; r <= n; ++r)
                tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, 'seed', 'ghost', ?3, ?4)",
                        Params{pid, r, r, R"([{"op":"set","path":["n"],"value":)" + std::to_string(r) + "}]"});
            // The head number lives in the project row, apart from the revisions, and has to equal
            // the highest revision stored. Left at 0, bases such as 4998 would be refused as
            // unknown revisions.
            tx.exec("UPDATE projects SET rev = ?1 WHERE id = ?2", Params{n, pid});
        });
    }

    // The declaration order carries meaning: members are initialised from top to bottom and
    // destroyed in reverse. t owns the state that st and db refer to, so it has to stay first.
    test::TestState t;
    AppState& st;
    Db& db;
    AuthUser owner, admin, editor, viewer, stranger;
    std::string tid, pid;
};

// Reduces batches to their revision numbers, in the order given, so that one comparison checks the
// count, the gaps and the order together.
std::vector<std::int64_t> revs_of(const std::vector<pj::RevBatch>& batches) {
    std::vector<std::int64_t> out;
    for (const auto& b : batches) out.push_back(b.rev);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Push checks, in their order

TEST(PushChecks, ClientIdCountAndRoleInOrder) {
    // Checks run in the order client id, number of ops, access to the project, role. The order
    // shows in the combined cases: a stranger with a bad id gets 400 and not 404, and a stranger
    // with 5001 ops is told about the count. A viewer may push an empty list, since that writes
    // nothing.
    World w;
    const std::string one_op = R"([{"op":"set","path":["t"],"value":1}])";
    // 5000 operations is the largest list a push accepts, and 5001 is the first one refused. All
    // of them set the same key, so the document stays small while the count reaches the limit.
    std::vector<Op> many(5000, Op::set({"t"}, 1));
    std::vector<Op> too_many(5001, Op::set({"t"}, 1));
    const std::string client_msg = "client_id must be 1-64 characters [A-Za-z0-9_-]";
    struct Case {
        std::string name;
        const AuthUser* who;
        std::string client;
        std::vector<Op> ops;
        int status;
        std::string message;
    };
    // An expected status of 200 with an empty message is how outcome() reports that nothing was
    // thrown. The "non-ascii" id is the two-byte UTF-8 form of one letter: it is short enough, so
    // it fails on its characters and not on its length.
    std::vector<Case> cases{
        {"64 bytes", &w.editor, std::string(64, 'a'), ops_of(one_op), 200, ""},
        {"all classes", &w.editor, "AZaz09_-", ops_of(one_op), 200, ""},
        {"65 bytes", &w.editor, std::string(65, 'a'), ops_of(one_op), 400, client_msg},
        {"empty", &w.editor, "", ops_of(one_op), 400, client_msg},
        {"blank", &w.editor, " ", ops_of(one_op), 400, client_msg},
        {"non-ascii", &w.editor, "\xc3\xa9", ops_of(one_op), 400, client_msg},
        {"dot", &w.editor, "a.b", ops_of(one_op), 400, client_msg},
        // The client id and the count come before the access check.
        {"stranger bad id", &w.stranger, "a b", ops_of(one_op), 400, client_msg},
        {"5001 ops stranger", &w.stranger, "c", too_many, 400, "at most 5000 ops per push"},
        {"5000 ops", &w.editor, "c", many, 200, ""},
        {"viewer with ops", &w.viewer, "c", ops_of(one_op), 403, "requires the editor role"},
        {"viewer catch-up", &w.viewer, "c", {}, 200, ""},
        {"stranger catch-up", &w.stranger, "c", {}, 404, "not found"},
    };
    // The head is read again for each case because the accepted pushes move it. Using it as the
    // base keeps the checks on base_rev and distance out of the way, so a refusal can come only
    // from the check the case is about. The loop variable is a non-const reference because the ops
    // are moved out.
    for (auto& c : cases) {
        const std::int64_t head = w.head();
        auto o = outcome([&] { w.push(*c.who, c.client, head, std::move(c.ops)); });
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.message, c.message) << c.name;
    }
    // The three are "64 bytes", "all classes" and "5000 ops". The viewer's catch-up also succeeds
    // but has no operations, so it leaves the head where it was.
    EXPECT_EQ(w.head(), 3);  // three pushes stored a revision
    // A project that does not exist gives the same status as one the user may not see, so the
    // answer does not tell the two apart.
    auto missing = outcome([&] { w.push(w.owner, "c", 0, ops_of(one_op), "no-such-project"); });
    EXPECT_EQ(missing.status, 404);
}

// With the head at 5001 the valid bases are 0 to 5001. The test takes both values just outside
// that range, then the two sides of the distance limit: base 0 is 5001 behind and refused, base 1
// is 5000 behind and accepted.
TEST(PushChecks, BaseRevisionBoundsAndDistance) {
    World w;
    w.seed_revisions(5001);
    const std::string op = R"([{"op":"set","path":["t"],"value":1}])";
    for (std::int64_t base : {std::int64_t{-1}, std::int64_t{5002}}) {
        auto o = outcome([&] { w.push(w.editor, "c", base, op); });
        EXPECT_EQ(o.status, 400) << base;
        EXPECT_EQ(o.message, "base_rev is not a revision of this project") << base;
    }
    // Base 0 is a real revision, so it passes the range check, but 5001 - 0 is one more than the
    // 5000 a push may have to catch up. The answer is 409 and not 400: the request is well formed,
    // and the client has to reload.
    auto far = outcome([&] { w.push(w.editor, "c", 0, op); });
    EXPECT_EQ(far.status, 409);
    EXPECT_EQ(far.message, "too far behind: reload the project");

    // A catch-up three behind returns exactly the three, ascending, and writes nothing.
    auto catchup = w.push(w.viewer, "c", 4998, "[]");
    // The pusher is a viewer with an empty list, so the call reads only. The answer's rev is the
    // head, and the batches run from base + 1 to the head: 4999, 5000 and 5001.
    EXPECT_EQ(catchup.rev, 5001);
    EXPECT_EQ(revs_of(catchup.batches), (std::vector<std::int64_t>{4999, 5000, 5001}));
    EXPECT_EQ(catchup.batches[0].username, "");  // the writer has no user row
    EXPECT_EQ(w.revisions(), 5001);

    // Exactly 5000 behind passes; the new revision is the last batch.
    auto edge = w.push(w.editor, "c", 1, op);
    // The answer holds the 5000 revisions the client had missed, 2 to 5001, and then its own new
    // one, 5002. That makes 5001 batches, one more than the distance limit, so the limit bounds
    // the distance and not the size of the answer.
    EXPECT_EQ(edge.rev, 5002);
    ASSERT_EQ(edge.batches.size(), 5001u);
    EXPECT_EQ(edge.batches.front().rev, 2);
    EXPECT_EQ(edge.batches.back().rev, 5002);
    EXPECT_EQ(edge.batches.back().username, "eddi");
    EXPECT_EQ(edge.batches.back().client_id, "c");
    // The push set "t" alone, so "n" still has the value of the last seeded revision. As seeding
    // wrote no snapshots, this rebuild also replays a long run of stored lists.
    EXPECT_EQ(w.state(5002)["n"], 5001);
}

// ---------------------------------------------------------------------------------------------
// The conflict rule

TEST(PushConflicts, OwnClientSkippedPrefixOverlapNewestFirst) {
    // Three revisions are laid down first: 1 and 2 under client A, 3 under client B. Client D then
    // pushes six operations from base 0 and so meets all three. A conflict is only a report: the
    // operation it names is still applied if it can be.
    World w;
    // rev 1 and 2 under client A (by two different users), rev 3 by client B with two operations.
    w.push(w.editor, "A", 0, R"([{"op":"set","path":["title"],"value":"a1"},{"op":"set","path":["cfg"],"value":{}}])");
    // Base 0 lies before revision 1, which set the same "title", yet no conflict is reported.
    // Revision 1 came from the other user but carries the same client id, so what counts is the
    // client and not the user.
    auto second = w.push(w.owner, "A", 0, R"([{"op":"set","path":["title"],"value":"a2"}])");
    EXPECT_TRUE(second.conflicts.empty()) << "a client never conflicts with its own revisions";
    // Client B pushes from base 2, which is the head at that moment, so it has nothing to conflict
    // with. Its two operations become revision 3.
    w.push(w.admin, "B", 2,
           R"([{"op":"set","path":["list"],"value":[{"id":"x","name":"n"}]},{"op":"set","path":["cfg","k"],"value":1}])");

    // The index in a conflict or a reject is the position in this list, from 0. Operation 2 writes
    // "~title" and meets no conflict, because overlap is judged on the path text, and "~title"
    // differs from "title". Operation 4 touches a key nobody else wrote.
    auto r = w.push(w.editor, "D", 0, R"([
        {"op":"set","path":["list","@x","name"],"value":"m"},
        {"op":"set","path":["title"],"value":"d"},
        {"op":"set","path":["~title"],"value":"tilde"},
        {"op":"del","path":[]},
        {"op":"set","path":["other"],"value":1},
        {"op":"set","path":["cfg"],"value":{}}
    ])");
    EXPECT_EQ(r.rev, 4);
    EXPECT_EQ(revs_of(r.batches), (std::vector<std::int64_t>{1, 2, 3, 4}));
    using C = std::tuple<std::size_t, ops::PathSegs, std::int64_t, std::string, std::string>;
    // The conflicts are flattened into tuples so that the whole list is compared at once. This
    // also proves what is absent: indexes 2 and 4 must not appear, and an operation that overlaps
    // several revisions, like "title" with 1 and 2, must appear just once.
    std::vector<C> got;
    for (const auto& c : r.conflicts) got.emplace_back(c.index, c.path, c.rev, c.client_id, c.username);
    EXPECT_EQ(got, (std::vector<C>{
                       {0, {"list"}, 3, "B", "adam"},        // the stored path is a prefix of the pushed one
                       {1, {"title"}, 2, "A", "olga"},       // newest overlapping revision wins
                       {3, {"list"}, 3, "B", "adam"},        // the empty path overlaps the first stored op
                       {5, {"cfg", "k"}, 3, "B", "adam"},    // the pushed path is a prefix of the stored one; newest first
                   }));
    // The rejected root delete still got its conflict; the conflicting set still applied.
    ASSERT_EQ(r.rejected.size(), 1u);
    // Index 3 is the delete of the root. It is in both lists, so conflicts are worked out from the
    // operations as pushed and not from the ones that were applied.
    EXPECT_EQ(r.rejected[0].index, 3u);
    EXPECT_EQ(r.rejected[0].reason, Reject::Invalid);
    const json doc = w.state(4);
    // Operation 1 sets "title" to "d" and operation 2 then sets the same key through "~title".
    // They apply in list order, so the later one decides.
    EXPECT_EQ(doc["title"], "tilde");  // "~title" addresses the key "title" but is a different text
    EXPECT_EQ(doc["list"][0]["name"], "m");
    EXPECT_EQ(doc["cfg"], json::object());

    // The same push from client A only meets B's revision and D's.
    auto from_a = w.push(w.editor, "A", 0, R"([{"op":"set","path":["title"],"value":"again"}])");
    // Revisions 1 and 2 are client A's own and are skipped. Revision 3 wrote "list" and "cfg" but
    // not "title", so the single conflict is with D's revision 4.
    ASSERT_EQ(from_a.conflicts.size(), 1u);
    EXPECT_EQ(from_a.conflicts[0].rev, 4);
    EXPECT_EQ(from_a.conflicts[0].client_id, "D");
}

// Both clients start from base 0 and write the same key. The first push has no conflict; the
// second is told about revision 1 but is stored as revision 2, and its value stands. The server
// does not merge or refuse, so a client must read the conflicts to notice that it replaced
// somebody's value.
TEST(PushConflicts, TwoClientsAtTheSameBaseLaterPushWins) {
    World w;
    auto a = w.push(w.editor, "A", 0, R"([{"op":"set","path":["title"],"value":"from A"}])");
    EXPECT_EQ(a.rev, 1);
    EXPECT_EQ(revs_of(a.batches), (std::vector<std::int64_t>{1}));
    auto b = w.push(w.owner, "B", 0, R"([{"op":"set","path":["title"],"value":"from B"}])");
    EXPECT_EQ(b.rev, 2);
    EXPECT_EQ(revs_of(b.batches), (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(b.conflicts.size(), 1u);
    EXPECT_EQ(b.conflicts[0].index, 0u);
    EXPECT_EQ(b.conflicts[0].path, (ops::PathSegs{"title"}));
    EXPECT_EQ(b.conflicts[0].rev, 1);
    EXPECT_EQ(b.conflicts[0].client_id, "A");
    EXPECT_EQ(b.conflicts[0].username, "eddi");
    EXPECT_EQ(w.state(2)["title"], "from B");
}

// ---------------------------------------------------------------------------------------------
// Application, rejects and the root rule

TEST(PushApply, RejectsKeepGoingAndOnlyAppliedOpsAreStored) {
    // The operations run one after another on the same document, and a reject does not stop the
    // rest. Setting ["a","b"] fails at index 1 because "a" is not there yet, index 2 creates it,
    // and the same path works at index 3. Index 4 is refused because "a" is an object and has no
    // element order.
    World w;
    auto r = w.push(w.editor, "c", 0, R"([
        {"op":"del","path":[]},
        {"op":"set","path":["a","b"],"value":1},
        {"op":"set","path":["a"],"value":{}},
        {"op":"set","path":["a","b"],"value":2},
        {"op":"order","path":["a"],"ids":[]}
    ])");
    EXPECT_EQ(r.rev, 1);
    std::vector<std::pair<std::size_t, Reject>> rejected;
    for (const auto& x : r.rejected) rejected.emplace_back(x.index, x.reason);
    EXPECT_EQ(rejected, (std::vector<std::pair<std::size_t, Reject>>{
                            {0, Reject::Invalid}, {1, Reject::MissingParent}, {4, Reject::Invalid}}));
    // The last batch is the push's own revision. It holds the operations at index 2 and 3 alone,
    // so another client that replays the batch arrives at the same document without meeting the
    // rejects.
    EXPECT_EQ(ops::ops_text(r.batches.back().ops), R"([{"op":"set","path":["a"],"value":{}},{"op":"set","path":["a","b"],"value":2}])");
    // The stored text is compared with the answer's operations byte for byte: what other clients
    // later pull has to be what this client was told. The dereference relies on the row being
    // there, which the revision number checked above implies.
    const auto stored = *w.db.run_sync([&](Tx& tx) {
        return tx.row("SELECT ops FROM revisions WHERE project_id = ?1 AND rev = 1", Params{w.pid},
                      [](const Row& row) { return row.text(0); });
    });
    EXPECT_EQ(stored, ops::ops_text(r.batches.back().ops));

    // Nothing applies: no revision, the head stays, and the cache keeps the unchanged head state.
    auto none = w.push(w.editor, "c", 1, R"([{"op":"del","path":["x","y"]}])");
    // The only operation is rejected, so there is nothing to store. The base equals the head, so
    // there is nothing to catch up on either, and the batches are empty while rev still names the
    // head.
    EXPECT_EQ(none.rev, 1);
    EXPECT_TRUE(none.batches.empty());
    ASSERT_EQ(none.rejected.size(), 1u);
    EXPECT_EQ(none.rejected[0].reason, Reject::MissingParent);
    EXPECT_EQ(w.revisions(), 1);
    EXPECT_EQ(w.st.heads.cached_rev(w.pid), std::optional<std::int64_t>(1));
    EXPECT_EQ(*w.st.heads.get(w.pid, 1), w.state(1));
}

// Takes each limit at its last accepted and first refused value: 64 and 65 segments, 256 and 257
// bytes, 100000 and 100001 ids. The cases run one after another on one project, so an accepted
// operation is part of the document that the next case sees.
TEST(PushApply, StaticLimitsRejectAsInvalid) {
    World w;
    json deep = json::object();
    // Walks down while building: each round adds an object under "a" and moves the pointer into
    // it. After 63 rounds the pointer is at the innermost object, which also receives "list". a63
    // is the path to that object, so one more segment makes 64, the longest path accepted.
    json* cursor = &deep;
    ops::PathSegs a63;
    for (int i = 0; i < 63; ++i) {
        a63.push_back("a");
        cursor = &((*cursor)["a"] = json::object());
    }
    (*cursor)["list"] = json::array();
    // This is a second project, so the head has to be read through meta with this pid further
    // down. w.head() would give the head of the fixture's own project.
    const std::string pid = w.create(deep.dump());
    // The path is taken by value, so each case extends a copy and a63 stays at 63 segments.
    auto with = [](ops::PathSegs p, std::initializer_list<std::string> more) {
        for (const auto& s : more) p.push_back(s);
        return p;
    };
    struct Case {
        std::string name;
        Op op;
        std::optional<Reject> reject;
    };
    // The order operations aim at an empty list with ids that match nothing and repeat, and the
    // one with 100000 still passes; so unknown or repeated ids are no ground for a reject, and the
    // count alone separates the two cases. The last case shows the other reason, a path whose
    // parent does not exist.
    std::vector<Case> cases{
        {"64 segments", Op::set(with(a63, {"x"}), 1), std::nullopt},
        {"65 segments", Op::set(with(a63, {"x", "y"}), 1), Reject::Invalid},
        {"256-byte segment", Op::set({std::string(256, 'k')}, 1), std::nullopt},
        {"257-byte segment", Op::set({std::string(257, 'k')}, 1), Reject::Invalid},
        {"empty segment", Op::set({""}, 1), Reject::Invalid},
        {"bare @", Op::set({"@"}, 1), Reject::Invalid},
        {"del of the root", Op::del({}), Reject::Invalid},
        {"100000 ids", Op::order(with(a63, {"list"}), std::vector<std::string>(100000, "i")), std::nullopt},
        {"100001 ids", Op::order(with(a63, {"list"}), std::vector<std::string>(100001, "i")), Reject::Invalid},
        {"missing parent", Op::set({"no", "such"}, 1), Reject::MissingParent},
    };
    for (auto& c : cases) {
        const std::int64_t head = w.db.run_sync([&](Tx& tx) { return pj::meta(tx, pid).rev; });
        std::vector<Op> list{c.op};
        auto r = w.push(w.editor, "c", head, std::move(list), pid);
        // A rejected operation is no error: the push succeeds, reports the reject and leaves the
        // head alone. An accepted one raises the head by exactly one.
        if (c.reject) {
            ASSERT_EQ(r.rejected.size(), 1u) << c.name;
            EXPECT_EQ(r.rejected[0].reason, *c.reject) << c.name;
            EXPECT_EQ(r.rev, head) << c.name;
        } else {
            EXPECT_TRUE(r.rejected.empty()) << c.name;
            EXPECT_EQ(r.rev, head + 1) << c.name;
        }
    }
}

// Replacing the root is allowed as long as the document ends as an object. Unlike a rejected
// operation, a root of the wrong kind fails the whole push with 400, and nothing of it is stored.
TEST(PushApply, RootMustStayAnObject) {
    World w;
    w.push(w.editor, "c", 0, R"([{"op":"set","path":["k"],"value":1}])");
    // Makes sure that the cache holds an entry beforehand. Otherwise the later check that the
    // failed push dropped it would pass without showing anything.
    ASSERT_TRUE(w.st.heads.cached_rev(w.pid).has_value());
    auto o = outcome([&] { w.push(w.editor, "c", 1, R"([{"op":"set","path":[],"value":[1]}])"); });
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.message, "the project root must stay a JSON object");
    EXPECT_EQ(w.revisions(), 1);
    EXPECT_FALSE(w.st.heads.cached_rev(w.pid).has_value()) << "a failed push drops the head state";

    // The root is checked once, after the last operation; the next push rebuilds from storage.
    auto ok = w.push(w.editor, "c", 1, R"([{"op":"set","path":[],"value":[1]},{"op":"set","path":[],"value":{"k":2}}])");
    // The root is an array after the first operation and an object again after the second, and
    // that is accepted. Both operations are stored, so a replay of this revision also passes
    // through the array; a check after each operation would break such a revision. Base 1 is still
    // the head, since the failed push stored nothing.
    EXPECT_EQ(ok.rev, 2);
    EXPECT_EQ(ok.batches.back().ops.size(), 2u);
    EXPECT_EQ(w.state(2), json::parse(R"({"k":2})"));
}

// ---------------------------------------------------------------------------------------------
// Snapshots, the name sync, project columns

TEST(PushSnapshots, WrittenAtExactMultiplesOfTheInterval) {
    // With an interval of 3, seven pushes leave snapshots at 0, 3 and 6: the one at 0 comes from
    // creating the project, the others from revisions divisible by 3. Revision 7 has none and is
    // rebuilt from 6.
    World w(3);
    std::map<std::int64_t, std::string> docs;
    for (int i = 1; i <= 7; ++i) {
        auto r = w.push(w.editor, "c", i - 1, R"([{"op":"set","path":["v"],"value":)" + std::to_string(i) + "}]");
        // Keeps the cached head state as text after each push. The snapshot is then compared with
        // it byte for byte, so the cache and the table must agree on how the document is written
        // and not just on its value.
        docs[r.rev] = w.st.heads.get(w.pid, r.rev)->dump();
    }
    auto snaps = w.db.run_sync([&](Tx& tx) {
        return tx.rows("SELECT rev, data FROM snapshots WHERE project_id = ?1 ORDER BY rev", Params{w.pid},
                       [](const Row& r) { return std::pair{r.i64(0), r.text(1)}; });
    });
    ASSERT_EQ(snaps.size(), 3u);
    EXPECT_EQ(snaps[0].first, 0);
    EXPECT_EQ(snaps[1], std::pair(std::int64_t{3}, docs[3]));
    EXPECT_EQ(snaps[2], std::pair(std::int64_t{6}, docs[6]));
}

// The project's name column follows the "name" member of the document. The text is cleaned on the
// way: control characters go, outer blanks are trimmed, and at most 120 characters are kept. If
// nothing is left or the value is not a string, the column keeps its old name.
TEST(PushNameSync, RootNameFollowsOnEveryStoredRevision) {
    struct Case {
        json value;
        std::string expected;
    };
    const std::string e130 = [] {
        std::string s;
        for (int i = 0; i < 130; ++i) s += "\xc3\xa9";
        return s;
    }();
    // The third value is 130 two-byte letters, 260 bytes; cut at 120 characters it is 240 bytes
    // long. In the fourth, removing the control characters alone would leave a blank on both sides
    // of the x, so the name has to be trimmed as well.
    std::vector<Case> cases{
        {"  \u0007Plan A  ", "Plan A"},
        {std::string(130, 'x'), std::string(120, 'x')},
        {e130, e130.substr(0, 240)},  // characters, not bytes
        {"\u0085 x\u009f ", "x"},     // C1 controls go too
        {"   ", "Doc"},               // cleans to nothing: unchanged
        {5, "Doc"},                   // not a string: unchanged
    };
    // Each case gets its own World, because the two "unchanged" cases expect the name the project
    // was created with. In a shared one they would find the name left by the case before.
    for (const auto& c : cases) {
        World w;
        std::vector<Op> list{Op::set({"name"}, c.value)};
        w.push(w.editor, "c", 0, std::move(list));
        EXPECT_EQ(w.db.run_sync([&](Tx& tx) { return pj::meta(tx, w.pid).name; }), c.expected) << c.value.dump();
    }

    // A rename lasts until the next stored push, which takes the document's name again.
    World w;
    // A rename changes the project row alone: the revision stays 0 and the document still says
    // "Doc". The next push sets "title" and does not mention "name", yet the column goes back to
    // "Doc", because the sync reads the resulting document and not the pushed operations.
    auto renamed = w.db.run_sync([&](Tx& tx) { return pj::rename_in(tx, w.pid, w.editor, "Renamed"); });
    EXPECT_EQ(renamed.name, "Renamed");
    EXPECT_EQ(renamed.rev, 0);
    EXPECT_EQ(w.last_audit("project.rename"), std::optional<std::string>("Renamed"));
    auto r = w.push(w.owner, "c", 0, R"([{"op":"set","path":["title"],"value":"t"}])");
    auto m = w.db.run_sync([&](Tx& tx) { return pj::meta(tx, w.pid); });
    EXPECT_EQ(m.name, "Doc");
    EXPECT_EQ(m.rev, 1);
    EXPECT_EQ(m.updated_by, std::optional<std::string>("olga"));
    EXPECT_EQ(m.updated_at, r.batches.back().at);
}

// ---------------------------------------------------------------------------------------------
// Property: random pushes give the same state through the cache, a cold rebuild and any revision

TEST(SyncProperty, RandomPushSequencesAgreeEverywhere) {
    // Each seed runs on a fresh project with a snapshot every 5 revisions, so rebuilds start both
    // at snapshots and between them. Random pushes are applied while the test keeps its own copy
    // of the document for each revision; at the end the cache, a cold rebuild and the state read
    // must give those same documents.
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        World w(5);
        std::mt19937 rng(seed);
        // Gives a number from 0 to n - 1. The output of mt19937 for a given seed is laid down by
        // the standard, while that of the library's distributions is not, so taking the remainder
        // keeps the numbers the same across standard libraries.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
        const std::vector<std::string> keys{"a", "b", "items", "name", "~c"};
        const std::vector<std::string> ids{"x", "y", "z"};
        // Paths have 0 to 2 segments over a small set of names, so that operations often hit the
        // same place. An empty path is the root: deleting it is rejected, and leaving it as
        // something other than an object fails the whole push. Many paths have no parent, which
        // gives plenty of rejects.
        auto random_path = [&]() {
            ops::PathSegs p;
            const int depth = pick(3);
            for (int i = 0; i < depth; ++i) p.push_back(pick(3) == 0 ? "@" + ids[pick(3)] : keys[pick(5)]);
            return p;
        };
        auto random_op = [&]() -> Op {
            switch (pick(7)) {
                case 0: return Op::del(random_path());
                case 1: return Op::order(random_path(), {ids[pick(3)], ids[pick(3)]});
                case 2: {
                    // A new array element with an id, placed by `after`.
                    ops::PathSegs p = random_path();
                    // The segment and the element's own "id" must name the same thing, so the id
                    // is taken from the segment with the "@" cut off: "@x" gives "x".
                    p.push_back("@" + ids[pick(3)]);
                    json v = {{"id", p.back().substr(1)}, {"n", pick(100)}};
                    // Two levels of optional keep three cases apart: the outer one empty means
                    // that the operation has no "after" at all, an empty inner one stands for
                    // "after": null, and otherwise the id is given.
                    std::optional<std::optional<std::string>> after;
                    // The conditional yields an optional string, and assigning that fills the
                    // outer level even when the inner one is empty. So the second draw chooses
                    // between an id and null, while the first decides whether "after" is present
                    // at all.
                    if (pick(2)) after = pick(2) ? std::optional<std::string>(ids[pick(3)]) : std::nullopt;
                    return Op::set(std::move(p), std::move(v), after);
                }
                case 3: return Op::set(random_path(), json::array());
                case 4: {
                    // Number kinds that compare equal as values but are written differently.
                    const json numbers[] = {json(1), json(1.0), json(-0.0), json(0.1), json(1e20), json(18446744073709551615ull)};
                    return Op::set(random_path(), numbers[pick(6)]);
                }
                default: return Op::set(random_path(), pick(2) ? json(pick(50)) : json::object());
            }
        };
        // The model starts with the creation document as revision 0, so expected[head] exists for
        // the first push. Each stored push adds the next number, which keeps the map free of gaps.
        std::map<std::int64_t, json> expected{{0, w.state(0)}};
        const AuthUser* users[] = {&w.owner, &w.editor, &w.admin};
        for (int step = 0; step < 250; ++step) {
            const std::int64_t head = w.head();
            // The base trails the head by 0 to 3 revisions, but not below 0. An old base affects
            // the conflicts and the batches returned, not the result: the operations are applied
            // to the head, which is what the model below does too.
            const std::int64_t base = std::max<std::int64_t>(0, head - pick(4));
            std::vector<Op> list;
            const int n = pick(4);
            for (int i = 0; i < n; ++i) list.push_back(random_op());
            if (pick(10) == 0) w.st.heads.remove(w.pid);  // now and then a cold cache
            Outcome o;
            std::optional<PushResult> r;
            // r is set only when the push returns, so an empty r means that it threw. The one
            // failure allowed is the root rule, and since that stores nothing, the model needs no
            // change and the next step goes on from the same head.
            o = outcome([&] { r = w.push(*users[pick(3)], "c" + std::to_string(pick(3)), base, std::move(list)); });
            if (!r) {
                ASSERT_EQ(o.message, "the project root must stay a JSON object");
                continue;
            }
            // The head moves only if at least one operation applied. An empty list or one with
            // rejects only leaves it in place, and then there is nothing new to compare.
            if (r->rev > head) {
                auto cached = w.st.heads.get(w.pid, r->rev);
                ASSERT_TRUE(cached.has_value());
                // Independent model: the previous state plus the stored operations of the new revision.
                json model = expected[head];
                (void)ops::apply_ops(model, r->batches.back().ops);
                // Compared as text, because nlohmann treats 1 and 1.0 as equal. If the cache kept
                // one and a replay of the stored operations gave the other, clients would receive
                // different bytes for the same revision.
                ASSERT_EQ(cached->dump(), model.dump()) << "seed " << seed << " step " << step;
                expected[r->rev] = *cached;
            }
        }
        const std::int64_t head = w.head();
        // Guards the test itself: if most of the pushes were rejected or failed, the comparisons
        // below would pass while covering next to nothing.
        ASSERT_GT(head, 40);
        // Compared as written text: 1 and 1.0 are equal values but different answers.
        for (const auto& [rev, doc] : expected) ASSERT_EQ(w.state(rev).dump(), doc.dump()) << "seed " << seed << " rev " << rev;
        // Cold cache (as after a restart): the read path rebuilds, caches, and agrees.
        w.st.heads.remove(w.pid);
        // Reading the head with an empty cache rebuilds it from storage and must also put it back
        // in the cache, which the line after the comparison checks.
        json cold = w.db.run_sync([&](Tx& tx) { return pj::head_state(tx, w.st, w.pid, head); });
        EXPECT_EQ(cold.dump(), expected[head].dump());
        EXPECT_EQ(w.st.heads.cached_rev(w.pid), std::optional<std::int64_t>(head));
        // The handler's state read agrees for every revision.
        for (std::int64_t rev = 0; rev <= head; rev += 7)
            EXPECT_EQ(w.db.run_sync([&](Tx& tx) { return pj::state_in(tx, w.pid, w.viewer.user_id, rev); }).dump(),
                      expected[rev].dump());
    }
}

TEST(PushStorage, DocumentsDeeperThanARequestSurviveStorageAndRebuild) {
    // With a snapshot at each revision the deep document is stored twice over, as a snapshot and
    // inside an operation list. The two are read by different calls, state_at_rev and
    // batches_between, so both have to parse text nested this deeply.
    World w(1);  // a snapshot at every revision
    // A 64-segment path into the document, then a value nested 100 deep: the document ends up
    // about 165 levels deep, more than any request body may be, but within the stored bound.
    ops::PathSegs path;
    json deep = json::object();
    json* cursor = &deep;
    for (int i = 0; i < 63; ++i) {
        path.push_back("a");
        cursor = &((*cursor)["a"] = json::object());
    }
    const std::string pid = w.create(deep.dump());
    path.push_back("x");
    json value = 1;
    // Wraps the 1 in an array a hundred times. json::array is spelled out because braces around a
    // single json value may be taken as a copy instead of an array with one element.
    for (int i = 0; i < 100; ++i) value = json::array({value});
    std::vector<Op> list{Op::set(path, value)};
    auto r = w.push(w.editor, "c", 0, std::move(list), pid);
    ASSERT_EQ(r.rev, 1);
    ASSERT_TRUE(r.rejected.empty());
    // Copies the document out of the cache before the entry is removed. From here on, reads have
    // to go back to the stored text, which is the point of the test.
    const json expected = *w.st.heads.get(pid, 1);
    w.st.heads.remove(pid);
    EXPECT_EQ(w.db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, 1); }), expected);
    EXPECT_EQ(w.db.run_sync([&](Tx& tx) { return pj::batches_between(tx, pid, 0, 1); }).size(), 1u);
    // A restore stores the whole document inside one operation, deeper still, and reads back.
    auto restored = w.db.run_sync([&](Tx& tx) { return pj::restore_in(tx, w.st, pid, w.owner, "r", 1); });
    ASSERT_EQ(restored.rev, 2);
    w.st.heads.remove(pid);
    EXPECT_EQ(w.db.run_sync([&](Tx& tx) { return pj::batches_between(tx, pid, 1, 2); }).size(), 1u);
    EXPECT_EQ(w.db.run_sync([&](Tx& tx) { return pj::head_state(tx, w.st, pid, 2); }), expected);
}

// ---------------------------------------------------------------------------------------------
// Read side

TEST(StateAt, RangeAndRebuildFromSnapshots) {
    // With an interval of 4 and ten pushes there are snapshots at 0, 4 and 8. A state is built
    // from the nearest snapshot at or below the revision plus the lists after it.
    World w(4);
    for (int i = 1; i <= 10; ++i) w.push(w.editor, "c", i - 1, R"([{"op":"set","path":["v"],"value":)" + std::to_string(i) + "}]");
    auto state = [&](std::int64_t rev) { return w.db.run_sync([&](Tx& tx) { return pj::state_in(tx, w.pid, w.viewer.user_id, rev); }); };
    EXPECT_EQ(state(0), json::parse(R"({"name":"Doc","items":[]})"));
    EXPECT_EQ(state(6)["v"], 6);  // snapshot 4 plus two replayed revisions
    EXPECT_EQ(state(10)["v"], 10);
    // A revision outside 0 to the head is 404 here, as something that does not exist. Making a
    // version or restoring with such a number gives 400 instead.
    for (std::int64_t rev : {std::int64_t{-1}, std::int64_t{11}}) EXPECT_EQ(outcome([&] { state(rev); }).status, 404) << rev;
    EXPECT_EQ(outcome([&] { w.db.run_sync([&](Tx& tx) { pj::state_in(tx, w.pid, w.stranger.user_id, 1); }); }).status, 404);
    // A stored operation that no longer applies during replay is skipped, the rest still applies.
    w.db.run_sync([&](Tx& tx) {
        // Revision 5 is rewritten because it lies between snapshots 4 and 8: reading state 5 has
        // to replay its list. A change to the list of revision 4 or 8 would go unnoticed, as those
        // states come from their snapshots.
        tx.exec(R"(UPDATE revisions SET ops = '[{"op":"del","path":["no","such"]},{"op":"set","path":["w"],"value":1}]' WHERE project_id = ?1 AND rev = 5)",
                Params{w.pid});
    });
    EXPECT_EQ(state(5)["w"], 1);
    // A stored text that is not an operation list is an internal error, never skipped.
    w.db.run_sync([&](Tx& tx) { tx.exec("UPDATE revisions SET ops = '{' WHERE project_id = ?1 AND rev = 6", Params{w.pid}); });
    EXPECT_EQ(outcome([&] { state(6); }).status, 500);
}

// A pull returns at most 1000 revisions, starting just after "since", together with the head. A
// client goes on by passing the last revision it received: 0, then 1000, then 2000, where the last
// 500 arrive and "more" turns false.
TEST(Pull, WindowsOfAThousand) {
    World w;
    w.seed_revisions(2500);
    // The values near the maximum check the arithmetic: adding a window of 1000 to them would
    // overflow a 64-bit integer. Expected is an empty answer, the same as for any "since" at or
    // past the head.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t since;
        std::size_t count;
        std::int64_t first;
        bool more;
    };
    // The case 1500 is the telling one: the window is full with 1501 to 2500, but 2500 is the
    // head, so "more" is false. It therefore depends on whether revisions remain and not on
    // whether the window is full. A negative "since" works like 0.
    std::vector<Case> cases{
        {0, 1000, 1, true},      {1000, 1000, 1001, true}, {2000, 500, 2001, false}, {1500, 1000, 1501, false},
        {-7, 1000, 1, true},     {2500, 0, 0, false},      {2600, 0, 0, false},      {kMax - 10, 0, 0, false},
        {kMax, 0, 0, false},
    };
    for (const auto& c : cases) {
        auto r = w.db.run_sync([&](Tx& tx) { return pj::pull_read(tx, w.pid, w.viewer.user_id, c.since); });
        EXPECT_EQ(r.head, 2500) << c.since;
        ASSERT_EQ(r.batches.size(), c.count) << c.since;
        if (c.count) {
            EXPECT_EQ(r.batches.front().rev, c.first) << c.since;
            EXPECT_EQ(r.batches.back().rev, c.first + static_cast<std::int64_t>(c.count) - 1) << c.since;
        }
        EXPECT_EQ(r.more, c.more) << c.since;
    }
    EXPECT_EQ(outcome([&] { w.db.run_sync([&](Tx& tx) { pj::pull_read(tx, w.pid, w.stranger.user_id, 0); }); }).status, 404);
}

// "before" is exclusive and the rows run downwards, so a client gets the next page by passing the
// last revision it has. The limit defaults to 100 and is held between 1 and 1000, which is why 0
// and -5 still return one row.
TEST(History, PagesNewestFirstWithClampedLimits) {
    World w;
    w.seed_revisions(1200);
    auto page = [&](std::optional<std::int64_t> limit, std::int64_t before) {
        return w.db.run_sync(
            [&](Tx& tx) { return pj::history_in(tx, w.pid, w.viewer.user_id, before, pj::history_limit(limit)); });
    };
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::optional<std::int64_t> limit;
        std::int64_t before;
        std::size_t count;
        std::int64_t first;
    };
    // In {7, 1200} the first row is 1199, because 1200 itself is left out. In {10, 3} just
    // revisions 2 and 1 remain, so the page is shorter than its limit, and before revision 1 there
    // is nothing at all.
    std::vector<Case> cases{{std::nullopt, kMax, 100, 1200}, {0, kMax, 1, 1200}, {-5, kMax, 1, 1200},
                            {5000, kMax, 1000, 1200},        {7, 1200, 7, 1199}, {10, 1, 0, 0},
                            {10, 3, 2, 2}};
    for (const auto& c : cases) {
        auto rows = page(c.limit, c.before);
        ASSERT_EQ(rows.size(), c.count) << c.limit.value_or(-99) << " " << c.before;
        if (c.count) {
            EXPECT_EQ(rows.front().rev, c.first);
        }
    }
    auto one = page(1, kMax).front();
    EXPECT_EQ(one.username, "");  // the writer has no user row
    EXPECT_EQ(one.client_id, "seed");
    EXPECT_EQ(one.op_count, 1);
    // The key "a" is set and then deleted, so the list leaves less behind than it holds. op_count
    // is 3 all the same: it counts stored operations, not changes to the document.
    w.push(w.editor, "three", 1200, R"([{"op":"set","path":["a"],"value":1},{"op":"set","path":["b"],"value":1},{"op":"del","path":["a"]}])");
    auto top = page(1, kMax).front();
    EXPECT_EQ(top.rev, 1201);
    EXPECT_EQ(top.op_count, 3);
    EXPECT_EQ(top.username, "eddi");
}

// A version is a label on a revision, and making one also makes sure that the revision has a
// snapshot. Without a number it takes the head. The default interval of 100 is out of reach here,
// so apart from the one at 0 the snapshots seen come from versions.
TEST(Versions, LabelRevisionsWithSnapshots) {
    World w;
    for (int i = 1; i <= 3; ++i) w.push(w.editor, "c", i - 1, R"([{"op":"set","path":["v"],"value":)" + std::to_string(i) + "}]");
    auto create = [&](const AuthUser& u, std::optional<std::int64_t> rev, const std::string& label = "L") {
        return w.db.run_sync([&](Tx& tx) { return pj::create_version_in(tx, w.st, w.pid, u, label, rev); });
    };
    auto head_version = create(w.editor, std::nullopt, "release");
    EXPECT_EQ(head_version.rev, 3);
    EXPECT_EQ(head_version.created_by, "eddi");
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM snapshots WHERE project_id = ?1 AND rev = 3", Params{w.pid}), 1);
    EXPECT_EQ(w.last_audit("project.version"), std::optional<std::string>("3: release"));
    auto old = create(w.owner, 1);
    EXPECT_EQ(w.state(1)["v"], 1);
    // The three are 0 from creation, 3 from the version of the head and 1 from this one.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM snapshots WHERE project_id = ?1", Params{w.pid}), 3);
    create(w.owner, 1);  // the same revision again: a second version, the snapshot stays one
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM snapshots WHERE project_id = ?1 AND rev = 1", Params{w.pid}), 1);
    create(w.owner, 0, "origin");

    for (std::int64_t rev : {std::int64_t{-1}, std::int64_t{4}}) {
        auto o = outcome([&] { create(w.editor, rev); });
        EXPECT_EQ(o.status, 400);
        EXPECT_EQ(o.message, "rev out of range");
    }
    EXPECT_EQ(outcome([&] { create(w.viewer, 1); }).message, "requires the editor role");
    EXPECT_EQ(outcome([&] { create(w.stranger, 1); }).status, 404);

    // Makes the first of the two versions of revision 1 clearly older. Both were created moments
    // apart and could carry the same time, and then the order between them would not be certain.
    w.db.run_sync([&](Tx& tx) { tx.exec("UPDATE versions SET created_at = 5 WHERE id = ?1", Params{old.id}); });
    auto list = w.db.run_sync([&](Tx& tx) { return pj::versions_in(tx, w.pid, w.viewer.user_id); });
    // Four versions exist, for 3, 1, 1 and 0. They come with the highest revision first, and
    // within a revision the newest first.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].rev, 3);
    EXPECT_EQ(list[1].rev, 1);
    EXPECT_NE(list[1].id, old.id) << "the newer of two versions of one revision comes first";
    EXPECT_EQ(list[2].id, old.id);
    EXPECT_EQ(list[3].label, "origin");
    EXPECT_EQ(outcome([&] { w.db.run_sync([&](Tx& tx) { pj::versions_in(tx, w.pid, w.stranger.user_id); }); }).status, 404);
}

// A restore does not rewind. It adds a new revision whose single operation sets the root to the
// old document, so the history in between stays and the restore can itself be undone by another
// one, as the last step does by going back to revision 7.
TEST(Restore, WritesThePastDocumentAsOneRootSet) {
    World w;
    for (int i = 1; i <= 7; ++i) w.push(w.editor, "c", i - 1, R"([{"op":"set","path":["v"],"value":)" + std::to_string(i) + "}]");
    auto restore = [&](const AuthUser& u, const std::string& client, std::int64_t rev) {
        return w.db.run_sync([&](Tx& tx) { return pj::restore_in(tx, w.st, w.pid, u, client, rev); });
    };
    for (std::int64_t rev : {std::int64_t{-1}, std::int64_t{8}}) {
        auto o = outcome([&] { restore(w.editor, "c", rev); });
        EXPECT_EQ(o.status, 400);
        EXPECT_EQ(o.message, "rev out of range");
    }
    const std::string long_client(65, 'r');
    auto bad_client = outcome([&] { restore(w.editor, long_client, 0); });
    EXPECT_EQ(bad_client.message, "client_id must be 1-64 characters [A-Za-z0-9_-]");
    EXPECT_EQ(outcome([&] { restore(w.viewer, "r", 0); }).status, 403);
    EXPECT_EQ(outcome([&] { restore(w.stranger, "r", 0); }).status, 404);
    // After all the refused attempts nothing may have been written, neither a revision nor an
    // audit row. Checking it here, ahead of the first successful restore, is what gives the check
    // its meaning.
    EXPECT_EQ(w.revisions(), 7);
    EXPECT_FALSE(w.last_audit("project.restore").has_value());

    auto r = restore(w.owner, "r", 0);
    EXPECT_EQ(r.rev, 8);
    // A restore takes no base, so there is no catch-up: the answer has just its own batch and no
    // conflicts, although seven revisions came before.
    ASSERT_EQ(r.batches.size(), 1u);
    EXPECT_TRUE(r.conflicts.empty());
    EXPECT_TRUE(r.rejected.empty());
    EXPECT_EQ(r.batches[0].client_id, "r");
    EXPECT_EQ(ops::ops_text(r.batches[0].ops), R"([{"op":"set","path":[],"value":{"items":[],"name":"Doc"}}])");
    EXPECT_EQ(w.state(8), w.state(0));
    EXPECT_EQ(*w.st.heads.get(w.pid, 8), w.state(0));
    EXPECT_EQ(w.last_audit("project.restore"), std::optional<std::string>("to rev 0"));
    auto again = restore(w.owner, "r", 7);
    EXPECT_EQ(again.rev, 9);
    EXPECT_EQ(w.state(9)["v"], 7);
    EXPECT_EQ(w.last_audit("project.restore"), std::optional<std::string>("to rev 7"));
}

// A rebuild's texts read a step at a time: each step about a mebibyte of lists (a larger list
// alone), and together what one unit reads, across a list that sets the whole document and a
// version's snapshot.
TEST(StoredRead, StepsReadAboutAMebibyteEachAndTogetherWhatOneUnitReads) {
    World w;
    const std::string big(600 * 1024, 'x');
    std::int64_t rev = 0;
    // Each push uses the current head as its base and then counts up. That holds only while each
    // call stores exactly one revision, which is true for the lists used here. The numbers noted
    // at the end of the lines are those revisions.
    auto push = [&](const std::string& list) { w.push(w.editor, "c", rev++, list); };
    auto set = [&](const std::string& key) { push(R"([{"op":"set","path":[")" + key + R"("],"value":")" + big + R"("}])"); };
    for (const char* key : {"a", "b", "c", "d", "e"}) set(key);  // 1-5
    push(R"([{"op":"set","path":[],"value":{"fresh":true}}])");  // 6
    for (const char* key : {"f", "g", "h", "i"}) set(key);       // 7-10
    // Puts a snapshot at revision 8, between the large lists, so that reads from 8 on have a later
    // starting point than the one at 0.
    w.db.run_sync([&](Tx& tx) { pj::create_version_in(tx, w.st, w.pid, w.owner, "L", 8); });
    push(R"([{"op":"del","path":["g"]}])");  // 11

    int most_steps = 0;
    // The points cover the start, one list, several lists, both sides of the root set at 6, the
    // version's snapshot at 8 and the head, whose own list is tiny.
    for (const std::int64_t at : {0, 1, 4, 5, 6, 7, 8, 10, 11}) {
        SCOPED_TRACE(at);
        // Start and steps each run in their own run_sync call, so the object must carry all
        // progress between them. Other database work can therefore come in between the steps.
        pj::StoredRead read = w.db.run_sync([&](Tx& tx) { return pj::stored_read_start(tx, w.pid, at); });
        int steps = 0;
        std::size_t had = 0;
        while (!read.done) {
            // Stops the loop if a step makes no progress, so that a fault shows as a failed test
            // and not as one that hangs.
            ASSERT_LT(++steps, 50);
            w.db.run_sync([&](Tx& tx) { pj::stored_read_step(tx, read); });
            // Adds up the texts held so far, which sit in newest_first during the read and in
            // done->ops once it is finished. The difference from the last total is what this step
            // read. It may exceed kListsApart by one list, as sizes vary; the extra 100 bytes
            // cover the JSON around the long string.
            std::size_t now = 0;
            for (const std::string& t : read.done ? read.done->ops : read.newest_first) now += t.size();
            EXPECT_LE(now - had, pj::kListsApart + big.size() + 100);
            had = now;
        }
        most_steps = std::max(most_steps, steps);
        // The collected texts are consumed by replay, so this must be their last use. The result
        // has to equal what state_at_rev builds in one go.
        EXPECT_EQ(pj::replay(std::move(*read.done)), w.state(at));
    }
    // Without this the size check could pass trivially. At revision 5, for example, five lists of
    // 600 KiB each, nearly 3 MiB together, lie above the creation snapshot and cannot fit in one
    // step.
    EXPECT_GE(most_steps, 3) << "the lists were never read in more than one step";
}

// Creating writes no revision row: revision 0 exists as a snapshot only, and the creator is
// entered as updated_by. Creating needs the editor role and deleting the admin role, while someone
// outside the team gets 404 in both cases.
TEST(ProjectRecords, CreateListDeleteAndRoles) {
    World w;
    auto meta = w.db.run_sync([&](Tx& tx) { return pj::meta(tx, w.pid); });
    EXPECT_EQ(meta.rev, 0);
    EXPECT_EQ(meta.created_at, meta.updated_at);
    EXPECT_EQ(meta.updated_by, std::optional<std::string>("eddi"));
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM revisions WHERE project_id = ?1", Params{w.pid}), 0);
    EXPECT_EQ(w.last_audit("project.create"), std::optional<std::string>("Doc"));
    auto create_as = [&](const AuthUser& u) {
        return outcome([&] { w.db.run_sync([&](Tx& tx) { pj::create_in(tx, w.tid, u, "P", "{}"); }); });
    };
    EXPECT_EQ(create_as(w.viewer).message, "requires the editor role");
    EXPECT_EQ(create_as(w.stranger).status, 404);

    // A later push moves a project to the front; its writer's row gone shows as null.
    const std::string second = w.create("{}", "Second");
    // Sets the first project's time far back, so that the second one is certain to come first even
    // if both were created at the same moment. The push then has to move the first one ahead
    // again.
    w.db.run_sync([&](Tx& tx) { tx.exec("UPDATE projects SET updated_at = 1 WHERE id = ?1", Params{w.pid}); });
    auto list = [&](const AuthUser& u) { return w.db.run_sync([&](Tx& tx) { return pj::list_in(tx, w.tid, u.user_id); }); };
    ASSERT_EQ(list(w.viewer).size(), 2u);
    EXPECT_EQ(list(w.viewer)[0].id, second);
    w.push(w.owner, "c", 0, R"([{"op":"set","path":["x"],"value":1}])");
    EXPECT_EQ(list(w.viewer)[0].id, w.pid);
    // The column holds a user id, and the list shows the matching username. An id with no user row
    // gives null and not an empty text, unlike the username in batches and history.
    w.db.run_sync([&](Tx& tx) { tx.exec("UPDATE projects SET updated_by = 'ghost' WHERE id = ?1", Params{second}); });
    EXPECT_EQ(list(w.viewer)[1].updated_by, std::nullopt);
    EXPECT_EQ(outcome([&] { list(w.stranger); }).status, 404);

    // Wraps the delete in outcome(), so a refusal and a success can be read from the same fields.
    // Status 200 means just that nothing was thrown; the HTTP handler answers 204.
    auto del = [&](const AuthUser& u) { return outcome([&] { w.db.run_sync([&](Tx& tx) { pj::delete_in(tx, w.pid, u); }); }); };
    EXPECT_EQ(del(w.viewer).message, "requires the admin role");
    EXPECT_EQ(del(w.editor).message, "requires the admin role");
    EXPECT_EQ(del(w.stranger).status, 404);
    EXPECT_EQ(del(w.admin).status, 200);
    EXPECT_EQ(w.last_audit("project.delete"), std::optional<std::string>("<null>"));
    EXPECT_EQ(del(w.owner).status, 404) << "a second delete finds nothing";
    EXPECT_EQ(outcome([&] { w.db.run_sync([&](Tx& tx) { pj::meta(tx, w.pid); }); }).status, 404);
    EXPECT_EQ(outcome([&] { w.push(w.owner, "c", 1, "[]"); }).status, 404);
    EXPECT_EQ(list(w.viewer).size(), 1u);
    // Its revisions are still stored and readable as batches.
    EXPECT_EQ(w.db.run_sync([&](Tx& tx) { return pj::batches_between(tx, w.pid, 0, 1); }).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Through the HTTP service

struct Api {
    // The service is built from w.st, so the World has to be declared before it. On destruction
    // the service goes first, while the state it uses is still alive.
    World w;
    http::Service service{w.st, routes::api_router(1 << 20)};

    // Opens a session for a user the World has already made, so the same person can act through
    // HTTP and through the direct helpers within one test.
    std::string token(const AuthUser& u) {
        return test::session_token(w.st, u.user_id);
    }

    // Sends a request straight to the service in this process. An empty token stands for a request
    // without a login, which the API answers with 401, and leaving out the body differs from
    // sending an empty one.
    http::Response call(const std::string& method, const std::string& target, const std::string& tok,
                        std::optional<std::string> body = std::nullopt) {
        return test::call(service, method, target, tok, std::move(body));
    }
};

json body_of(const http::Response& r) { return json::parse(r.body); }

TEST(ProjectsHttp, CreateReadRenameDelete) {
    Api api;
    auto& w = api.w;
    const auto ed = api.token(w.editor);
    const std::string base = "/api/teams/" + w.tid + "/projects";

    EXPECT_EQ(api.call("POST", base, "", R"({"name":"x","snapshot":{}})").status, 401);
    for (const char* snapshot : {"null", "[]", "\"s\"", "1", "true"}) {
        auto r = api.call("POST", base, ed, std::string(R"({"name":"P","snapshot":)") + snapshot + "}");
        EXPECT_EQ(r.status, 400) << snapshot;
        EXPECT_EQ(body_of(r)["message"], "snapshot must be a JSON object") << snapshot;
    }
    // The name is examined before the snapshot.
    auto both = api.call("POST", base, ed, R"({"name":"   ","snapshot":[]})");
    EXPECT_EQ(body_of(both)["message"], "name must be 1-120 characters");
    EXPECT_EQ(api.call("POST", base, ed, R"({"name":")" + std::string(121, 'n') + R"(","snapshot":{}})").status, 400);

    // Blanks around the name are trimmed, and the "rev" in the body is ignored: a new project
    // starts at 0 whatever the client sends.
    auto created = api.call("POST", base, ed, R"({"name":"  Song  ","snapshot":{"b":1,"a":{"d":2,"c":3}},"rev":9})");
    ASSERT_EQ(created.status, 201) << created.body;
    // The answer is parsed as ordered_json, which keeps members as they were written. The plain
    // json type sorts its keys and could not show the order.
    auto meta = nlohmann::ordered_json::parse(created.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : meta.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "team_id", "name", "rev", "created_at", "updated_at", "updated_by"}));
    EXPECT_EQ(meta["name"], "Song");
    EXPECT_EQ(meta["rev"], 0);
    EXPECT_EQ(meta["updated_by"], "eddi");
    const std::string pid = meta["id"];

    // The document comes back with its members in ascending key order.
    auto got = api.call("GET", "/api/projects/" + pid, api.token(w.viewer));
    ASSERT_EQ(got.status, 200);
    // Checks the raw text, since parsing would hide the order. The document was sent with "b"
    // before "a" and "d" before "c" and comes back sorted at both levels, while the surrounding
    // record starts with "meta".
    EXPECT_NE(got.body.find(R"("snapshot":{"a":{"c":3,"d":2},"b":1})"), std::string::npos) << got.body;
    EXPECT_EQ(got.body.find(R"({"meta":{"id":")"), 0u) << got.body;
    EXPECT_EQ(api.call("GET", "/api/projects/" + pid, api.token(w.stranger)).status, 404);

    // A blank rename is refused before the project is looked up.
    auto blank = api.call("PATCH", "/api/projects/no-such", ed, R"({"name":"  "})");
    EXPECT_EQ(blank.status, 400);
    auto renamed = api.call("PATCH", "/api/projects/" + pid, ed, R"({"name":" Tune "})");
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(body_of(renamed)["name"], "Tune");
    // A rename does not count as a change to the document, so the time stays as it was and the
    // project keeps its place in a list ordered by that time.
    EXPECT_EQ(body_of(renamed)["updated_at"], meta["updated_at"]);

    // Delete drops the cached head and closes the hub.
    api.call("GET", "/api/projects/" + pid, ed);
    EXPECT_TRUE(w.st.heads.cached_rev(pid).has_value());
    // Holding on to the hub keeps it readable after the delete, so the test can see what a waiting
    // client would see: the revision -1, which marks the project as gone.
    auto hub = w.st.hubs.get(pid, 0);
    EXPECT_EQ(api.call("DELETE", "/api/projects/" + pid, ed).status, 403);
    auto deleted = api.call("DELETE", "/api/projects/" + pid, api.token(w.admin));
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(deleted.body.empty());
    EXPECT_FALSE(w.st.heads.cached_rev(pid).has_value());
    EXPECT_EQ(hub->rev().rev, -1);
    EXPECT_TRUE(w.st.hubs.is_closed(pid));
    EXPECT_EQ(api.call("GET", "/api/projects/" + pid, ed).status, 404);
    EXPECT_EQ(api.call("DELETE", "/api/projects/" + pid, api.token(w.admin)).status, 404);
}

// A version of a revision whose document must be rebuilt from stored lists larger than one unit
// reads: the lists are read a few units apart, as a restore's, and the snapshot stored is that
// revision's document, behind a list that sets the whole document too.
TEST(ProjectsHttp, VersionsOfDocumentsRebuiltFromLargeListsStoreTheirRevisionsDocument) {
    Api api;
    auto& w = api.w;
    const auto ed = api.token(w.editor);
    // Revisions 1 to 6 each set a string of 1.5 MiB (more than a unit reads); revision 4 sets the
    // whole document.
    const std::size_t piece = std::size_t{3} << 19;
    for (int r = 1; r <= 6; ++r) {
        const std::string value(piece, static_cast<char>('a' + r));
        std::vector<Op> list;
        // The double braces make an object with the one member "root"; a pair that starts with a
        // string is read as key and value. The empty PathSegs is the path of the root, so this
        // revision throws away k1 to k3.
        if (r == 4) list.push_back(Op::set(ops::PathSegs{}, json{{"root", value}}));
        else list.push_back(Op::set({"k" + std::to_string(r)}, json(value)));
        w.push(w.editor, "c", r - 1, std::move(list));
    }
    // Revision 3 needs the first three lists, 5 starts over from the root set in 4, and 6 is the
    // head, which is normally served from the cache.
    for (const std::int64_t rev : {3, 5, 6}) {
        SCOPED_TRACE(rev);
        // This must be taken before the version is made. Afterwards the revision has its own
        // snapshot, state() could read just that, and the test would compare the snapshot with
        // itself.
        const std::string expected = w.state(rev).dump();
        // Not cached: the head too is rebuilt from its stored texts.
        w.st.heads.remove(w.pid);
        auto r = api.call("POST", "/api/projects/" + w.pid + "/versions", ed,
                          R"({"label":"v)" + std::to_string(rev) + R"(","rev":)" + std::to_string(rev) + "}");
        ASSERT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(body_of(r)["rev"], rev);
        const auto stored = w.db.run_sync([&](Tx& tx) {
            return tx.row("SELECT data FROM snapshots WHERE project_id = ?1 AND rev = ?2", Params{w.pid, rev},
                          [](const Row& row) { return row.text(0); });
        });
        ASSERT_TRUE(stored.has_value());
        // EXPECT_TRUE with a short message is used because EXPECT_EQ would print both documents,
        // several megabytes, when they differ.
        EXPECT_TRUE(*stored == expected) << "stored " << stored->size() << " bytes, expected " << expected.size();
    }
    EXPECT_EQ(json::parse(w.state(5).dump())["root"].get<std::string>().size(), piece);
    EXPECT_FALSE(w.state(5).contains("k3")) << "revision 4 replaced the whole document";
}

// The hub tells waiting clients that a project has a new revision and which client wrote it. It
// must change after a push that stored something and after a restore, and stay quiet when another
// client's operations were all rejected.
TEST(ProjectsHttp, PushPublishesOnlyWhatItStored) {
    Api api;
    auto& w = api.w;
    const auto ed = api.token(w.editor);
    const std::string ops_path = "/api/projects/" + w.pid + "/ops";

    auto empty = api.call("POST", ops_path, api.token(w.viewer), R"({"client_id":"v","base_rev":0,"ops":[]})");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"rev":0,"batches":[],"conflicts":[],"rejected":[]})");
    // existing() looks a hub up without creating one, so a null result shows that the empty push
    // did not touch the hubs.
    EXPECT_EQ(w.st.hubs.existing(w.pid), nullptr) << "nothing stored, nothing published";

    // The array form of the body is read too.
    auto pushed = api.call("POST", ops_path, ed, R"(["c1",0,[{"op":"set","path":["t"],"value":{"z":1,"y":2}}]])");
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    auto body = nlohmann::ordered_json::parse(pushed.body);
    EXPECT_EQ(body["rev"], 1);
    std::vector<std::string> keys;
    for (auto& [k, v] : body["batches"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rev", "client_id", "user_id", "username", "at", "ops"}));
    EXPECT_EQ(body["batches"][0]["ops"].dump(), R"([{"op":"set","path":["t"],"value":{"y":2,"z":1}}])");
    auto hub = w.st.hubs.existing(w.pid);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->rev(), (HubRev{1, "c1"}));

    // Every operation rejected: nothing published for another client.
    auto rejected = api.call("POST", ops_path, ed, R"({"client_id":"c2","base_rev":1,"ops":[{"op":"del","path":[]}]})");
    EXPECT_EQ(body_of(rejected)["rejected"], json::parse(R"([{"index":0,"reason":"invalid"}])"));
    EXPECT_EQ(hub->rev(), (HubRev{1, "c1"}));

    auto conflict = api.call("POST", ops_path, ed, R"({"client_id":"c","base_rev":-1,"ops":[]})");
    EXPECT_EQ(conflict.status, 400);
    EXPECT_EQ(body_of(conflict)["message"], "base_rev is not a revision of this project");
    // A body that does not have the right form, with "ops" missing or an unknown operation, is
    // 422. A well-formed body with a value that does not fit the project, such as base -1, is 400.
    EXPECT_EQ(api.call("POST", ops_path, ed, R"({"client_id":"c","base_rev":0})").status, 422);
    EXPECT_EQ(api.call("POST", ops_path, ed, R"({"client_id":"c","base_rev":0,"ops":[{"op":"nope"}]})").status, 422);

    auto restored = api.call("POST", "/api/projects/" + w.pid + "/restore", ed, R"({"client_id":"rr","rev":0})");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(hub->rev(), (HubRev{2, "rr"}));
}

// The publish rule of a push: the newest batch must be this client's and the answer's revision,
// above the base. A push that stores nothing republishes only when the newest revision it
// catches up on is the same client's own.
TEST(ProjectsHttp, PushRepublishesOnlyTheSameClientsNewestRevision) {
    Api api;
    auto& w = api.w;
    const auto ed = api.token(w.editor);
    const std::string ops_path = "/api/projects/" + w.pid + "/ops";
    auto push = [&](const std::string& client, int base, const std::string& ops) {
        auto r = api.call("POST", ops_path, ed,
                          R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) + R"(,"ops":)" + ops + "}");
        EXPECT_EQ(r.status, 200) << r.body;
    };
    const std::string stored = R"([{"op":"set","path":["t"],"value":1}])";
    const std::string rejected = R"([{"op":"del","path":[]}])";

    push("c1", 0, stored);
    auto hub = w.st.hubs.existing(w.pid);
    ASSERT_NE(hub, nullptr);
    // Subscribing after the first push makes revision 1 the value already seen, so the receiver
    // reports a change only for what is published from here on.
    RevReceiver rx = hub->subscribe_rev();

    struct Case {
        std::string name, client;
        int base;
        std::string ops;
        bool publishes;
        HubRev value;
    };
    // The cases depend on their order, as the fifth one raises the head to 2. Case two pushes from
    // base 0 as c1: its one operation is rejected, but the newest batch it catches up on is c1's
    // own revision 1, so it is published again. In case six the newest is c2's, so c1 publishes
    // nothing.
    const std::vector<Case> cases{
        {"other client, nothing newer", "c2", 1, rejected, false, {1, "c1"}},
        {"same client catches up on its own revision", "c1", 0, rejected, true, {1, "c1"}},
        {"same client, empty catch-up", "c1", 0, "[]", true, {1, "c1"}},
        {"other client catches up on c1's revision", "c2", 0, "[]", false, {1, "c1"}},
        {"c2 stores revision 2", "c2", 1, stored, true, {2, "c2"}},
        {"newest caught-up revision is another client's", "c1", 0, rejected, false, {2, "c2"}},
        {"at the head nothing is caught up", "c2", 2, "[]", false, {2, "c2"}},
    };
    for (const auto& c : cases) {
        push(c.client, c.base, c.ops);
        // has_changed reports that something was published even if the value is the same as
        // before, which is how a repeated {1, "c1"} can be seen at all. Reading with
        // borrow_and_update then marks it as seen, so the next case starts clean.
        EXPECT_EQ(rx.has_changed(), c.publishes) << c.name;
        EXPECT_EQ(rx.borrow_and_update(), c.value) << c.name;
    }
}

// Lists the keys in the order in which the text had them. It takes ordered_json for that reason;
// with the plain json type the keys would come out sorted and the tests would check nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Every answer record keeps its declared member order; documents and set values come out with
// their members in ascending key order.
TEST(ProjectsHttp, AnswerRecordsKeepTheirMemberOrder) {
    Api api;
    auto& w = api.w;
    const auto ed = api.token(w.editor);
    const std::string p = "/api/projects/" + w.pid;
    // Gives the project a revision by another client on the key "t". The push below starts from
    // base 0 and so produces a conflict as well as two batches, and there is a record of each kind
    // to look at.
    w.push(w.owner, "c1", 0, R"([{"op":"set","path":["t"],"value":1}])");

    using V = std::vector<std::string>;
    const V meta{"id", "team_id", "name", "rev", "created_at", "updated_at", "updated_by"};
    const V batch{"rev", "client_id", "user_id", "username", "at", "ops"};
    const V push_result{"rev", "batches", "conflicts", "rejected"};
    const V version{"id", "rev", "label", "created_at", "created_by"};
    // Uses EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that has a result.
    auto parse = [](const http::Response& r) {
        EXPECT_LT(r.status, 300) << r.body;
        return nlohmann::ordered_json::parse(r.body);
    };

    // One request fills all parts of the answer: the set of "t" conflicts with c1, the insert and
    // the order are applied, and the delete of the root is rejected. "after": null must come back
    // as it was sent, since it differs from leaving "after" out.
    auto pushed = parse(api.call(
        "POST", p + "/ops", ed,
        R"({"client_id":"c2","base_rev":0,"ops":[{"op":"set","path":["t"],"value":{"z":1,"a":{"y":2,"b":3}}},)"
        R"({"op":"set","path":["items","@x"],"value":{"id":"x"},"after":null},{"op":"order","path":["items"],"ids":["x"]},)"
        R"({"op":"del","path":[]}]})"));
    EXPECT_EQ(keys_of(pushed), push_result);
    ASSERT_EQ(pushed["batches"].size(), 2u);
    EXPECT_EQ(keys_of(pushed["batches"][1]), batch);
    EXPECT_EQ(keys_of(pushed["conflicts"][0]), (V{"index", "path", "rev", "client_id", "username"}));
    EXPECT_EQ(keys_of(pushed["rejected"][0]), (V{"index", "reason"}));
    EXPECT_EQ(pushed["batches"][1]["ops"].dump(),
              R"([{"op":"set","path":["t"],"value":{"a":{"b":3,"y":2},"z":1}},)"
              R"({"op":"set","path":["items","@x"],"value":{"id":"x"},"after":null},{"op":"order","path":["items"],"ids":["x"]}])");

    EXPECT_EQ(keys_of(parse(api.call("GET", "/api/teams/" + w.tid + "/projects", ed))[0]), meta);
    EXPECT_EQ(keys_of(parse(api.call("POST", "/api/teams/" + w.tid + "/projects", ed, R"({"name":"N","snapshot":{}})"))), meta);
    EXPECT_EQ(keys_of(parse(api.call("PATCH", p, ed, R"({"name":"Renamed"})"))), meta);

    auto got = parse(api.call("GET", p, ed));
    EXPECT_EQ(keys_of(got), (V{"meta", "snapshot"}));
    EXPECT_EQ(keys_of(got["meta"]), meta);
    // The rename before this changed the project row and not the document, and the document's keys
    // are sorted: "items", "name", "t".
    EXPECT_EQ(keys_of(got["snapshot"]), (V{"items", "name", "t"}));
    EXPECT_EQ(keys_of(got["snapshot"]["t"]), (V{"a", "z"}));

    auto pulled = parse(api.call("GET", p + "/ops?since=0", ed));
    EXPECT_EQ(keys_of(pulled), (V{"head", "batches", "more"}));
    EXPECT_EQ(keys_of(pulled["batches"][0]), batch);
    EXPECT_EQ(keys_of(parse(api.call("GET", p + "/history", ed))[0]), (V{"rev", "at", "username", "client_id", "op_count"}));
    auto state = parse(api.call("GET", p + "/state?rev=2", ed));
    EXPECT_EQ(keys_of(state), (V{"rev", "snapshot"}));
    // Revision 2 is the head, so reading it as a past state and reading the project must give the
    // same text, member order included.
    EXPECT_EQ(state["snapshot"].dump(), got["snapshot"].dump());
    EXPECT_EQ(keys_of(parse(api.call("POST", p + "/versions", ed, R"({"label":"L"})"))), version);
    EXPECT_EQ(keys_of(parse(api.call("GET", p + "/versions", ed))[0]), version);
    auto restored = parse(api.call("POST", p + "/restore", ed, R"({"client_id":"r","rev":0})"));
    EXPECT_EQ(keys_of(restored), push_result);
    EXPECT_EQ(keys_of(restored["batches"][0]), batch);
    EXPECT_EQ(keys_of(restored["batches"][0]["ops"][0]), (V{"op", "path", "value"}));
}

TEST(ProjectsHttp, QueriesAndReadEndpoints) {
    Api api;
    auto& w = api.w;
    const auto vt = api.token(w.viewer);
    const std::string p = "/api/projects/" + w.pid;
    w.push(w.editor, "c", 0, R"([{"op":"set","path":["v"],"value":1}])");

    auto missing = api.call("GET", p + "/ops", vt);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body.rfind("Failed to deserialize query string", 0), 0u) << missing.body;
    EXPECT_EQ(api.call("GET", p + "/ops?since=0&wait=-1", vt).status, 400);
    // The wait is a long poll that matters only when there is nothing to send. Here the client is
    // one revision behind, so the answer comes at once and the test does not sit through 30
    // seconds.
    auto pulled = api.call("GET", p + "/ops?since=0&wait=30", vt);  // behind: no wait
    ASSERT_EQ(pulled.status, 200);
    auto pr = nlohmann::ordered_json::parse(pulled.body);
    EXPECT_EQ(pr["head"], 1);
    EXPECT_EQ(pr["batches"].size(), 1u);
    EXPECT_EQ(pr["more"], false);
    EXPECT_EQ(pr.begin().key(), "head");

    auto st = api.call("GET", p + "/state?rev=0", vt);
    ASSERT_EQ(st.status, 200);
    EXPECT_EQ(st.body, R"({"rev":0,"snapshot":{"items":[],"name":"Doc"}})");
    EXPECT_EQ(api.call("GET", p + "/state?rev=2", vt).status, 404);
    EXPECT_EQ(api.call("GET", p + "/state", vt).status, 400);

    auto hist = api.call("GET", p + "/history?limit=0", vt);
    ASSERT_EQ(hist.status, 200);
    EXPECT_EQ(body_of(hist).size(), 1u);
    EXPECT_EQ(hist.body.find(R"([{"rev":1,"at":)"), 0u) << hist.body;
    EXPECT_EQ(api.call("GET", p + "/history?before=x", vt).status, 400);

    const auto ed = api.token(w.editor);
    // A null "rev" means the same as leaving it out: the version is made for the head, which is 1.
    // The label is trimmed like a project name and has the same limit of 120 characters.
    auto v = api.call("POST", p + "/versions", ed, R"({"label":"  First  ","rev":null})");
    ASSERT_EQ(v.status, 201) << v.body;
    EXPECT_EQ(body_of(v)["label"], "First");
    EXPECT_EQ(body_of(v)["rev"], 1);
    EXPECT_EQ(api.call("POST", p + "/versions", ed, R"({"label":")" + std::string(121, 'l') + "\"}").status, 400);
    auto listed = api.call("GET", p + "/versions", vt);
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(body_of(listed)[0]["created_by"], "eddi");
}

TEST(ProjectsOpenApi, EntriesCarryTheirTagsParametersAndSchemas) {
    const auto doc = json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    struct Entry {
        std::string path, method, id, tag;
    };
    std::vector<Entry> entries{
        {"/api/teams/{tid}/projects", "get", "list", "projects"},
        {"/api/teams/{tid}/projects", "post", "create", "projects"},
        {"/api/projects/{pid}", "get", "get_project", "projects"},
        {"/api/projects/{pid}", "patch", "rename", "projects"},
        {"/api/projects/{pid}", "delete", "delete_project", "projects"},
        {"/api/projects/{pid}/ops", "post", "push", "sync"},
        {"/api/projects/{pid}/ops", "get", "pull", "sync"},
        {"/api/projects/{pid}/history", "get", "history", "sync"},
        {"/api/projects/{pid}/state", "get", "state_at", "sync"},
        {"/api/projects/{pid}/versions", "get", "list_versions", "sync"},
        {"/api/projects/{pid}/versions", "post", "create_version", "sync"},
        {"/api/projects/{pid}/restore", "post", "restore", "sync"},
    };
    for (const auto& e : entries) {
        const auto& op = paths[e.path][e.method];
        EXPECT_EQ(op["operationId"], e.id) << e.path << " " << e.method;
        EXPECT_EQ(op["tags"], json::array({e.tag})) << e.id;
        EXPECT_EQ(op["security"], json::parse(R"([{"bearer":[]}])")) << e.id;
    }
    const auto& pull = paths["/api/projects/{pid}/ops"]["get"];
    // Parameter 0 is the project id from the path, so "since" is at 1 and "wait" at 2. The order
    // is part of what is checked here.
    EXPECT_EQ(pull["parameters"][1], json::parse(R"({"name":"since","in":"query","required":true,"schema":{"type":"integer","format":"int64"}})"));
    EXPECT_EQ(pull["parameters"][2]["description"], "Long-poll seconds (0-30).");
    EXPECT_EQ(pull["parameters"][2]["schema"], json::parse(R"({"type":["integer","null"],"format":"int64","minimum":0})"));
    EXPECT_EQ(paths["/api/projects/{pid}"]["delete"]["responses"]["204"], json::parse(R"({"description":""})"));
    const auto& schemas = doc["components"]["schemas"];
    // Six of the seven members are required. updated_by is the one left out, and its type allows
    // null, which fits a project whose last writer no longer has a user row.
    EXPECT_EQ(schemas["ProjectMeta"]["required"].size(), 6u);
    EXPECT_EQ(schemas["ProjectMeta"]["properties"]["updated_by"], json::parse(R"({"type":["string","null"]})"));
    EXPECT_EQ(schemas["CreateVersionReq"]["required"], json::array({"label"}));
    EXPECT_EQ(schemas["Conflict"]["properties"]["index"], json::parse(R"({"type":"integer","minimum":0})"));
    EXPECT_EQ(schemas["ProjectWithSnapshot"]["properties"]["meta"], json::parse(R"({"$ref":"#/components/schemas/ProjectMeta"})"));
    EXPECT_TRUE(schemas["RevBatch"]["properties"]["ops"].contains("description"));
    EXPECT_FALSE(schemas["PushReq"]["properties"]["ops"].contains("description"));
}

// The twelve entries member for member, and the fifteen record schemas property for property.
TEST(ProjectsOpenApi, EntriesAndSchemasAreExact) {
    const auto doc = json::parse(openapi::compact_json());
    const std::string pid = R"({"name":"pid","in":"path","required":true,"schema":{"type":"string"}})";
    const std::string tid = R"({"name":"tid","in":"path","required":true,"schema":{"type":"string"}})";
    // The fragment starts with a comma and is put right behind the parameters, so an entry without
    // a body can pass an empty string and still give correct JSON.
    auto body = [](const std::string& record) {
        return R"(,"requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/)" + record +
               R"("}}},"required":true})";
    };
    auto ref = [](const std::string& record) {
        return R"({"description":"","content":{"application/json":{"schema":{"$ref":"#/components/schemas/)" + record + R"("}}}})";
    };
    auto array = [](const std::string& record) {
        return R"({"description":"","content":{"application/json":{"schema":{"type":"array","items":{"$ref":"#/components/schemas/)" +
               record + R"("}}}}})";
    };
    // Joins the pieces into one entry and parses it, so a slip in the quoting shows up as a parse
    // error. The security part is the same throughout, as each of these routes needs a login.
    auto entry = [](const std::string& tag, const std::string& id, const std::string& params, const std::string& req,
                    const std::string& responses) {
        return json::parse(R"({"tags":[")" + tag + R"("],"operationId":")" + id + R"(","parameters":[)" + params + "]" + req +
                           R"(,"responses":{)" + responses + R"(},"security":[{"bearer":[]}]})");
    };
    const std::string err = ref("ErrorBody");
    struct Case {
        std::string path, method;
        json expected;
    };
    // The comparison is between parsed values, so the order of object members does not matter,
    // while the order inside arrays such as parameters does. A response code too many or too few
    // fails as well, because whole entries are compared.
    const std::vector<Case> cases{
        {"/api/teams/{tid}/projects", "get", entry("projects", "list", tid, "", R"("200":)" + array("ProjectMeta"))},
        {"/api/teams/{tid}/projects", "post",
         entry("projects", "create", tid, body("CreateProjectReq"), R"("201":)" + ref("ProjectMeta") + R"(,"403":)" + err)},
        {"/api/projects/{pid}", "get",
         entry("projects", "get_project", pid, "", R"("200":)" + ref("ProjectWithSnapshot") + R"(,"404":)" + err)},
        {"/api/projects/{pid}", "patch", entry("projects", "rename", pid, body("RenameReq"), R"("200":)" + ref("ProjectMeta"))},
        {"/api/projects/{pid}", "delete",
         entry("projects", "delete_project", pid, "", R"("204":{"description":""},"403":)" + err)},
        {"/api/projects/{pid}/ops", "post",
         entry("sync", "push", pid, body("PushReq"), R"("200":)" + ref("PushResult") + R"(,"409":)" + err)},
        {"/api/projects/{pid}/ops", "get",
         entry("sync", "pull",
               pid + R"(,{"name":"since","in":"query","required":true,"schema":{"type":"integer","format":"int64"}},)"
                     R"({"name":"wait","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64","minimum":0},)"
                     R"("description":"Long-poll seconds (0-30)."})",
               "", R"("200":)" + ref("PullResult"))},
        {"/api/projects/{pid}/history", "get",
         entry("sync", "history",
               pid + R"(,{"name":"limit","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}},)"
                     R"({"name":"before","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}})",
               "", R"("200":)" + array("HistoryEntry"))},
        {"/api/projects/{pid}/state", "get",
         entry("sync", "state_at",
               pid + R"(,{"name":"rev","in":"query","required":true,"schema":{"type":"integer","format":"int64"}})", "",
               R"("200":)" + ref("StateAt"))},
        {"/api/projects/{pid}/versions", "get", entry("sync", "list_versions", pid, "", R"("200":)" + array("Version"))},
        {"/api/projects/{pid}/versions", "post",
         entry("sync", "create_version", pid, body("CreateVersionReq"), R"("201":)" + ref("Version"))},
        {"/api/projects/{pid}/restore", "post", entry("sync", "restore", pid, body("RestoreReq"), R"("200":)" + ref("PushResult"))},
    };
    for (const auto& c : cases) EXPECT_EQ(doc["paths"][c.path][c.method], c.expected) << c.method << " " << c.path;

    // Shared fragments for the property types. An index is an integer with a minimum of 0 and no
    // format, which sets it apart from the 64-bit revision numbers and times.
    const std::string str = R"({"type":"string"})", i64 = R"({"type":"integer","format":"int64"})";
    const std::string obj = R"({"type":"object"})", index = R"({"type":"integer","minimum":0})";
    auto refs = [](const std::string& record) {
        return R"({"type":"array","items":{"$ref":"#/components/schemas/)" + record + R"("}})";
    };
    // (name, required names, properties)
    const std::vector<std::tuple<std::string, std::string, std::string>> schemas{
        {"ProjectMeta", R"(["id","team_id","name","rev","created_at","updated_at"])",
         R"("id":)" + str + R"(,"team_id":)" + str + R"(,"name":)" + str + R"(,"rev":)" + i64 + R"(,"created_at":)" + i64 +
             R"(,"updated_at":)" + i64 + R"(,"updated_by":{"type":["string","null"]})"},
        {"ProjectWithSnapshot", R"(["meta","snapshot"])",
         R"("meta":{"$ref":"#/components/schemas/ProjectMeta"},"snapshot":)" + obj},
        {"CreateProjectReq", R"(["name","snapshot"])", R"("name":)" + str + R"(,"snapshot":)" + obj},
        {"RenameReq", R"(["name"])", R"("name":)" + str},
        {"PushReq", R"(["client_id","base_rev","ops"])",
         R"("client_id":)" + str + R"(,"base_rev":)" + i64 + R"(,"ops":{"type":"array","items":{"type":"object"}})"},
        {"PushResult", R"(["rev","batches","conflicts","rejected"])",
         R"("rev":)" + i64 + R"(,"batches":)" + refs("RevBatch") + R"(,"conflicts":)" + refs("Conflict") + R"(,"rejected":)" +
             refs("Rejected")},
        {"RevBatch", R"(["rev","client_id","user_id","username","at","ops"])",
         R"("rev":)" + i64 + R"(,"client_id":)" + str + R"(,"user_id":)" + str + R"(,"username":)" + str + R"(,"at":)" + i64 +
             R"(,"ops":{"type":"array","items":{"type":"object"},"description":"Ops as applied (see ROVER-ozudi.md §4.1)."})"},
        {"Conflict", R"(["index","path","rev","client_id","username"])",
         R"("index":)" + index + R"(,"path":{"type":"array","items":{"type":"string"}},"rev":)" + i64 + R"(,"client_id":)" + str +
             R"(,"username":)" + str},
        {"Rejected", R"(["index","reason"])", R"("index":)" + index + R"(,"reason":)" + str},
        {"PullResult", R"(["head","batches","more"])",
         R"("head":)" + i64 + R"(,"batches":)" + refs("RevBatch") + R"(,"more":{"type":"boolean"})"},
        {"HistoryEntry", R"(["rev","at","username","client_id","op_count"])",
         R"("rev":)" + i64 + R"(,"at":)" + i64 + R"(,"username":)" + str + R"(,"client_id":)" + str + R"(,"op_count":)" + i64},
        {"StateAt", R"(["rev","snapshot"])", R"("rev":)" + i64 + R"(,"snapshot":)" + obj},
        {"Version", R"(["id","rev","label","created_at","created_by"])",
         R"("id":)" + str + R"(,"rev":)" + i64 + R"(,"label":)" + str + R"(,"created_at":)" + i64 + R"(,"created_by":)" + str},
        {"CreateVersionReq", R"(["label"])", R"("label":)" + str + R"(,"rev":{"type":["integer","null"],"format":"int64"})"},
        {"RestoreReq", R"(["client_id","rev"])", R"("client_id":)" + str + R"(,"rev":)" + i64},
    };
    // Required names and properties are wrapped into a full schema and compared as a whole, so a
    // property added to a record fails here until it is entered in the table above.
    for (const auto& [name, required, properties] : schemas) {
        const json expected = json::parse(R"({"type":"object","required":)" + required + R"(,"properties":{)" + properties + "}}");
        EXPECT_EQ(doc["components"]["schemas"][name], expected) << name;
    }
}

}  // namespace
}  // namespace zd
