// Large-document answers written without trees: the written-form check of stored operation
// lists, the head cache's shared text and its byte budget, and the GET project, state and pull
// answers compared byte for byte with the way they were written before (kept here as the
// reference: a tree converted to ordered_json and dumped with invalid UTF-8 replaced).
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "memory_budget.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "ops_cache.hpp"
#include "ops.hpp"
#include "routes/account_data.hpp"
#include "routes/account_sweep.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "routes/projects.hpp"
#include "stored_ops.hpp"
#include "support/async.hpp"
#include "support/errors.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using nlohmann::ordered_json;

// The reference writer: how every one of these answers was written before.
std::string old_writer(const ordered_json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// Values that the writer treats specially: escapes, control characters, unicode, every number
// kind, empty containers, keys that need sorting (also by bytes above 0x7F).
json tricky_document() {
    json doc = json::object();
    doc["strings"] = json::array({"", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("\x01\x1f\x7f", 3),
                                  std::string("nul\0inside", 10), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xef\xbf\xbf"});
    doc["numbers"] = json::array({0, -1, 1, 9223372036854775807LL, (-9223372036854775807LL - 1), 18446744073709551615ULL, 0.1,
                                  -0.0, 1e300, -1e-300, 5e-324, 1.7976931348623157e308, 123456789.125, 1.0, 100.0, 1e21});
    doc["empty"] = json::object({{"a", json::array()}, {"o", json::object()}, {"s", ""}});
    doc["literals"] = json::array({true, false, nullptr});
    doc["keys"] = json::object({{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"Z", 4}, {"", 5}, {"\t", 6}, {"aa", 7}, {"a\"", 8}});
    json deep = "bottom";
    for (int i = 0; i < 200; ++i) deep = (i % 2) ? json::array({deep}) : json::object({{"d", deep}});
    doc["deep"] = deep;
    return doc;
}

// ---------------------------------------------------------------------------------------------
// The written form of stored operation lists

// The property that makes splicing sound: whatever the check takes is exactly what writing the
// operations it reads as gives.
void expect_sound(const std::string& text) {
    const auto count = stored_ops::written_count(text);
    std::optional<std::string> rewritten;
    std::size_t parsed = 0;
    try {
        const auto list = ops::parse_ops(text);
        parsed = list.size();
        rewritten = ops::ops_text(list);
    } catch (const ApiError&) {
    }
    if (count) {
        ASSERT_TRUE(rewritten.has_value()) << "taken but does not read: " << text;
        EXPECT_EQ(*rewritten, text);
        EXPECT_EQ(*count, parsed);
    }
}

TEST(WrittenOps, TakesWhatTheWriterWritesAndNothingElse) {
    struct Case {
        std::string text;
        bool written;
    };
    // The list is level 1 and the operation level 2: arrays up to level 255 are taken; at 256,
    // the reader's bound, the text still reads but is left to the long way.
    const std::string deep255 = std::string(253, '[') + std::string(253, ']');
    const std::string deep256 = std::string(254, '[') + std::string(254, ']');
    const std::vector<Case> cases{
        {"[]", true},
        {R"([{"op":"set","path":["a"],"value":1},{"op":"del","path":["b","@x"]},{"op":"order","path":[],"ids":["x","y"]}])", true},
        {R"([{"op":"set","path":[],"value":{"a":[],"b":{}},"after":null}])", true},
        {R"([{"op":"set","path":["l","@z"],"value":"v","after":"y"}])", true},
        {R"([{"op":"set","path":["k"],"value":{"":0,"A":1,"a":2,"aa":3,"é":4}}])", true},
        {R"([{"op":"set","path":["k"],"value":["\"\\\b\f\n\r\t\u0000\u001f/","é€😀"]}])", true},
        {R"([{"op":"set","path":["n"],"value":[0,-1,1.5,-0.0,0.1,1e+300,1e-07,18446744073709551615,-9223372036854775808]}])", true},
        {R"([{"op":"set","path":["n"],"value":)" + deep255 + "}]", true},
        // Other forms that read as the same operations.
        {" []", false},
        {"[ ]", false},
        {R"([{"path":["a"],"op":"set","value":1}])", false},
        {R"([{"op":"set","path":["a"],"value":1,"extra":0}])", false},
        {R"([["set",["a"],1]])", false},
        {R"([{"op":"del","path":["a"],"after":null}])", false},
        {R"([{"op":"set","path":["k"],"value":{"b":1,"a":2}}])", false},
        {R"([{"op":"set","path":["k"],"value":{"a":1,"a":2}}])", false},
        {R"([{"op":"set","path":["k"],"value":{"é":1,"z":2}}])", false},
        {R"([{"op":"set","path":["k"],"value":{"a\"":1,"a":2}}])", false},
        {R"([{"op":"set","path":["s"],"value":"\u00e9"}])", false},
        {R"([{"op":"set","path":["s"],"value":"\/"}])", false},
        {R"([{"op":"set","path":["s"],"value":"\u001F"}])", false},
        {R"([{"op":"set","path":["s"],"value":"\u000a"}])", false},
        {R"([{"op":"set","path":["s"],"value":"\ud83d\ude00"}])", false},
        {R"([{"op":"set","path":["n"],"value":-0}])", false},
        {R"([{"op":"set","path":["n"],"value":1.0E2}])", false},
        {R"([{"op":"set","path":["n"],"value":1e2}])", false},
        {R"([{"op":"set","path":["n"],"value":1.50}])", false},
        {R"([{"op":"set","path":["n"],"value":0.10000000000000001}])", false},
        {R"([{"op":"set","path":["n"],"value":18446744073709551616}])", false},
        {R"([{"op":"set","path":["n"],"value":-9223372036854775809}])", false},
        {R"([{"op":"set","path":["n"],"value":1e400}])", false},
        {R"([{"op":"set","path":["n"],"value":1e-400}])", false},
        {R"([{"op":"set","path":["n"],"value":01}])", false},
        {R"([{"op":"set","path":["n"],"value":)" + deep256 + "}]", false},
        // Texts that do not read at all.
        {R"([{"op":"set","path":["s"],"value":"raw)" "\x01" R"("}])", false},
        {R"([{"op":"set","path":["s"],"value":")" "\xc3\x28" R"("}])", false},
        {R"([{"op":"set","path":["s"],"value":")" "\xed\xa0\x80" R"("}])", false},
        {R"([{"op":"set","path":["s"],"value":")" "\xf4\x90\x80\x80" R"("}])", false},
        {R"([{"op":"set","path":["a"],"value":1}] )", false},
        {R"([{"op":"set","path":["a"],"value":1})", false},
        {R"([{"op":"set","path":["a"],"value":1},])", false},
        {R"([{"op":"set","path":["a"],"value":tru}])", false},
        {R"([{"op":"move","path":["a"]}])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stored_ops::written_count(c.text).has_value(), c.written);
        expect_sound(c.text);
        if (c.written) EXPECT_EQ(ops::ops_text(ops::parse_ops(c.text)), c.text);
    }
}

// A random value with the writer's special cases.
json random_value(std::mt19937& rng, int depth) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char* const kTexts[] = {"", "a", "b", "aa", "\"", "\\", "/", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "id"};
    switch (depth > 4 ? pick(4) : pick(7)) {
        case 0: return kTexts[pick(13)];
        case 1: {
            const json numbers[] = {json(0), json(-7), json(1.5), json(-0.0), json(0.1), json(1e300), json(3e-320),
                                    json(18446744073709551615ULL), json(std::int64_t(rng())), json(static_cast<double>(rng()) / 7.0)};
            return numbers[pick(10)];
        }
        case 2: return pick(2) ? json(nullptr) : json(pick(2) == 1);
        case 3: return pick(2) ? json::array() : json::object();
        case 4:
        case 5: {
            json obj = json::object();
            for (int i = pick(4); i > 0; --i) obj[kTexts[pick(13)]] = random_value(rng, depth + 1);
            return obj;
        }
        default: {
            json arr = json::array();
            for (int i = pick(4); i > 0; --i) arr.push_back(random_value(rng, depth + 1));
            return arr;
        }
    }
}

