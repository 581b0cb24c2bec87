// Project operations: limits, path addressing, application, JSON form, conflict scan.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "ops.hpp"

namespace zd::ops {
// Readable failure messages.
void PrintTo(const Op& op, std::ostream* os) { *os << op_text(op); }
// GoogleTest finds these printers by argument-dependent lookup, so they have to sit in the
// namespace of the types they print. The numbers come out in the order in which the tests
// brace-initialise a hit, pushed index, batch, op, so a failure message can be compared with the
// expected value directly.
void PrintTo(const ConflictHit& h, std::ostream* os) { *os << "{" << h.index << ", " << h.batch << ", " << h.op << "}"; }
void PrintTo(Reject r, std::ostream* os) { *os << reject_text(r); }
}  // namespace zd::ops

namespace ju = zd::jsonutil;
using nlohmann::json;
using zd::ops::ConcurrentBatch;
using zd::ops::ConflictHit;
using zd::ops::Op;
using zd::ops::Reject;

namespace {

// Builds an operation from its JSON text through the same reader that the push body uses for its
// list. Text that does not parse, or does not have the shape of an operation, throws here, so a
// mistyped case fails its test instead of being skipped.
Op op_of(std::string_view text) { return ju::read<Op>(json::parse(text)); }

// A path of n equal segments, for the length limits: segs(64) is the longest path accepted and
// segs(65) is one too long.
std::vector<std::string> segs(std::size_t n, const std::string& seg = "a") { return std::vector<std::string>(n, seg); }

// The body of a push, as the HTTP layer reads it.
struct PushBody {
    std::string client_id;
    std::int64_t base_rev = 0;
    std::vector<Op> ops;
    static constexpr std::string_view json_name = "PushReq";
    // Ties the JSON member names to the struct members. The names also turn up in fault positions:
    // the second operation's tag is reported as "ops[1].op", so renaming "ops" here changes the
    // texts expected further down.
    static auto fields() {
        return std::tuple{ju::field("client_id", &PushBody::client_id), ju::field("base_rev", &PushBody::base_rev),
                          ju::field("ops", &PushBody::ops)};
    }
};

// ---- validate --------------------------------------------------------------------------------

TEST(OpsValidate, LimitsExactlyAtAndOneOver) {
    // The segment limit counts bytes, not characters. 85 euro signs are 255 bytes, so one more "a"
    // gives exactly 256 and passes, while one more euro sign gives 258 and fails although that is
    // only 86 characters.
    const std::string euro = "\xE2\x82\xAC";  // three UTF-8 bytes
    std::string euros85;
    for (int i = 0; i < 85; ++i) euros85 += euro;
    struct Case {
        const char* name;
        Op op;
        bool ok;
    };
    // Pairs on both sides of the three limits: 64 segments, 256 bytes in a segment, 100000 ids in
    // an order. The rest fixes the special segments: "@" alone would name an empty id and is
    // refused, while "~" alone is the empty key and passes. validate sees no document, so an order
    // of the root passes here even though applying it to an object is rejected.
    const std::vector<Case> cases = {
        {"64 segments", Op::set(segs(64), 1), true},
        {"65 segments", Op::set(segs(65), 1), false},
        {"65 segments del", Op::del(segs(65)), false},
        {"segment of 256 bytes", Op::set({std::string(256, 'x')}, 1), true},
        {"segment of 257 bytes", Op::set({std::string(257, 'x')}, 1), false},
        {"255 bytes of euro signs plus one", Op::set({euros85 + "a"}, 1), true},
        {"86 euro signs are 258 bytes", Op::set({euros85 + euro}, 1), false},
        {"empty segment", Op::set({"a", ""}, 1), false},
        {"segment @ alone", Op::del({"items", "@"}), false},
        {"segment @@ names id @", Op::del({"items", "@@"}), true},
        {"segment ~ alone", Op::set({"~"}, 1), true},
        {"set of the root", Op::set({}, json::object()), true},
        {"del of the root", Op::del({}), false},
        {"del of one segment", Op::del({"a"}), true},
        {"order of the root", Op::order({}, {}), true},
        {"order with 100000 ids", Op::order({"a"}, std::vector<std::string>(100000, "")), true},
        {"order with 100001 ids", Op::order({"a"}, std::vector<std::string>(100001, "")), false},
        {"order path 65 segments", Op::order(segs(65), {}), false},
        {"bad segment late in the path", Op::set({"a", "b", std::string(257, 'y')}, 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(zd::ops::validate(c.op), c.ok) << c.name;
}

// ---- addressing ------------------------------------------------------------------------------

TEST(OpsPath, SegmentsAndSteps) {
    // The array mixes what an id step must tell apart: a numeric id, two objects sharing the id
    // "a", the bare string "a" and an empty id.
    json doc = json::parse(R"({"@x":1,"~y":2,"":3,"plain":4,
        "items":[{"id":7},{"id":"a","n":1},"a",{"id":"a","n":2},{"id":""}]})");
    // An empty `found` means that the step must yield a null pointer.
    struct Case {
        std::string seg;
        std::optional<json> found;
    };
    // One leading "~" is taken off and the rest is the key as it stands: "~@x" reads "@x", "~~y"
    // reads "~y" and "~" reads the empty key. The escape may also precede a key that does not need
    // it, as in "~plain".
    const std::vector<Case> on_root = {
        {"~@x", json(1)}, {"~~y", json(2)}, {"~", json(3)}, {"plain", json(4)}, {"~plain", json(4)},
        {"@x", std::nullopt},      // ids address array elements only
        {"~y", std::nullopt},      // the key is "y", not "~y"
        {"missing", std::nullopt},
    };
    for (const auto& c : on_root) {
        json* p = zd::ops::child_mut(doc, c.seg);
        EXPECT_EQ(p != nullptr, c.found.has_value()) << c.seg;
        // Both sides are checked because a mismatch was already reported above and must not go on
        // to dereference a null pointer.
        if (p && c.found) {
            EXPECT_EQ(*p, *c.found) << c.seg;
        }
    }
    json& items = doc["items"];
    // Stops the test on null, since the next line dereferences the same lookup.
    ASSERT_NE(zd::ops::child_mut(items, "@a"), nullptr);
    EXPECT_EQ((*zd::ops::child_mut(items, "@a"))["n"], 1);  // the first match
    EXPECT_EQ(zd::ops::child_mut(items, "@7"), nullptr);    // a numeric id never matches
    EXPECT_EQ(zd::ops::child_mut(items, "a"), nullptr);     // a key step on an array
    ASSERT_NE(zd::ops::child_mut(items, "@"), nullptr);     // the empty id (replays skip validate)
    EXPECT_EQ(*zd::ops::child_mut(items, "@"), json::parse(R"({"id":""})"));
    json empty = json::array();
    EXPECT_EQ(zd::ops::child_mut(empty, "@a"), nullptr);
    // A scalar has no children, so a key step into it gives null rather than an exception or a new
    // member.
    json str = "text";
    EXPECT_EQ(zd::ops::child_mut(str, "a"), nullptr);
}

// ---- application -----------------------------------------------------------------------------

struct ApplyCase {
    // One row of the table that both apply tests below run through, so a new row checks the
    // copying and the moving variant at once. The document and the operation are kept as text and
    // parsed afresh for each run, which keeps rows from influencing one another.
    const char* name;
    const char* doc;
    const char* op;
    // Empty means that the operation is applied. That includes operations with nothing to do, such
    // as deleting a missing key.
    std::optional<Reject> reject;
    const char* after;  // the document after an applied op (unused for rejects)
};

// Offers the parents the cases need: an array of elements with ids, an object, a number and an
// array without ids. It also serves as the expected result where an applied operation changes
// nothing.
const char* kItems = R"({"items":[{"id":"beta"},{"id":"gamma"}],"meta":{"title":"t"},"n":5,"list":[1,2]})";

// An absent `after` appends, null inserts at the front and an id inserts behind that element; an
// id not found appends. Replacing an existing element keeps its position. An order takes, for each
// listed id, the next element not yet taken that has it, and leaves the others behind in their old
// sequence: with [1,{7},{b},"b",null,{a}] and ids a,b,"7" the result is {a},{b},1,{7},"b",null,
// because the text "7" does not match the number 7. Hence "b","b" moves one element where "a","a"
// moves two equal ones.
const std::vector<ApplyCase> kApplyCases = {
    // set of a new array element and the three states of `after`
    {"append without after", kItems, R"({"op":"set","path":["items","@alpha"],"value":{"id":"alpha"}})", {},
     R"({"items":[{"id":"beta"},{"id":"gamma"},{"id":"alpha"}],"meta":{"title":"t"},"n":5,"list":[1,2]})"},
    {"after null goes first", kItems, R"({"op":"set","path":["items","@alpha"],"value":{"id":"alpha"},"after":null})", {},
     R"({"items":[{"id":"alpha"},{"id":"beta"},{"id":"gamma"}],"meta":{"title":"t"},"n":5,"list":[1,2]})"},
    {"after beta lands behind beta", kItems,
     R"({"op":"set","path":["items","@alpha"],"value":{"id":"alpha"},"after":"beta"})", {},
     R"({"items":[{"id":"beta"},{"id":"alpha"},{"id":"gamma"}],"meta":{"title":"t"},"n":5,"list":[1,2]})"},
    {"after unknown id appends", kItems,
     R"({"op":"set","path":["items","@alpha"],"value":{"id":"alpha"},"after":"zeta"})", {},
     R"({"items":[{"id":"beta"},{"id":"gamma"},{"id":"alpha"}],"meta":{"title":"t"},"n":5,"list":[1,2]})"},
    {"existing element replaced in place, after ignored", kItems,
     R"({"op":"set","path":["items","@gamma"],"value":{"id":"gamma","v":1},"after":null})", {},
     R"({"items":[{"id":"beta"},{"id":"gamma","v":1}],"meta":{"title":"t"},"n":5,"list":[1,2]})"},
    {"only the first of two equal ids is replaced", R"({"l":[{"id":"a","n":1},{"id":"a","n":2}]})",
     R"({"op":"set","path":["l","@a"],"value":{"id":"a","n":3}})", {}, R"({"l":[{"id":"a","n":3},{"id":"a","n":2}]})"},
    {"element value carrying another id", kItems, R"({"op":"set","path":["items","@alpha"],"value":{"id":"gamma"}})",
     Reject::Invalid, nullptr},
    {"element value that is a string", kItems, R"({"op":"set","path":["items","@alpha"],"value":"alpha"})",
     Reject::Invalid, nullptr},
    {"element value with a numeric id", R"({"l":[]})", R"({"op":"set","path":["l","@7"],"value":{"id":7}})",
     Reject::Invalid, nullptr},
    {"element value without id", R"({"l":[]})", R"({"op":"set","path":["l","@a"],"value":{}})", Reject::Invalid,
     nullptr},
    {"element set under an object", kItems, R"({"op":"set","path":["meta","@alpha"],"value":{"id":"alpha"}})",
     Reject::MissingParent, nullptr},
    // set of keys
    {"key set under a missing parent", kItems, R"({"op":"set","path":["nope","title"],"value":1})",
     Reject::MissingParent, nullptr},
    {"key set under an array", kItems, R"({"op":"set","path":["list","title"],"value":1})", Reject::MissingParent,
     nullptr},
    {"key set under a number", kItems, R"({"op":"set","path":["n","x"],"value":1})", Reject::MissingParent, nullptr},
    {"key replaced", kItems, R"({"op":"set","path":["meta","title"],"value":null})", {},
     R"({"items":[{"id":"beta"},{"id":"gamma"}],"meta":{"title":null},"n":5,"list":[1,2]})"},
    {"escaped keys ~@x", "{}", R"({"op":"set","path":["~@x"],"value":1})", {}, R"({"@x":1})"},
    {"escaped keys ~~y", "{}", R"({"op":"set","path":["~~y"],"value":1})", {}, R"({"~y":1})"},
    {"escaped keys ~ is the empty key", "{}", R"({"op":"set","path":["~"],"value":1})", {}, R"({"":1})"},
    {"set through an element", kItems, R"({"op":"set","path":["items","@gamma","name"],"value":"g"})", {},
     R"({"items":[{"id":"beta"},{"id":"gamma","name":"g"}],"meta":{"title":"t"},"n":5,"list":[1,2]})"},
    {"numeric id cannot be addressed", R"({"l":[{"id":7}]})", R"({"op":"set","path":["l","@7","x"],"value":1})",
     Reject::MissingParent, nullptr},
    {"deep missing step", kItems, R"({"op":"set","path":["items","@zeta","name"],"value":1})", Reject::MissingParent,
     nullptr},
    // root
    {"root replaced by any value", kItems, R"({"op":"set","path":[],"value":[1]})", {}, "[1]"},
    {"root delete", kItems, R"({"op":"del","path":[]})", Reject::Invalid, nullptr},
    {"root order", kItems, R"({"op":"order","path":[],"ids":[]})", Reject::Invalid, nullptr},
    // del
    {"del removes every element with the id", R"({"l":[{"id":"a"},1,{"id":"b"},{"id":"a","x":1},"a"]})",
     R"({"op":"del","path":["l","@a"]})", {}, R"({"l":[1,{"id":"b"},"a"]})"},
    {"del of a missing id is applied", R"({"l":[{"id":"b"}]})", R"({"op":"del","path":["l","@a"]})", {},
     R"({"l":[{"id":"b"}]})"},
    {"del of a missing key is applied", kItems, R"({"op":"del","path":["meta","nope"]})", {}, kItems},
    {"del of a key", kItems, R"({"op":"del","path":["meta","title"]})", {},
     R"({"items":[{"id":"beta"},{"id":"gamma"}],"meta":{},"n":5,"list":[1,2]})"},
    {"del of an escaped key", R"({"@x":1,"x":2})", R"({"op":"del","path":["~@x"]})", {}, R"({"x":2})"},
    {"del of an id under an object", kItems, R"({"op":"del","path":["meta","@a"]})", Reject::MissingParent, nullptr},
    {"del of a key under an array", kItems, R"({"op":"del","path":["list","a"]})", Reject::MissingParent, nullptr},
    {"del under a missing parent", kItems, R"({"op":"del","path":["nope","a"]})", Reject::MissingParent, nullptr},
    // order
    {"order c,a", R"({"l":[{"id":"a"},{"id":"b"},{"id":"c"}]})", R"({"op":"order","path":["l"],"ids":["c","a"]})", {},
     R"({"l":[{"id":"c"},{"id":"a"},{"id":"b"}]})"},
    {"order b,b", R"({"l":[{"id":"a"},{"id":"b"},{"id":"c"}]})", R"({"op":"order","path":["l"],"ids":["b","b"]})", {},
     R"({"l":[{"id":"b"},{"id":"a"},{"id":"c"}]})"},
    {"order of an unknown id is applied", R"({"l":[{"id":"a"},{"id":"b"},{"id":"c"}]})",
     R"({"op":"order","path":["l"],"ids":["x"]})", {}, R"({"l":[{"id":"a"},{"id":"b"},{"id":"c"}]})"},
    {"order a,a takes both equal ids", R"({"l":[{"id":"a","n":1},{"id":"b"},{"id":"a","n":2}]})",
     R"({"op":"order","path":["l"],"ids":["a","a"]})", {},
     R"({"l":[{"id":"a","n":1},{"id":"a","n":2},{"id":"b"}]})"},
    {"order keeps unaddressable elements as the rest", R"({"l":[1,{"id":7},{"id":"b"},"b",null,{"id":"a"}]})",
     R"({"op":"order","path":["l"],"ids":["a","b","7"]})", {}, R"({"l":[{"id":"a"},{"id":"b"},1,{"id":7},"b",null]})"},
    {"order of an element's array", R"({"l":[{"id":"x","k":[{"id":"p"},{"id":"q"}]}]})",
     R"({"op":"order","path":["l","@x","k"],"ids":["q"]})", {}, R"({"l":[{"id":"x","k":[{"id":"q"},{"id":"p"}]}]})"},
    {"order with no ids is applied", R"({"l":[{"id":"b"},{"id":"a"}]})", R"({"op":"order","path":["l"],"ids":[]})", {},
     R"({"l":[{"id":"b"},{"id":"a"}]})"},
    {"order of an object", kItems, R"({"op":"order","path":["meta"],"ids":[]})", Reject::Invalid, nullptr},
    {"order of a missing path", kItems, R"({"op":"order","path":["nope"],"ids":[]})", Reject::MissingParent, nullptr},
    {"order under a missing parent", kItems, R"({"op":"order","path":["nope","x"],"ids":[]})", Reject::MissingParent,
     nullptr},
};

TEST(OpsApply, Cases) {
    for (const auto& c : kApplyCases) {
        // A second copy is kept because apply_op edits its argument in place, and a rejected
        // operation has to be compared with the state before it.
        const json before = json::parse(c.doc);
        json doc = before;
        auto r = zd::ops::apply_op(doc, op_of(c.op));
        EXPECT_EQ(r, c.reject) << c.name;
        // The expected text is parsed only for applied cases, as it is a null pointer for rejects.
        // Comparing parsed values rather than text makes spacing and key order in the table
        // irrelevant.
        if (c.reject) EXPECT_EQ(doc, before) << c.name << ": a reject must leave the document unchanged";
        else EXPECT_EQ(doc, json::parse(c.after)) << c.name << ": " << doc.dump();
    }
}

// Holds apply_op_into to the result of apply_op on the same rows. The moving variant differs in
// two ways: it gives the operation's value away to the document, and it appends the operation's
// JSON text to a string the caller passes in.
TEST(OpsApply, MovingApplyMatchesCopyingApplyAndWritesTheOpsText) {
    for (const auto& c : kApplyCases) {
        // The untouched copy is the reference for everything checked after the call, since `op`
        // may have lost its value by then.
        const Op original = op_of(c.op);
        json copied = json::parse(c.doc);
        const auto expected = zd::ops::apply_op(copied, original);

        json moved = json::parse(c.doc);
        Op op = original;
        // The text starts non-empty to show that the call appends: whatever the caller has already
        // collected must survive both an applied and a rejected operation.
        std::string text = "[prefix]";
        EXPECT_EQ(zd::ops::apply_op_into(moved, op, text), expected) << c.name;
        EXPECT_EQ(moved, copied) << c.name;
        if (expected) {
            EXPECT_EQ(text, "[prefix]") << c.name << ": a reject writes nothing";
            EXPECT_EQ(op, original) << c.name << ": a reject keeps the operation";
            continue;
        }
        // The written text must still contain the value, although the operation no longer does
        // after the call. Writing it after the move would give "value":null here.
        EXPECT_EQ(text, "[prefix]" + zd::ops::op_text(original)) << c.name;
        EXPECT_EQ(op.path(), original.path()) << c.name;
        // The value went into the document instead of being copied there.
        if (const auto* set = std::get_if<Op::Set>(&op.v)) {
            // A moved-from JSON value is null, which is how the move becomes visible. Path and
            // `after` must stay behind intact, because callers can still read them.
            EXPECT_TRUE(set->value.is_null()) << c.name;
            EXPECT_EQ(set->after, std::get<Op::Set>(original.v).after) << c.name;
        }
    }
}

// Keys are ordered by their bytes, not by locale or insertion: "Alpha" (0x41) comes before "alpha"
// (0x61), and "é", whose first byte is 0xC3, comes after "zeta". Equal documents therefore dump to
// equal text.
TEST(OpsApply, ObjectKeysStaySortedWhateverTheInsertOrder) {
    json doc = json::object();
    for (const char* k : {"zeta", "Alpha", "alpha", "\xC3\xA9", "b"})
        ASSERT_FALSE(zd::ops::apply_op(doc, Op::set({k}, 1)));
    EXPECT_EQ(doc.dump(), R"({"Alpha":1,"alpha":1,"b":1,"zeta":1,"é":1})");
}

// A rejected operation does not end the list or undo what came before it. Operation 3 succeeds
// only because operation 0 has already added element "a", and operation 4 is invalid because that
// element is an object and not an array.
TEST(OpsApply, ApplyOpsListsRejectsAndGoesOn) {
    json doc = json::parse(R"({"l":[]})");
    const std::vector<Op> list = {Op::set({"l", "@a"}, json::parse(R"({"id":"a"})")), Op::del({}),
                                  Op::set({"missing", "x"}, 1), Op::set({"l", "@a", "n"}, 2),
                                  Op::order({"l", "@a"}, {})};
    auto rejects = zd::ops::apply_ops(doc, list);
    // Pairs of the position in the list and the reason. Positions count the applied operations
    // too, so the three rejects are 1, 2 and 4 and not 0, 1 and 2.
    const std::vector<std::pair<std::size_t, Reject>> expected = {
        {1, Reject::Invalid}, {2, Reject::MissingParent}, {4, Reject::Invalid}};
    EXPECT_EQ(rejects, expected);
    EXPECT_EQ(doc, json::parse(R"({"l":[{"id":"a","n":2}]})"));
}

TEST(OpsApply, ReorderOfAHundredThousandIds) {
    // Reverses 100 000 elements (every id listed, newest first) plus duplicates and misses; the
    // index-based reorder takes about 0.1 s in a release build.
    constexpr std::size_t n = 100000;
    json doc = json::object();
    json& arr = doc["l"] = json::array();
    // There are 50000 distinct ids, each used twice: elements 7 and 50007 both have the id "7".
    // The member "i" records the original position, which is the only way to tell two such copies
    // apart in the result.
    for (std::size_t i = 0; i < n; ++i) arr.push_back(json{{"id", std::to_string(i % (n / 2))}, {"i", i}});
    std::vector<std::string> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n / 2; ++i) ids.push_back(std::to_string(n / 2 - 1 - i));  // each id once
    // These 49999 entries ask for the second copy of the even ids and put "missing" at the odd
    // places. With the 50000 ids before and the single "0" after them the list has exactly 100000
    // entries, the most that validate accepts.
    for (std::size_t i = 0; i < n / 2 - 1; ++i) ids.push_back(i % 2 ? "missing" : std::to_string(i));
    ids.push_back("0");  // third "0": no element left
    ASSERT_EQ(ids.size(), n);
    Op op = Op::order({"l"}, ids);
    ASSERT_TRUE(zd::ops::validate(op));
    ASSERT_FALSE(zd::ops::apply_op(doc, op));

    const auto& out = doc["l"];
    ASSERT_EQ(out.size(), n);
    // Only the original positions are compared, so the result can be checked as one plain list of
    // numbers.
    std::vector<std::size_t> got;
    for (const auto& e : out) got.push_back(e["i"].get<std::size_t>());
    // The expected order has three parts: 50000 first copies from position 49999 down to 0, then
    // the 25000 second copies of even ids (50000, 50002 and so on), then the 25000 elements that
    // no id claimed (50001, 50003 and so on).
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < n / 2; ++i) expected.push_back(n / 2 - 1 - i);     // first copies, reversed
    for (std::size_t i = 0; i < n / 2 - 1; i += 2) expected.push_back(n / 2 + i);  // second copies of even ids
    for (std::size_t i = 1; i < n / 2; i += 2) expected.push_back(n / 2 + i);      // the rest, in order
    EXPECT_EQ(got, expected);
}

// ---- JSON form -------------------------------------------------------------------------------

TEST(OpsJson, WrittenFormIsExact) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Whatever the order on input, members are written as op, path, value, after or as op, path,
    // ids, and the keys inside a value are sorted. Members that do not belong to the kind are
    // dropped, such as "ids" on a del or an unknown "extra". The array form is accepted on input
    // but written back as an object.
    const std::vector<Case> cases = {
        {R"({"value":{"b":1,"a":[true,null]},"path":["x","@y"],"op":"set"})",
         R"({"op":"set","path":["x","@y"],"value":{"a":[true,null],"b":1}})"},
        {R"({"op":"set","path":[],"value":null,"after":null})", R"({"op":"set","path":[],"value":null,"after":null})"},
        {R"({"after":"b\"1","op":"set","path":["a"],"value":1.5})",
         R"({"op":"set","path":["a"],"value":1.5,"after":"b\"1"})"},
        {R"({"path":["~","é"],"op":"del","value":3,"ids":[]})", R"({"op":"del","path":["~","é"]})"},
        {R"({"op":"order","path":["l"],"ids":["b","a"],"after":"x","extra":{"deep":[1]}})",
         R"({"op":"order","path":["l"],"ids":["b","a"]})"},
        {R"(["set",["a"],{"z":1,"y":2}])", R"({"op":"set","path":["a"],"value":{"y":2,"z":1}})"},
        {R"(["set",["a"],1,null])", R"({"op":"set","path":["a"],"value":1,"after":null})"},
        {R"(["set",["a"],1,"q"])", R"({"op":"set","path":["a"],"value":1,"after":"q"})"},
        {R"(["del",["a"]])", R"({"op":"del","path":["a"]})"},
        {R"(["order",["a"],["x"]])", R"({"op":"order","path":["a"],"ids":["x"]})"},
    };
    for (const auto& c : cases) {
        const Op op = op_of(c.in);
        EXPECT_EQ(zd::ops::op_text(op), c.out) << c.in;
        // The conversion to a JSON value is a second way of writing an operation and must agree
        // with op_text. It needs ordered_json, because the plain json type would sort the members
        // and put "after" before "op".
        nlohmann::ordered_json oj = op;
        EXPECT_EQ(oj.dump(), c.out) << c.in;
        EXPECT_EQ(op_of(c.out), op) << c.in;  // reads back to the same operation
    }
}

