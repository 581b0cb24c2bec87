// A push moves its set values into the document and keeps the new revision only as stored text.
// The stored revision, the snapshot, the document and the answer must be the very bytes the
// copying push gave: those are rebuilt here the way it built them (ops applied as copies,
// ops_text of the applied list, the record's JSON form) and compared on tricky values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "http/request.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "routes/auth.hpp"
#include "routes/projects.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using nlohmann::ordered_json;
using zd::auth::AuthUser;

// Ops texts as a client sends them; each case is pushed at base 0 over a concurrent revision of
// another client, to a project whose document is kDocument.
constexpr std::string_view kDocument =
    R"({"name":"Doc","items":[{"id":"a","v":1},{"id":"b"},{"id":"a","dup":true}],"k":{"x":[]},"~x":0})";
// Becomes revision 1 of each case's project. It sets k/x, so a case that also writes k/x, such as
// "rejects among applied", meets a concurrent write to the same path.
constexpr std::string_view kConcurrent = R"([{"op":"set","path":["k","x"],"value":[1,"\u00e9",{}]}])";

// The ops text is pasted unquoted into a request body, so it must be a complete JSON array. The
// name only labels failures.
struct Case {
    std::string name;
    std::string ops;
};

// A value nested `depth` arrays deep around an object with one more nesting inside.
std::string deep_ops(int depth) {
    // The string constructor needs its parentheses here, as they mean count and character. A depth
    // of 2 gives the value [[{"z":[[null,-1.5e-7]]}]].
    return R"([{"op":"set","path":["d"],"value":)" + std::string(depth, '[') + R"({"z":[[null,-1.5e-7]]})" +
           std::string(depth, ']') + "}]";
}

// Each case needs at least one operation that applies, since the first test expects a revision 2.
// The restore test takes entries 0 and 1 by index, so new cases belong after them.
const std::vector<Case> kCases = {
    {"strings",
     R"([{"op":"set","path":["s"],"value":["\u00e9\u20ac\ud83d\ude00","\u0000\u001f\"\\\/\b\f\n\r\t","\u2028\u2029\u007f","caf\u00e9 plain"]}])"},
    {"numbers",
     R"([{"op":"set","path":["n"],"value":[0,-0,-0.0,1.0,1e300,-1e-300,5e-324,1.7976931348623157e308,0.1,
         18446744073709551615,-9223372036854775808,9223372036854775808,123456789012345678901234567890,1E2,2.50]}])"},
    {"empty and sorted",
     R"([{"value":{},"path":["e"],"op":"set"},{"op":"set","path":["e","a"],"value":[[],{},[{}],{"":{}}]},
         {"op":"set","path":["o"],"value":{"b":1,"a":2,"A":3,"\u00e9":4,"":5,"a\u0000":6}}])"},
    {"ids, after and order",
     R"([{"op":"set","path":["items","@c"],"value":{"id":"c","v":"\u00fc"},"after":"a"},
         {"op":"set","path":["items","@d"],"value":{"id":"d"},"after":null},
         {"op":"set","path":["items","@e"],"value":{"id":"e"},"after":"nowhere"},
         {"op":"set","path":["items","@a"],"value":{"id":"a","x":[]}},
         {"op":"del","path":["items","@b"]},
         {"op":"order","path":["items"],"ids":["e","a","\u00e9"]},
         {"op":"set","path":["~~x"],"value":"tilde"},{"op":"set","path":["\u043a\u043b\u044e\u0447\n"],"value":true}])"},
    {"rejects among applied",
     R"([{"op":"set","path":["missing","x"],"value":[1,2,3]},{"op":"set","path":["ok"],"value":1},
         {"op":"set","path":["items","@"],"value":{"id":""}},{"op":"set","path":["items","@q"],"value":{"id":"r"}},
         {"op":"del","path":[]},{"op":"order","path":["k"],"ids":["a"]},{"op":"set","path":["k","x"],"value":"mine"}])"},
    {"array forms", R"([["set",["arr"],[1,"two",{"three":3}]],["set",["items","@f"],{"id":"f"},"b"],["del",["~x"]],
         ["order",["items"],["f"]]])"},
    {"deep", deep_ops(110)},
    {"root set",
     R"([{"op":"set","path":[],"value":{"name":"  Renamed \u0007 doc ","items":[],"u":"\ud83d\ude00","n":-0.0}}])"},
};