TEST(WrittenOps, RandomListsAndTheirMutations) {
    std::mt19937 rng(29);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string bytes = "[]{}\",:\\/-+.0123456789eEuabnrtfl \x01\x7f\xc3\xa9";
    int taken_mutations = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<Op> list;
        for (int i = pick(4); i > 0; --i) {
            ops::PathSegs path;
            for (int k = pick(3); k > 0; --k) path.push_back(pick(2) ? "k" + std::to_string(pick(5)) : "@\xc3\xa9\"");
            switch (pick(4)) {
                case 0: list.push_back(Op::del(path)); break;
                case 1: list.push_back(Op::order(path, {"x", "\n"})); break;
                case 2: list.push_back(Op::set(path, random_value(rng, 0), std::optional<std::string>("a\\b"))); break;
                default: list.push_back(Op::set(path, random_value(rng, 0))); break;
            }
        }
        const std::string text = ops::ops_text(list);
        ASSERT_EQ(stored_ops::written_count(text), std::optional<std::size_t>(list.size())) << text;
        // A few byte edits: whatever is still taken must be exactly its own rewriting.
        for (int m = 0; m < 4; ++m) {
            std::string changed = text;
            const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(changed.size())));
            switch (pick(3)) {
                case 0: changed[at] = bytes[static_cast<std::size_t>(pick(static_cast<int>(bytes.size())))]; break;
                case 1: changed.insert(at, 1, bytes[static_cast<std::size_t>(pick(static_cast<int>(bytes.size())))]); break;
                default: changed.erase(at, 1); break;
            }
            ASSERT_NO_FATAL_FAILURE(expect_sound(changed));
            taken_mutations += stored_ops::written_count(changed).has_value() && changed != text;
        }
    }
    EXPECT_GT(taken_mutations, 0) << "some edits (a digit, a letter in a string) stay in written form";
}

// ---------------------------------------------------------------------------------------------
// The head cache

TEST(HeadDocText, EqualsTheOldWriter) {
    std::vector<json> docs{json::object(), tricky_document()};
    // Invalid UTF-8 cannot arrive through a request or a stored text, but a document built in
    // code may hold it: the replacement is the old one too.
    docs.push_back(json::object({{"bad", std::string("a\xff\xc3(b\xed\xa0\x80z", 9)}, {std::string("k\xfe", 2), 1}}));
    for (const auto& doc : docs) {
        HeadDoc head(doc, json_tree_bytes(doc));
        EXPECT_EQ(head.text(), old_writer(ordered_json(doc)));
        EXPECT_EQ(&head.text(), &head.text()) << "written once, then shared";
    }
}

TEST(HeadCacheBudget, DropsLeastRecentlyUsedBeyondTheBudget) {
    const json doc = json::object({{"text", std::string(10000, 'x')}});
    const std::size_t one = json_tree_bytes(doc);
    ASSERT_GT(one, 10000u);
    HeadCache cache(3 * one + one / 2);
    cache.put("a", 1, doc);
    cache.put("b", 1, doc);
    cache.put("c", 1, doc);
    ASSERT_TRUE(cache.share("a", 1)) << "a is now used more recently than b";
    cache.put("d", 1, doc);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.cached_rev("b"));
    for (const char* p : {"a", "c", "d"}) EXPECT_TRUE(cache.cached_rev(p)) << p;
    EXPECT_LE(cache.bytes(), 3 * one + one / 2);

    // An estimate that drifted (removals are not subtracted) over the whole budget is measured
    // again before it keeps the document out.
    cache.put("a", 2, doc, 100 * one);
    EXPECT_EQ(cache.size(), 3u) << "measured, it fits beside the others";
    ASSERT_TRUE(cache.share("a", 2));
    // A text written for an answer counts too: the cache fits itself to the budget again.
    cache.share("a", 2)->text();
    cache.fit();
    EXPECT_LE(cache.bytes(), 3 * one + one / 2);
    EXPECT_TRUE(cache.cached_rev("a")) << "the one just used stays";

    // A document over the whole budget is not kept (the project's older entry goes too); the
    // others stay.
    const json big = json::object({{"text", std::string(50000, 'y')}});
    const std::size_t before = cache.size();
    cache.put("a", 3, big);
    EXPECT_FALSE(cache.cached_rev("a"));
    EXPECT_EQ(cache.size(), before - 1);
    EXPECT_LE(cache.bytes(), 3 * one + one / 2);
    EXPECT_EQ(cache.offer("big", 1, big)->document(), big) << "a reader still gets its document";
    EXPECT_FALSE(cache.cached_rev("big"));
}

// Work larger than the memory budget takes what the caches leave unused before anything leaves,
// then operation texts (cheap to read again) before documents (rebuilt at a cost).
TEST(HeadCacheBudget, LargeWorkUsesUnusedRoomFirstThenTextsThenDocuments) {
    const json doc = json::object({{"text", std::string(10000, 'x')}});
    const std::size_t one = json_tree_bytes(doc);
    const std::size_t text = 1000;
    struct Case {
        std::size_t beyond_unused;  // asked for beyond what both caches leave unused
        std::size_t texts_left;     // of 4
        std::size_t docs_left;      // of 2
    };
    for (const Case& c : {Case{0, 4, 2}, Case{2 * text, 2, 2}, Case{4 * text + one / 2, 0, 1},
                          Case{std::size_t{1} << 40, 0, 0}}) {
        SCOPED_TRACE(c.beyond_unused);
        HeadCache heads(4 * one);
        OpsTextCache texts(8 * text);
        for (const char* p : {"a", "b"}) heads.put(p, 1, doc);
        for (int rev = 1; rev <= 4; ++rev) texts.put("p", rev, std::make_shared<const StoredOps>(std::string(text, 'o')));
        const std::size_t unused = heads.unused() + texts.unused();
        ASSERT_GE(heads.unused(), 2 * one - one / 8);
        ASSERT_GE(texts.unused(), 3 * text);
        make_room_for_work(heads, texts, unused + c.beyond_unused);
        EXPECT_EQ(texts.size(), c.texts_left);
        EXPECT_EQ(heads.size(), c.docs_left);
        if (c.docs_left == 1) EXPECT_TRUE(heads.cached_rev("b")) << "the least recently used document leaves first";
    }
}

TEST(HeadCacheBudget, RoomIsMadeForLargeWorkLeastRecentlyUsedFirst) {
    const json doc = json::object({{"text", std::string(10000, 'x')}});
    const std::size_t one = json_tree_bytes(doc);
    HeadCache cache;
    for (const char* p : {"a", "b", "c", "d"}) cache.put(p, 1, doc);
    ASSERT_TRUE(cache.share("a", 1));
    cache.make_room(one + one / 2);
    EXPECT_FALSE(cache.cached_rev("b"));
    EXPECT_FALSE(cache.cached_rev("c"));
    EXPECT_TRUE(cache.cached_rev("d"));
    EXPECT_TRUE(cache.cached_rev("a")) << "used last";
    cache.make_room(std::size_t{1} << 40);
    EXPECT_EQ(cache.size(), 0u);

    OpsTextCache texts;
    for (int rev = 1; rev <= 4; ++rev) texts.put("p", rev, std::make_shared<const StoredOps>(std::string(1000, 'o')));
    texts.make_room(2000);
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts.find("p", {1, 2, 3, 4}), (std::vector<OpsText>{nullptr, nullptr, texts.find("p", {3})[0], texts.find("p", {4})[0]}));
}

TEST(HeadCacheBudget, RoomMadeForLargeWorkIsFreedBeforeItIsGiven) {
    // A document of a few hundred thousand small values: its tree is tens of megabytes of nodes.
    json doc = json::array();
    for (int i = 0; i < 400000; ++i) doc.push_back(json::object({{"a", i}}));
    const std::size_t tree = json_tree_bytes(doc);
    ASSERT_GE(tree, std::size_t{30} << 20);
    HeadCache cache;
    cache.put("big", 1, std::move(doc), tree);
    ASSERT_TRUE(cache.cached_rev("big"));
    const std::size_t before = mallinfo2().uordblks;
    cache.make_room(std::size_t{1} << 40);
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_EQ(cache.size(), 0u);
    // The budget trims right after: a tree still being freed elsewhere would stay resident.
    EXPECT_GE(before - std::min(before, after), tree / 2) << "the tree was not freed by the time the room was made";
}