// The member is an optional within an optional. The outer one is empty when "after" is absent, the
// inner one is empty when it is null, and the text "null" is an ordinary id. Merging the first two
// would turn an insert at the front into an append.
TEST(OpsJson, AfterKeepsItsThreeStates) {
    const Op absent = op_of(R"({"op":"set","path":["l","@a"],"value":{"id":"a"}})");
    const Op null = op_of(R"({"op":"set","path":["l","@a"],"value":{"id":"a"},"after":null})");
    const Op text = op_of(R"({"op":"set","path":["l","@a"],"value":{"id":"a"},"after":"null"})");
    EXPECT_FALSE(std::get<Op::Set>(absent.v).after.has_value());
    ASSERT_TRUE(std::get<Op::Set>(null.v).after.has_value());
    EXPECT_FALSE(std::get<Op::Set>(null.v).after->has_value());
    EXPECT_EQ(std::get<Op::Set>(text.v).after, std::optional<std::optional<std::string>>(std::string("null")));
    EXPECT_NE(absent, null);
    EXPECT_NE(null, text);
    // Through a stored revision text and back.
    const std::vector<Op> list = {absent, null, text};
    // The states must survive being stored as well: an absent `after` is left out of the text and
    // a null one is written as null. Otherwise replaying a revision could place elements
    // differently from the first time.
    const auto stored = zd::ops::ops_text(list);
    EXPECT_EQ(stored, R"([{"op":"set","path":["l","@a"],"value":{"id":"a"}},)"
                      R"({"op":"set","path":["l","@a"],"value":{"id":"a"},"after":null},)"
                      R"({"op":"set","path":["l","@a"],"value":{"id":"a"},"after":"null"}])");
    EXPECT_EQ(zd::ops::parse_ops(stored), list);
    EXPECT_EQ(zd::ops::ops_text(std::vector<Op>{}), "[]");
}

