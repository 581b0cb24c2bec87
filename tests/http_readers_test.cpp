// Request readers (JSON bodies, query strings, forms, path parameters) and their refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "http/request.hpp"
#include "jsonutil.hpp"
#include "lib.hpp"
#include "support/async.hpp"
#include "support/file_limit.hpp"
#include "support/state.hpp"

using zd::MemoryBudget;
using zd::http::Ctx;
using zd::http::ReceivedBody;
using zd::http::Rejection;
using zd::http::Request;
namespace ju = zd::jsonutil;

namespace {

// Lists a single field, so tests can add a `pad` of any size or shape to the body: an unknown key
// is skipped, yet its bytes still count and still have to be parsed.
struct RefreshReq {
    std::string refresh_token;
    static constexpr std::string_view json_name = "RefreshReq";
    static auto fields() { return std::tuple{zd::jsonutil::field("refresh_token", &RefreshReq::refresh_token)}; }
};

// The order in fields() matters twice: it gives the positions of the array form, so ["u","p"]
// fills username and then password, and it makes username the one reported when both are missing.
// json_name is the name shown in misfit texts, as in "expected struct LoginReq with 2 elements".
struct LoginReq {
    std::string username;
    std::string password;
    static constexpr std::string_view json_name = "LoginReq";
    static auto fields() {
        return std::tuple{ju::field("username", &LoginReq::username), ju::field("password", &LoginReq::password)};
    }
};

// Nested in PushReq::ops, so that refusals have to name a path through a sequence, such as
// ops[1].n.
struct Item {
    std::string path;
    std::int64_t n = 0;
    static auto fields() { return std::tuple{ju::field("path", &Item::path), ju::field("n", &Item::n)}; }
};

// `base` and `ops` are required; the two std::optional fields may be absent or null. The integer
// types set the accepted range: `base` must fit 64 signed bits and `count` 32 unsigned ones.
struct PushReq {
    std::int64_t base;
    std::vector<Item> ops;
    std::optional<std::string> note;
    std::optional<std::uint32_t> count;
    static auto fields() {
        return std::tuple{ju::field("base", &PushReq::base), ju::field("ops", &PushReq::ops),
                          ju::field("note", &PushReq::note), ju::field("count", &PushReq::count)};
    }
};

// Takes any JSON value as it is, which lets tests reach rules that hold below the record's own
// fields: nesting depth and duplicate keys.
struct AnyReq {
    nlohmann::json value;
    static auto fields() { return std::tuple{ju::field("value", &AnyReq::value)}; }
};

struct PullQuery {
    // The initialiser does not make the field optional: a query without `since` is refused. Being
    // a std::optional is what lets a field be absent.
    std::int64_t since = 0;
    std::optional<std::int64_t> wait;
    std::optional<std::string> q;
    std::optional<bool> flag;
    static auto fields() {
        return std::tuple{ju::field("since", &PullQuery::since), ju::field("wait", &PullQuery::wait),
                          ju::field("q", &PullQuery::q), ju::field("flag", &PullQuery::flag)};
    }
};

// Expects a Rejection with this status whose text begins with `prefix`; returns the text.
template <class F>
std::string refusal(F&& f, int status, std::string_view prefix) {
    try {
        f();
    } catch (const Rejection& r) {
        EXPECT_EQ(r.status(), status) << r.text();
        // rfind with start position 0 can match at the very beginning only, so this is a
        // starts-with check. Exceptions of other types are not caught here and fail the test
        // through gtest.
        EXPECT_EQ(r.text().rfind(prefix, 0), 0u) << r.text();
        return r.text();
    }
    // Reached when `f` returned without throwing. The empty text returned next also fails a caller
    // that compares the whole refusal.
    ADD_FAILURE() << "no refusal, expected " << status << " " << prefix;
    return {};
}

// Builds a body source that hands out `parts` in order and then reports the end with nullopt,
// however often it is asked again. `calls`, if given, counts the pulls, the final empty one
// included, and must outlive the source.
zd::ChunkSource chunks(std::vector<std::string> parts, int* calls = nullptr) {
    // The position is shared, so a copy of the source goes on where the other stopped and does not
    // start over.
    auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(parts), 0);
    // A coroutine lambda's captures live in the closure object, not in the coroutine's frame, so
    // the source must outlive an awaitable it has returned.
    return [state, calls]() -> boost::asio::awaitable<std::optional<std::string>> {
        if (calls) ++*calls;
        if (state->second == state->first.size()) co_return std::nullopt;
        co_return state->first[state->second++];
    };
}

}  // namespace

