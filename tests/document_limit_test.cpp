// The largest project document (max_document_bytes): what passes it is refused with 413 before
// anything is written, a document stored larger earlier stays readable and may shrink, and the
// measure it is taken with is the same whichever form (tree or text) it is found from. Also: the
// head of a push is rebuilt between two units, outside the connection's lock, and a cached
// document's text is never charged below what it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "db.hpp"
#include "hub.hpp"
#include "json_cost.hpp"
#include "lib.hpp"
#include "routes/auth.hpp"
#include "routes/projects.hpp"
#include "support/server.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using test::HttpResponse;
using test::TestServer;
using zd::auth::AuthUser;

std::string controls(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(1 + i % 31);
    return s;
}

// ---- the measure ----

TEST(DocumentSize, TreeAndTextGiveTheSameSize) {
    const std::vector<json> docs = {
        json::object(),
        json::parse(R"({"a":[{},{},{}],"b":{"c":"a long string, longer than fifteen bytes"},"n":[1,-22,3.5,1e300,true,null]})"),
        json{{"ctl", controls(100)}, {controls(20), controls(3)}},
        json{{"u", "caf\u00e9 \u20ac \xf0\x9f\x98\x80 \"quoted\" back\\slash\n\t"}},
        json{{"deep", json::parse(std::string(200, '[') + "{}" + std::string(200, ']'))}},
        json{{"big", 18446744073709551615ULL}, {"neg", -9223372036854775807LL - 1}, {"f", -0.0}},
    };
    for (const json& d : docs) {
        const std::string text = d.dump();
        SCOPED_TRACE(text.substr(0, 80));
        const auto from_tree = jsonutil::document_size(d);
        const auto from_text = jsonutil::text_document_size(text);
        EXPECT_EQ(from_tree.text, text.size());
        EXPECT_EQ(from_tree.text, from_text.text);
        EXPECT_EQ(from_tree.tree, from_text.tree);
    }
}

TEST(DocumentSize, MembersAndElementsAddWhatTheyTake) {
    json doc = json::parse(R"({"k":{"x":1},"arr":[{"id":"a"}]})");
    const auto before = jsonutil::document_size(doc);
    const json value = json{{"s", controls(40)}, {"list", {1, 2, 3}}};
    doc["new key"] = value;
    doc["arr"].push_back(value);
    const auto after = jsonutil::document_size(doc);
    const auto member = jsonutil::member_size("new key", value);
    const auto element = jsonutil::element_size(value);
    EXPECT_EQ(after.text, before.text + member.text + element.text);
    EXPECT_EQ(after.tree, before.tree + member.tree + element.tree);
}

// ---- pushes, versions and restores in process ----

class DocumentLimit : public ::testing::Test {
protected:
    static constexpr std::uint64_t kLimit = 20000;

    DocumentLimit()
        : t([](Config& c) {
              c.max_document_bytes = kLimit;
              c.snapshot_every = 1000;
          }),
          st(t.state()),
          db(st.db) {
        editor = AuthUser{db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, "eddi", "E", std::nullopt, "x", false); }),
                          "eddi", false, "session", "10.0.0.1"};
        tid = db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'editor')", Params{id, editor.user_id});
            return id;
        });
    }

    std::string create(const json& doc) {
        return db.run_sync([&](Tx& tx) { return pj::create_in(tx, tid, editor, "Doc", doc.dump()).id; });
    }
    std::int64_t head(const std::string& pid) {
        return db.run_sync([&](Tx& tx) { return pj::meta(tx, pid).rev; });
    }
    pj::PushWritten push(const std::string& pid, std::int64_t base, const std::string& ops) {
        return db.run_sync([&](Tx& tx) { return pj::push_write(tx, st, pid, editor, "c", base, ops::parse_ops(ops)); });
    }
    std::string set_op(const std::string& key, const json& value) {
        return json::array({{{"op", "set"}, {"path", {key}}, {"value", value}}}).dump();
    }
    std::int64_t count(const std::string& sql, const std::string& pid) {
        return *db.run_sync([&](Tx& tx) { return tx.row(sql, Params{pid}, [](const Row& r) { return r.i64(0); }); });
    }

    test::TestState t;
    AppState& st;
    Db& db;
    AuthUser editor;
    std::string tid;
};