TEST(OpsJson, PushBodyReadsOpsAndRefusesMisfits) {
    // The two forms of an operation may be mixed in one list: the first is an object, the second
    // an array in the order op, path, value.
    auto body = zd::http::read_json_text<PushBody>(
        R"({"client_id":"c","base_rev":3,"ops":[{"op":"del","path":["a"]},["set",["b"],null]]})");
    ASSERT_EQ(body.ops.size(), 2u);
    EXPECT_EQ(body.ops[0], Op::del({"a"}));
    EXPECT_EQ(body.ops[1], Op::set({"b"}, nullptr));  // a null value is a value, not a missing one

    // `text` is a fragment of the message and not the whole of it. The rows that mention a
    // position stop before the column number, so they do not depend on the exact length of the
    // body.
    struct Case {
        const char* ops;
        int status;
        const char* text;
    };
    // All of these bodies are well-formed JSON with the wrong shape, hence 422. In array form the
    // length is checked per kind: a set takes three or four entries, a del two and an order three.
    // An unknown kind is reported at "ops[0].op" in an object but at "ops[0][0]" in an array,
    // because there the tag is an entry and not a member.
    const std::vector<Case> cases = {
        {R"([{"path":["a"]}])", 422, "ops[0]: missing field `op` at line 1 column "},
        {R"([{"op":"set","path":["a"],"value":1},{"op":"move","path":["a"]}])", 422,
         "ops[1].op: unknown variant `move`, expected one of `set`, `del`, `order` at line 1 column "},
        {R"([{"op":"set","path":["a"],"path":["b"],"value":1}])", 422, "duplicate field `path`"},
        {R"([{"op":"set","path":["a"]}])", 422, "ops[0]: missing field `value`"},
        {R"([{"op":"set","value":1}])", 422, "ops[0]: missing field `path`"},
        {R"([{"op":"order","path":["a"]}])", 422, "ops[0]: missing field `ids`"},
        {R"([{"op":"del","path":"a"}])", 422, "ops[0].path: invalid type: string \"a\", expected a sequence"},
        {R"([{"op":"del","path":["a",1]}])", 422, "ops[0].path[1]: invalid type: integer `1`, expected a string"},
        {R"([{"op":"order","path":[],"ids":[null]}])", 422, "ops[0].ids[0]: invalid type: null, expected a string"},
        {R"([{"op":"set","path":[],"value":1,"after":5}])", 422, "ops[0].after: invalid type: integer `5`"},
        {R"([{"op":3,"path":[]}])", 422, "ops[0].op: invalid type: integer `3`"},
        {R"([["set",["a"]]])", 422, "ops[0]: invalid length 2"},
        {R"([["set",["a"],1,null,2]])", 422, "ops[0]: invalid length 5"},
        {R"([["del"]])", 422, "ops[0]: invalid length 1"},
        {R"([["order",["a"],["b"],"c"]])", 422, "ops[0]: invalid length 4"},
        {R"([[]])", 422, "ops[0]: invalid length 0"},
        {R"([["move",["a"]]])", 422, "ops[0][0]: unknown variant `move`"},
        {R"(["set"])", 422, "ops[0]: invalid type: string \"set\", expected internally tagged enum Op"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"client_id":"c","base_rev":0,"ops":)") + c.ops + "}";
        try {
            zd::http::read_json_text<PushBody>(text);
            // Reached only if the body was accepted; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << c.ops << " was read";
        } catch (const zd::http::Rejection& r) {
            EXPECT_EQ(r.status(), c.status) << c.ops;
            EXPECT_NE(r.text().find(c.text), std::string::npos) << c.ops << " -> " << r.text();
        }
    }
}

