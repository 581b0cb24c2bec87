// The streaming request reader: the same answers as parsing the whole document and reading it
// after, without building what the record ignores.
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "jsonutil.hpp"
#include "ops.hpp"
#include "routes/teams.hpp"

// Counts the bytes allocated while a test watches, so that "not built" can be checked.
namespace {
// Relaxed atomics are enough, since only the total matters and nothing else is ordered by it.
// Bytes freed again are not subtracted, so the total also shows short-lived buffers.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocated{0};
}  // namespace

// Replaces the global allocation function for the whole program this is linked into, so it must
// behave correctly outside these tests too. Until a test sets g_counting, it only passes the
// request on to malloc.
void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(n, std::memory_order_relaxed);
    // operator new must not return null, but malloc(0) may, so an empty request asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized form of
// delete have to give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zd {
namespace {

using jsonutil::json;
using jsonutil::ParseError;

// A nested record with a required and an optional member. The optional is 32 bits wide, so the
// 99999999999 in the cases below is a valid JSON number that does not fit.
struct Inner {
    std::string name;
    std::optional<std::int32_t> size;
    static constexpr std::string_view json_name = "Inner";
    static auto fields() {
        return std::tuple{jsonutil::field("name", &Inner::name), jsonutil::field("size", &Inner::size)};
    }
};

// Combines the kinds of member that are read differently: text, a list of records, an optional
// record, free JSON, a role and operations. The order in fields() gives the positions in the array
// form and decides which of several faults is reported.
struct Outer {
    std::string id;
    std::vector<Inner> items;
    std::optional<Inner> extra;
    json value;
    Role role;
    std::vector<ops::Op> ops;
    static constexpr std::string_view json_name = "Outer";
    static auto fields() {
        return std::tuple{jsonutil::field("id", &Outer::id), jsonutil::field("items", &Outer::items),
                          jsonutil::field("extra", &Outer::extra), jsonutil::field("value", &Outer::value),
                          jsonutil::field("role", &Outer::role), jsonutil::field("ops", &Outer::ops)};
    }
};

// The whole-document reading the streaming reader must agree with.
template <class T>
T decode_whole(std::string_view text) {
    // Syntax errors are thrown here as ParseError and pass through. A misfit is found only
    // afterwards in the finished document, so its position has to be worked out from the text.
    json doc = jsonutil::parse_request(text);
    try {
        return jsonutil::read<T>(doc);
    } catch (const jsonutil::Misfit& m) {
        throw ParseError(ParseError::Category::Data, jsonutil::misfit_text(text, m));
    }
}

// "ok:<canonical dump>" or "syntax:<message>" / "data:<message>".
template <class T, class F>
std::string outcome(F&& f) {
    // The read runs inside the try block, so success and both kinds of failure become plain
    // strings that can be compared directly.
    try {
        T v = f();
        json out;
        out["id"] = v.id;
        // push_back turns the null member into an array on first use, so an empty list leaves
        // "items" out of the result. An absent size becomes null.
        for (const auto& i : v.items) out["items"].push_back({{"name", i.name}, {"size", i.size ? json(*i.size) : json()}});
        if (v.extra) out["extra"] = {{"name", v.extra->name}, {"size", v.extra->size ? json(*v.extra->size) : json()}};
        out["value"] = v.value;
        out["role"] = v.role.name();
        // Operations are represented by their number only.
        out["ops"] = v.ops.size();
        return "ok:" + out.dump();
    } catch (const ParseError& e) {
        return std::string(e.category() == ParseError::Category::Syntax ? "syntax:" : "data:") + e.message();
    }
}

TEST(JsonStream, AgreesWithWholeDocumentReading) {
    // Completes a record with valid last members, so a case can concentrate on the members before
    // them.
    const std::string good_tail = R"("value":{"b":[1,2,{"c":null}],"a":1.5},"role":"editor","ops":[{"op":"del","path":["x"]}])";
    // Only agreement between the two readers is checked, so no expected text is listed. The deep
    // cases put 130 and 127 arrays inside the object, which makes 131 and 128 levels. NUL bytes
    // are added as std::string(1, '\0'), because a literal converted from a plain pointer would
    // end at the NUL.
    const std::vector<std::string> cases = {
        // accepted, with ignored members of every kind and the array form
        R"({"id":"a","items":[{"name":"n","size":3},{"name":"m"}],"skip":[1,[2,{"k":3}]],)" + good_tail + "}",
        R"(["a",[["n",null]],null,7,{"admin":null},[]])",
        R"({"id":"a","items":[],"extra":{"name":"e","size":null},)" + good_tail + "}",
        // type misfits at every depth
        R"({"id":5,"items":[],)" + good_tail + "}",
        R"({"id":"a","items":[{"name":"n","size":"big"}],)" + good_tail + "}",
        R"({"id":"a","items":[{"name":"n","size":99999999999}],)" + good_tail + "}",
        R"({"id":"a","items":{"name":"n"},)" + good_tail + "}",
        R"({"id":"a","items":[1,2,3],)" + good_tail + "}",
        R"({"id":["x"],"items":[],)" + good_tail + "}",
        R"({"id":"a","items":[],"extra":7,)" + good_tail + "}",
        R"({"id":"a","items":[],"value":1,"role":"boss","ops":[]})",
        R"({"id":"a","items":[],"value":1,"role":[0,0,0],"ops":[]})",
        R"({"id":"a","items":[],"value":1,"role":"owner","ops":[0,0,0]})",
        R"({"id":"a","items":[],"value":1,"role":"owner","ops":[{"op":"set"}]})",
        "7",
        "[]",
        R"(["a"])",
        R"(["a",[],null,1,"viewer",[],"more"])",
        // declaration order decides between several faults, not document order
        R"({"role":"boss","id":5,"items":[],"value":1,"ops":[]})",
        R"({"items":[{"size":1}],"value":1,"role":"viewer","ops":[]})",
        R"({"ops":[0],"value":1,"role":"viewer"})",
        R"({"id":"a","items":[{"name":1},{"name":2}],"value":1,"role":"viewer","ops":[]})",
        // syntax, nesting and duplicates anywhere win over an earlier misfit
        R"({"id":5,"items":[],"value":1,"role":"viewer","ops":[]} x)",
        R"({"id":5,"items":[],"value":1,"role":"viewer","ops":[)",
        R"({"id":5,"skip":{"a":1,"a":2},"items":[],"value":1,"role":"viewer","ops":[]})",
        R"({"id":"a","items":[],"value":{"a":1,"a":2},"role":"viewer","ops":[]})",
        R"({"id":"a","id":"b","items":[],"value":1,"role":"viewer","ops":[]})",
        R"({"id":5,"items":[],"value":1,"role":"viewer","ops":[],"deep":)" + std::string(130, '[') + std::string(130, ']') + "}",
        R"({"id":"a","items":[],"value":)" + std::string(127, '[') + std::string(127, ']') + R"(,"role":"viewer","ops":[]})",
        R"({"id":"a","items":[],"value":1e400,"role":"viewer","ops":[]})",
        "",
        std::string(R"({"id":"a","items":[],"value":1,"role":"viewer","ops":[]})") + std::string(1, '\0') + "junk",
        std::string(R"({"id":"a","items":[],"value":")") + std::string(1, '\0') + R"(","role":"viewer","ops":[]})",
        "{\"id\":\"a\",\n\"items\":[\n{\"name\":true}],\"value\":1,\"role\":\"viewer\",\"ops\":[]}",
    };
    for (const auto& text : cases) {
        // Cut to 120 characters, since the deeply nested cases would flood the failure message.
        SCOPED_TRACE(text.substr(0, 120));
        const std::string whole = outcome<Outer>([&] { return decode_whole<Outer>(text); });
        const std::string streamed = outcome<Outer>([&] { return jsonutil::decode<Outer>(text); });
        EXPECT_EQ(streamed, whole);
    }
}

TEST(JsonStream, ANulByteIsASyntaxErrorNotTheEndOfTheText) {
    // The parser library stops at a NUL byte; what came before it must not be taken as the body.
    const std::string text = std::string(R"({"id":"a","items":[],"value":1,"role":"viewer","ops":[]})") + '\0' + "junk";
    // The record before the NUL is 56 characters long and complete in itself, so the error must
    // point at column 57. rfind with position 0 compares only the start of the string.
    EXPECT_EQ(outcome<Outer>([&] { return jsonutil::decode<Outer>(text); }).rfind("syntax:parse error at line 1, column 57", 0), 0u)
        << outcome<Outer>([&] { return jsonutil::decode<Outer>(text); });
    EXPECT_THROW(jsonutil::parse_request(text), ParseError);
    // The reader for stored text reports the same fault as an empty result instead of an
    // exception.
    EXPECT_FALSE(jsonutil::parse_stored(text).has_value());
}

TEST(JsonStream, DuplicateKeysAmongManyIgnoredKeysAreFound) {
    std::string text = R"({"id":"a","items":[],"value":1,"role":"viewer","ops":[],"skip":{)";
    // Adds k0 to k4999, each with a trailing comma. The k1234 added after the loop then closes the
    // object and is the only repeated key, far away from its first use.
    for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
    text += R"("k1234":1}})";
    const std::string streamed = outcome<Outer>([&] { return jsonutil::decode<Outer>(text); });
    EXPECT_EQ(streamed, outcome<Outer>([&] { return decode_whole<Outer>(text); }));
    EXPECT_NE(streamed.find("duplicate field `k1234`"), std::string::npos) << streamed;
}

TEST(JsonStream, IgnoredAndRefusedMembersAreNotBuilt) {
    // 4 MB of zeros in an ignored member, then in a member that does not fit.
    const std::size_t n = 2'000'000;
    // Built before counting starts, so the input itself is not part of the total. It holds
    // 2,000,000 zeros and 1,999,999 commas.
    std::string zeros;
    zeros.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) zeros += i ? ",0" : "0";
    const std::string ignored = R"({"id":"a","items":[],"value":1,"role":"viewer","ops":[],"pad":[)" + zeros + "]}";
    const std::string refused = R"({"id":"a","items":[],"value":1,"role":"viewer","ops":[)" + zeros + "]}";

    for (const auto* text : {&ignored, &refused}) {
        // Reset before counting is switched on, so the total covers this one decode and the small
        // string made from its result.
        g_allocated = 0;
        g_counting = true;
        const std::string got = outcome<Outer>([&] { return jsonutil::decode<Outer>(*text); });
        g_counting = false;
        // A quarter of the text is about 1 MB. Storing even one byte for each of the 2,000,000
        // elements would exceed that.
        EXPECT_LT(g_allocated.load(), text->size() / 4) << got.substr(0, 200);
    }
    // Decoded again without counting, to show that the low totals come from a full success and
    // from the expected refusal at the first element, not from some early failure.
    EXPECT_EQ(outcome<Outer>([&] { return jsonutil::decode<Outer>(ignored); }).substr(0, 3), "ok:");
    EXPECT_NE(outcome<Outer>([&] { return jsonutil::decode<Outer>(refused); }).find("ops[0]: invalid type: integer `0`"),
              std::string::npos);
}

// A record whose last two fields are declared `defaulted`: absent keeps the initial value (in the
// array form too, when left out at the end), null is refused as a value of the wrong type.
struct Defaults {
    std::string id;
    // Optional but not defaulted: it may be absent in the object form, where it becomes null, but
    // the array form must give it a place because a position cannot be skipped.
    std::optional<std::int64_t> n;
    std::string note = "none";
    std::vector<std::string> tags{"t"};
    static constexpr std::string_view json_name = "Defaults";
    static auto fields() {
        return std::tuple{jsonutil::field("id", &Defaults::id), jsonutil::field("n", &Defaults::n),
                          jsonutil::defaulted("note", &Defaults::note), jsonutil::defaulted("tags", &Defaults::tags)};
    }
};

// Writes out all four members, so a default that was kept shows up in the text just like a value
// that was read.
template <class F>
std::string defaults_outcome(F&& f) {
    try {
        Defaults v = f();
        return "ok:" + json{{"id", v.id}, {"n", v.n ? json(*v.n) : json()}, {"note", v.note}, {"tags", v.tags}}.dump();
    } catch (const ParseError& e) {
        return std::string(e.category() == ParseError::Category::Syntax ? "syntax:" : "data:") + e.message();
    }
}

TEST(JsonRecords, DefaultedFieldsKeepTheirValueWhenAbsentAndRefuseNull) {
    struct Case {
        std::string text;
        std::string want;
    };
    // Positions point at the last character of the offending value: in {"id":"a","note":null} the
    // null fills columns 18 to 21, so column 21 is reported. A missing field is reported at the
    // closing brace. Faults are named by field in the object form and by index, such as [2], in
    // the array form.
    const Case cases[] = {
        {R"({"id":"a"})", R"(ok:{"id":"a","n":null,"note":"none","tags":["t"]})"},
        {R"({"id":"a","n":null,"note":"","tags":[]})", R"(ok:{"id":"a","n":null,"note":"","tags":[]})"},
        {R"({"id":"a","n":2,"note":"x","tags":["u"]})", R"(ok:{"id":"a","n":2,"note":"x","tags":["u"]})"},
        {R"({"id":"a","note":null})", "data:note: invalid type: null, expected a string at line 1 column 21"},
        {R"({"id":"a","tags":null})", "data:tags: invalid type: null, expected a sequence at line 1 column 21"},
        {R"({"id":"a","note":7})", "data:note: invalid type: integer `7`, expected a string at line 1 column 18"},
        {R"({"note":"x"})", "data:missing field `id` at line 1 column 12"},
        // the array form: the defaulted fields at the end may be left out, the others not
        {R"(["a",null])", R"(ok:{"id":"a","n":null,"note":"none","tags":["t"]})"},
        {R"(["a",1,"x"])", R"(ok:{"id":"a","n":1,"note":"x","tags":["t"]})"},
        {R"(["a",1,"x",[]])", R"(ok:{"id":"a","n":1,"note":"x","tags":[]})"},
        {R"(["a"])", "data:invalid length 1, expected struct Defaults with 4 elements at line 1 column 5"},
        {R"(["a",1,null])", "data:[2]: invalid type: null, expected a string at line 1 column 11"},
        {R"(["a",1,"x",null])", "data:[3]: invalid type: null, expected a sequence at line 1 column 15"},
        {R"(["a",1,"x",[],5])", "data:invalid length 5, expected fewer elements in array at line 1 column 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both readers are held to a fixed text here, so they cannot pass by being wrong in the
        // same way.
        EXPECT_EQ(defaults_outcome([&] { return jsonutil::decode<Defaults>(c.text); }), c.want);
        EXPECT_EQ(defaults_outcome([&] { return decode_whole<Defaults>(c.text); }), c.want);
    }
}

}  // namespace
}  // namespace zd
