/*
 * Checks reading and editing of user profiles and avatars at three levels: the link helpers called
 * directly, requests handed to an in-process service, and a round trip over HTTP. The service
 * tests start from a fresh Fixture with two signed-in users, put the database into the wanted
 * state through SQL, send a request, then compare the answer with the rows and blob files left
 * behind. Request and check share one database and one blob store, so a refused request can be
 * shown to have stored nothing. The last test compares the generated API description with what the
 * routes do.
 */
#include "routes/profiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "crypto.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "support/async.hpp"
#include "support/errors.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using routes::profiles::ProfileLink;
using test::count;

// Returns the new user's id, which the tests bind as user_id in their own SQL. An empty display
// falls back to the username, so add_user(db, "carl") gives the display name carl.
std::string add_user(Db& db, const std::string& username, const std::string& display = "") {
    return db.run_sync([&](Tx& tx) {
        return routes::auth::insert_user(tx, username, display.empty() ? username : display, std::nullopt, "x", false);
    });
}

// `n` bytes starting with the signature `sig`, then deterministic filler.
std::string image(std::string sig, std::size_t n, unsigned seed = 1) {
    // The filler depends on nothing but the seed and the length, so a test can build the same
    // bytes again later to work out their hash instead of keeping them. Different seeds give
    // different content, and so a different blob.
    std::string out = std::move(sig);
    // Unsigned arithmetic wraps modulo 2^32, which makes the overflow here well defined and the
    // sequence the same on every platform.
    std::uint32_t x = seed * 2654435761u + 7;
    while (out.size() < n) {
        // One step of a linear congruential generator. The byte is taken from the top 8 bits
        // because the low bits of such a generator repeat after very short periods.
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(x >> 24));
    }
    // Matters when sig is longer than n: the loop then adds nothing and the signature itself is
    // cut, so the result still has exactly n bytes.
    out.resize(n);
    return out;
}
// The eight-byte PNG signature. One of the upload cases keeps the first seven bytes and changes
// the last, to show that the whole signature is compared.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
std::string png(std::size_t n, unsigned seed = 1) { return image(kPng, n, seed); }

// Binary mode prevents newline translation, which would change image bytes on some platforms. A
// file that can't be opened gives an empty string rather than an error, so a comparison with a
// non-empty image still fails.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ordered variant keeps members in the order they were sent, so a dump() of a part can be
// compared as text, order included. Parsing throws on the plain-text refusals, so use it on JSON
// answers.
nlohmann::ordered_json body_of(const http::Response& r) { return nlohmann::ordered_json::parse(r.body); }

// Writes the row directly, so counters and status can take any value without going through
// publishing. The numbered parameters are reused: ?1 is both id and name, and ?6 both created_at
// and updated_at.
void add_item(Db& db, const std::string& id, const std::string& author, std::int64_t created_at,
              const std::string& status = "public", std::int64_t likes = 0, std::int64_t downloads = 0) {
    db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO community_items (id, kind, author_id, name, license, version, status, likes, downloads, "
                "created_at, updated_at) VALUES (?1, 'palette', ?2, ?1, 'MIT', 1, ?3, ?4, ?5, ?6, ?6)",
                Params{id, author, status, likes, downloads, created_at});
    });
}

// Two users with sessions and a service over a database of their own. A new instance is built in
// each test that uses it, so row counts over whole tables are exact.
struct Fixture {
    test::TestState t;
    // Must stay declared after t: members are initialised in declaration order and this one takes
    // t.state(). Destruction runs in reverse, so the service goes before the state it was given.
    // The router gets 1 << 20, that is 1048576.
    http::Service service{t.state(), routes::api_router(1 << 20)};
    std::string ann, bob, ann_tok, bob_tok;

    // The users come first because a session token is made for an existing user id.
    Fixture() {
        ann = add_user(db(), "ann", "Ann A");
        bob = add_user(db(), "bob", "Bob B");
        ann_tok = test::session_token(t.state(), ann);
        bob_tok = test::session_token(t.state(), bob);
    }
    Db& db() { return t.state().db; }
    const BlobStore& store() { return t.state().blobs; }

    // Leaving tok empty sends the request as an anonymous caller. For a body that isn't JSON, or
    // another content type, use send.
    http::Response call(const std::string& method, const std::string& target, const std::string& tok = {},
                        std::optional<std::string> json = std::nullopt) {
        return test::call(service, method, target, tok, std::move(json));
    }
    // A raw body with the given content type.
    http::Response send(const std::string& method, const std::string& target, const std::string& tok,
                        const std::string& body, const std::string& content_type = "image/png") {
        auto req = test::api_request(method, target, tok);
        req.headers.append("content-type", content_type);
        // The length is set by hand to the real body size, so the declared length and the streamed
        // bytes agree in these tests.
        req.content_length = body.size();
        req.body_source = test::body_once(body);
        return test::run_sync(service.handle(req));
    }
    http::Response put_avatar(const std::string& tok, const std::string& bytes, const std::string& type = "image/png") {
        return send("PUT", "/api/me/avatar", tok, bytes, type);
    }
    // Two levels of optional are flattened here: the outer one is empty when the user has no
    // author row, the inner one when the column is NULL. Both come back as nullopt, so a caller
    // can't tell them apart.
    std::optional<std::string> avatar_sha(const std::string& uid) {
        return db().run_sync([&](Tx& tx) {
            return tx.row("SELECT avatar_sha FROM community_authors WHERE user_id = ?1", Params{uid},
                          [](const Row& r) { return r.opt_text(0); });
        }).value_or(std::nullopt);
    }
    // The served image bytes of a streamed answer.
    std::string served(const http::Response& r) { return r.file ? read_file(r.file->path) : r.body; }
};