TEST(HeadCacheBudget, SharedEntriesStayUnchangedForTheirHolders) {
    HeadCache cache;
    cache.put("p", 4, json::object({{"v", 1}}));
    HeadRef reader = cache.share("p", 4);
    ASSERT_TRUE(reader);
    const std::string before = reader->text();
    // The push takes the document while a reader holds it: it gets a copy to change.
    auto taken = cache.take_sized("p", 4);
    ASSERT_TRUE(taken);
    taken->state["v"] = 2;
    cache.put("p", 5, std::move(taken->state), taken->tree_bytes);
    EXPECT_EQ(reader->text(), before);
    EXPECT_EQ(reader->document(), json::object({{"v", 1}}));
    EXPECT_EQ(cache.share("p", 5)->text(), R"({"v":2})");

    // A reader's rebuild at an older revision never replaces the newer entry.
    HeadRef offered = cache.offer("p", 4, json::object({{"v", 1}}));
    EXPECT_EQ(offered->text(), R"({"v":1})");
    EXPECT_EQ(cache.cached_rev("p"), std::optional<std::int64_t>(5));
    // At the same revision it hands out the entry already there.
    EXPECT_EQ(cache.offer("p", 5, json::object()).get(), cache.share("p", 5).get());
    EXPECT_EQ(cache.offer("q", 1, json::object({{"w", 0}}))->text(), R"({"w":0})");
    EXPECT_EQ(cache.cached_rev("q"), std::optional<std::int64_t>(1));
}

TEST(HeadCacheText, EntriesMadeOfTextCountTheTextAndGiveTheTreeOnDemand) {
    const json doc = tricky_document();
    const std::string text = doc.dump();
    HeadCache cache;
    HeadRef entry = cache.offer_text("p", 3, text);
    ASSERT_TRUE(entry);
    ASSERT_NE(entry->exact_text(), nullptr);
    EXPECT_EQ(entry->text(), text);
    EXPECT_EQ(entry->text(), old_writer(ordered_json(doc)));
    EXPECT_TRUE(entry->text_ready());
    // Only the text is held: a fraction of what the tree would cost.
    EXPECT_LT(cache.bytes(), json_tree_bytes(doc) / 2);
    EXPECT_GE(cache.bytes(), text.size());
    // A text written by growing a string may have nearly twice its size reserved: kept for long,
    // it is cut to size, and counted so.
    std::string grown = text;
    grown.reserve(2 * text.size());
    HeadCache fitted;
    fitted.offer_text("p", 1, std::move(grown));
    EXPECT_LE(fitted.bytes(), text.size() + text.size() / 8 + 64);
    fitted.put("t", 1, json::object({{"s", std::string(100000, 's')}}));
    fitted.share("t", 1)->text();
    EXPECT_LE(fitted.bytes(), 2 * (text.size() + 64) + 2 * 100000 + 2048) << "a tree's written text too";

    // A push takes the tree: read from the text, equal to the document, while a reader that
    // still holds the entry keeps its text.
    auto taken = cache.take_sized("p", 3);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->state, doc);
    EXPECT_EQ(taken->tree_bytes, json_tree_bytes(taken->state));
    EXPECT_EQ(entry->text(), text);
    EXPECT_FALSE(cache.cached_rev("p"));

    // Held by nobody else, the same.
    cache.offer_text("q", 1, text);
    auto sole = cache.take_sized("q", 1);
    ASSERT_TRUE(sole);
    EXPECT_EQ(sole->state, doc);

    // Asked for the tree (a version of the head needs none, but other readers may), it is read
    // once and then counted too.
    HeadRef kept = cache.offer_text("r", 2, text);
    const std::size_t before = cache.bytes();
    EXPECT_EQ(kept->document(), doc);
    EXPECT_EQ(&kept->document(), &kept->document());
    EXPECT_GT(cache.bytes(), before + json_tree_bytes(doc) / 2);
    auto after_read = cache.take_sized("r", 2);
    ASSERT_TRUE(after_read);
    EXPECT_EQ(after_read->state, doc);
    EXPECT_EQ(kept->document(), doc) << "copied for the push: the reader still holds the entry";

    // A text entry never replaces a newer one, and hands out the one at its revision.
    cache.put("s", 5, doc);
    EXPECT_EQ(cache.offer_text("s", 4, "{}")->text(), "{}");
    EXPECT_EQ(cache.offer_text("s", 5, "{}").get(), cache.share("s", 5).get());
    EXPECT_EQ(cache.share("s", 5)->exact_text(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Answers through the service

struct Site {
    test::TestState t{[](Config& c) { c.snapshot_every = 3; }};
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
        pid = st.db.run_sync([&](Tx& tx) {
            return pj::create_in(tx, tid, owner, "Doc", tricky_document().dump());
        }).id;
    }

    std::string get(const std::string& target) {
        auto r = test::call(service, "GET", target, token);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        return r.body;
    }
    std::int64_t push(std::int64_t base, const std::vector<Op>& list) {
        return st.db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, pid, owner, "c1", base, list); }).rev;
    }
    // A revision stored as text, the way an older server or an import may have written it.
    void store(std::int64_t rev, const std::string& ops_text) {
        st.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, 'old', ?3, 7, ?4)",
                    Params{pid, rev, owner.user_id, ops_text});
            tx.exec("UPDATE projects SET rev = ?1 WHERE id = ?2", Params{rev, pid});
        });
    }

    // The old answers, written from trees as before.
    std::string old_project() {
        return st.db.run_sync([&](Tx& tx) {
            ordered_json body = ordered_json::object();
            const auto m = pj::meta(tx, pid);
            body["meta"] = m;
            body["snapshot"] = ordered_json(pj::state_at_rev(tx, pid, m.rev));
            return old_writer(body);
        });
    }
    std::string old_state(std::int64_t rev) {
        return st.db.run_sync([&](Tx& tx) {
            ordered_json body = ordered_json::object();
            body["rev"] = rev;
            body["snapshot"] = ordered_json(pj::state_in(tx, pid, owner.user_id, rev));
            return old_writer(body);
        });
    }
    // The history counted operations in the database.
    std::string old_history() {
        return st.db.run_sync([&](Tx& tx) {
            auto rows = tx.rows(
                "SELECT r.rev, r.at, COALESCE(u.username, ''), r.client_id, json_array_length(r.ops) FROM revisions r "
                "LEFT JOIN users u ON u.id = r.user_id WHERE r.project_id = ?1 ORDER BY r.rev DESC LIMIT 100",
                Params{pid}, [](const Row& r) { return pj::HistoryEntry{r.i64(0), r.i64(1), r.text(2), r.text(3), r.i64(4)}; });
            ordered_json out = ordered_json::array();
            for (const auto& e : rows) out.push_back(e);
            return old_writer(out);
        });
    }
    std::string old_pull(std::int64_t since) {
        return st.db.run_sync([&](Tx& tx) { return old_writer(ordered_json(pj::pull_read(tx, pid, owner.user_id, since))); });
    }
};

TEST(LargeAnswers, EqualTheOldWritersWarmAndCold) {
    Site s;
    std::int64_t head = 0;
    // Revisions written by the server, in written form...
    head = s.push(head, ops::parse_ops(R"([{"op":"set","path":["more"],"value":{"z":1,"a":[0.5,-0.0,1e300]}}])"));
    head = s.push(head, {Op::set({"strings", "@x"}, "ignored"), Op::set({"keys", "\xc3\xa9"}, tricky_document()["strings"])});
    // ...and stored in other forms that read as operations all the same.
    s.store(++head, R"([ {"value": {"b": 2, "a": "\u00e9\/"}, "path": ["other"], "op": "set"} ])");
    s.store(++head, R"([["set",["n"],1.0E2],["del",["literals"]]])");
    s.store(++head, R"([{"op":"set","path":["big"],"value":18446744073709551616,"extra":true}])");
    head = s.push(head, {Op::set({"after"}, json::array({1, 2}))});

    for (const bool cold : {true, false}) {
        SCOPED_TRACE(cold ? "cold cache" : "warm cache");
        if (cold) s.st.heads.remove(s.pid);
        EXPECT_EQ(s.get("/api/projects/" + s.pid), s.old_project());
        EXPECT_EQ(s.st.heads.cached_rev(s.pid), std::optional<std::int64_t>(head)) << "the read left the head cached";
        for (std::int64_t rev = 0; rev <= head; ++rev)
            EXPECT_EQ(s.get("/api/projects/" + s.pid + "/state?rev=" + std::to_string(rev)), s.old_state(rev)) << rev;
        for (const std::int64_t since : std::vector<std::int64_t>{-3, 0, 2, 3, 5, head})
            EXPECT_EQ(s.get("/api/projects/" + s.pid + "/ops?since=" + std::to_string(since)), s.old_pull(since)) << since;
        EXPECT_EQ(s.get("/api/projects/" + s.pid + "/history"), s.old_history());
    }
    // Both paths of the pull answer appear above: the spliced texts and the rewritten ones.
    const auto read = s.st.db.run_sync([&](Tx& tx) { return pj::pull_parts_read(tx, nullptr, s.pid, s.owner.user_id, 0); });
    int spliced = 0;
    for (const auto& b : read.batches) spliced += b.ops->written();
    EXPECT_EQ(spliced, 3);
    EXPECT_EQ(read.batches.size(), 6u);
}