TEST(JsonRecord, ObjectAndArrayFormsAndTheirMisfits) {
    // Keys may come in any order, and the unknown `extra` is skipped together with its nested
    // value.
    auto ok = zd::http::read_json_text<LoginReq>(R"({"extra":[1,{"x":2}],"password":"p","username":"u"})");
    EXPECT_EQ(ok.username, "u");
    EXPECT_EQ(ok.password, "p");
    auto arr = zd::http::read_json_text<LoginReq>(R"(["u","p"])");
    EXPECT_EQ(arr.username, "u");
    EXPECT_EQ(arr.password, "p");

    struct Case {
        const char* body;
        int status;
        const char* text;  // the whole refusal text
    };
    // Malformed JSON gives 400; well-formed JSON that does not fit the record gives 422. The
    // column is that of the last byte of the offending token, counted from 1: in the duplicate
    // case the second `"username"` takes columns 17 to 26, so 26 is reported. For a missing field
    // it is the closing brace, column 16 of a 16-byte body.
    const Case cases[] = {
        {R"({"username":"u"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 16"},
        {R"({"username":"u","username":"v","password":"p"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `username` at line 1 column 26"},
        {R"({"username":5,"password":"p"})", 422,
         "Failed to deserialize the JSON body into the target type: username: invalid type: integer `5`, expected a "
         "string at line 1 column 13"},
        {R"({"username":null,"password":"p"})", 422,
         "Failed to deserialize the JSON body into the target type: username: invalid type: null, expected a string "
         "at line 1 column 16"},
        {R"(["u"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct LoginReq with 2 "
         "elements at line 1 column 5"},
        {R"(["u","p","x"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 3, expected fewer elements in array "
         "at line 1 column 13"},
        {R"("u")", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string \"u\", expected struct "
         "LoginReq with 2 elements at line 1 column 3"},
        {"", 400, "Failed to parse the request body as JSON: "},
        {"{", 400, "Failed to parse the request body as JSON: "},
        {R"({"username":"u","password":"p"} x)", 400, "Failed to parse the request body as JSON: "},
        {R"({'username':'u'})", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        auto text = refusal([&] { zd::http::read_json_text<LoginReq>(c.body); }, c.status, c.text);
        // The 400 texts go on with the parser's own wording, so for them the prefix check inside
        // refusal() is enough.
        if (c.status == 422) {
            EXPECT_EQ(text, c.text) << c.body;
        }
    }
}

TEST(JsonRecord, OptionalNestedAndRangeRules) {
    auto r = zd::http::read_json_text<PushReq>(R"({"base":3,"ops":[{"path":"a","n":1}],"note":null})");
    EXPECT_EQ(r.base, 3);
    ASSERT_EQ(r.ops.size(), 1u);
    EXPECT_EQ(r.ops[0].path, "a");
    EXPECT_FALSE(r.note.has_value());
    EXPECT_FALSE(r.count.has_value());
    // The array form needs every field, null for an absent optional one.
    auto a = zd::http::read_json_text<PushReq>(R"([3,[],null,7])");
    EXPECT_EQ(a.count, 7u);
    // Two values for four fields are refused although both missing ones are optional; in the
    // object form they could simply be left out.
    refusal([] { zd::http::read_json_text<PushReq>(R"([3,[]])"); }, 422, "Failed to deserialize");

    // Returns the whole refusal, because the part of interest, the path and the reason, stands in
    // the middle: after the fixed prefix and before the position.
    auto path_of = [](const char* body) {
        return refusal([&] { zd::http::read_json_text<PushReq>(body); }, 422,
                       "Failed to deserialize the JSON body into the target type: ");
    };
    // Indexes in paths count from 0, so the second element is ops[1].
    EXPECT_NE(path_of(R"({"base":1,"ops":[{"path":"a","n":1},{"path":"b","n":"x"}]})").find(": ops[1].n: invalid type: string \"x\", expected i64"),
              std::string::npos);
    // A missing field is reported at the object that lacks it, ops[0], not at a path ending in the
    // field's own name.
    EXPECT_NE(path_of(R"({"base":1,"ops":[{"path":"a"}]})").find(": ops[0]: missing field `n`"), std::string::npos);
    EXPECT_NE(path_of(R"({"base":1.5,"ops":[]})").find("base: invalid type: floating point `1.5`, expected i64"),
              std::string::npos);
    // One more than the largest signed 64-bit integer. A number out of range is an "invalid
    // value", while a value of the wrong kind, such as 1.5 for an integer, is an "invalid type".
    EXPECT_NE(path_of(R"({"base":9223372036854775808,"ops":[]})").find("base: invalid value: integer `9223372036854775808`, expected i64"),
              std::string::npos);
    EXPECT_NE(path_of(R"({"base":1,"ops":[],"count":-1})").find("count: invalid value: integer `-1`, expected u32"),
              std::string::npos);
    // 2^32, one more than a u32 can hold; it must be refused, not wrapped round to 0.
    EXPECT_NE(path_of(R"({"base":1,"ops":[],"count":4294967296})").find("expected u32"), std::string::npos);
    EXPECT_NE(path_of(R"({"base":1,"ops":{}})").find("ops: invalid type: map, expected a sequence"), std::string::npos);
    // A duplicate key deep inside a free value is refused too.
    refusal([] { zd::http::read_json_text<AnyReq>(R"({"value":{"a":1,"a":2}})"); }, 422,
            "Failed to deserialize the JSON body into the target type: duplicate field `a`");
}

TEST(JsonRecord, NestingBoundOfRequestBodies) {
    auto nested = [](int depth) {
        // The record object itself is one level.
        return R"({"value":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // 127 levels are the record object and 126 arrays inside it. One array more is over the bound
    // and counts as a parse failure with 400, not as a misfit with 422.
    EXPECT_NO_THROW(zd::http::read_json_text<AnyReq>(nested(127)));
    auto text = refusal([&] { zd::http::read_json_text<AnyReq>(nested(128)); }, 400,
                        "Failed to parse the request body as JSON: recursion limit exceeded");
    // A hostile depth is refused just the same, without exhausting the stack.
    refusal([&] { zd::http::read_json_text<AnyReq>(nested(200000)); }, 400,
            "Failed to parse the request body as JSON: recursion limit exceeded");
}

TEST(JsonUtil, StoredTextsAllowDeeperNestingAndNeverThrow) {
    auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // Stored texts may nest 256 deep, about twice the 127 levels allowed in a request body. Too
    // deep, cut short and empty all give an empty optional, without an exception.
    EXPECT_TRUE(ju::parse_stored(deep(256)).has_value());
    EXPECT_FALSE(ju::parse_stored(deep(257)).has_value());
    EXPECT_FALSE(ju::parse_stored("{\"a\":").has_value());
    EXPECT_FALSE(ju::parse_stored("").has_value());
    EXPECT_THROW(ju::parse_stored_or_throw("nope"), zd::ApiError);
    // Thrown a second time to look inside: a stored text that does not parse is the server's own
    // trouble, so the status is 500 and not one of the 4xx codes used for requests.
    try {
        ju::parse_stored_or_throw("nope");
    } catch (const zd::ApiError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_EQ(e.detail().rfind("json: ", 0), 0u) << e.detail();
    }
    // nlohmann::json keeps object keys sorted, so `a` is written before `b` whatever order the
    // text had; array order is kept.
    EXPECT_EQ((*ju::parse_stored(R"({"b":1,"a":[true,null,"x",1.5]})")).dump(), R"({"a":[true,null,"x",1.5],"b":1})");
    auto p = ju::position_at("ab\ncd\nef", 7);
    EXPECT_EQ(p.line, 3u);
    EXPECT_EQ(p.column, 1u);
}

TEST(QueryReader, RecordsFromQueryStrings) {
    // `+` and `%20` both decode to a space, and `%C3%A9` to the two UTF-8 bytes of one letter. As
    // in JSON bodies, the order is free and the unknown `x` is skipped.
    auto q = zd::http::read_query<PullQuery>("wait=3&since=-2&x=1&q=a+b%20c%C3%A9&flag=true");
    EXPECT_EQ(q.since, -2);
    EXPECT_EQ(q.wait, 3);
    EXPECT_EQ(q.q, "a b c\xC3\xA9");
    EXPECT_EQ(q.flag, true);
    auto only = zd::http::read_query<PullQuery>("since=5");
    EXPECT_FALSE(only.wait.has_value());

    struct Case {
        const char* query;
        const char* text;
    };
    // A misfit in a query string is 400, where a JSON or form body gets 422, and the text carries
    // no line or column. An empty value is not an absent one: `wait=` is refused as an empty
    // integer although `wait` is optional.
    const Case cases[] = {
        {"", "Failed to deserialize query string: missing field `since`"},
        {"wait=1", "Failed to deserialize query string: missing field `since`"},
        {"since=", "Failed to deserialize query string: cannot parse integer from empty string"},
        {"since=1.0", "Failed to deserialize query string: invalid digit found in string"},
        {"since=abc", "Failed to deserialize query string: invalid digit found in string"},
        {"since=1&since=2", "Failed to deserialize query string: duplicate field `since`"},
        {"since=99999999999999999999", "Failed to deserialize query string: number too large to fit in target type"},
        {"since=1&wait=", "Failed to deserialize query string: cannot parse integer from empty string"},
        {"since=1&flag=yes", "Failed to deserialize query string: provided string was not `true` or `false`"},
    };
    for (const auto& c : cases) {
        auto text = refusal([&] { zd::http::read_query<PullQuery>(c.query); }, 400, c.text);
        EXPECT_EQ(text, c.text) << c.query;
    }
}

// Gives each test a server state of its own, so budget, disk figures and temporary directory start
// fresh. `req` serves tests with one request; those that need several build local ones, because a
// body can be taken only once.
class CtxReaders : public ::testing::Test {
protected:
    zd::test::TestState st;
    Request req;

    Ctx ctx() { return Ctx(st.state(), req); }
};

TEST_F(CtxReaders, JsonContentTypeIsCheckedBeforeTheBodyIsRead) {
    const char* accepted[] = {"application/json", "application/json; charset=utf-8", "Application/JSON",
                              "application/vnd.api+json", "application/problem+json ; x=y"};
    // The media type is compared without regard to case or parameters, and a `+json` suffix counts
    // as JSON.
    for (const char* ct : accepted) {
        Request r;
        r.headers.set("content-type", ct);
        // The cut lies in the middle of the object, so this also shows that the pieces are joined
        // before parsing.
        r.body_source = chunks({R"({"username":"u",)", R"("password":"p"})"});
        Ctx c(st.state(), r);
        auto got = zd::test::run_sync(c.json_body<LoginReq>());
        EXPECT_EQ(got.password, "p") << ct;
    }
    const char* refused[] = {nullptr, "text/plain", "application/jsonx", "text/json", "application/x-www-form-urlencoded"};
    for (const char* ct : refused) {
        Request r;
        // The null entry stands for a request without the header, which is refused like a wrong
        // type.
        if (ct) r.headers.set("content-type", ct);
        int calls = 0;
        r.body_source = chunks({"{}"}, &calls);
        Ctx c(st.state(), r);
        auto text = refusal([&] { zd::test::run_sync(c.json_body<LoginReq>()); }, 415,
                            "Expected request with `Content-Type: application/json`");
        EXPECT_EQ(calls, 0) << "body read despite a refused content type";
    }
}

TEST_F(CtxReaders, BodiesAreChargedOnceCompleteForWhatReadingThemCosts) {
    MemoryBudget& budget = st.state().budget;
    const std::uint64_t mib = 1ull << 20;
    // Two hundred thousand empty objects: a small text that costs thirty times its size once read.
    std::string objects = "[";
    // The first element takes 2 bytes and the other 199999 take 3, so with its brackets the array
    // is 600001 bytes long. Each tiny object becomes a node of its own, which is why the tree
    // outweighs the text so far.
    for (int i = 0; i < 200000; ++i) objects += i ? ",{}" : "{}";
    objects += "]";
    const std::string record = R"({"refresh_token":"x","pad":)" + objects + "}";
    struct Case {
        const char* name;
        std::string body;
        bool json;
        std::uint64_t least;  // the charge is at least this
        std::uint64_t most;   // and at most this
    };
    // Raw bytes are charged exactly their size, since no tree is built from them. The record's
    // charge is held to a range, 25 to 40 times the text, because the size of a tree depends on
    // the JSON library's memory layout.
    const Case cases[] = {
        {"raw bytes: their size", std::string(mib, 'x'), false, mib, mib},
        {"a record: the text and its tree", record, true, 25 * record.size(), 40 * record.size()},
        {"small bodies take nothing", R"({"refresh_token":"x"})", true, 0, 0},
    };
    for (const auto& c : cases) {
        {
            // The request and its Ctx live in this inner block, so the check after it sees the
            // budget once both are gone.
            Request r;
            r.body_limit = 16 * mib;
            r.content_length = c.body.size();
            r.headers.set("content-type", "application/json");
            // In pieces, as a socket brings them.
            std::vector<std::string> pieces;
            // substr cuts the last piece to what is left, so the size need not be a multiple of 64
            // KiB.
            for (std::size_t at = 0; at < c.body.size(); at += 64 * 1024) pieces.push_back(c.body.substr(at, 64 * 1024));
            r.body_source = chunks(pieces);
            Ctx ctx(st.state(), r);
            if (c.json) {
                EXPECT_EQ(zd::test::run_sync(ctx.json_body<RefreshReq>()).refresh_token, "x") << c.name;
            } else {
                EXPECT_EQ(zd::test::run_sync(ctx.body_bytes()), c.body) << c.name;
            }
            // Measured after the read has returned but while the request still lives: the charge
            // covers the request's lifetime, not just the parse.
            const std::uint64_t held = budget.total() - budget.available();
            EXPECT_GE(held, c.least) << c.name;
            EXPECT_LE(held, c.most) << c.name;
        }
        EXPECT_EQ(budget.available(), budget.total()) << c.name << ": given back with the request";
    }
}

TEST_F(CtxReaders, ABodyTheDiskCannotHoldIsRefusedWith507AndLeavesNothing) {
    const std::string big(3 << 20, 'b');
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < big.size(); at += 64 * 1024) pieces.push_back(big.substr(at, 64 * 1024));
    req.body_limit = 16 << 20;
    req.body_source = chunks(pieces);
    {
        // The limit is confined to this block, so it has ended before the checks below. The 3 MiB
        // body is larger than the 1 MiB given here, which makes its temporary file fail part of
        // the way through.
        zd::test::FileSizeLimit limit(1 << 20);
        refusal([&] { zd::test::run_sync(ctx().body_bytes()); }, 507,
                "Failed to buffer the request body: no space left on the server's disk");
    }
    // The pieces written before the failure must be gone too, not just the last one.
    EXPECT_TRUE(std::filesystem::is_empty(st.state().blobs.tmp_dir()));
    EXPECT_EQ(st.state().budget.available(), st.state().budget.total()) << "refused before anything was charged";
}

TEST_F(CtxReaders, BodiesThatNeedAFileStopAtTheReserveAndAtTheirClientsShare) {
    // 8 MiB above the reserve: each client may hold an eighth of it, 1 MiB, counting a body as it
    // arrives; below the reserve no body that needs a file is taken at all.
    zd::DiskSpace& space = st.state().blobs.space();
    const std::uint64_t size = std::uint64_t{4} << 30;
    std::uint64_t free = zd::DiskSpace::reserve_for(size) + (8 << 20);
    // `free` is captured by reference, so the simulated disk changes by assigning to it and
    // calling probe_with again, as the end of this test does.
    const auto probe = [&] { return std::optional<zd::DiskFigures>(zd::DiskFigures{size, free}); };
    space.probe_with(probe, std::chrono::hours(1));
    const std::string big(3 << 20, 'b');
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < big.size(); at += 64 * 1024) pieces.push_back(big.substr(at, 64 * 1024));
    // The two refusals share the status 507 and differ in text: one says that this client has used
    // up its share, the other that the disk as a whole has no room.
    const std::string share_text = "Failed to buffer the request body: " + std::string(zd::kShareSpent);
    const std::string full_text = "Failed to buffer the request body: no space left on the server's disk";
    // The body limit is larger than the room: the share is an eighth of the room.
    const auto body_of = [&](const std::string& user, const std::string& address, const std::string& text) {
        Request r;
        r.body_limit = 16 << 20;
        // The signed-in user is the one charged; with an empty name the peer's address takes its
        // place, as the `a:` cases below show.
        r.budget_client = user;
        r.peer_text = address;
        r.body_source = chunks(text == big ? pieces : std::vector<std::string>{text});
        Ctx c(st.state(), r);
        return zd::test::run_sync(c.body_bytes());
    };
    struct Case {
        const char* name;
        std::string user;     // empty: not signed in
        std::string address;  // the peer
        std::string held_by;  // whose other transfers hold 1 MiB less 100 KiB
        int status;           // 0: taken
        std::string text;
    };
    const Case cases[] = {
        {"a body past the client's share", "u:ann", "10.0.0.1", "", 507, share_text},
        {"the user's other transfers count", "u:ann", "10.0.0.1", "u:ann", 507, share_text},
        {"another user's do not", "u:bob", "10.0.0.1", "u:ann", 0, {}},
        {"unknown clients share by address", "", "10.0.0.1", "a:10.0.0.1", 507, share_text},
        {"another address goes through", "", "10.0.0.2", "a:10.0.0.1", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again, as the server does every second: what earlier cases wrote is free again.
        space.probe_with(probe, std::chrono::hours(1));
        zd::DiskHold others = space.hold(c.held_by, 64 << 20);
        // 1 MiB less 100 KiB is 924 KiB. A body of 200 KiB on top would make 1124 KiB, over the
        // 1024 KiB share, so the cases expected to pass show that another client's transfers are
        // not counted.
        if (!c.held_by.empty()) others.grow((1 << 20) - (100 << 10));
        const std::string text = c.status ? big : std::string(200 << 10, 'x');
        if (c.status) refusal([&] { body_of(c.user, c.address, text); }, c.status, c.text);
        else EXPECT_EQ(body_of(c.user, c.address, text), text);
        // After success and refusal alike, what stays held is the simulated transfers' part; a
        // leak would also spoil the cases that follow.
        EXPECT_EQ(space.held(), others.bytes()) << "the body's file gave back what it held";
    }
    // Below the reserve: a body that needs a file is refused, a small one still taken.
    free = zd::DiskSpace::reserve_for(size) - 1;
    space.probe_with(probe, std::chrono::hours(1));
    refusal([&] { body_of("u:ann", "10.0.0.1", std::string(100 << 10, 'x')); }, 507, full_text);
    EXPECT_EQ(body_of("u:ann", "10.0.0.1", "{}"), "{}");
    EXPECT_TRUE(std::filesystem::is_empty(st.state().blobs.tmp_dir()));
    EXPECT_EQ(st.state().budget.available(), st.state().budget.total());
}

TEST_F(CtxReaders, LargeBodiesArriveIntoATemporaryFileNotMemory) {
    const std::string big(3 << 20, 'b');
    // ReceivedBody decides by itself when to move to a file: four bytes stay in memory, 3 MiB do
    // not. text() gives the same bytes either way, so a reader need not know which happened.
    ReceivedBody small, large;
    small.append("tiny", st.state().blobs.tmp_dir());
    for (std::size_t at = 0; at < big.size(); at += 100000) large.append(big.substr(at, 100000), st.state().blobs.tmp_dir());
    EXPECT_FALSE(small.spooled());
    EXPECT_TRUE(large.spooled());
    EXPECT_EQ(small.text(), "tiny");
    EXPECT_EQ(large.size(), big.size());
    EXPECT_EQ(large.text(), big);
    // Unnamed: nothing is left in the directory, whatever becomes of the request.
    EXPECT_TRUE(std::filesystem::is_empty(st.state().blobs.tmp_dir()));
}

// A body's text is read where its work belongs: one of kReadOnLoop bytes or more (held in memory
// or spooled to a file) on the blocking pool, so that its parse holds up no other connection of
// the event loop; a smaller one on the loop itself. The value read and what the reader throws come
// back to the caller either way.
TEST_F(CtxReaders, LargeBodiesAreReadOffTheEventLoop) {
    const std::uint64_t edge = Ctx::kReadOnLoop;
    // {"refresh_token":"x","pad":"aaa…"} of exactly `size` bytes.
    auto record = [](std::uint64_t size) {
        const std::string head = R"({"refresh_token":"x","pad":")";
        // The 2 stands for the closing quote and brace. The head is 28 bytes, so for 3 MiB,
        // 3145728 bytes, 3145698 letters are added. `size` must be at least 30, or the unsigned
        // subtraction wraps round.
        return head + std::string(size - head.size() - 2, 'a') + "\"}";
    };
    struct Case {
        const char* name;
        std::string body;
        bool off_loop;
    };
    const Case cases[] = {
        {"one byte short of the edge", record(edge - 1), false},
        {"at the edge", record(edge), true},
        {"spooled to a file", record(3 << 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedBody body;
        // The body is filled by hand and passed to read_body directly, so this test needs no body
        // source and no content type.
        for (std::size_t at = 0; at < c.body.size(); at += 100000) body.append(c.body.substr(at, 100000), st.state().blobs.tmp_dir());
        ASSERT_EQ(body.size(), c.body.size());
        Ctx ctx(st.state(), req);
        const std::thread::id loop = std::this_thread::get_id();  // run_sync runs the loop here
        std::thread::id read_on;
        // Records the thread it runs on, which is how the test tells the loop from the pool.
        // `read_on` is looked at after run_sync has returned, when the reader is done.
        auto read = [&](std::string_view text) {
            read_on = std::this_thread::get_id();
            return zd::http::read_json_text<RefreshReq>(text).refresh_token;
        };
        EXPECT_EQ(zd::test::run_sync(ctx.read_body<std::string>(body, read)), "x");
        EXPECT_EQ(read_on != loop, c.off_loop);
        // A refusal of the reader's comes out as it was thrown.
        auto refuse = [](std::string_view text) -> int {
            zd::http::read_json_text<LoginReq>(text);
            return 0;
        };
        refusal([&] { zd::test::run_sync(ctx.read_body<int>(body, refuse)); }, 422,
                "Failed to deserialize the JSON body into the target type: missing field `username`");
    }
}

TEST_F(CtxReaders, BodyLimitAndReadFailures) {
    const std::string over = "Failed to buffer the request body: length limit exceeded";
    {  // exactly at the limit passes
        // The limit is inclusive: 5 + 5 bytes meet a limit of 10.
        req.body_limit = 10;
        req.body_source = chunks({"12345", "67890"});
        auto c = ctx();
        EXPECT_EQ(zd::test::run_sync(c.body_bytes()), "1234567890");
    }
    {  // one byte more, streamed without a declared length
        // Without a declared length the excess shows only while reading: the second piece brings
        // the count to 11.
        Request r;
        r.body_limit = 10;
        r.body_source = chunks({"12345", "678901"});
        Ctx c(st.state(), r);
        EXPECT_EQ(refusal([&] { zd::test::run_sync(c.body_bytes()); }, 413, over), over);
    }
    {  // a declared length over the limit is refused without reading
        Request r;
        r.body_limit = 10;
        r.content_length = 11;
        // The content type is right, so it is the declared length that stops this request; the
        // zero pulls show that it did so before reading.
        int calls = 0;
        r.body_source = chunks({"x"}, &calls);
        r.headers.set("content-type", "application/json");
        Ctx c(st.state(), r);
        refusal([&] { zd::test::run_sync(c.json_body<LoginReq>()); }, 413, over);
        EXPECT_EQ(calls, 0);
    }
    {  // a transport failure
        Request r;
        // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
        // exception is therefore raised when the read is awaited, as with a broken socket, and not
        // when the source is called.
        r.body_source = []() -> boost::asio::awaitable<std::optional<std::string>> {
            throw std::runtime_error("connection reset by peer");
            co_return std::nullopt;
        };
        Ctx c(st.state(), r);
        EXPECT_EQ(refusal([&] { zd::test::run_sync(c.body_bytes()); }, 400, "Failed to buffer the request body"),
                  "Failed to buffer the request body: connection reset by peer");
    }
    {  // the body can be taken once; a stream up to the route's limit passes whole
        Request r;
        r.body_limit = 6;
        r.body_source = chunks({"abc", "def"});
        Ctx c(st.state(), r);
        // Taking the stream uses the body up, so the later body_bytes() is refused even though the
        // first read went well.
        auto src = c.body_stream();
        std::string all;
        while (auto chunk = zd::test::run_sync(src())) all += *chunk;
        EXPECT_EQ(all, "abcdef");
        refusal([&] { zd::test::run_sync(c.body_bytes()); }, 400, "Failed to buffer the request body");
    }
    {  // a stream over the route's limit fails with the length-limit text (the blob store's 413)
        Request r;
        r.body_limit = 5;
        r.body_source = chunks({"abc", "def"});
        Ctx c(st.state(), r);
        auto src = c.body_stream();
        // The limit applies to the running total, 3 and then 6 bytes against 5. The first piece
        // has been handed over by the time the second fails, so a consumer of the stream must be
        // ready to drop what it already has.
        EXPECT_EQ(zd::test::run_sync(src()), "abc");
        try {
            zd::test::run_sync(src());
            ADD_FAILURE() << "a stream over the limit was not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("length limit"), std::string::npos) << e.what();
        }
    }
    {  // a declared length over the route's limit fails the first pull without reading
        Request r;
        r.body_limit = 5;
        r.content_length = 6;
        int calls = 0;
        r.body_source = chunks({"abcdef"}, &calls);
        Ctx c(st.state(), r);
        // Taking the stream does not throw, even with too large a declared length; the refusal
        // comes from the first pull.
        auto src = c.body_stream();
        EXPECT_THROW(zd::test::run_sync(src()), std::runtime_error);
        EXPECT_EQ(calls, 0);
    }
}

TEST_F(CtxReaders, FormBodies) {
    // A local class may have static functions but no static data members, so this record has
    // fields() and no json_name.
    struct PageForm {
        std::string token;
        std::optional<std::string> password;
        static auto fields() {
            return std::tuple{ju::field("token", &PageForm::token), ju::field("password", &PageForm::password)};
        }
    };
    req.headers.set("content-type", "application/x-www-form-urlencoded");
    // Form values decode like query strings: `%2F` becomes a slash and `+` a space.
    req.body_source = chunks({"token=a%2Fb&password=p+w"});
    auto c = ctx();
    auto f = zd::test::run_sync(c.form_body<PageForm>());
    EXPECT_EQ(f.token, "a/b");
    EXPECT_EQ(f.password, "p w");

    Request r;
    r.headers.set("content-type", "application/x-www-form-urlencoded");
    // The missing token is refused with 422, as in a JSON body; the password could have been left
    // out.
    r.body_source = chunks({"password=x"});
    Ctx c2(st.state(), r);
    refusal([&] { zd::test::run_sync(c2.form_body<PageForm>()); }, 422, "Failed to deserialize form body: missing field `token`");

    // No body source is set here: the wrong content type is enough for the refusal.
    Request r3;
    r3.headers.set("content-type", "application/json");
    Ctx c3(st.state(), r3);
    refusal([&] { zd::test::run_sync(c3.form_body<PageForm>()); }, 415,
            "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

TEST_F(CtxReaders, PathParameterVIsASigned64BitInteger) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The whole text must be one decimal integer: a leading space, a fraction and an empty text
    // are refused, as is the first number past INT64_MAX. An empty optional here means that a
    // refusal is expected.
    const Case cases[] = {{"42", 42},           {"-7", -7},          {"0", 0},
                          {"9223372036854775807", INT64_MAX},        {"9223372036854775808", std::nullopt},
                          {"abc", std::nullopt}, {"", std::nullopt}, {"1.0", std::nullopt},
                          {" 1", std::nullopt}};
    for (const auto& c : cases) {
        req.params = {{"id", "x"}, {"v", c.text}};
        auto cx = ctx();
        if (c.value) {
            EXPECT_EQ(cx.param_i64("v"), *c.value) << c.text;
        } else {
            auto text = refusal([&] { cx.param_i64("v"); }, 400, "Invalid URL: ");
            EXPECT_NE(text.find(c.text), std::string::npos);
        }
    }
    EXPECT_EQ(ctx().param("id"), "x");
}

TEST_F(CtxReaders, ClientIpUsesThePeerUnlessProxyTrusted) {
    req.peer_text = "192.0.2.1";
    req.peer = zd::security::IpAddr::parse("192.0.2.1");
    // Two entries, so the test can tell which end of the list is used.
    req.headers.append("x-forwarded-for", "198.51.100.7, 203.0.113.5");
    // Without trust_proxy the header is ignored, since a client can put into it what it likes.
    EXPECT_EQ(ctx().client_ip(), "192.0.2.1");
    zd::test::TestState trusting([](zd::Config& c) { c.trust_proxy = true; });
    Ctx c(trusting.state(), req);
    // With trust_proxy the last entry counts, which is the one the nearest proxy appended; what
    // stands before it came in with the request.
    EXPECT_EQ(c.client_ip(), "203.0.113.5");
    // A request without a known peer still gets an address text, 0.0.0.0.
    Request none;
    Ctx c2(st.state(), none);
    EXPECT_EQ(c2.client_ip(), "0.0.0.0");
}

namespace {
// The order must match the name list in the Reader below, which casts a position in that list to
// this type.
enum class Role { Viewer, Editor, Admin, Owner };
}  // namespace

// Teaches the record reader this enum. A specialisation has to be declared before its first
// implicit use, so it stands ahead of the test that reads a SetMemberReq.
template <>
struct zd::jsonutil::Reader<Role> {
    static Role read(const json& v, const Path& path) {
        // read_variant gives the position of the matching name: "editor" is at 1, which is
        // Role::Editor. The last argument is the wording for a value of the wrong kind, seen below
        // as "expected enum Role".
        return static_cast<Role>(read_variant(v, path, {"viewer", "editor", "admin", "owner"}, "enum Role"));
    }
};

namespace {
struct SetMemberReq {
    std::string user;
    Role role;
    static auto fields() { return std::tuple{ju::field("user", &SetMemberReq::user), ju::field("role", &SetMemberReq::role)}; }
};
}  // namespace

TEST(JsonRecord, EnumerationsByVariantName) {
    EXPECT_EQ(zd::http::read_json_text<SetMemberReq>(R"({"user":"u","role":"editor"})").role, Role::Editor);
    // A variant may also be written as an object with its name as the single key and null as the
    // value.
    EXPECT_EQ(zd::http::read_json_text<SetMemberReq>(R"({"user":"u","role":{"admin":null}})").role, Role::Admin);
    EXPECT_EQ(zd::http::read_json_text<SetMemberReq>(R"(["u","owner"])").role, Role::Owner);
    // Names are matched with regard to case. The expected text stops before the column number,
    // which is left unchecked.
    auto text = refusal([] { zd::http::read_json_text<SetMemberReq>(R"({"user":"u","role":"Admin"})"); }, 422,
                        "Failed to deserialize the JSON body into the target type: role: unknown variant `Admin`, "
                        "expected one of `viewer`, `editor`, `admin`, `owner` at line 1 column ");
    // A variant carries no data, so anything but null under its name is refused, with the
    // variant's name as part of the path.
    refusal([] { zd::http::read_json_text<SetMemberReq>(R"({"user":"u","role":{"admin":1}})"); }, 422,
            "Failed to deserialize the JSON body into the target type: role.admin: invalid type: integer `1`");
    refusal([] { zd::http::read_json_text<SetMemberReq>(R"({"user":"u","role":3})"); }, 422,
            "Failed to deserialize the JSON body into the target type: role: invalid type: integer `3`, expected enum Role");
}