// Each test gets its own state, with two users who are both editors of one team: one makes the
// push under test, the other the concurrent revisions.
class PushWritten : public ::testing::Test {
protected:
    // With a snapshot every 2 revisions, revision 2 gets a stored snapshot, which the first test
    // reads back.
    PushWritten() : t([](Config& c) { c.snapshot_every = 2; }), st(t.state()), db(st.db) {
        editor = user("eddi");
        other = user("otto");
        tid = db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            for (const AuthUser* u : {&editor, &other})
                tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'editor')", Params{id, u->user_id});
            return id;
        });
    }

    // Inserts the user in a unit of its own and returns the identity the push functions take,
    // without signing in over HTTP.
    AuthUser user(const std::string& name) {
        std::string id =
            db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", false); });
        return AuthUser{id, name, false, "session", "10.0.0.1"};
    }

    // Declaration order matters: st refers into t and db into st, so t must be built first and
    // destroyed last.
    test::TestState t;
    AppState& st;
    Db& db;
    AuthUser editor, other;
    std::string tid;
};

// Builds the expected result step by step from copied operations, runs the real push on the moved
// ones, then compares answer, stored row, snapshot, cached head and replay.
TEST_F(PushWritten, StoredRevisionAnswerAndDocumentAreTheCopyingPushsBytes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string body = R"({"client_id":"me","base_rev":0,"ops":)" + c.ops + "}";
        // The request reader hands the values over; the copying reader gives the same operations.
        auto req = http::read_json_text<pj::PushReq>(body);
        // A second, independent parse of the same body. The push consumes req.ops, so everything
        // expected is worked out from this copy.
        const auto copied = jsonutil::read<pj::PushReq>(jsonutil::parse_request(body));
        ASSERT_EQ(req.ops, copied.ops);

        // A fresh project for each case keeps the revision numbers fixed: 0 is kDocument, 1 the
        // concurrent push, 2 the push under test.
        const std::string pid = db.run_sync(
            [&](Tx& tx) { return pj::create_in(tx, tid, editor, "Doc", json::parse(kDocument).dump()).id; });
        db.run_sync([&](Tx& tx) { (void)pj::push_inner(tx, st, pid, other, "them", 0, ops::parse_ops(kConcurrent)); });

        // The reference, built as the copying push built it.
        pj::PushResult ref;
        // Read before the push under test, so the reference operations start from the document as
        // the concurrent revision left it.
        json document = db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, 1); });
        ref.batches = db.run_sync([&](Tx& tx) { return pj::batches_between(tx, pid, 0, 1); });
        // Runs while ref.batches holds only the concurrent revision, because hit.batch and hit.op
        // index into that list. The push's own batch is added later.
        for (const auto& hit : ops::find_conflicts(std::span<const Op>(copied.ops), "me", ref.batches)) {
            const pj::RevBatch& b = ref.batches[hit.batch];
            ref.conflicts.push_back(pj::Conflict{hit.index, b.ops[hit.op].path(), b.rev, b.client_id, b.username});
        }
        std::vector<Op> applied;
        // Operations are applied in order to one document, so later ones see the effect of earlier
        // ones. The index recorded for a reject is its place in the request: in "rejects among
        // applied" the first operation has no parent and is rejected as 0, while the next still
        // applies.
        for (std::size_t i = 0; i < copied.ops.size(); ++i) {
            if (!ops::validate(copied.ops[i])) {
                ref.rejected.push_back(pj::Rejected{i, Reject::Invalid});
            } else if (auto reject = ops::apply_op(document, copied.ops[i])) {
                ref.rejected.push_back(pj::Rejected{i, *reject});
            } else {
                applied.push_back(copied.ops[i]);
            }
        }
        ASSERT_FALSE(applied.empty());
        const std::string ref_stored = ops::ops_text(applied);

        // Base 0 is one revision behind, so the push has to take in revision 1. After the move
        // req.ops must not be read again.
        pj::PushWritten written =
            db.run_sync([&](Tx& tx) { return pj::push_write(tx, st, pid, editor, "me", 0, std::move(req.ops)); });
        ASSERT_EQ(written.result.rev, 2);
        ASSERT_TRUE(written.ops_text.has_value());
        ref.rev = 2;
        // The time is chosen during the push, so it is copied from the result. This must come
        // before the next statement moves written away.
        ref.batches.push_back(pj::RevBatch{2, "me", editor.user_id, "eddi", written.result.batches.back().at, applied});
        const std::string answer = pj::push_answer_text(std::move(written));
        EXPECT_EQ(answer, ordered_json(ref).dump(-1, ' ', false, json::error_handler_t::replace));

        const auto [stored, snapshot] = db.run_sync([&](Tx& tx) {
            auto text = [&](std::string_view sql) {
                // Dereferences the row directly, so the row has to exist; for the snapshot that
                // depends on the fixture's snapshot_every of 2.
                return *tx.row(sql, Params{pid}, [](const Row& r) { return r.text(0); });
            };
            return std::pair(text("SELECT ops FROM revisions WHERE project_id = ?1 AND rev = 2"),
                             text("SELECT data FROM snapshots WHERE project_id = ?1 AND rev = 2"));
        });
        EXPECT_EQ(stored, ref_stored);
        EXPECT_EQ(snapshot, document.dump());
        // If no head is held for revision 2, the fallback is a JSON null, and the comparison fails
        // instead of dereferencing nothing.
        EXPECT_EQ(st.heads.get(pid, 2).value_or(json()).dump(), document.dump());
        // Replaying the stored revisions over the first snapshot gives the same document.
        json replayed = json::parse(kDocument);
        for (const auto& b : db.run_sync([&](Tx& tx) { return pj::batches_between(tx, pid, 0, 2); }))
            (void)ops::apply_ops(replayed, b.ops);
        EXPECT_EQ(replayed.dump(), document.dump());
    }
}