// A push from before a large revision reads that revision's operations for their paths: charged
// for what they really take (the list's tree while it is read), not for the costliest text of
// that size there could be, which would make it run alone.
TEST(LargeAnswers, APushBehindALargeRevisionIsChargedForWhatItReads) {
    Site s;
    const std::string big(std::size_t{2} << 20, 'q');
    const std::int64_t rev = s.push(0, {Op::set({"big"}, json(big))});
    s.st.ops_texts.remove(s.pid);
    const std::string body = R"({"client_id":"c2","base_rev":0,"ops":[{"op":"set","path":["big"],"value":1}]})";
    const auto r = test::call(s.service, "POST", "/api/projects/" + s.pid + "/ops", s.token, body);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer["rev"], rev + 1);
    ASSERT_EQ(answer["batches"].size(), 2u);
    EXPECT_EQ(answer["batches"][0]["ops"][0]["value"], big);
    ASSERT_EQ(answer["conflicts"].size(), 1u) << "found from the paths of the list read";
    EXPECT_EQ(answer["conflicts"][0]["path"], json::array({"big"}));
    // The stored text, read for its paths in one pass: no tree of its values is built.
    EXPECT_GE(s.st.budget.largest(), big.size()) << "the stored text read for its paths";
    EXPECT_LT(s.st.budget.largest(), 2 * big.size()) << "and nothing like a tree of it";
    EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
}

// A version stores the document's text, and SQLite builds the whole row in its own memory before
// writing it: as large again as the text, charged with it whether the head is cached (as its text
// after a cold read: that text, its copy, the row) or rebuilt from its stored texts (the texts, the
// tree they read into, the text written, the row).
TEST(LargeAnswers, AVersionIsChargedForTheRowItsTextBecomes) {
    const std::string big(std::size_t{2} << 20, 'v');
    struct Case {
        const char* name;
        bool cached;
        std::uint64_t at_least;  // in texts of the document
    };
    for (const Case c : {Case{"cached as its text", true, 3}, Case{"rebuilt", false, 5}}) {
        SCOPED_TRACE(c.name);
        Site s;
        const std::int64_t head = s.push(0, {Op::set({"big"}, json(big))});
        s.st.heads.remove(s.pid);
        if (c.cached) {
            s.get("/api/projects/" + s.pid);
            ASSERT_EQ(s.st.heads.cached_rev(s.pid), std::optional<std::int64_t>(head));
        }
        // The version's charge alone.
        s.st.budget = MemoryBudget();
        http::Service service{s.st, routes::api_router(1 << 20)};  // it keeps the budget it is given
        auto v = test::call(service, "POST", "/api/projects/" + s.pid + "/versions", s.token, R"({"label":"v"})");
        ASSERT_EQ(v.status, 201) << v.body;
        EXPECT_GE(s.st.budget.largest(), c.at_least * big.size());
        EXPECT_LT(s.st.budget.largest(), (c.at_least + 1) * big.size());
        EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
    }
}

// A version of a cached head charged more than the whole budget makes its room in the caches
// without letting go of the document it is about to write: it writes that entry (it is neither
// rebuilt from the stored texts nor charged for such a rebuild), and the entry stays cached for the
// next version. Other entries still make the room, the least recently used first. A head that a
// version had to rebuild (not cached) is cached with its text's size, so that the next version is
// charged for that text and keeps it as well.
TEST(LargeAnswers, AVersionLargerThanTheBudgetKeepsTheCachedHeadItWrites) {
    const std::string big(std::size_t{2} << 20, 'v');
    struct Case {
        const char* name;
        bool other;   // another project's document cached, used less recently
        bool cached;  // the head cached before the first version
    };
    for (const Case c : {Case{"alone in the cache", false, true}, Case{"beside another document", true, true},
                         Case{"rebuilt by the first version", false, false}}) {
        SCOPED_TRACE(c.name);
        Site s;
        const std::int64_t head = s.push(0, {Op::set({"big"}, json(big))});
        // Caches that leave little unused, and a budget smaller than the version's charge (the
        // cached tree, the text written from it, the row): the room comes from the caches.
        // (A rebuilt tree's string may take up to twice its length, as the reader grew it.)
        s.st.heads = HeadCache(c.cached ? big.size() * 7 / 4 : big.size() * 5 / 2);
        s.st.ops_texts = OpsTextCache(0);
        if (c.other) s.st.heads.put("other", 1, json::object({{"x", std::string(big.size() / 2, 'o')}}));
        const json doc = s.st.db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, s.pid, head); });
        const std::string text = doc.dump();
        if (c.cached) {
            s.st.heads.put(s.pid, head, doc, json_tree_bytes(doc), text.size());
            ASSERT_EQ(s.st.heads.size(), c.other ? 2u : 1u);
            ASSERT_LT(s.st.heads.unused(), big.size());
        }
        HeadRef cached = s.st.heads.share(s.pid, head);
        // What the version adds (the text and the row) is more than the whole budget.
        s.st.budget = MemoryBudget({.total = 3 << 20,
                                    .make_room =
                                        [heads = s.st.heads, texts = s.st.ops_texts](std::uint64_t bytes, std::string_view keep) {
                                            make_room_for_work(heads, texts, bytes, keep);
                                        },
                                    .kept_bytes = [heads = s.st.heads](std::string_view pid) -> std::uint64_t {
                                        return heads.bytes_of(pid);
                                    }});
        http::Service service{s.st, routes::api_router(1 << 20)};
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE(n);
            auto v = test::call(service, "POST", "/api/projects/" + s.pid + "/versions", s.token, R"({"label":"v"})");
            ASSERT_EQ(v.status, 201) << v.body;
            if (!cached) {
                cached = s.st.heads.share(s.pid, head);
                ASSERT_TRUE(cached) << "the rebuilt head was not cached";
                ASSERT_LT(s.st.heads.unused(), big.size());
                EXPECT_EQ(cached->text_bound(), text.size()) << "cached without its text's size";
                continue;
            }
            EXPECT_EQ(s.st.heads.share(s.pid, head).get(), cached.get()) << "the cached head was let go and rebuilt";
        }
        EXPECT_GT(s.st.budget.largest(), s.st.budget.total()) << "the version ran alone, with room made for it";
        // (The first version of a head not cached is charged for its rebuild.)
        if (c.cached) EXPECT_LT(s.st.budget.largest(), 4 * big.size()) << "charged for a rebuild from the stored texts";
        if (c.other) EXPECT_FALSE(s.st.heads.cached_rev("other")) << "the room came from the other document";
        const std::string stored = s.st.db.run_sync([&](Tx& tx) {
            return *tx.row("SELECT data FROM snapshots WHERE project_id = ?1 AND rev = ?2", Params{s.pid, head},
                           [](const Row& r) { return r.text(0); });
        });
        EXPECT_TRUE(stored == text) << "the version stores another document";
        EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
    }
}

// Under a budget smaller than what an old-base push reads and keeps of many concurrent lists, the
// push grows its charge (its paths are measured as they are kept) and answers as it would with
// room to spare.
TEST(LargeAnswers, APushBehindManyListsGrowsItsChargeAndAnswersTheSame) {
    Site s;
    std::int64_t head = s.push(0, {Op::set({"n"}, json::object())});
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<Op> list;
        for (int i = 0; i < 2000; ++i) list.push_back(Op::set({"n", "k" + std::to_string(batch * 2000 + i)}, json(i)));
        head = s.push(head, list);
    }
    s.st.ops_texts.remove(s.pid);
    const std::string body = R"({"client_id":"c2","base_rev":1,"ops":[{"op":"set","path":["n","k4005"],"value":"x"}]})";
    auto answer_with = [&](MemoryBudgetOptions budget) {
        s.st.budget = MemoryBudget(budget);
        s.st.ops_texts.remove(s.pid);
        http::Service service{s.st, routes::api_router(1 << 20)};  // it keeps the budget it is given
        const auto r = test::call(service, "POST", "/api/projects/" + s.pid + "/ops", s.token, body);
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
        json a = json::parse(r.body);
        for (auto& b : a["batches"]) b.erase("at");
        return a;
    };
    const json tight = answer_with({.total = 256 << 10, .floor = 1 << 10});
    EXPECT_GT(s.st.budget.largest(), std::uint64_t{256} << 10) << "it needed more than the budget";
    ASSERT_EQ(tight["batches"].size(), 4u);
    ASSERT_EQ(tight["conflicts"].size(), 1u);
    EXPECT_EQ(tight["conflicts"][0]["path"], json::array({"n", "k4005"}));
    EXPECT_EQ(tight["conflicts"][0]["rev"], head);
    // The same push again from the same base, with room to spare: the same concurrent lists and
    // conflict (its own first push is now among the lists).
    const json roomy = answer_with({});
    ASSERT_EQ(roomy["batches"].size(), 5u);
    EXPECT_EQ(roomy["conflicts"][0], tight["conflicts"][0]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(roomy["batches"][i], tight["batches"][i]) << i;
}