// ---------------------------------------------------------------------------------------------
// Link rules

TEST(ProfileLinks, CleaningTable) {
    // 50 + 8 = 58 characters, more than the 40 a typed label may have. The case using it shows
    // that a label taken from the host isn't held to that limit.
    const std::string long_host = std::string(50, 'x') + ".example";
    struct Case {
        std::string label, url;
        std::optional<ProfileLink> want;  // none: refused with the url message
    };
    const std::string u300 = "https://e.com/" + std::string(300 - 14, 'a');
    // 300 bytes made partly of two-byte characters: fewer than 300 characters.
    std::string u300_multi = "https://e.com/";
    while (u300_multi.size() + 2 <= 300) u300_multi += "\xc3\xa9";
    while (u300_multi.size() < 300) u300_multi += "a";
    const std::vector<Case> cases = {
        {"Site", "https://example.com/a", ProfileLink{"Site", "https://example.com/a"}},
        {"", "http://a.b", ProfileLink{"a.b", "http://a.b"}},  // exactly 10 bytes
        {"x", "http://ab", std::nullopt},                          // 9 bytes
        {"x", u300, ProfileLink{"x", u300}},
        {"x", u300 + "a", std::nullopt},
        {"x", u300_multi, ProfileLink{"x", u300_multi}},
        {"x", "HTTPS://example.com", std::nullopt},
        {"x", "Https://example.com", std::nullopt},
        {"x", "ftp://example.com/x", std::nullopt},
        {"x", "mailto:someone@example.com", std::nullopt},
        {"x", "  https://example.com/p  ", ProfileLink{"x", "https://example.com/p"}},
        {"x", "https://exa mple.com", std::nullopt},
        {"x", "https://exa\tmple.com", std::nullopt},
        {"x", "https://exa\xc2\xa0mple.com", std::nullopt},  // no-break space
        {"x", "https://example.com/\"q", std::nullopt},
        {"x", "https://example.com/<b>", std::nullopt},
        {"x", "https://example.com/\x7f", std::nullopt},
        {"   ", "https://user:pw@example.com:8080/path", ProfileLink{"user:pw@example.com:8080", "https://user:pw@example.com:8080/path"}},
        {"\x01\x02", "https://example.com?q=1", ProfileLink{"example.com", "https://example.com?q=1"}},
        {"", "https://example.com#frag", ProfileLink{"example.com", "https://example.com#frag"}},
        {"", "https://" + long_host + "/p", ProfileLink{long_host, "https://" + long_host + "/p"}},
        {"  a\tb\nc  ", "https://example.com", ProfileLink{"abc", "https://example.com"}},
        {std::string(40, 'L'), "https://example.com", ProfileLink{std::string(40, 'L'), "https://example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The assertions sit inside the lambda, so a failing ASSERT leaves just the lambda and the
        // remaining cases still run. When a URL should be refused but is accepted, the
        // want.has_value() check reports it.
        const auto out = test::outcome([&] {
            auto cleaned = routes::profiles::clean_links({ProfileLink{c.label, c.url}});
            ASSERT_EQ(cleaned.size(), 1u);
            ASSERT_TRUE(c.want.has_value());
            EXPECT_EQ(cleaned[0], *c.want);
        });
        if (c.want) {
            EXPECT_EQ(out.status, 200) << out.message;
        } else {
            EXPECT_EQ(out.status, 400);
            EXPECT_EQ(out.message, "links must be http(s) URLs (at most 300 characters)");
        }
    }
}

// Five links is the largest list accepted, and cleaning keeps the caller's order. Order matters
// because saving a profile copies the first link's URL into website.
TEST(ProfileLinks, CountLabelLengthAndOrder) {
    std::vector<ProfileLink> five;
    for (int i = 0; i < 5; ++i) five.push_back({"l" + std::to_string(i), "https://e.com/" + std::to_string(i)});
    const auto cleaned = routes::profiles::clean_links(five);
    ASSERT_EQ(cleaned.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cleaned[i].label, "l" + std::to_string(i));

    // The count is tested before any link, even when every link is bad.
    std::vector<ProfileLink> six(6, ProfileLink{"", "nope"});
    auto out = test::outcome([&] { routes::profiles::clean_links(six); });
    EXPECT_EQ(out.status, 400);
    EXPECT_EQ(out.message, "at most 5 links");

    EXPECT_TRUE(routes::profiles::clean_links({}).empty());

    // The surrounding spaces are trimmed away and 41 characters remain, one more than the longest
    // label in the table above. A typed label that is too long is refused, not shortened.
    out = test::outcome([&] { routes::profiles::clean_links({{" " + std::string(41, 'L') + " ", "https://e.com"}}); });
    EXPECT_EQ(out.status, 400);
    EXPECT_EQ(out.message, "text longer than 40 characters");
}

// This exact text goes into the links column, and an edit test compares that column literally, so
// spacing, member order and unescaped UTF-8 all count. The empty list gives "[]", the same text a
// newly created author row holds.
TEST(ProfileLinks, StorageFormIsCompactAndKeepsNonAscii) {
    EXPECT_EQ(routes::profiles::links_text({{"Café", "https://e.com/ü"}}), "[{\"label\":\"Café\",\"url\":\"https://e.com/ü\"}]");
    EXPECT_EQ(routes::profiles::links_text({}), "[]");
}

TEST(ProfileRows, EnsureAuthorRowLeavesAnExistingRowAlone) {
    test::TempDb t;
    t.add_user("u1", "ann", "Ann");
    t.db.run_sync([&](Tx& tx) {
        // '[1]' is not a list of links and 7 is no current time. If the call below rewrote or
        // repaired the row, at least one of the three compared values would change.
        tx.exec("INSERT INTO community_authors (user_id, bio, links, updated_at) VALUES ('u1', 'hi', '[1]', 7)");
        routes::profiles::ensure_author_row(tx, "u1");
    });
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM community_authors WHERE bio = 'hi' AND links = '[1]' AND updated_at = 7"), 1);
    t.add_user("u2", "bob", "Bob");
    t.db.run_sync([&](Tx& tx) { routes::profiles::ensure_author_row(tx, "u2"); });
    // The defaults of a new row. updated_at is compared with 0 because its real value depends on
    // the clock.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM community_authors WHERE user_id = 'u2' AND bio = '' AND links = '[]' AND "
                      "website IS NULL AND blocked = 0 AND avatar_sha IS NULL AND updated_at > 0"),
              1);
}