// A restore to revision 0 is written as a new revision that sets the whole document at the empty
// path.
TEST_F(PushWritten, RestoreAnswersAndStoresTheCopyingBytes) {
    const std::string pid = db.run_sync(
        [&](Tx& tx) { return pj::create_in(tx, tid, editor, "Doc", json::parse(kDocument).dump()).id; });
    // These two pushes make revisions 1 and 2, the second with base 1, so the restore below
    // becomes revision 3.
    db.run_sync([&](Tx& tx) { (void)pj::push_inner(tx, st, pid, other, "them", 0, ops::parse_ops(kCases[1].ops)); });
    db.run_sync([&](Tx& tx) { (void)pj::push_inner(tx, st, pid, other, "them", 1, ops::parse_ops(kCases[0].ops)); });
    const json at0 = db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, 0); });

    pj::PushWritten written = db.run_sync([&](Tx& tx) { return pj::restore_write(tx, st, pid, editor, "r", 0); });
    pj::PushResult ref;
    ref.rev = 3;
    // The answer is expected to hold the restore's own batch alone, without revisions 1 and 2.
    ref.batches.push_back(pj::RevBatch{3, "r", editor.user_id, "eddi", written.result.batches.back().at,
                                       {Op::set(ops::PathSegs{}, at0)}});
    const std::string answer = pj::push_answer_text(std::move(written));
    EXPECT_EQ(answer, ordered_json(ref).dump(-1, ' ', false, json::error_handler_t::replace));
    const std::string stored = *db.run_sync([&](Tx& tx) {
        return tx.row("SELECT ops FROM revisions WHERE project_id = ?1 AND rev = 3", Params{pid},
                      [](const Row& r) { return r.text(0); });
    });
    EXPECT_EQ(stored, ops::ops_text(ref.batches.back().ops));
    EXPECT_EQ(st.heads.get(pid, 3).value_or(json()).dump(), at0.dump());
}

// The only operation has no parent to be set under, so the revision stays 0 and there is no ops
// text.
TEST_F(PushWritten, NothingAppliedWritesNoRevision) {
    const std::string pid = db.run_sync(
        [&](Tx& tx) { return pj::create_in(tx, tid, editor, "Doc", json::parse(kDocument).dump()).id; });
    pj::PushWritten written = db.run_sync([&](Tx& tx) {
        return pj::push_write(tx, st, pid, editor, "me", 0, ops::parse_ops(R"([{"op":"set","path":["no","x"],"value":[1]}])"));
    });
    EXPECT_FALSE(written.ops_text.has_value());
    EXPECT_EQ(pj::push_answer_text(std::move(written)),
              R"({"rev":0,"batches":[],"conflicts":[],"rejected":[{"index":0,"reason":"missing_parent"}]})");
    // The head for revision 0 must still equal the first document, so the rejected operation left
    // no trace in it.
    EXPECT_EQ(st.heads.get(pid, 0).value_or(json()), json::parse(kDocument));
}

}  // namespace
}  // namespace zd