TEST(LargeAnswers, ALargeDocumentAndItsPulls) {
    Site s;
    std::int64_t head = 0;
    for (int round = 0; round < 4; ++round) {
        std::vector<Op> list;
        for (int i = 0; i < 1000; ++i) {
            const int n = round * 1000 + i;
            list.push_back(Op::set({"nodes", "node-" + std::to_string(n)},
                                   json::object({{"id", "node-" + std::to_string(n)}, {"x", n * 0.25 - 100}, {"y", -n},
                                                 {"name", "Sprite \xe2\x84\x96" + std::to_string(n)}, {"tags", json::array({"a", "b"})}})));
        }
        if (round == 0) list.insert(list.begin(), Op::set({"nodes"}, json::object()));
        head = s.push(head, list);
    }
    const auto trims = memory_trims();
    // Rebuilt from the stored texts: charged for them and their trees before it is built.
    s.st.heads.remove(s.pid);
    const std::string body = s.get("/api/projects/" + s.pid);
    EXPECT_GT(body.size(), std::size_t{256} << 10) << "large enough to be written off the event loop and to count";
    EXPECT_EQ(body, s.old_project());
    EXPECT_GT(s.st.budget.largest(), 2 * body.size()) << "the texts, their trees and the answer";
    // Handed back with the answer, and the freed memory goes back to the system.
    EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
    bool trimmed = false;
    for (int i = 0; i < 500 && !trimmed; ++i) {
        trimmed = memory_trims() > trims;
        if (!trimmed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(s.get("/api/projects/" + s.pid + "/state?rev=" + std::to_string(head)), s.old_state(head));
    EXPECT_EQ(s.get("/api/projects/" + s.pid + "/state?rev=2"), s.old_state(2));
    EXPECT_EQ(s.get("/api/projects/" + s.pid + "/ops?since=0"), s.old_pull(0));
    EXPECT_EQ(s.get("/api/projects/" + s.pid + "/history"), s.old_history());
}

TEST(LargeAnswers, TheCachedTreeIsMeasuredForWhatPushesReplaceAndRemove) {
    Site s;
    std::int64_t head = 0;
    auto measured = [&] { return json_tree_bytes(s.st.heads.get(s.pid, head).value()); };
    // Thirty pushes setting the same member to a new 100 KB text, then one removing it: the
    // estimate follows the document, not the sum of everything ever pushed.
    for (int i = 0; i < 30; ++i) head = s.push(head, {Op::set({"big"}, json(std::string(100000, static_cast<char>('a' + i % 26))))});
    EXPECT_GE(s.st.heads.bytes_of(s.pid), measured());
    EXPECT_LE(s.st.heads.bytes_of(s.pid), measured() + 1024);
    head = s.push(head, {Op::set({"other"}, json::array({1, 2, 3}))});
    const std::size_t with_big = measured();
    head = s.push(head, {Op::del({"big"})});
    EXPECT_LT(measured() + 100000, with_big);
    EXPECT_GE(s.st.heads.bytes_of(s.pid), measured()) << "what was removed no longer counts";
    EXPECT_LE(s.st.heads.bytes_of(s.pid), measured() + 1024);
}

TEST(LargeAnswers, CachedTextsAreSharedWithoutACharge) {
    Site s;
    std::vector<Op> list;
    for (int i = 0; i < 3000; ++i)
        list.push_back(Op::set({"n" + std::to_string(i)}, json::object({{"name", std::string(100, 'x')}, {"i", i}})));
    const std::int64_t head = s.push(0, list);
    // The head cached as a tree by the push, then as a written text: every answer below shares it,
    // or the stored operation text, without copying, and holds nothing of the budget: the cache
    // counts the text.
    ASSERT_EQ(s.get("/api/projects/" + s.pid), s.old_project());
    // The first pull reads the stored texts, and is charged for them; then the cache holds them.
    {
        auto req = test::api_request("GET", "/api/projects/" + s.pid + "/ops?since=0", s.token);
        auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Keep));
        ASSERT_EQ(resp.status, 200);
        EXPECT_GE(req.charge.bytes(), resp.body_size() * 9 / 10);
        EXPECT_LT(s.st.budget.available(), s.st.budget.total());
    }
    for (const std::string target : {"/api/projects/" + s.pid, "/api/projects/" + s.pid + "/state?rev=" + std::to_string(head),
                                     "/api/projects/" + s.pid + "/ops?since=0"}) {
        SCOPED_TRACE(target);
        auto req = test::api_request("GET", target, s.token);
        auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Keep));
        ASSERT_EQ(resp.status, 200);
        ASSERT_FALSE(resp.more.empty()) << "written from the shared text";
        EXPECT_FALSE(req.charge.held());
        EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
    }
}

TEST(LargeAnswers, AReadFinishingAfterADeleteCachesNothing) {
    Site s;
    s.st.heads.remove(s.pid);
    auto source = s.st.db.run_sync([&](Tx& tx) { return pj::head_source(tx, s.st, s.pid, 0, true); });
    ASSERT_TRUE(source.stored.has_value());
    s.st.hubs.close(s.pid);  // the deletion committed meanwhile
    std::string text;
    for (const auto& piece : pj::snapshot_answer_pieces(s.st, s.pid, R"({"x":)", std::move(source))) text += piece.bytes();
    const json state = s.st.db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, s.pid, 0); });
    EXPECT_EQ(text, R"({"x":)" + old_writer(ordered_json(state)) + "}");
    EXPECT_FALSE(s.st.heads.cached_rev(s.pid));
}