TEST(OpsJson, TakingReaderMatchesCopyingReader) {
    // The request reader hands a built operation over; it must read exactly as the copying reader,
    // faults included, and never take a member that is not a set's value.
    const std::vector<const char*> cases = {
        R"({"op":"set","path":["a"],"value":{"b":[1,2]},"after":"x"})",
        R"({"value":[1],"after":null,"path":[],"op":"set"})",
        R"({"op":"del","path":["a"],"value":[1]})",
        R"({"op":"order","path":["a"],"ids":["x"],"value":[1]})",
        R"(["set",["a"],{"k":"v"}])",
        R"(["set",["a"],[1],"b"])",
        R"(["order",["a"],["x","y"]])",
        R"(["del",["a"]])",
        R"({"op":"set","path":"a","value":[1]})",
        R"({"op":"set","value":[1]})",
        R"({"op":"set","path":["a"],"value":[1],"after":5})",
        R"({"op":"set","path":["a"]})",
        R"({"op":"move","path":["a"],"value":1})",
        R"(["set",["a"]])",
        R"(["set",["a"],1,null,2])",
        R"(["set",[1],[2]])",
        R"(["order",["a"],[1]])",
        R"("set")",
    };
    for (const char* text : cases) {
        const json v = json::parse(text);
        // Both stay empty when their reader throws, so the comparison at the end also catches one
        // reader accepting what the other refuses.
        std::optional<Op> copied, taken;
        std::string copied_fault, taken_fault;
        try {
            // A named value selects the reader that copies. The temporary passed further down
            // selects the one that may take parts out of its argument; it is built as a copy so
            // that `v` itself is not emptied.
            copied = zd::jsonutil::Reader<Op>::read(v, {});
        } catch (const ju::Misfit& m) {
            // Position and message are joined so that a fault of the same wording at another place
            // still counts as a difference.
            copied_fault = ju::path_text(m.path()) + ": " + m.message();
        }
        try {
            taken = zd::jsonutil::Reader<Op>::read(json(v), {});
        } catch (const ju::Misfit& m) {
            taken_fault = ju::path_text(m.path()) + ": " + m.message();
        }
        EXPECT_EQ(taken, copied) << text;
        EXPECT_EQ(taken_fault, copied_fault) << text;
    }
}