// Each way of growing a document past the limit, from a cached head and from a rebuilt one.
TEST_F(DocumentLimit, GrowingPastTheLimitIsRefusedAndNothingIsWritten) {
    struct Case {
        const char* name;
        std::string ops;
    };
    const std::vector<Case> cases = {
        {"long string", set_op("s", std::string(kLimit, 'x'))},
        {"control characters", set_op("s", controls(kLimit / 8))},
        {"empty objects", set_op("a", json(std::vector<json>(kLimit / 60, json::object())))},
        {"many small sets", [&] {
             json list = json::array();
             for (int i = 0; i < 400; ++i) list.push_back({{"op", "set"}, {"path", {"k" + std::to_string(i)}}, {"value", i}});
             return list.dump();
         }()},
        {"root set", json::array({{{"op", "set"}, {"path", json::array()}, {"value", {{"s", std::string(kLimit, 'r')}}}}}).dump()},
    };
    for (const bool cached : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cached ? " (cached)" : " (rebuilt)"));
            const std::string pid = create(json{{"name", "Doc"}, {"small", "x"}});
            (void)push(pid, 0, set_op("v", 1));
            if (!cached) st.heads.remove(pid);
            try {
                (void)push(pid, 1, c.ops);
                ADD_FAILURE() << "accepted";
            } catch (const ApiError& e) {
                EXPECT_EQ(e.status(), 413);
                EXPECT_EQ(e.code(), std::string_view("quota_exceeded"));
                EXPECT_EQ(e.message(), "project document too large: at most 20000 bytes");
            }
            EXPECT_EQ(head(pid), 1);
            EXPECT_EQ(count("SELECT count(*) FROM revisions WHERE project_id = ?1", pid), 1);
            // The project still advances, and its document is what it was plus the new push.
            (void)push(pid, 1, set_op("w", 2));
            EXPECT_EQ(head(pid), 2);
            const json doc = db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, 2); });
            EXPECT_EQ(doc, (json{{"name", "Doc"}, {"small", "x"}, {"v", 1}, {"w", 2}}));
        }
    }
}

TEST_F(DocumentLimit, PushesUpToTheLimitPassAndTheMeasureFollowsReplacementsAndDeletes) {
    const std::string pid = create(json{{"name", "Doc"}});
    // Replacing a value many times over never adds up: only what the document holds counts.
    std::int64_t rev = 0;
    for (int i = 0; i < 20; ++i) (void)push(pid, rev++, set_op("s", std::string(kLimit / 3, 'a' + i)));
    (void)push(pid, rev++, R"([{"op":"del","path":["s"]}])");
    for (int i = 0; i < 20; ++i) (void)push(pid, rev++, set_op("t" + std::to_string(i % 2), std::string(kLimit / 5, 'b')));
    EXPECT_EQ(head(pid), rev);
    const json doc = db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, rev); });
    EXPECT_LE(jsonutil::document_size(doc).total(), kLimit);
}

// A document stored larger than the limit (by an older server, or before the limit was lowered).
TEST_F(DocumentLimit, AnOlderLargerDocumentCanBeReadAndShrunkButNotGrown) {
    const std::string pid = create(json{{"name", "Old"}, {"big", std::string(3 * kLimit, 'o')}, {"small", 1}});
    (void)push(pid, 0, set_op("small", 2));  // a push that leaves it as large as it was passes
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "rebuilt");
        if (!cached) st.heads.remove(pid);
        const std::int64_t rev = head(pid);
        EXPECT_THROW((void)push(pid, rev, set_op("more", "x")), ApiError);
        EXPECT_EQ(head(pid), rev);
    }
    // A version would write a snapshot past the limit; a restore to where it was that large too.
    EXPECT_THROW(db.run_sync([&](Tx& tx) { return pj::create_version_in(tx, st, pid, editor, "v", std::nullopt); }), ApiError);
    EXPECT_EQ(count("SELECT count(*) FROM versions WHERE project_id = ?1", pid), 0);
    EXPECT_THROW(db.run_sync([&](Tx& tx) { return pj::restore_write(tx, st, pid, editor, "r", 0); }), ApiError);
    EXPECT_EQ(head(pid), 1);
    // Still read whole.
    EXPECT_EQ(db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, 1); })["big"].get<std::string>().size(), 3 * kLimit);
    // Shrunk: a part cut, still over the limit, then under it.
    (void)push(pid, 1, set_op("big", std::string(2 * kLimit, 'p')));
    (void)push(pid, 2, R"([{"op":"del","path":["big"]}])");
    EXPECT_EQ(head(pid), 3);
    (void)push(pid, 3, set_op("after", "fits"));
    const pj::Version v = db.run_sync([&](Tx& tx) { return pj::create_version_in(tx, st, pid, editor, "small", std::nullopt); });
    EXPECT_EQ(v.rev, 4);
}