TEST(LargeAnswers, StoredTextsThatDoNotReadFailAsBefore) {
    Site s;
    // Invalid UTF-8 never gets stored: request bodies carrying it are refused.
    const std::string bad = std::string(R"({"name":"P","snapshot":{"s":")") + "\xff" + R"("}})";
    EXPECT_EQ(test::call(s.service, "POST", "/api/teams/" + s.tid + "/projects", s.token, bad).status, 400);
    const std::string bad_push = std::string(R"({"client_id":"c","base_rev":0,"ops":[{"op":"set","path":["s"],"value":")") + "\xc3(" + R"("}]})";
    EXPECT_EQ(test::call(s.service, "POST", "/api/projects/" + s.pid + "/ops", s.token, bad_push).status, 400);

    s.store(1, R"([{"op":"set","path":["a"],"value":)");
    for (const std::string target : {"/api/projects/" + s.pid, "/api/projects/" + s.pid + "/state?rev=1",
                                     "/api/projects/" + s.pid + "/ops?since=0"}) {
        auto r = test::call(s.service, "GET", target, s.token);
        EXPECT_EQ(r.status, 500) << target;
    }
    EXPECT_EQ(test::call(s.service, "GET", "/api/projects/" + s.pid + "/state?rev=0", s.token).status, 200);
}


// ---------------------------------------------------------------------------------------------
// Pulls beside the cache of stored operation texts

// Revisions 1..6 after the project's creation: written by the server, and stored in other forms.
std::int64_t fill_revisions(Site& s) {
    std::int64_t head = s.push(0, ops::parse_ops(R"([{"op":"set","path":["a"],"value":{"z":1,"a":[0.5,-0.0,1e300]}}])"));
    head = s.push(head, ops::parse_ops(R"([{"op":"set","path":["\u00e9\"\n"],"value":"\ud83d\ude00"}])"));
    s.store(++head, R"([ {"value": {"b": 2, "a": "\u00e9\/"}, "path": ["other"], "op": "set"} ])");
    s.store(++head, R"([["set",["n"],1.0E2]])");
    head = s.push(head, {Op::del({"a"})});
    return s.push(head, ops::parse_ops(R"([{"op":"set","path":["empty"],"value":{"o":{},"l":[]}}])"));
}

std::string pull_target(const Site& s, std::int64_t since) {
    return "/api/projects/" + s.pid + "/ops?since=" + std::to_string(since);
}

TEST(LargeAnswers, ReadersCacheTheTextAloneAndPushesAndVersionsReadIt) {
    Site s;
    std::vector<Op> nodes;
    for (int i = 0; i < 2000; ++i) nodes.push_back(Op::set({"n" + std::to_string(i)}, json::object({{"x", i}, {"t", "\xc3\xa9"}})));
    std::int64_t head = s.push(0, nodes);
    s.st.heads.remove(s.pid);
    // A cold read leaves the head cached as its text only.
    EXPECT_EQ(s.get("/api/projects/" + s.pid), s.old_project());
    HeadRef cached = s.st.heads.share(s.pid, head);
    ASSERT_TRUE(cached);
    ASSERT_NE(cached->exact_text(), nullptr);
    const json document = s.st.db.run_sync([&](Tx& tx) { return pj::state_at_rev(tx, s.pid, head); });
    EXPECT_EQ(*cached->exact_text(), document.dump());
    EXPECT_LT(s.st.heads.bytes(), json_tree_bytes(document));

    // A version of the head stores the same snapshot text as one written from the tree.
    auto v = test::call(s.service, "POST", "/api/projects/" + s.pid + "/versions", s.token, R"({"label":"v"})");
    ASSERT_EQ(v.status, 201) << v.body;
    const std::string stored = s.st.db.run_sync([&](Tx& tx) {
        return *tx.row("SELECT data FROM snapshots WHERE project_id = ?1 AND rev = ?2", Params{s.pid, head},
                       [](const Row& r) { return r.text(0); });
    });
    EXPECT_EQ(stored, document.dump());

    // A push through the service changes the tree read from that text; answers and the document
    // are those of a replay.
    const std::string body = R"({"client_id":"c2","base_rev":)" + std::to_string(head) +
                             R"(,"ops":[{"op":"set","path":["keys","new"],"value":[1,2.5,"\u00e9"]}]})";
    auto r = test::call(s.service, "POST", "/api/projects/" + s.pid + "/ops", s.token, body);
    ASSERT_EQ(r.status, 200) << r.body;
    ++head;
    EXPECT_EQ(s.st.heads.cached_rev(s.pid), std::optional<std::int64_t>(head));
    EXPECT_EQ(s.st.heads.share(s.pid, head)->exact_text(), nullptr) << "a pushed head keeps its tree for the next push";
    EXPECT_EQ(s.get("/api/projects/" + s.pid), s.old_project());
    EXPECT_EQ(s.get("/api/projects/" + s.pid + "/state?rev=" + std::to_string(head)), s.old_state(head));
    s.st.heads.remove(s.pid);
    EXPECT_EQ(s.get("/api/projects/" + s.pid), s.old_project());
}

TEST(LargeAnswers, LargeStoredTextsAreSharedIntoPullAnswers) {
    Site s;
    // Large and small revisions, in the written form and in others.
    std::int64_t head = s.push(0, {Op::set({"a"}, std::string(40000, 'a'))});
    head = s.push(head, {Op::set({"b"}, 1)});
    s.store(++head, R"([ {"op":"set","path":["c"],"value":")" + std::string(30000, 'c') + R"("} ])");
    head = s.push(head, {Op::set({"d"}, json::array({std::string(pj::kSharedPiece, 'd')}))});
    s.store(++head, R"([["set",["e"],1.0E2]])");
    head = s.push(head, {Op::set({"f"}, std::string(pj::kSharedPiece - 40, 'f'))});

    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "texts cached" : "texts read");
        for (const std::int64_t since : std::vector<std::int64_t>{0, 1, 2, 4, head - 1, head}) {
            SCOPED_TRACE(since);
            const auto parts = s.st.db.run_sync(
                [&](Tx& tx) { return pj::pull_parts_read(tx, cached ? &s.st.ops_texts : nullptr, s.pid, s.owner.user_id, since); });
            const auto pieces = pj::pull_answer_pieces(parts);
            std::string joined;
            for (const auto& p : pieces) joined += p.bytes();
            EXPECT_EQ(joined, s.old_pull(since));
            // Each large text in the written form is written from the stored copy itself.
            std::size_t shared = 0;
            std::size_t expected = 0;
            for (const auto& b : parts.batches) {
                if (b.ops->text().size() < pj::kSharedPiece || !stored_ops::written_count(b.ops->text())) continue;
                ++expected;
                for (const auto& p : pieces) shared += p.owner && p.bytes().data() == b.ops->text().data();
            }
            EXPECT_EQ(shared, expected);
            EXPECT_EQ(expected, since < 1 ? 2u : since < 4 ? 1u : 0u);
            EXPECT_GE(pj::pull_answer_own(parts), joined.size() - [&] {
                std::size_t n = 0;
                for (const auto& p : pieces) n += p.owner ? p.bytes().size() : 0;
                return n;
            }());
            EXPECT_EQ(s.get(pull_target(s, since)), s.old_pull(since));
        }
    }
}

TEST(PullCache, AnswersEqualColdWarmAndPartlyCached) {
    Site s;
    const std::int64_t head = fill_revisions(s);
    ASSERT_EQ(head, 6);
    // Cold: the pull keeps the window's texts.
    EXPECT_EQ(s.st.ops_texts.size(), 0u);
    EXPECT_EQ(s.get(pull_target(s, 3)), s.old_pull(3));
    EXPECT_EQ(s.st.ops_texts.size(), 3u);
    // Partly cached: revisions 1..3 and 7..8 read, 4..6 from the cache, in separate runs.
    const std::int64_t later = s.push(s.push(head, {Op::set({"b"}, 1)}), {Op::set({"c"}, json::array())});
    ASSERT_EQ(later, 8);
    for (const std::int64_t since : {0, -5, 2, 3, 7, 8, 100}) EXPECT_EQ(s.get(pull_target(s, since)), s.old_pull(since)) << since;
    EXPECT_EQ(s.st.ops_texts.size(), 8u);
    // Warm: all from the cache.
    EXPECT_EQ(s.get(pull_target(s, 0)), s.old_pull(0));
    EXPECT_EQ(s.st.ops_texts.size(), 8u);
}

TEST(PullCache, MembersAreReadEveryTimeOperationsComeFromTheCache) {
    Site s;
    const std::int64_t head = fill_revisions(s);
    ASSERT_NE(s.get(pull_target(s, 0)).find(R"("username":"olga")"), std::string::npos);
    // The user renames; revision 1's stored operations are changed behind the server's back,
    // which shows where the next answer takes them from.
    const std::string original = s.st.db.run_sync([&](Tx& tx) {
        return *tx.row("SELECT ops FROM revisions WHERE project_id = ?1 AND rev = 1", Params{s.pid}, [](const Row& r) { return r.text(0); });
    });
    s.st.db.run_sync([&](Tx& tx) {
        tx.exec("UPDATE users SET username = 'olga2' WHERE id = ?1", Params{s.owner.user_id});
        tx.exec("UPDATE revisions SET ops = '[]' WHERE project_id = ?1 AND rev = 1", Params{s.pid});
    });
    const std::string after = s.get(pull_target(s, 0));
    EXPECT_EQ(after.find(R"("username":"olga")"), std::string::npos);
    EXPECT_NE(after.find(R"("username":"olga2")"), std::string::npos);
    EXPECT_NE(after.find("\"ops\":" + original + "}"), std::string::npos) << "revision 1 spliced from the cache";
    s.st.db.run_sync([&](Tx& tx) {
        tx.exec("UPDATE revisions SET ops = ?1 WHERE project_id = ?2 AND rev = 1", Params{original, s.pid});
    });
    EXPECT_EQ(after, s.old_pull(0));
    EXPECT_EQ(s.st.ops_texts.size(), static_cast<std::size_t>(head));
}

TEST(PullCache, DeletionsLeaveNothingCached) {
    Site s;
    fill_revisions(s);
    const std::string first = s.pid;
    EXPECT_EQ(s.get(pull_target(s, 0)), s.old_pull(0));
    // A second project of the team, whose texts stay.
    s.pid = s.st.db.run_sync([&](Tx& tx) { return pj::create_in(tx, s.tid, s.owner, "Other", "{}"); }).id;
    s.push(0, {Op::set({"x"}, 1)});
    EXPECT_EQ(s.get(pull_target(s, 0)), s.old_pull(0));
    ASSERT_EQ(s.st.ops_texts.size(), 7u);
    // What an account deletion calls after its commit, for the projects of the teams it removed.
    routes::account::close_hubs(s.st, {first});
    EXPECT_EQ(s.st.ops_texts.size(), 1u);
    EXPECT_EQ(s.get(pull_target(s, 0)), s.old_pull(0));
    // The project's own deletion: no texts kept, and its pulls are 404 as before.
    EXPECT_EQ(test::call(s.service, "DELETE", "/api/projects/" + s.pid, s.token).status, 204);
    EXPECT_EQ(s.st.ops_texts.size(), 0u);
    EXPECT_EQ(s.st.ops_texts.bytes(), 0u);
    for (const std::int64_t since : {0, 1}) EXPECT_EQ(test::call(s.service, "GET", pull_target(s, since), s.token).status, 404);
    EXPECT_EQ(s.st.ops_texts.size(), 0u);
}