TEST(OpsJson, StoredListReadsAsTheCopyingReader) {
    // Every text here is valid JSON, because the reference path parses it outside the reader and
    // only a Misfit is caught. Two rows have their fault in the second entry, so that a list which
    // fails late is refused as a whole instead of being returned in part.
    const std::vector<const char*> cases = {
        R"([{"op":"set","path":["a"],"value":{"b":[1,2.5,"\u00e9"]}},["set",["l","@x"],{"id":"x"},null],
            {"op":"order","path":["l"],"ids":["x"]},{"op":"del","path":["a"]}])",
        "[]",
        R"({"op":"del","path":[]})",
        R"([{"op":"del","path":[]},{"op":"nope","path":[]}])",
        R"([{"op":"set","path":["a"],"value":1},["set",["b"]]])",
        "3",
    };
    for (const char* text : cases) {
        std::optional<std::vector<Op>> expected;
        std::string expected_fault;
        try {
            expected = ju::read<std::vector<Op>>(json::parse(text));
        } catch (const ju::Misfit& m) {
            // Puts the fault into the form in which parse_ops reports it, with the position worked
            // out from the text, so that the two details can be compared word for word.
            expected_fault = zd::ApiError::json(ju::misfit_text(text, m)).detail();
        }
        std::optional<std::vector<Op>> got;
        std::string fault;
        try {
            got = zd::ops::parse_ops(text);
        } catch (const zd::ApiError& e) {
            fault = e.detail();
        }
        EXPECT_EQ(got, expected) << text;
        EXPECT_EQ(fault, expected_fault) << text;
    }
}