// ---------------------------------------------------------------------------------------------
// Reading profiles

TEST(ProfileRead, UserWithoutAuthorRowInDeclaredOrder) {
    // A user who never edited a profile has no author row, and the answer is filled with empty
    // values instead.
    Fixture f;
    const auto r = f.call("GET", "/api/users/ann");
    ASSERT_EQ(r.status, 200) << r.body;
    // The join time comes from the clock when the fixture adds the user, so it is read back and
    // spliced into the expected text.
    const auto joined = count(f.db(), "SELECT created_at FROM users WHERE id = ?1", {f.ann});
    // The whole body is compared as text, so a member that is added, missing or moved fails here.
    EXPECT_EQ(r.body, R"({"id":")" + f.ann + R"(","username":"ann","display_name":"Ann A","avatar_url":null,"bio":"",)" +
                          R"("links":[],"joined_at":)" + std::to_string(joined) +
                          R"(,"stats":{"items":0,"likes":0,"downloads":0},"items":[]})");
    // Reading must not create the author row; an edit does that.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors"), 0);
}

// Disabled and deleted accounts give the same body as an unknown name, so the answer doesn't
// reveal that they exist. "/api/users/Ann" shows that this lookup is case-sensitive, while the
// avatar route accepts "ANN". The encoded leading space is not trimmed.
TEST(ProfileRead, NotFoundCases) {
    Fixture f;
    const auto carl = add_user(f.db(), "carl");
    const auto dora = add_user(f.db(), "dora");
    f.db().run_sync([&](Tx& tx) {
        tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{carl});
        tx.exec("UPDATE users SET deleted_at = 5 WHERE id = ?1", Params{dora});
    });
    for (const char* path : {"/api/users/nobody", "/api/users/Ann", "/api/users/carl", "/api/users/dora", "/api/users/%20ann"}) {
        SCOPED_TRACE(path);
        const auto r = f.call("GET", path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"error":"not_found","message":"not found"})");
    }
}

// The profile can be read without a token, but a token that is sent must be valid. Falling back to
// the anonymous view would hide an expired session from the client.
TEST(ProfileRead, InvalidBearerIsRefusedNotAnonymous) {
    Fixture f;
    const auto r = f.call("GET", "/api/users/ann", "not-a-token");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"unauthorized","message":"authentication required"})");
}