// ---------------------------------------------------------------------------------------------
// Answers whose stored texts are read while they are sent

// `n` revisions whose one operation sets a string of `bytes` bytes, each its own.
std::int64_t push_large(Site& s, std::int64_t head, int n, std::size_t bytes) {
    for (int i = 0; i < n; ++i)
        head = s.push(head, {Op::set({"k" + std::to_string(i)}, json(std::string(bytes, static_cast<char>('a' + i))))});
    return head;
}

// The bytes of a piece of a streamed body, in memory or in a file.
std::string piece_text(const http::BodyPiece& p) {
    http::BodyPiece copy = p;
    return std::string(std::move(copy).loaded().bytes());
}

// The whole body of an answer kept in pieces, its stream made call by call; `largest`: the most
// bytes one call handed out.
std::string drain(http::Response& resp, std::uint64_t& largest) {
    std::string body = resp.body;
    for (const auto& p : resp.more) body += p.bytes();
    largest = 0;
    if (!resp.stream) return body;
    const std::uint64_t before = body.size();
    for (;;) {
        auto pieces = test::run_sync(resp.stream->next(http::BodyStream::kLargestPiece));
        if (pieces.empty()) break;
        std::uint64_t call = 0;
        for (const auto& p : pieces) {
            call += p.size();
            body += piece_text(p);
        }
        largest = std::max(largest, call);
    }
    EXPECT_EQ(body.size() - before, resp.stream->length) << "the stream came out at the length it announced";
    return body;
}

// The text of the "batches" member of a pull's or a push's answer (whose values hold neither
// member name).
std::string batches_text(const std::string& answer) {
    const std::size_t from = answer.find("\"batches\":");
    std::size_t to = answer.find("],\"more\":");
    if (to == std::string::npos) to = answer.find("],\"conflicts\":");
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    return answer.substr(from, to + 1 - from);
}

TEST(StreamedAnswers, APullOfLargeRevisionsIsReadAPieceAtATimeAndEqualsTheOldWriter) {
    Site s;
    std::int64_t head = s.push(0, {Op::set({"small"}, json(1))});
    head = push_large(s, head, 4, std::size_t{3} << 20);
    // Stored by an older writer: a long text and a short one, neither in the written form.
    s.store(++head, R"([ {"value": ")" + std::string(40 << 10, 'z') + R"(", "path": ["old"], "op": "set"} ])");
    s.store(++head, R"([["set",["n"],1.0E2]])");
    head = s.push(head, {Op::set({"after"}, json::array({1, 2}))});
    s.st.ops_texts.remove(s.pid);
    // Windows from revision 2 hold the four large texts (12 MiB); from 4, two of them (6 MiB),
    // which a window read whole leaves in the operation text cache, so that the last window from
    // 0 has only 6 MiB left to read.
    struct Case {
        std::int64_t since;
        bool large;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{3, false}, Case{head - 1, false}, Case{0, false}}) {
        const std::int64_t since = c.since;
        const bool large = c.large;
        SCOPED_TRACE("since=" + std::to_string(since));
        auto req = test::api_request("GET", pull_target(s, since), s.token);
        auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Keep));
        ASSERT_EQ(resp.status, 200) << resp.body.substr(0, 300);
        EXPECT_EQ(resp.stream.has_value(), large);
        std::uint64_t largest = 0;
        EXPECT_EQ(drain(resp, largest), s.old_pull(since));
        if (large) {
            EXPECT_LE(largest, pj::kStreamPiece + (std::uint64_t{64} << 10)) << "one call reads one piece";
            EXPECT_LE(req.charge.bytes(), 2 * pj::kStreamPiece + (std::uint64_t{256} << 10))
                << "charged for the largest text it checked, not for the window";
        }
    }
    // The history counts the same operations, reading the texts a group at a time where they lie.
    for (const std::int64_t before : std::vector<std::int64_t>{head + 1, 5}) {
        const std::string target = "/api/projects/" + s.pid + "/history?before=" + std::to_string(before);
        auto req = test::api_request("GET", target, s.token);
        auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Join));
        ASSERT_EQ(resp.status, 200) << resp.body;
        const std::string old = s.old_history();
        const json want = json::parse(old);
        json got = json::parse(resp.body);
        json expected = json::array();
        for (const auto& e : want)
            if (e["rev"].get<std::int64_t>() < before) expected.push_back(e);
        EXPECT_EQ(got, expected);
        if (before > 5) EXPECT_LT(req.charge.bytes(), pj::kStreamFrom) << "charged for a group, not for every text";
    }
    EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
}

TEST(StreamedAnswers, ARevisionGoneWhileItIsSentEndsTheAnswer) {
    Site s;
    push_large(s, 0, 3, std::size_t{3} << 20);
    s.st.ops_texts.remove(s.pid);
    auto req = test::api_request("GET", pull_target(s, 0), s.token);
    auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Keep));
    ASSERT_EQ(resp.status, 200);
    ASSERT_TRUE(resp.stream.has_value());
    EXPECT_FALSE(test::run_sync(resp.stream->next(http::BodyStream::kLargestPiece)).empty());
    s.st.db.run_sync([&](Tx& tx) { tx.exec("DELETE FROM revisions WHERE project_id = ?1", Params{s.pid}); });
    EXPECT_THROW(
        {
            for (int i = 0; i < 4; ++i) test::run_sync(resp.stream->next(http::BodyStream::kLargestPiece));
        },
        ApiError);
}

// A project or account deleted while its answer is sent: the answer ends at the next piece it
// reads, before any byte that is not the stored text goes out. An account's deletion overwrites
// its projects' large texts with zeros in place, a piece a transaction, once it has marked them.
// The same holds for an answer that sends texts an earlier answer checked (it checks none itself).
TEST(StreamedAnswers, AnAnswerEndsBeforeAnyByteADeletionChangedGoesOut) {
    enum class Deletion { Project, Account };
    struct Case {
        Deletion how;
        bool checked_before;
    };
    for (const Case c : {Case{Deletion::Project, false}, Case{Deletion::Account, false}, Case{Deletion::Account, true}}) {
        const Deletion how = c.how;
        SCOPED_TRACE(std::string(how == Deletion::Project ? "the project deleted" : "the account deleted") +
                     (c.checked_before ? ", its texts checked by an earlier answer" : ""));
        Site s;
        push_large(s, 0, 3, std::size_t{3} << 20);
        s.st.ops_texts.remove(s.pid);
        const std::string expected = s.old_pull(0);
        if (c.checked_before) {
            auto first = test::api_request("GET", pull_target(s, 0), s.token);
            auto whole = test::run_sync(s.service.handle(first, http::Service::Pieces::Keep));
            std::uint64_t largest = 0;
            ASSERT_TRUE(drain(whole, largest) == expected);
        }
        auto req = test::api_request("GET", pull_target(s, 0), s.token);
        auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Keep));
        ASSERT_EQ(resp.status, 200);
        ASSERT_TRUE(resp.stream.has_value());
        if (c.checked_before) EXPECT_LT(req.charge.bytes(), pj::kSharedPiece) << "nothing checked again";
        std::string sent = resp.body;
        for (const auto& p : resp.more) sent += p.bytes();
        auto next = [&] {
            for (const auto& p : test::run_sync(resp.stream->next(std::uint64_t{1} << 20))) sent += piece_text(p);
        };
        next();
        ASSERT_EQ(sent, expected.substr(0, sent.size()));
        ASSERT_LT(sent.size(), (std::size_t{3} << 20) / 2) << "the first text's second MiB is still to be read";
        if (how == Deletion::Project) {
            EXPECT_EQ(test::call(s.service, "DELETE", "/api/projects/" + s.pid, s.token).status, 204);
        } else {
            const auto deleted = s.st.db.run_sync(
                [&](Tx& tx) { return routes::account::delete_account_tx(tx, s.owner.user_id, s.owner.user_id, ""); });
            ASSERT_NE(std::find(deleted.team_ids.begin(), deleted.team_ids.end(), s.tid), deleted.team_ids.end());
            // Two steps overwrite the first text's first two MiB, the second of which the answer
            // has not read yet.
            routes::account::SweepPlace place;
            for (int i = 0; i < 2; ++i)
                s.st.db.run_sync([&](Tx& tx) { return routes::account::sweep_step(tx, s.tid, 1 << 20, place); });
            ASSERT_EQ(place.zeroed, std::uint64_t{2} << 20);
        }
        EXPECT_THROW(next(), ApiError);
        EXPECT_EQ(sent, expected.substr(0, sent.size())) << "nothing but the stored texts went out";
    }
}