// Stored text was written by the server itself, so failing to read it is an internal error and not
// the client's fault. The three texts fail at different stages: parsing, the kind of an entry, and
// the outer value, which is no list.
TEST(OpsJson, StoredTextThatDoesNotReadIsAnInternalError) {
    for (const char* text : {"not json", R"([{"op":"nope","path":[]}])", R"({"op":"del","path":[]})"}) {
        try {
            zd::ops::parse_ops(text);
            ADD_FAILURE() << text;
        } catch (const zd::ApiError& e) {
            EXPECT_EQ(e.kind(), zd::ApiError::Kind::Internal) << text;
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            EXPECT_EQ(e.detail().rfind("json: ", 0), 0u) << e.detail();
        }
    }
}

TEST(OpsJson, TextThatCannotBeWrittenIsAnInternalError) {
    // Only code can build invalid UTF-8 (request and stored texts are checked when read).
    for (const Op& op : {Op::set({"\xFF"}, 1), Op::set({"a"}, "\xC3"), Op::order({"a"}, {"\xE2\x82"})}) {
        try {
            zd::ops::ops_text(std::vector<Op>{op});
            ADD_FAILURE() << "written";
        } catch (const zd::ApiError& e) {
            EXPECT_EQ(e.kind(), zd::ApiError::Kind::Internal);
            EXPECT_EQ(e.detail().rfind("json: ", 0), 0u) << e.detail();
        }
    }
}