TEST(ProfileRead, ItemsCountersAndBlockedAuthors) {
    Fixture f;
    // Creation times run from 1000 to 1029, so p29 is the newest. Each item carries 2 likes and 3
    // downloads, which gives totals of 60 and 90 over 30 items.
    for (int i = 0; i < 30; ++i) add_item(f.db(), "p" + std::to_string(i), f.ann, 1000 + i, "public", 2, 3);
    // The newest item with large counters: if hidden items were counted or listed, the totals and
    // the first id would both be wrong.
    add_item(f.db(), "h", f.ann, 9000, "hidden", 100, 100);
    // Just the like row is added and the item's likes counter stays at 2. The total of 60 expected
    // below therefore comes from the counters, not from counting like rows.
    f.db().run_sync([&](Tx& tx) { tx.exec("INSERT INTO community_likes (item_id, user_id, created_at) VALUES ('p29', ?1, 1)", Params{f.bob}); });

    auto anon = body_of(f.call("GET", "/api/users/ann"));
    EXPECT_EQ(anon["stats"].dump(), R"({"items":30,"likes":60,"downloads":90})");
    ASSERT_EQ(anon["items"].size(), 24u);
    EXPECT_EQ(anon["items"][0]["id"], "p29");
    // The list stops at 24 while the totals cover all 30 public items: p29 down to p6 is 29 - 6 +
    // 1 = 24.
    EXPECT_EQ(anon["items"][23]["id"], "p6");
    EXPECT_EQ(anon["items"][0]["liked_by_me"], false);
    // Only the per-viewer members differ for a signed-in viewer.
    auto seen = body_of(f.call("GET", "/api/users/ann", f.bob_tok));
    EXPECT_EQ(seen["items"][0]["liked_by_me"], true);
    // The one expected difference is evened out, so the comparison covers the rest of both
    // answers.
    seen["items"][0]["liked_by_me"] = false;
    EXPECT_EQ(seen, anon);

    // Blocking an author empties the list but leaves the totals as they were.
    f.db().run_sync([&](Tx& tx) { tx.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 1)", Params{f.ann}); });
    auto blocked = body_of(f.call("GET", "/api/users/ann"));
    EXPECT_TRUE(blocked["items"].empty());
    EXPECT_EQ(blocked["stats"]["items"], 30);
}

// Rows are written directly because the edit route would clean these values. ann has a website and
// no links value, bob a links text that can't be parsed and no website.
TEST(ProfileRead, StoredLinksWebsiteFallbackAndShortAvatarHash) {
    Fixture f;
    f.db().run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO community_authors (user_id, website, avatar_sha, updated_at) VALUES (?1, "
                "'https://example.com/me/page//', 'abc1234', 1)",
                Params{f.ann});
        tx.exec("INSERT INTO community_authors (user_id, links, website, updated_at) VALUES (?1, 'not json', NULL, 1)",
                Params{f.bob});
    });
    auto ann = body_of(f.call("GET", "/api/users/ann"));
    // The fallback label drops the scheme and the trailing slashes but keeps the path, unlike a
    // label filled in by clean_links, which is the host part alone. The URL itself stays as
    // stored, slashes included.
    EXPECT_EQ(ann["links"].dump(), R"([{"label":"example.com/me/page","url":"https://example.com/me/page//"}])");
    // The avatar URL carries the first 8 characters of the hash. The stored value has 7, so no URL
    // is built and the member is null.
    EXPECT_TRUE(ann["avatar_url"].is_null());
    auto bob = body_of(f.call("GET", "/api/users/bob"));
    EXPECT_TRUE(bob["links"].empty());

    // A stored list wins over the website; a link with a repeated member makes the text unreadable.
    f.db().run_sync([&](Tx& tx) {
        tx.exec(R"(UPDATE community_authors SET links = '[{"label":"A","url":"https://a.com"}]' WHERE user_id = ?1)", Params{f.ann});
        // With url given twice the list counts as unreadable, so bob's profile falls back to the
        // website set in the same statement.
        tx.exec(R"(UPDATE community_authors SET links = '[{"label":"A","url":"https://a.com","url":"https://b.com"}]', website = 'https://w.com' WHERE user_id = ?1)",
                Params{f.bob});
    });
    EXPECT_EQ(body_of(f.call("GET", "/api/users/ann"))["links"].dump(), R"([{"label":"A","url":"https://a.com"}])");
    EXPECT_EQ(body_of(f.call("GET", "/api/users/bob"))["links"].dump(), R"([{"label":"w.com","url":"https://w.com"}])");
}

TEST(ProfileRead, DynamicValueHasTheSameMembers) {
    Fixture f;
    add_item(f.db(), "p1", f.ann, 5);
    const auto p = f.db().run_sync([&](Tx& tx) { return routes::profiles::load(tx, "ann", std::nullopt); });
    // The ordered form is dumped and parsed again into the sorted JSON type, so members and values
    // are compared but not their order.
    EXPECT_EQ(p.to_value(), nlohmann::json::parse(nlohmann::ordered_json(p).dump()));
}

// Without a token there is no user to look up, hence 401. As with the public view, reading one's
// own profile leaves the table empty.
TEST(ProfileRead, MyProfileNeedsATokenAndCreatesNoRow) {
    Fixture f;
    EXPECT_EQ(f.call("GET", "/api/me/profile").status, 401);
    const auto r = f.call("GET", "/api/me/profile", f.ann_tok);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r)["username"], "ann");
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors"), 0);
}

// ---------------------------------------------------------------------------------------------
// Editing

TEST(ProfileEdit, EmptyAndNullBodiesOnlyCreateTheRow) {
    Fixture f;
    // Absent members, explicit nulls and the array form, which gives the members by position, all
    // mean "leave unchanged". The three requests share one user: the first creates the row and the
    // next two find it, so the count below is 1.
    for (const char* body : {"{}", R"({"display_name":null,"bio":null,"links":null})", "[null,null,null]"}) {
        SCOPED_TRACE(body);
        const auto r = f.call("PUT", "/api/me/profile", f.ann_tok, body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(body_of(r)["display_name"], "Ann A");
    }
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors WHERE user_id = ?1 AND bio = '' AND links = '[]'", {f.ann}), 1);
}

TEST(ProfileEdit, DisplayNameRenamesOnlyPersonalTeams) {
    Fixture f;
    // ann is the owner of this team, but it isn't marked personal. It shows that the flag decides
    // which teams follow the display name, not the role.
    const auto shared = f.db().run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('shared', 'Studio', 0, 1)");
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES ('shared', ?1, 'owner')", Params{f.ann});
        return std::string("shared");
    });
    const auto r = f.call("PUT", "/api/me/profile", f.ann_tok, R"({"display_name":"  Anna  "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["display_name"], "Anna");
    // The personal team comes with the user that add_user inserts. It takes the trimmed name, as
    // the profile does.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM teams t JOIN members m ON m.team_id = t.id WHERE m.user_id = ?1 AND "
                            "t.personal = 1 AND t.name = 'Anna'",
                    {f.ann}),
              1);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM teams WHERE id = ?1 AND name = 'Studio'", {shared}), 1);
    // No change of profile text or links: updated_at is that of the row just created.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors WHERE user_id = ?1", {f.ann}), 1);
}