// A version or restore of a document within the limit passes; refused ones write nothing.
TEST_F(DocumentLimit, VersionsAndRestoresWithinTheLimitPass) {
    const std::string pid = create(json{{"name", "Doc"}, {"a", std::string(kLimit / 8, 'a')}});
    (void)push(pid, 0, set_op("b", std::string(kLimit / 8, 'b')));
    st.heads.remove(pid);
    const pj::Version v = db.run_sync([&](Tx& tx) { return pj::create_version_in(tx, st, pid, editor, "one", 0); });
    EXPECT_EQ(v.rev, 0);
    pj::PushWritten w = db.run_sync([&](Tx& tx) { return pj::restore_write(tx, st, pid, editor, "r", 0); });
    EXPECT_EQ(w.result.rev, 2);
}

// A push whose head is neither cached nor rebuilt writes nothing in its first unit: it hands the
// stored texts out, and writes with the document rebuilt from them in the next, unless the head
// moved meanwhile.
TEST_F(DocumentLimit, APushRebuildsItsHeadBetweenTwoUnits) {
    const std::string pid = create(json{{"name", "Doc"}});
    (void)push(pid, 0, set_op("a", 1));
    st.heads.remove(pid);
    std::vector<Op> ops = ops::parse_ops(set_op("b", 2));
    pj::PushStep first = db.run_sync([&](Tx& tx) {
        return pj::push_step(tx, st, pid, editor, "c", 1, ops, nullptr, nullptr, true);
    });
    ASSERT_FALSE(first.written.has_value());
    ASSERT_TRUE(first.rebuild.has_value());
    EXPECT_EQ(first.head, 1);
    EXPECT_EQ(head(pid), 1);
    ASSERT_EQ(ops.size(), 1u);  // kept for the next try
    pj::PushBase base = pj::push_base(first.head, std::move(*first.rebuild));

    // Another push lands first: the rebuilt head is stale and is not written over.
    st.heads.remove(pid);
    (void)db.run_sync([&](Tx& tx) { return pj::push_write(tx, st, pid, editor, "other", 1, ops::parse_ops(set_op("x", 0))); });
    st.heads.remove(pid);
    pj::PushStep stale = db.run_sync([&](Tx& tx) {
        return pj::push_step(tx, st, pid, editor, "c", 1, ops, nullptr, &base, true);
    });
    ASSERT_FALSE(stale.written.has_value());
    EXPECT_EQ(stale.head, 2);
    EXPECT_EQ(head(pid), 2);

    pj::PushBase fresh = pj::push_base(stale.head, std::move(*stale.rebuild));
    pj::PushStep done = db.run_sync([&](Tx& tx) {
        return pj::push_step(tx, st, pid, editor, "c", 1, ops, nullptr, &fresh, true);
    });
    ASSERT_TRUE(done.written.has_value());
    EXPECT_EQ(done.written->result.rev, 3);
    ASSERT_EQ(done.written->result.batches.size(), 2u);  // the concurrent revision, then its own
    EXPECT_EQ(db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, 3); }),
              (json{{"name", "Doc"}, {"a", 1}, {"x", 0}, {"b", 2}}));
    EXPECT_EQ(st.heads.get(pid, 3).value_or(json()), (json{{"name", "Doc"}, {"a", 1}, {"x", 0}, {"b", 2}}));
}