TEST(OpsJson, DeepestValidPushStaysReadableWhenStored) {
    // A value nested to the request bound, set at a 64-segment path: the document and the stored
    // revision must both read back under the stored-text bound.
    std::string value;
    std::size_t depth = 0;
    std::string body_head = R"({"client_id":"c","base_rev":0,"ops":[{"op":"set","path":[)";
    // The path is written out 64 times "k", the longest one allowed, so that the document built
    // below is as deep as a single push can make it.
    for (int i = 0; i < 64; ++i) body_head += std::string(i ? "," : "") + "\"k\"";
    body_head += R"(],"value":)";
    // body object, ops array, op object: the value may nest 125 more levels.
    for (; depth < ju::kRequestDepth - 3; ++depth) value += "[";
    value += "1";
    value += std::string(depth, ']');
    const auto body = zd::http::read_json_text<PushBody>(body_head + value + "}]}");
    ASSERT_EQ(body.ops.size(), 1u);
    ASSERT_TRUE(zd::ops::validate(body.ops[0]));
    // One level too deep for a request body.
    EXPECT_THROW(zd::http::read_json_text<PushBody>(body_head + "[" + value + "]}]}"), zd::http::Rejection);

    json doc = json::object();
    json* at = &doc;
    // A set does not create missing parents, so the first 63 steps of the path must exist
    // beforehand. `at` moves down to the object just added each time round.
    for (int i = 0; i < 63; ++i) at = &((*at)["k"] = json::object());
    ASSERT_FALSE(zd::ops::apply_op(doc, body.ops[0]));
    // The document now has 64 nested objects, the root included, and 125 arrays below them: 189
    // levels, well beyond what a request body may have. Stored text therefore needs its own,
    // higher bound, or an accepted push would leave a project that cannot be loaded.
    auto reread = ju::parse_stored(doc.dump());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, doc);
    EXPECT_EQ(zd::ops::parse_ops(zd::ops::ops_text(body.ops)), body.ops);
}

// ---- conflicts -------------------------------------------------------------------------------

struct Batch {
    // find_conflicts is handed a vector of these and reads both members by name. The position in
    // that vector is the `batch` number of a hit.
    std::string client_id;
    std::vector<Op> ops;
};

std::string named(const char* prefix, std::size_t n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

// Only the path counts for conflicts, so any value will do.
Op at(std::vector<std::string> path) { return Op::set(std::move(path), 1); }

TEST(OpsConflicts, Rule) {
    // Ascending by revision: index 0 is the oldest.
    const std::vector<Batch> batches = {
        {"A", {at({"title"}), at({"list"})}},                        // rev 11
        {"me", {at({"title"}), at({})}},                             // rev 12, own client: never
        {"B", {Op::del({"list", "@x"}), at({"meta", "a", "b"})}},    // rev 13
        {"C", {Op::order({"other"}, {}), at({"~a"}), at({"meta"})}}, // rev 14
    };
    struct Case {
        const char* name;
        Op pushed;
        std::optional<std::pair<std::size_t, std::size_t>> hit;  // (batch, op)
    };
    // The newest foreign batch with an overlap wins, and within it the first overlapping
    // operation. For the pushed path "list", batch 3 has nothing, batch 2 has list/@x and gives
    // {2,0}, and the equal path in batch 0 is never reached. For list/@y the sibling in batch 2
    // does not overlap, so "list" in batch 0 gives {0,1}. Whole segments are compared: "titles"
    // does not overlap "title".
    const std::vector<Case> cases = {
        {"equal path, older revision", at({"title"}), std::pair{0u, 0u}},
        {"stored path is a prefix", at({"list", "@x", "name"}), std::pair{2u, 0u}},
        {"pushed path is a prefix; newest revision wins", at({"list"}), std::pair{2u, 0u}},
        {"prefix of a path in the newest revision", at({"meta", "a"}), std::pair{3u, 2u}},
        {"empty pushed path overlaps the newest first op", Op::set({}, json::object()), std::pair{3u, 0u}},
        {"disjoint", at({"titles"}), std::nullopt},
        {"escape is compared as written", at({"a"}), std::nullopt},
        {"escaped key matches as written", at({"~a", "b"}), std::pair{3u, 1u}},
        {"sibling below a shared prefix", at({"list", "@y"}), std::pair{0u, 1u}},
    };
    for (const auto& c : cases) {
        // Each operation is first pushed alone, so the index of its hit is 0; the combined push
        // further down checks that the index follows the position in the list.
        std::vector<Op> pushed = {c.pushed};
        auto hits = zd::ops::find_conflicts(pushed, "me", batches);
        if (!c.hit) {
            EXPECT_TRUE(hits.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(hits.size(), 1u) << c.name;
        EXPECT_EQ(hits[0], (ConflictHit{0, c.hit->first, c.hit->second})) << c.name;
    }

    // All at once: one entry per overlapping op, in pushed order.
    std::vector<Op> all;
    for (const auto& c : cases) all.push_back(c.pushed);
    auto hits = zd::ops::find_conflicts(all, "me", batches);
    std::vector<ConflictHit> expected;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].hit) expected.push_back({i, cases[i].hit->first, cases[i].hit->second});
    EXPECT_EQ(hits, expected);

    // Another pusher sees revision 12 (its root set overlaps everything except what is newer).
    auto other = zd::ops::find_conflicts(std::vector<Op>{at({"titles"})}, "A", batches);
    // Batches 3 and 2 do not touch "titles", and neither does the "title" at operation 0 of batch
    // 1, so the root set at operation 1 is the hit.
    EXPECT_EQ(other, (std::vector<ConflictHit>{{0, 1, 1}}));
    // The pusher's own id never conflicts, however the paths overlap.
    std::vector<Batch> own = {{"me", {at({})}}, {"me", {at({"x"})}}};
    EXPECT_TRUE(zd::ops::find_conflicts(std::vector<Op>{at({}), at({"x", "y"})}, "me", own).empty());
    // Client ids compare exactly.
    std::vector<Batch> near = {{"Me", {at({"x"})}}, {"me ", {at({"x"})}}};
    EXPECT_EQ(zd::ops::find_conflicts(std::vector<Op>{at({"x"})}, "me", near).size(), 1u);
    EXPECT_TRUE(zd::ops::find_conflicts(std::vector<Op>{}, "me", batches).empty());
    EXPECT_TRUE(zd::ops::find_conflicts(std::vector<Op>{at({})}, "me", std::vector<Batch>{}).empty());
}

// The rule as written, for comparison with the indexed scan.
std::vector<ConflictHit> naive_conflicts(const std::vector<Op>& pushed, std::string_view me, const std::vector<Batch>& batches) {
    // Compares every pushed path with every stored one, which is slow but close enough to the
    // wording of the rule to be checked by eye.
    std::vector<ConflictHit> out;
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        bool found = false;
        // Batches run from the last to the first, so the newest is tried first. The index is
        // unsigned, hence the test before the decrement; `b >= 0` would hold forever.
        for (std::size_t b = batches.size(); b-- > 0 && !found;) {
            if (batches[b].client_id == me) continue;
            for (std::size_t o = 0; o < batches[b].ops.size() && !found; ++o) {
                const auto& p = pushed[i].path();
                const auto& s = batches[b].ops[o].path();
                // Two paths overlap when one is a prefix of the other, that is, when they agree
                // over the length of the shorter. An empty path has n = 0 and so overlaps all
                // others.
                const std::size_t n = std::min(p.size(), s.size());
                if (std::equal(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), s.begin())) {
                    out.push_back({i, b, o});
                    // Ends both inner loops, which limits the result to one hit for each pushed
                    // operation.
                    found = true;
                }
            }
        }
    }
    return out;
}