TEST(ProfileEdit, LinksSetWebsiteAndEmptyListClearsIt) {
    Fixture f;
    // The first link is an object with an empty label, the second an array read as label, then
    // url. Both are cleaned before storing: the label becomes "one.example" and the spaces around
    // the URL go.
    auto r = f.call("PUT", "/api/me/profile", f.ann_tok,
                    R"({"links":[{"label":"","url":" https://one.example/x "},["Two","http://two.example"]]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["links"].dump(),
              R"([{"label":"one.example","url":"https://one.example/x"},{"label":"Two","url":"http://two.example"}])");
    // website follows the first link of the list.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors WHERE user_id = ?1 AND website = 'https://one.example/x' "
                            "AND links = '[{\"label\":\"one.example\",\"url\":\"https://one.example/x\"},{\"label\":\"Two\","
                            "\"url\":\"http://two.example\"}]'",
                    {f.ann}),
              1);
    r = f.call("PUT", "/api/me/profile", f.ann_tok, R"({"links":[]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(body_of(r)["links"].empty());
    // website has to be cleared together with the list. Reading falls back to it, so an old value
    // could bring a removed link back.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors WHERE user_id = ?1 AND website IS NULL AND links = '[]'", {f.ann}), 1);
}

TEST(ProfileEdit, BioKeepsTabsAndLineFeedsAndCountsAfterCleaning) {
    Fixture f;
    // The outer spaces, the carriage return and the control character go, while the tab and the
    // line feed stay.
    auto r = f.call("PUT", "/api/me/profile", f.ann_tok, R"({"bio":" a\tb\r\nc\u0001 "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["bio"], "a\tb\nc");
    // "\\r" reaches the server as a JSON escape for a carriage return. The text has 2001
    // characters as sent and 2000 after cleaning, so it passes; the next request has 2001 that all
    // remain and is refused.
    const std::string ok = "{\"bio\":\"" + std::string(2000, 'b') + "\\r\"}";
    EXPECT_EQ(f.call("PUT", "/api/me/profile", f.ann_tok, ok).status, 200);
    r = f.call("PUT", "/api/me/profile", f.ann_tok, "{\"bio\":\"" + std::string(2001, 'b') + "\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"bad_request","message":"text longer than 2000 characters"})");
    // An empty bio is a valid value, whereas an empty display name is refused.
    r = f.call("PUT", "/api/me/profile", f.ann_tok, R"({"bio":""})");
    EXPECT_EQ(body_of(r)["bio"], "");
}

// Every refusal of the edit, and that none of them changes anything.
TEST(ProfileEdit, RefusalsStoreNothing) {
    Fixture f;
    struct Case {
        std::string body;
        std::optional<std::string> content_type;
        int status;
        std::string error_body;  // empty: plain-text refusal
    };
    // A bad value in well-formed JSON gives 400 with a JSON error, a wrong shape or a repeated
    // member 422, broken syntax 400 and a wrong content type 415, the last three in plain text.
    // When both name and link are bad, the name is reported. One literal uses the delimiter J
    // because its text contains a closing parenthesis followed by a quote, which would end a plain
    // raw string.
    const std::vector<Case> cases = {
        {R"({"display_name":"   "})", {}, 400, R"({"error":"bad_request","message":"name must be 1-64 characters"})"},
        {"{\"display_name\":\"" + std::string(65, 'n') + "\"}", {}, 400,
         R"({"error":"bad_request","message":"name must be 1-64 characters"})"},
        {R"({"display_name":"Fine","links":[{"label":"x","url":"javascript:void"}]})", {}, 400,
         R"J({"error":"bad_request","message":"links must be http(s) URLs (at most 300 characters)"})J"},
        {R"({"display_name":"","links":[{"label":"x","url":"bad"}]})", {}, 400,
         R"({"error":"bad_request","message":"name must be 1-64 characters"})"},
        {R"({"links":[{"label":"x"}]})", {}, 422, ""},
        {R"({"links":[{"label":"x","url":5}]})", {}, 422, ""},
        {R"({"bio":"a","bio":"b"})", {}, 422, ""},
        {R"({"bio":)", {}, 400, ""},
        {R"({"bio":"x"})", "text/plain", 415, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        http::Response r = c.content_type ? f.send("PUT", "/api/me/profile", f.ann_tok, c.body, *c.content_type)
                                           : f.call("PUT", "/api/me/profile", f.ann_tok, c.body);
        EXPECT_EQ(r.status, c.status);
        // rfind with position 0 is a prefix test: it gives 0 if the body starts with the JSON
        // error form and npos otherwise.
        if (!c.error_body.empty()) EXPECT_EQ(r.body, c.error_body);
        else EXPECT_NE(r.body.rfind("{\"error\"", 0), 0u) << r.body;
    }
    // One case pairs a valid new name with a bad link. The old name must survive, so a refusal may
    // not leave half of an edit stored.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM users WHERE id = ?1 AND display_name = 'Ann A'", {f.ann}), 1);
    // Not even the empty author row may remain after a refused edit.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors"), 0);
    EXPECT_EQ(f.call("PUT", "/api/me/profile", "", "{}").status, 401);
}

// The session outlives the account, so the caller passes authentication and the answer is 404
// rather than 401. No author row may be created for the deleted user.
TEST(ProfileEdit, DeletedAccountWithLiveTokenChangesNothing) {
    Fixture f;
    f.db().run_sync([&](Tx& tx) { tx.exec("UPDATE users SET deleted_at = 5 WHERE id = ?1", Params{f.ann}); });
    const auto r = f.call("PUT", "/api/me/profile", f.ann_tok, R"({"bio":"hello"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors"), 0);
}

// ---------------------------------------------------------------------------------------------
// Avatars

TEST(Avatar, UploadStoresBlobRowAndAnswersTheProfile) {
    Fixture f;
    const std::string img = png(1000);
    const std::string sha = crypto::sha256_hex(img);
    // The declared type is deliberately not an image type: the stored image/png further down comes
    // from the leading bytes.
    const auto r = f.put_avatar(f.ann_tok, img, "application/octet-stream");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto p = body_of(r);
    // The first 8 digits of the content hash go into the URL, so a new image gets a new address
    // and a cached copy of the old one isn't reused.
    EXPECT_EQ(p["avatar_url"], "/api/users/ann/avatar?v=" + sha.substr(0, 8));
    EXPECT_EQ(p["bio"], "");
    EXPECT_EQ(f.avatar_sha(f.ann), sha);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs WHERE sha256 = ?1 AND size = 1000 AND content_type = 'image/png'", {sha}), 1);
    // An upload has two parts, the row in blobs and the file in the store, and both are checked.
    EXPECT_EQ(read_file(f.store().path(sha)), img);
}

TEST(Avatar, SizeLimits) {
    Fixture f;
    // 1048576 bytes is exactly 1 MiB and is still accepted. One byte more gives 413 with the JSON
    // error, while 1049601 bytes, one more than 1 MiB plus 1024, gives 413 without it.
    EXPECT_EQ(f.put_avatar(f.ann_tok, png(1048576)).status, 200);
    auto r = f.put_avatar(f.ann_tok, png(1048577, 2));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"too_large","message":"payload too large"})");
    r = f.put_avatar(f.ann_tok, png(1049601, 3));
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.rfind("{\"error\"", 0), 0u);
    // The caller is checked before the body, so an anonymous oversize upload is refused as such.
    EXPECT_EQ(f.put_avatar("", png(1049601, 4)).status, 401);
    // The seeds differ, so a stored oversize image would have added a second row.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs"), 1);
    EXPECT_FALSE(f.store().exists(crypto::sha256_hex(png(1048577, 2))));
}