// A restore's root set made ready outside the lock writes and measures what applying it inside
// would have.
TEST_F(DocumentLimit, APreparedRootSetIsTheAppliedOne) {
    json doc = json::parse(R"({"name":"Doc","s":["\u00e9\ud83d\ude00","\u0001\n\"\\"],"n":[-0.0,1e300,18446744073709551615],"o":{"b":{},"a":[]}})");
    const json original = doc;
    pj::PreparedRoot root = pj::prepare_root(doc);
    EXPECT_EQ(doc, original);
    const std::string list_text = "[" + ops::op_text(Op::set(ops::PathSegs{}, original)) + "]";
    EXPECT_EQ(root.text, list_text);
    EXPECT_EQ(root.size.total(), jsonutil::document_size(original).total());

    const std::string pid = create(json{{"name", "Old"}});
    std::vector<Op> list;
    list.push_back(Op::set(ops::PathSegs{}, original));
    pj::PushStep step = db.run_sync([&](Tx& tx) {
        return pj::push_step(tx, st, pid, editor, "r", 0, list, nullptr, nullptr, true, &root);
    });
    ASSERT_TRUE(step.written.has_value());
    ASSERT_TRUE(step.written->ops_text.has_value());
    EXPECT_EQ(*step.written->ops_text, list_text);
    EXPECT_TRUE(root.text.empty()) << "the prepared text is taken, not copied beside the row SQLite builds";
    EXPECT_EQ(db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, pid, 1); }), original);
    EXPECT_EQ(st.heads.get(pid, 1).value_or(json()), original);
}

// ---- rebuilds after many large pushes ----

// An editor and a project of theirs, on a state whose periodic snapshot comes every `every`
// revisions.
struct Editing {
    explicit Editing(std::int64_t every) : t([every](Config& c) { c.snapshot_every = every; }) {
        Db& db = t.state().db;
        editor = AuthUser{db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, "eddi", "E", std::nullopt, "x", false); }),
                          "eddi", false, "session", "10.0.0.1"};
        pid = db.run_sync([&](Tx& tx) {
            const std::string tid = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{tid});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'editor')", Params{tid, editor.user_id});
            return pj::create_in(tx, tid, editor, "Doc", R"({"name":"Doc"})").id;
        });
    }
    AppState& st() { return t.state(); }
    Db& db() { return t.state().db; }
    // One set of `value` at ["key"] on top of the head.
    void set(const std::string& key, const json& value) {
        const std::int64_t head = rev();
        const std::string ops = json::array({{{"op", "set"}, {"path", {key}}, {"value", value}}}).dump();
        const pj::PushResult r = db().run_sync([&](Tx& tx) { return pj::push_inner(tx, st(), pid, editor, "c", head, ops::parse_ops(ops)); });
        ASSERT_EQ(r.rev, head + 1);
    }
    std::int64_t rev() {
        return *db().run_sync([&](Tx& tx) {
            return tx.row("SELECT rev FROM projects WHERE id = ?1", Params{pid}, [](const Row& r) { return r.i64(0); });
        });
    }
    std::vector<std::int64_t> snapshots() {
        return db().run_sync([&](Tx& tx) {
            return tx.rows("SELECT rev FROM snapshots WHERE project_id = ?1 ORDER BY rev", Params{pid},
                           [](const Row& r) { return r.i64(0); });
        });
    }

    test::TestState t;
    AuthUser editor;
    std::string pid;
};

// What a rebuild of each revision reads beside its snapshot: the lists after the newest snapshot
// at or below it.
std::uint64_t lists_read(Db& db, const std::string& pid, std::int64_t rev) {
    const StoredCosts c = db.run_sync([&](Tx& tx) { return pj::measure_costs(tx, pid, rev); });
    return c.up_to(rev).total() - c.snapshot.total();
}

// The document after `rev` replayed from the revision-0 snapshot, past every later snapshot.
json replayed_from_zero(Db& db, const std::string& pid, std::int64_t rev) {
    pj::StoredState all = db.run_sync([&](Tx& tx) { return pj::stored_state(tx, pid, 0); });
    all.ops = db.run_sync([&](Tx& tx) {
        return tx.rows("SELECT ops FROM revisions WHERE project_id = ?1 AND rev <= ?2 ORDER BY rev", Params{pid, rev},
                       [](const Row& r) { return r.text(0); });
    });
    return pj::replay(std::move(all));
}