TEST(OpsConflicts, MatchesTheRuleOnRandomPaths) {
    // The fixed seed makes a failing round repeatable. Numbers are drawn with % instead of the
    // library's distributions, whose results may differ between standard libraries.
    std::mt19937 rng(20261212);
    // Five segments and short paths make equal paths and prefixes frequent; with a larger alphabet
    // nearly every round would end without a hit. "a", "@a" and "~a" must count as different
    // segments.
    const std::vector<std::string> alphabet = {"a", "b", "@a", "~a", "c"};
    auto random_path = [&](std::size_t max_len) {
        std::vector<std::string> p(rng() % (max_len + 1));
        for (auto& s : p) s = alphabet[rng() % alphabet.size()];
        return p;
    };
    for (int round = 0; round < 3000; ++round) {
        // Zero batches, batches without operations and empty paths all occur, so the edge cases
        // are drawn along with the ordinary ones.
        std::vector<Batch> batches(rng() % 8);
        for (auto& b : batches) {
            // About one batch in three belongs to the pusher and has to be skipped, also when it
            // holds the newest overlap.
            b.client_id = rng() % 3 ? "other" + std::to_string(rng() % 2) : "me";
            b.ops.resize(rng() % 5);
            for (auto& o : b.ops) o = at(random_path(rng() % 2 ? 2 : 4));
        }
        std::vector<Op> pushed(1 + rng() % 12);
        for (auto& o : pushed) o = at(random_path(rng() % 2 ? 2 : 4));
        ASSERT_EQ(zd::ops::find_conflicts(pushed, "me", batches), naive_conflicts(pushed, "me", batches))
            << "round " << round;
    }
}

TEST(OpsConflicts, FiveThousandRevisionsOfSixtyFourOps) {
    // 5000 concurrent revisions of 64 ops each, paths 64 segments deep that share 62 segments
    // with the 5000 pushed paths, so nearly every stored path is walked to its end; the oldest
    // revision sets the root and so overlaps everything left. About 0.2 s in a release build,
    // where comparing every pair would take minutes.
    constexpr std::size_t revs = 5000, per = 64, pushed_n = 5000;
    std::vector<std::string> common;
    for (int i = 0; i < 62; ++i) common.push_back(named("s", i));
    std::vector<Batch> batches(revs);
    for (std::size_t r = 0; r < revs; ++r) {
        // Revisions ending in 3 are the pusher's own. That is what makes the pushed operations 3,
        // 1003, 2003 and so on miss the revision whose path they name.
        batches[r].client_id = r % 10 == 3 ? "me" : "c" + std::to_string(r % 7);
        for (std::size_t k = 0; k < per; ++k) {
            auto p = common;
            p.push_back(named("r", r));
            p.push_back(named("k", k));
            batches[r].ops.push_back(Op::set(std::move(p), 1));
        }
    }
    // Revision 0 belongs to "c0", so its root set counts as foreign. As the oldest batch it is the
    // last resort: it catches what no newer revision overlaps.
    batches[0].ops[5] = Op::set({}, json::object());
    std::vector<Op> pushed;
    // Five pushed operations fall into each of the three special cases, for example 1, 1001, 2001,
    // 3001 and 4001 into the first. The others leave the stored paths only at segment 63, after
    // the 62 shared ones.
    for (std::size_t j = 0; j < pushed_n; ++j) {
        auto p = common;
        if (j % 1000 == 1) {  // exactly the path of revision j's op 7
            p.push_back(named("r", j));
            p.push_back("k7");
        } else if (j % 1000 == 2) {  // a prefix of every op of revision j; first is op 0
            p.push_back(named("r", j));
        } else if (j % 1000 == 3) {  // revision j is the pusher's own: falls through to the root set
            p.push_back(named("r", j));
        } else {
            p.push_back(named("x", j));
            p.push_back("k0");
        }
        pushed.push_back(Op::set(std::move(p), 1));
    }
    const auto started = std::chrono::steady_clock::now();
    auto hits = zd::ops::find_conflicts(pushed, "me", batches);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The duration goes into the test report and is not checked, so a slow machine or a debug
    // build does not fail the test.
    RecordProperty("scan_ms", static_cast<int>(ms.count()));

    ASSERT_EQ(hits.size(), pushed_n);
    for (std::size_t j = 0; j < pushed_n; ++j) {
        // The default is the root set, operation 5 of batch 0. The two branches replace it where
        // revision j itself overlaps: at its operation 7 for the equal path and at operation 0 for
        // the prefix.
        ConflictHit expected{j, 0, 5};
        if (j % 1000 == 1) expected = {j, j, 7};
        else if (j % 1000 == 2) expected = {j, j, 0};
        ASSERT_EQ(hits[j], expected) << j;
    }
}

}  // namespace