TEST(Avatar, TypesByLeadingBytesOnly) {
    Fixture f;
    struct Case {
        std::string bytes;
        std::optional<std::string> stored;  // none: 415
    };
    // Each upload declares image/png, so the outcome depends on the bytes alone. Near misses stand
    // beside real signatures: GIF88a beside GIF87a and GIF89a, and a third byte of fe beside the
    // ff of JPEG. The WebP signature is built with an explicit length of 12 because its size field
    // contains zero bytes, which would end a C string early.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {R"({"not":"an image"})", std::nullopt},
        {image("RIFF\x10\0\0\0WAVEfmt ", 64), std::nullopt},
        {image(std::string("PK\x03\x04", 4), 64), std::nullopt},
        {image("GIF87a", 64), "image/gif"},
        {image("GIF89a", 64, 2), "image/gif"},
        {image("GIF88a", 64), std::nullopt},
        {image(std::string("RIFF\x10\0\0\0WEBP", 12), 64), "image/webp"},
        {image(std::string("\xff\xd8\xff", 3), 64), "image/jpeg"},
        {image(std::string("\xff\xd8\xfe", 3), 64), std::nullopt},
        {image(kPng.substr(0, 7) + "x", 64), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = f.put_avatar(f.ann_tok, c.bytes, "image/png");
        if (c.stored) {
            EXPECT_EQ(r.status, 200) << *c.stored;
            EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs WHERE sha256 = ?1 AND content_type = ?2",
                            {crypto::sha256_hex(c.bytes), *c.stored}),
                      1);
        } else {
            EXPECT_EQ(r.status, 415) << c.bytes.substr(0, 8);
            EXPECT_EQ(r.body, R"({"error":"unsupported_media_type","message":"unsupported content type"})");
            // A refused upload must not leave its bytes in the store.
            EXPECT_FALSE(f.store().exists(crypto::sha256_hex(c.bytes)));
        }
    }
    EXPECT_EQ(f.put_avatar("", png(100)).status, 401);
}

TEST(Avatar, SameImageTwiceKeepsTheFirstBlobRowAndRewritesALostFile) {
    Fixture f;
    const std::string img = png(500);
    const std::string sha = crypto::sha256_hex(img);
    ASSERT_EQ(f.put_avatar(f.ann_tok, img).status, 200);
    f.db().run_sync([&](Tx& tx) {
        // Values the clock can't produce: if 11 is still there after the second upload, the blob
        // row was kept, and an updated_at above 1 shows that the author row was written.
        tx.exec("UPDATE blobs SET created_at = 11 WHERE sha256 = ?1", Params{sha});
        tx.exec("UPDATE community_authors SET updated_at = 1 WHERE user_id = ?1", Params{f.ann});
    });
    const auto mtime = fs::last_write_time(f.store().path(sha));
    const auto again = f.put_avatar(f.ann_tok, img);
    ASSERT_EQ(again.status, 200);
    // An unchanged modification time means the existing file was left alone.
    EXPECT_EQ(fs::last_write_time(f.store().path(sha)), mtime);
    EXPECT_EQ(count(f.db(), "SELECT created_at FROM blobs WHERE sha256 = ?1", {sha}), 11);
    EXPECT_GT(count(f.db(), "SELECT updated_at FROM community_authors WHERE user_id = ?1", {f.ann}), 1);

    // The blob row remains while its file is gone. The upload must notice the missing file and
    // write it again; relying on the row would leave the avatar broken.
    fs::remove(f.store().path(sha));
    ASSERT_EQ(f.put_avatar(f.ann_tok, img).status, 200);
    EXPECT_EQ(read_file(f.store().path(sha)), img);
}