// One editor replacing one large value again and again: however many revisions come before the
// next periodic snapshot, a snapshot is stored once the lists since the last one cost a rebuild
// 64 MiB or the document's size, so a rebuild of any revision reads and is charged for at most
// about that beside its snapshot, and still gives the same document.
TEST(RebuildAfterLargePushes, ASnapshotBoundsWhatARebuildReads) {
    Editing e(100);
    constexpr std::int64_t kPushes = 14;
    const std::size_t piece = std::size_t{8} << 20;
    for (std::int64_t i = 0; i < kPushes; ++i) e.set("s", std::string(piece, static_cast<char>('a' + i)));
    const std::vector<std::int64_t> snapshots = e.snapshots();
    // Far fewer than one a revision (each list costs a rebuild about three times its 8 MiB: the
    // text, the string read from it and the buffer it is read through), but more than the one at
    // creation.
    EXPECT_GE(snapshots.size(), 3u);
    EXPECT_LE(snapshots.size(), static_cast<std::size_t>(kPushes) / 2);
    // The document (about 16 MiB) is smaller than kSnapshotLists, which bounds every rebuild.
    for (std::int64_t rev = 1; rev <= kPushes; ++rev) EXPECT_LT(lists_read(e.db(), e.pid, rev), pj::kSnapshotLists) << "rev " << rev;
    // The snapshots hold their revisions' documents: the head rebuilt through the last of them is
    // the one replayed from creation.
    const json head = e.db().run_sync([&](Tx& tx) { return pj::state_at_rev(tx, e.pid, kPushes); });
    EXPECT_EQ(head, replayed_from_zero(e.db(), e.pid, kPushes));
    EXPECT_EQ(head["s"], std::string(piece, static_cast<char>('a' + kPushes - 1)));
    // What a rebuild of the head asks of the memory budget: its snapshot, the lists after it, and
    // the answer's copy, nowhere near what 14 lists of 8 MiB would cost (over 330 MiB).
    std::uint64_t charge = 0;
    try {
        e.db().run_sync([&](Tx& tx) {
            Allowance allowance(0, 0);
            return pj::stored_state(tx, e.pid, kPushes, &allowance, 1, &e.st().heads);
        });
    } catch (const NeedMore& more) {
        charge = more.bytes();
    }
    EXPECT_GT(charge, piece);
    EXPECT_LT(charge, 2 * pj::kSnapshotLists);
}

// Lists that add to the document call for no snapshot however much they cost (one would hold what
// they hold); once what they replaced counts as much as what they added, one is due.
TEST(RebuildAfterLargePushes, ListsThatMostlyAddCallForNoSnapshot) {
    Editing e(100);
    // Each list costs a rebuild about three times its 24 MiB string, past kSnapshotLists alone,
    // and adds about twice the string to the document.
    const std::size_t piece = std::size_t{24} << 20;
    e.set("a", std::string(piece, 'a'));  // into the project as created
    EXPECT_EQ(e.snapshots(), (std::vector<std::int64_t>{0}));
    e.set("b", std::string(piece, 'b'));  // the document grows again by what the list adds
    EXPECT_EQ(e.snapshots(), (std::vector<std::int64_t>{0}));
    e.set("a", std::string(piece, 'c'));  // a replacement: three lists for a document of two strings
    EXPECT_EQ(e.snapshots(), (std::vector<std::int64_t>{0, 3}));
    const json head = e.db().run_sync([&](Tx& tx) { return pj::state_at_rev(tx, e.pid, 3); });
    EXPECT_EQ(head, replayed_from_zero(e.db(), e.pid, 3));
}

// Small pushes take only the periodic snapshots, the document's rebuild on the way included.
TEST(RebuildAfterLargePushes, SmallPushesTakeOnlyThePeriodicSnapshots) {
    Editing e(10);
    for (std::int64_t i = 0; i < 35; ++i) {
        e.set("k" + std::to_string(i % 3), std::string(1000, 'x'));
        if (i == 17) e.st().heads.forget(e.pid);  // rebuilt, and its stored texts measured again
    }
    EXPECT_EQ(e.snapshots(), (std::vector<std::int64_t>{0, 10, 20, 30}));
}