// A pull from `since` answered in pieces, its stream not begun; `body` gets what comes before it.
http::Response streamed_pull(Site& s, std::int64_t since, std::string& body) {
    auto req = test::api_request("GET", pull_target(s, since), s.token);
    auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Keep));
    EXPECT_EQ(resp.status, 200);
    body = resp.body;
    for (const auto& p : resp.more) body += p.bytes();
    return resp;
}

// Texts already in hand (cached) among texts read while they are sent go out about a piece a call
// like the others, cut where a call's bytes end: the pace of an answer's pieces, and the kernel's
// queue sized by it, follow the client also while such texts are written.
TEST(StreamedAnswers, TextsInHandGoOutAPieceACall) {
    Site s;
    const std::int64_t head = push_large(s, 0, 6, std::size_t{3} << 20);
    s.st.ops_texts.remove(s.pid);
    // The last two texts are read whole (6 MiB) and kept in the cache; a window from 0 then holds
    // four texts to read (12 MiB: read while it is sent) and those two in hand, at its end.
    EXPECT_EQ(s.get(pull_target(s, head - 2)), s.old_pull(head - 2));
    const std::string expected = s.old_pull(0);
    std::string body;
    http::Response resp = streamed_pull(s, 0, body);
    ASSERT_TRUE(resp.stream.has_value());
    for (const std::uint64_t most : {std::uint64_t{700} << 10, std::uint64_t{1} << 20}) {
        for (int calls = 0; calls < 4; ++calls) {
            auto pieces = test::run_sync(resp.stream->next(most));
            std::uint64_t call = 0;
            for (const auto& p : pieces) {
                call += p.size();
                body += piece_text(p);
            }
            EXPECT_LE(call, most + 1024) << "a call hands out about what it is asked for";
        }
    }
    for (;;) {
        auto pieces = test::run_sync(resp.stream->next(pj::kStreamPiece));
        if (pieces.empty()) break;
        std::uint64_t call = 0;
        for (const auto& p : pieces) {
            call += p.size();
            body += piece_text(p);
        }
        EXPECT_LE(call, pj::kStreamPiece + 1024);
    }
    EXPECT_TRUE(body == expected) << "the answer as the old writer wrote it";
}

// A long text the disk has no room to copy is read from the database a piece at a time instead,
// and the answer is the same.
TEST(StreamedAnswers, ALongTextWithoutRoomForItsCopyIsReadFromTheDatabase) {
    Site s;
    push_large(s, 0, 3, std::size_t{3} << 20);
    s.st.ops_texts.remove(s.pid);
    const std::string expected = s.old_pull(0);
    // A disk of 64 MiB with its reserve of 16 MiB and 1 MiB above it: no room for a 3 MiB copy.
    s.st.blobs.space().probe_with([] { return DiskFigures{std::uint64_t{64} << 20, std::uint64_t{17} << 20}; },
                                  std::chrono::milliseconds(0));
    std::string body;
    http::Response resp = streamed_pull(s, 0, body);
    ASSERT_TRUE(resp.stream.has_value());
    for (;;) {
        auto pieces = test::run_sync(resp.stream->next(std::uint64_t{1} << 20));
        if (pieces.empty()) break;
        for (const auto& p : pieces) {
            EXPECT_FALSE(p.in_file()) << "read from the database, not from a copy";
            body += piece_text(p);
        }
    }
    EXPECT_TRUE(body == expected);
    EXPECT_EQ(s.st.spills.made(), 0u);
    // With room again, the next answer sends its texts from copies, the same bytes.
    s.st.blobs.space().probe_with([] { return DiskFigures{std::uint64_t{64} << 30, std::uint64_t{32} << 30}; },
                                  std::chrono::milliseconds(0));
    std::uint64_t largest = 0;
    auto again = test::api_request("GET", pull_target(s, 0), s.token);
    auto second = test::run_sync(s.service.handle(again, http::Service::Pieces::Keep));
    EXPECT_TRUE(drain(second, largest) == expected);
    EXPECT_EQ(s.st.spills.made(), 3u);
}

// A text checked where it lies for one answer is not checked again for the next: that one takes no
// charge for it. Its project's deletion forgets it, as it does the cached texts.
TEST(StreamedAnswers, TextsCheckedOnceAreSentWithoutAnotherCheck) {
    Site s;
    push_large(s, 0, 3, std::size_t{3} << 20);
    s.st.ops_texts.remove(s.pid);
    const std::string expected = s.old_pull(0);
    auto pull = [&s, &expected] {
        auto req = test::api_request("GET", pull_target(s, 0), s.token);
        auto resp = test::run_sync(s.service.handle(req, http::Service::Pieces::Keep));
        EXPECT_TRUE(resp.stream.has_value());
        std::uint64_t largest = 0;
        EXPECT_TRUE(drain(resp, largest) == expected);
        return req.charge.bytes();
    };
    EXPECT_GE(pull(), std::uint64_t{3} << 20) << "checked, charged for the largest text";
    EXPECT_LT(pull(), pj::kSharedPiece) << "sent as checked before";
    s.st.ops_texts.remove(s.pid);
    EXPECT_GE(pull(), std::uint64_t{3} << 20) << "checked again once forgotten";
}

TEST(StreamedAnswers, APushRebasedOverLargeRevisionsSendsThemFromWhereTheyLie) {
    Site s;
    std::int64_t head = s.push(0, {Op::set({"small"}, json(1))});
    head = push_large(s, head, 4, std::size_t{3} << 20);
    s.store(++head, R"([ {"value": ")" + std::string(40 << 10, 'z') + R"(", "path": ["k1"], "op": "set"} ])");
    // A cache too small for these texts: a push reads them for their paths, and the cache would
    // otherwise keep them and answer from them.
    s.st.ops_texts = OpsTextCache(std::size_t{1} << 20);
    http::Service service{s.st, routes::api_router(1 << 20)};
    const std::string expected = batches_text(s.old_pull(1));
    struct Case {
        std::string ops;
        bool conflict;
    };
    for (const Case& c : {Case{"[]", false}, Case{R"([{"op":"set","path":["k1"],"value":"mine"}])", true}}) {
        SCOPED_TRACE(c.ops);
        s.st.ops_texts.remove(s.pid);
        const std::string body = R"({"client_id":"c2","base_rev":1,"ops":)" + c.ops + "}";
        auto req = test::api_request("POST", "/api/projects/" + s.pid + "/ops", s.token, body);
        auto resp = test::run_sync(service.handle(req, http::Service::Pieces::Keep));
        ASSERT_EQ(resp.status, 200) << resp.body.substr(0, 300);
        ASSERT_TRUE(resp.stream.has_value()) << "the concurrent texts are read while they are sent";
        // Without operations nothing else is held (a push with some rebuilds the document too).
        if (!c.conflict)
            EXPECT_LE(req.charge.bytes(), 2 * pj::kStreamPiece + (std::uint64_t{256} << 10))
                << "charged for the largest text it checked, not for every text";
        std::uint64_t largest = 0;
        const std::string answer = drain(resp, largest);
        EXPECT_LE(largest, pj::kStreamPiece + (std::uint64_t{64} << 10));
        const json parsed = json::parse(answer);
        if (!c.conflict) {
            EXPECT_EQ(batches_text(answer), expected);
            EXPECT_EQ(parsed["rev"], head);
            continue;
        }
        // The concurrent batches as stored, then the new one; the conflicts with both lists at k1.
        ASSERT_EQ(parsed["batches"].size(), 6u);
        EXPECT_EQ(batches_text(answer).substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1));
        EXPECT_EQ(parsed["batches"][5]["ops"], json::parse(c.ops));
        ASSERT_EQ(parsed["conflicts"].size(), 1u);
        EXPECT_EQ(parsed["conflicts"][0]["path"], json::array({"k1"}));
        EXPECT_EQ(parsed["conflicts"][0]["rev"], head);
        EXPECT_EQ(parsed["rev"], head + 1);
        EXPECT_EQ(json::parse(s.get("/api/projects/" + s.pid + "/state?rev=" + std::to_string(head + 1)))["snapshot"]["k1"], "mine");
    }
    EXPECT_EQ(s.st.budget.available(), s.st.budget.total());
}

}  // namespace
}  // namespace zd