// Blobs are stored by content hash, so two users with the same image share one row and one file.
// Removing an avatar clears that user's reference and must leave the shared blob for the other.
TEST(Avatar, SharedImageSurvivesTheOtherUsersRemoval) {
    Fixture f;
    const std::string img = png(300);
    const std::string sha = crypto::sha256_hex(img);
    ASSERT_EQ(f.put_avatar(f.ann_tok, img).status, 200);
    ASSERT_EQ(f.put_avatar(f.bob_tok, img).status, 200);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs"), 1);
    const auto r = f.call("DELETE", "/api/me/avatar", f.ann_tok);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(body_of(r)["avatar_url"].is_null());
    EXPECT_EQ(f.call("GET", "/api/users/ann/avatar").status, 404);
    const auto bob = f.call("GET", "/api/users/bob/avatar");
    ASSERT_EQ(bob.status, 200);
    EXPECT_EQ(f.served(bob), img);
    EXPECT_TRUE(f.store().exists(sha));
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs WHERE sha256 = ?1", {sha}), 1);
}

// Removing an avatar that isn't there succeeds and answers the profile, so a client can repeat the
// call.
TEST(Avatar, DeleteWithoutAvatarCreatesNoRow) {
    Fixture f;
    const auto r = f.call("DELETE", "/api/me/avatar", f.ann_tok);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(body_of(r)["avatar_url"].is_null());
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM community_authors"), 0);
    EXPECT_EQ(f.call("DELETE", "/api/me/avatar").status, 401);
}

TEST(Avatar, ServedWithCachingHeadersWhateverTheQuery) {
    Fixture f;
    const std::string img = image(std::string("\xff\xd8\xff", 3), 777);
    const std::string sha = crypto::sha256_hex(img);
    const auto up = body_of(f.put_avatar(f.ann_tok, img));
    // Takes what follows "v=" in the returned URL; the loop compares it with the first 8 digits of
    // the hash header value.
    const std::string v = up["avatar_url"].get<std::string>().substr(up["avatar_url"].get<std::string>().find("v=") + 2);
    // The version in the query isn't checked, the username matches in any case, and a bad token
    // doesn't matter, unlike on the profile route. The encoded space after the loop still gives
    // 404.
    for (const char* target : {"/api/users/ann/avatar", "/api/users/ann/avatar?v=zzz&x=1", "/api/users/ANN/avatar"}) {
        SCOPED_TRACE(target);
        const auto r = f.call("GET", target, "garbage-token-is-not-looked-at");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(f.served(r), img);
        EXPECT_EQ(r.headers.get("content-type"), "image/jpeg");
        EXPECT_EQ(r.headers.get("content-disposition"), "inline");
        EXPECT_EQ(r.headers.get("cache-control"), "public, max-age=86400");
        // A second cache-control value could contradict the first and stop caches from keeping the
        // image.
        EXPECT_EQ(r.headers.all("cache-control").size(), 1u);
        EXPECT_EQ(r.headers.get("x-content-sha256"), sha);
        EXPECT_EQ(sha.substr(0, 8), v);
    }
    EXPECT_EQ(f.call("GET", "/api/users/%20ann/avatar").status, 404);
}

TEST(Avatar, NotServedForDisabledOrDeletedAccountsButForBlockedAuthors) {
    Fixture f;
    ASSERT_EQ(f.put_avatar(f.ann_tok, png(200)).status, 200);
    ASSERT_EQ(f.put_avatar(f.bob_tok, png(200, 9)).status, 200);
    // Blocking affects community items, not the picture, so bob's avatar is still served.
    f.db().run_sync([&](Tx& tx) { tx.exec("UPDATE community_authors SET blocked = 1 WHERE user_id = ?1", Params{f.bob}); });
    EXPECT_EQ(f.call("GET", "/api/users/bob/avatar").status, 200);
    f.db().run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{f.ann}); });
    EXPECT_EQ(f.call("GET", "/api/users/ann/avatar").status, 404);
    // disabled goes back to 0, so the 404 that follows is due to deleted_at alone.
    f.db().run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 0, deleted_at = 3 WHERE id = ?1", Params{f.ann}); });
    EXPECT_EQ(f.call("GET", "/api/users/ann/avatar").status, 404);
}

TEST(Avatar, BadStoredValuesAnswerNotFound) {
    Fixture f;
    const std::string img = png(200);
    const std::string sha = crypto::sha256_hex(img);
    ASSERT_EQ(f.put_avatar(f.ann_tok, img).status, 200);
    std::string upper = sha;
    // The cast to unsigned char is required: std::toupper has undefined behaviour for negative
    // values other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A hash in upper case, a type that isn't an image, a type with a line break that would split
    // the response header, and a type without a subtype.
    const struct {
        std::string avatar, type;
    } cases[] = {{upper, "image/png"}, {sha, "text/html"}, {sha, "image/png\r\nx: y"}, {sha, "image"}};
    for (const auto& c : cases) {
        f.db().run_sync([&](Tx& tx) {
            // The blob row is written for each pair, so the 404 can't come from a missing row.
            tx.exec("INSERT OR REPLACE INTO blobs (sha256, size, content_type, created_at) VALUES (?1, 200, ?2, 1)",
                    Params{c.avatar, c.type});
            tx.exec("UPDATE community_authors SET avatar_sha = ?1 WHERE user_id = ?2", Params{c.avatar, f.ann});
        });
        EXPECT_EQ(f.call("GET", "/api/users/ann/avatar").status, 404) << c.avatar << " " << c.type;
    }
    // A missing file is not found either.
    f.db().run_sync([&](Tx& tx) {
        // The last case left the type "image" on this row. It is repaired and the avatar confirmed
        // with a 200 first, so the final 404 can have no other cause than the removed file.
        tx.exec("UPDATE blobs SET content_type = 'image/png' WHERE sha256 = ?1", Params{sha});
        tx.exec("UPDATE community_authors SET avatar_sha = ?1 WHERE user_id = ?2", Params{sha, f.ann});
    });
    ASSERT_EQ(f.call("GET", "/api/users/ann/avatar").status, 200);
    fs::remove(f.store().path(sha));
    EXPECT_EQ(f.call("GET", "/api/users/ann/avatar").status, 404);
}