// The cost of a rebuild the server keeps as pushes are written is the one the stored texts give,
// for every revision, whatever happened since: units that wrote a list (or a snapshot) and were
// rolled back, a snapshot stored without a note, the head cache let go.
TEST(RebuildAfterLargePushes, KnownCostsAreWhatTheStoredTextsCost) {
    Editing e(100);
    const std::string big(std::size_t{8} << 20, 'b');
    // Sets whose unit fails after the push was written: nothing of it stays but what it noted.
    auto rolled_back = [&](const std::string& key, const json& value) {
        const std::int64_t head = e.rev();
        const std::string ops = json::array({{{"op", "set"}, {"path", {key}}, {"value", value}}}).dump();
        EXPECT_ANY_THROW(e.db().run_sync([&](Tx& tx) {
            (void)pj::push_inner(tx, e.st(), e.pid, e.editor, "c", head, ops::parse_ops(ops));
            throw ApiError::bad("the unit fails after the push");
        }));
        EXPECT_EQ(e.rev(), head);
    };
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // Revisions 1-3 small, 4 large; each large list costs a rebuild about 24 MiB, so a snapshot
    // is due at the third after the last snapshot (6, 9).
    const Step steps[] = {
        {"small pushes", [&] { for (int i = 0; i < 3; ++i) e.set("k", i); }},
        {"a large push", [&] { e.set("s", big); }},
        {"a rolled-back large push", [&] { rolled_back("t", big + "t"); }},
        {"large pushes up to a snapshot of their own", [&] { for (int i = 0; i < 2; ++i) e.set("s", big + std::to_string(i)); }},
        {"a rolled-back push that stored a snapshot",
         [&] {
             for (int i = 0; i < 2; ++i) e.set("s", big + "x" + std::to_string(i));
             rolled_back("s", big + "y");
         }},
        {"the same revision written after all", [&] { e.set("s", big + "z"); }},
        {"a version's snapshot stored behind the notes' back",
         [&] {
             e.set("s", big + "v");
             (void)e.db().run_sync([&](Tx& tx) { return pj::create_version_in(tx, e.st(), e.pid, e.editor, "v", std::nullopt); });
             e.set("s", big + "w");
         }},
        {"the cache let go", [&] {
             e.st().heads.forget(e.pid);
             e.set("k", "after");
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        const std::int64_t head = e.rev();
        for (std::int64_t rev = head; rev >= 0; --rev) {
            SCOPED_TRACE("rev " + std::to_string(rev));
            const auto [known, stored] = e.db().run_sync([&](Tx& tx) {
                return std::pair(pj::known_cost(tx, &e.st().heads, e.pid, rev), pj::stored_cost(tx, e.pid, rev));
            });
            EXPECT_EQ(known.text, stored.text);
            EXPECT_EQ(known.tree, stored.tree);
        }
    }
    // Creation, the two the lists called for, and the version's.
    EXPECT_EQ(e.snapshots(), (std::vector<std::int64_t>{0, 6, 9, 10}));
}

// A list whose first operation sets the whole document (a restore's, a push of a whole document)
// is where rebuilds of its revision and later ones start, as from a snapshot: nothing stored
// before it is read or charged for, and it calls for no snapshot of its own however much the
// lists before it cost.
TEST(RebuildAfterLargePushes, AListThatSetsTheWholeDocumentIsWhereRebuildsStart) {
    Editing e(100);
    const std::string big(std::size_t{8} << 20, 'b');
    // Two large lists (about 24 MiB each to rebuild), then one more: past kSnapshotLists together.
    e.set("s", big + "1");
    e.set("s", big + "2");
    auto push_root = [&](const json& document) {
        const std::int64_t head = e.rev();
        const std::string ops =
            json::array({{{"op", "set"}, {"path", json::array()}, {"value", document}}, {{"op", "set"}, {"path", {"after"}}, {"value", head}}}).dump();
        const pj::PushResult r = e.db().run_sync([&](Tx& tx) { return pj::push_inner(tx, e.st(), e.pid, e.editor, "c", head, ops::parse_ops(ops)); });
        ASSERT_EQ(r.rev, head + 1);
    };
    push_root(json{{"name", "Doc"}, {"s", big + "3"}});  // revision 3
    e.set("k", 1);
    e.set("s", big + "5");
    // Revision 6 restores revision 2; then one small push.
    const pj::PushWritten restored = e.db().run_sync([&](Tx& tx) { return pj::restore_write(tx, e.st(), e.pid, e.editor, "r", 2); });
    ASSERT_EQ(restored.result.rev, 6);
    ASSERT_TRUE(restored.ops_text.has_value());
    EXPECT_TRUE(pj::sets_root(*restored.ops_text));
    e.set("k", 7);

    // Only the snapshot at creation: neither list that sets the document called for one.
    EXPECT_EQ(e.snapshots(), (std::vector<std::int64_t>{0}));
    struct Read {
        std::int64_t rev;
        std::size_t lists;  // the lists a rebuild of it reads
        bool from_snapshot;
    };
    const Read reads[] = {{1, 1, true}, {2, 2, true}, {3, 1, false}, {4, 2, false}, {5, 3, false}, {6, 1, false}, {7, 2, false}};
    for (bool forgotten : {false, true}) {
        if (forgotten) e.st().heads.forget(e.pid);  // the costs measured from the stored texts again
        for (const Read& read : reads) {
            SCOPED_TRACE("rev " + std::to_string(read.rev) + (forgotten ? ", measured again" : ""));
            pj::StoredState stored = e.db().run_sync([&](Tx& tx) { return pj::stored_state(tx, e.pid, read.rev); });
            EXPECT_EQ(stored.ops.size(), read.lists);
            EXPECT_EQ(stored.snapshot == "{}", !read.from_snapshot);
            EXPECT_EQ(pj::replay(std::move(stored)), replayed_from_zero(e.db(), e.pid, read.rev));
            const auto [known, measured] = e.db().run_sync([&](Tx& tx) {
                return std::pair(pj::known_cost(tx, &e.st().heads, e.pid, read.rev), pj::stored_cost(tx, e.pid, read.rev));
            });
            EXPECT_EQ(known.text, measured.text);
            EXPECT_EQ(known.tree, measured.tree);
        }
    }
    const json head = e.db().run_sync([&](Tx& tx) { return pj::state_at_rev(tx, e.pid, 7); });
    EXPECT_EQ(head, (json{{"name", "Doc"}, {"s", big + "2"}, {"k", 7}}));
    // A snapshot stored later at the restore's revision (a version's) is read instead of its list.
    (void)e.db().run_sync([&](Tx& tx) { return pj::create_version_in(tx, e.st(), e.pid, e.editor, "v", std::int64_t{6}); });
    pj::StoredState at7 = e.db().run_sync([&](Tx& tx) { return pj::stored_state(tx, e.pid, 7); });
    EXPECT_EQ(at7.ops.size(), 1u);
    EXPECT_NE(at7.snapshot, "{}");
    EXPECT_EQ(pj::replay(std::move(at7)), head);
    const auto [known, measured] = e.db().run_sync([&](Tx& tx) {
        return std::pair(pj::known_cost(tx, &e.st().heads, e.pid, 7), pj::stored_cost(tx, e.pid, 7));
    });
    EXPECT_EQ(known.text, measured.text);
}

// ---- the charge of a cached document's text ----

TEST_F(DocumentLimit, ACachedDocumentsTextBoundCoversWhatItWrites) {
    const json doc = {{"name", "Doc"}, {"ctl", controls(800)}, {controls(50), controls(10)}};
    const std::string pid = create(doc);
    (void)push(pid, 0, set_op("more", controls(200)));
    struct Case {
        const char* name;
        HeadRef entry;
    };
    std::vector<Case> cases;
    cases.push_back({"after a push", st.heads.share(pid, 1)});
    st.heads.remove(pid);
    cases.push_back({"rebuilt for a reader", db.run_sync([&](Tx& tx) { return pj::shared_head(tx, st, pid, 1); })});
    json tree = doc;
    const std::size_t tree_bytes = json_tree_bytes(tree);
    cases.push_back({"made without a hint", std::make_shared<const HeadDoc>(std::move(tree), tree_bytes)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.entry);
        ASSERT_FALSE(c.entry->text_ready());
        const std::size_t bound = c.entry->text_bound();
        EXPECT_GE(bound, c.entry->text().size());
    }
}

// ---- over HTTP: the refusal's exact answer ----

struct Seeded {
    test::TempDir dir;
    std::string tid, token;
    Seeded() {
        Db db = Db::open(dir.path() / "zd-revev.sqlite3");
        const Config config = Config::defaults();
        db.run_sync([&](Tx& tx) {
            const std::string owner = routes::auth::insert_user(tx, "olga", "Olga", std::nullopt, "x", false);
            tid = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{tid});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{tid, owner});
            token = zd::auth::create_session(tx, config, owner, "127.0.0.1").access_token;
        });
    }
};

TEST(DocumentLimitServer, RefusalsAnswer413WithTheirMessage) {
    Seeded seed;
    TestServer srv(test::ServerOptions{{{"ZD_REVEV_DATA_DIR", seed.dir.path().string()},
                                        {"ZD_REVEV_RATE_API_PER_MIN", "100000"},
                                        {"ZD_REVEV_MAX_DOCUMENT_BYTES", "50000"}}});
    auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
        const auto h = body.empty() ? test::bearer(seed.token) : test::bearer_json(seed.token);
        return srv.request(method, target, h, body);
    };
    const std::string refusal = R"({"error":"quota_exceeded","message":"project document too large: at most 50000 bytes"})";
    const std::string big = std::string(60000, 'x');
    const std::string objects = [] {
        std::string s = "[";
        for (int i = 0; i < 2000; ++i) s += i ? ",{}" : "{}";
        return s + "]";
    }();

    // Creation: a long string (measured on the document), many objects (measured on the body).
    for (const std::string& snapshot : {R"({"s":")" + big + R"("})", R"({"a":)" + objects + "}"}) {
        HttpResponse r = call("POST", "/api/teams/" + seed.tid + "/projects", R"({"name":"Big","snapshot":)" + snapshot + "}");
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, refusal);
    }
    EXPECT_EQ(call("GET", "/api/teams/" + seed.tid + "/projects").body, "[]");

    HttpResponse created = call("POST", "/api/teams/" + seed.tid + "/projects", R"({"name":"Doc","snapshot":{"name":"Doc"}})");
    ASSERT_EQ(created.status, 201);
    const std::string pid = json::parse(created.body)["id"];
    auto push = [&](std::int64_t base, const std::string& ops) {
        return call("POST", "/api/projects/" + pid + "/ops",
                    R"({"client_id":"c","base_rev":)" + std::to_string(base) + R"(,"ops":)" + ops + "}");
    };
    for (const std::string& value : {"\"" + big + "\"", objects}) {
        HttpResponse r = push(0, R"([{"op":"set","path":["v"],"value":)" + value + "}]");
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, refusal);
    }
    HttpResponse small = push(0, R"([{"op":"set","path":["v"],"value":1}])");
    EXPECT_EQ(small.status, 200) << small.body;
    EXPECT_EQ(json::parse(small.body)["rev"], 1);
    HttpResponse history = call("GET", "/api/projects/" + pid + "/history");
    EXPECT_EQ(json::parse(history.body).size(), 1u);
}