// ---------------------------------------------------------------------------------------------
// Against the real server

TEST(ProfilesLive, AvatarRoundTripAndBodyLimitOverHttp) {
    test::TestServer srv;
    std::string tok;
    {
        // Opens the running server's own database file to add a user and a session, so the name
        // must match the one the server uses. The inner block closes this connection before the
        // first request.
        Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
        const auto uid = add_user(db, "liv");
        tok = db.run_sync([&](Tx& tx) { return auth::create_session(tx, Config::defaults(), uid, "127.0.0.1"); }).access_token;
    }
    const test::HeaderList auth{{"authorization", "Bearer " + tok}, {"content-type", "image/png"}};
    const std::string img = png(4096);
    auto up = srv.request("PUT", "/api/me/avatar", auth, img);
    ASSERT_EQ(up.status, 200) << up.body;
    const auto url = nlohmann::json::parse(up.body)["avatar_url"].get<std::string>();
    // The returned URL is requested as it is, query included, and without a token.
    auto got = srv.get(url);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, img);
    EXPECT_EQ(got.header("cache-control"), "public, max-age=86400");
    EXPECT_EQ(got.header("content-type"), "image/png");
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");

    auto over = srv.request("PUT", "/api/me/avatar", auth, png(1049601));
    EXPECT_EQ(over.status, 413);
    auto profile = srv.get("/api/users/liv");
    ASSERT_EQ(profile.status, 200);
    // The refused upload leaves the previous avatar in place.
    EXPECT_EQ(nlohmann::json::parse(profile.body)["avatar_url"], url);
    // Profiles must not be cached because they change with edits and with the viewer, while the
    // avatar above keeps its own one-day caching header.
    EXPECT_EQ(profile.header("cache-control"), "no-store");
}

// ---------------------------------------------------------------------------------------------
// API description

TEST(ProfilesDoc, OperationsAndSchemas) {
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    std::vector<std::string> ids;
    // Collects the operations whose sole tag is "profiles". The ids are sorted before comparing,
    // so the order of paths in the document doesn't matter here.
    for (auto& [path, item] : doc["paths"].items())
        for (auto& [method, op] : item.items())
            if (op["tags"] == nlohmann::ordered_json::array({"profiles"})) ids.push_back(op["operationId"]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"delete_avatar", "get_avatar", "get_profile", "my_profile", "put_avatar",
                                             "update_profile"}));
    // doc is const, and operator[] on a const JSON object requires the key to exist; a missing
    // path isn't reported as a normal test failure.
    const auto& users = doc["paths"]["/api/users/{username}"]["get"];
    EXPECT_FALSE(users.contains("security"));
    EXPECT_EQ(users["parameters"].dump(), R"([{"name":"username","in":"path","required":true,"schema":{"type":"string"}}])");
    const auto& avatar = doc["paths"]["/api/users/{username}/avatar"]["get"];
    EXPECT_EQ(avatar["responses"]["200"].dump(), R"({"description":"The avatar image"})");
    const auto& put = doc["paths"]["/api/me/avatar"]["put"];
    // The limit named here has to agree with the 1048576 bytes the upload accepts.
    EXPECT_EQ(put["requestBody"]["description"], "PNG, JPEG, WebP or GIF, at most 1 MiB");
    EXPECT_EQ(put["requestBody"]["content"]["image/png"]["schema"].dump(),
              R"({"type":"array","items":{"type":"integer","format":"int32","minimum":0}})");
    std::vector<std::string> statuses;
    for (auto& [k, v] : put["responses"].items()) statuses.push_back(k);
    // Not sorted, so the order of the responses in the document is checked as well.
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "413", "415"}));
    EXPECT_EQ(doc["paths"]["/api/me/avatar"]["delete"]["responses"].size(), 1u);

    const auto& schemas = doc["components"]["schemas"];
    // avatar_url is missing from the required members because it may be null, though the answers
    // above do include it.
    EXPECT_EQ(schemas["PublicProfile"]["required"].dump(),
              R"(["id","username","display_name","bio","links","joined_at","stats","items"])");
    EXPECT_EQ(schemas["PublicProfile"]["properties"]["avatar_url"]["type"].dump(), R"(["string","null"])");
    // The number has to match the 24 items the profile returns.
    EXPECT_EQ(schemas["PublicProfile"]["properties"]["items"]["description"], "Up to 24 newest public community items.");
    // No member is required, in line with the edit route accepting "{}".
    EXPECT_FALSE(schemas["ProfileUpdate"].contains("required"));
    EXPECT_EQ(schemas["ProfileUpdate"]["properties"]["links"].dump(),
              R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/ProfileLink"}})");
    EXPECT_EQ(schemas["ProfileStats"]["required"].dump(), R"(["items","likes","downloads"])");
    EXPECT_TRUE(schemas.contains("CommunityItem"));
    EXPECT_TRUE(schemas.contains("AuthorRef"));
    EXPECT_TRUE(schemas.contains("ParentRef"));
}

}  // namespace
}  // namespace zd