// The periodic snapshot of a large document is written after its push's unit, outside the
// connection's lock: stored all the same, with the document's exact text.
TEST(DocumentLimitServer, ALargeDocumentsPeriodicSnapshotIsStored) {
    Seeded seed;
    test::ServerOptions options{{{"ZD_REVEV_DATA_DIR", seed.dir.path().string()}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}}};
    options.config_toml = "snapshot_every = 2\n";
    TestServer srv(options);
    auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
        const auto h = body.empty() ? test::bearer(seed.token) : test::bearer_json(seed.token);
        return srv.request(method, target, h, body);
    };
    HttpResponse created = call("POST", "/api/teams/" + seed.tid + "/projects", R"({"name":"Doc","snapshot":{"name":"Doc"}})");
    ASSERT_EQ(created.status, 201);
    const std::string pid = json::parse(created.body)["id"];
    const std::string big = controls(300000);  // 1.8 MB of text
    const std::string first = json{{"client_id", "c"}, {"base_rev", 0}, {"ops", {{{"op", "set"}, {"path", {"big"}}, {"value", big}}}}}.dump();
    ASSERT_EQ(call("POST", "/api/projects/" + pid + "/ops", first).status, 200);
    HttpResponse second = call("POST", "/api/projects/" + pid + "/ops", R"({"client_id":"c","base_rev":1,"ops":[{"op":"set","path":["n"],"value":2}]})");
    ASSERT_EQ(second.status, 200);
    ASSERT_EQ(json::parse(second.body)["rev"], 2);

    Db db = Db::open(seed.dir.path() / "zd-revev.sqlite3");
    const auto stored = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT data FROM snapshots WHERE project_id = ?1 AND rev = 2", Params{pid}, [](const Row& r) { return r.text(0); });
    });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, (json{{"name", "Doc"}, {"big", big}, {"n", 2}}).dump());
}

}  // namespace
}  // namespace zd
