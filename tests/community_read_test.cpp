/*
 * Checks the read side of the community catalogue: who may see an item, how lists are sorted,
 * filtered and cut, when a download is counted, and what lineage, tags, thumbnails and blobs
 * answer. The tests write rows straight into the database with `add_item` and `add_version`, then
 * read them back. Most go through `Fixture`, which sends requests to an in-process service. The
 * sort and download-count tests call the transaction functions directly, because they must choose
 * the clock themselves. One test drives a running server process, and the last compares the
 * generated API description.
 */
#include "routes/community_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blobstore.hpp"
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
using nlohmann::json;
using routes::community::ListRequest;
using zd::auth::AuthUser;
using zd::auth::MaybeUser;

// One day in milliseconds: 24 * 60 * 60 * 1000. The timestamps in these tests use the same unit,
// so dividing one by this value gives its day number.
constexpr std::int64_t kDay = 86400000;

// The returned string is used as `users.id` from then on: as an item's author, in the fixture's
// updates and for session tokens. The username is passed for two of the arguments, so both hold
// the same text.
std::string add_user(Db& db, const std::string& username) {
    return db.run_sync(
        [&](Tx& tx) { return routes::auth::insert_user(tx, username, username, std::nullopt, "x", false); });
}

// A catalogue item as written by publishing: its row, its full-text row (same rowid), its tag rows
// and its versions.
struct Item {
    // Tests fill these fields with designated initialisers, which C++ accepts only in declaration
    // order. Moving a field here breaks the calls that name it together with a neighbour.
    std::string id;
    std::string author;  // user id
    // The defaults describe a publicly visible item, so a test names just the fields it is about.
    std::string status = "public";
    // Milliseconds. `add_item` stores the same value as `updated_at`.
    std::int64_t created_at = 1000;
    // An empty name is replaced by "item " plus the id when the row is written, which is where
    // names such as "item root" in the lineage test come from.
    std::string name = "";
    std::string summary = "";
    std::string description = "";
    std::string kind = "palette";
    std::string license = "CC-BY-4.0";
    std::vector<std::string> tags = {};
    std::int64_t likes = 0;
    std::int64_t downloads = 0;
    std::int64_t remixes = 0;
    // When set, the row also gets a parent version of 1; otherwise both parent columns are null.
    std::optional<std::string> parent_id = std::nullopt;
    // Written to the row unchecked, which lets a test store a preview id that is not a blob id.
    std::optional<std::string> preview_sha = std::nullopt;
    // Fills the item's own version column and nothing else. A test that reads a version or
    // downloads the item has to call `add_version` as well.
    std::int64_t version = 1;
};

// Writes all rows of one item in a single transaction. The author must already be in `users`: the
// full-text row is built from a join with that table, and without a match the join yields nothing,
// so the item would be missing from the index.
void add_item(Db& db, const Item& it) {
    db.run_sync([&](Tx& tx) {
        const std::string name = it.name.empty() ? "item " + it.id : it.name;
        // The tags are stored three ways: as a JSON array on the item row, as one space-separated
        // text in the full-text row, and as one row per tag. The tags "neon" and "grid" become
        // `["neon","grid"]`, then "neon grid", then two rows.
        json tags = it.tags;
        tx.exec("INSERT INTO community_items (id, kind, author_id, name, summary, description, license, tags, version, "
                "parent_id, parent_version, status, likes, downloads, remixes, preview_sha, size, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 7, ?17, ?17)",
                Params{it.id, it.kind, it.author, name, it.summary, it.description, it.license, tags.dump(), it.version,
                       it.parent_id, it.parent_id ? std::optional<std::int64_t>(1) : std::nullopt, it.status, it.likes,
                       it.downloads, it.remixes, it.preview_sha, it.created_at});
        std::string joined;
        for (const auto& t : it.tags) joined += (joined.empty() ? "" : " ") + t;
        // Has to run after the item insert, because it copies that row's `rowid`. The shared rowid
        // is what links a full-text hit back to its item.
        tx.exec("INSERT INTO community_fts (rowid, name, summary, description, tags, author) SELECT i.rowid, i.name, "
                "i.summary, i.description, ?2, u.username FROM community_items i JOIN users u ON u.id = i.author_id "
                "WHERE i.id = ?1",
                Params{it.id, joined});
        for (const auto& t : it.tags)
            tx.exec("INSERT INTO community_tags (item_id, tag) VALUES (?1, ?2)", Params{it.id, t});
    });
}

// Adds one version without touching the item's own version column or the blob link table. The
// version number doubles as `created_at`, and the changelog is "log " plus the number, so a test
// can predict both: version 4 has time 4 and "log 4". A reason is stored just for a rejected
// version.
void add_version(Db& db, const std::string& item, std::int64_t v, const std::string& review = "approved",
                 const std::string& blobs = "[]") {
    db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO community_versions (item_id, version, name, changelog, data, blobs, size, sha256, "
                "created_at, review, review_reason) VALUES (?1, ?2, 'v', ?3, '{\"v\":1}', ?4, 3, 'dsha', ?2, ?5, ?6)",
                Params{item, v, "log " + std::to_string(v), blobs, review,
                       review == "rejected" ? std::optional<std::string>("broken") : std::nullopt});
    });
}

// Keeps the order of the response, so comparing the result checks sorting as well as membership.
// An entry without an id throws and fails the test.
std::vector<std::string> ids_of(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.at("id").get<std::string>());
    return out;
}

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, which then fails the comparison with the expected bytes.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The service over a fresh state with four callers: ann (an author), bob (another user), root
// (an administrator), cy (blocked in the catalogue) and dee (disabled account).
struct Fixture {
    // Must stay declared before `service`: members are initialised in declaration order, and the
    // service is built from this state. Destruction runs the other way round, so the service goes
    // first.
    test::TestState t;
    http::Service service;
    // User ids, not names. cy and dee get no token below, since they matter here as authors of
    // items and do not call the service.
    std::string ann, bob, root, cy, dee;
    std::string ann_tok, bob_tok, root_tok;

    // `adjust` changes the configuration before the state is built, for example to switch the
    // catalogue off. The users are inserted first because the updates that follow look them up by
    // id; an update for an id that does not exist would change nothing and raise no error.
    explicit Fixture(const std::function<void(Config&)>& adjust = {})
        : t(adjust), service(t.state(), routes::api_router(1 << 20)) {
        ann = add_user(db(), "ann");
        bob = add_user(db(), "bob");
        root = add_user(db(), "root");
        cy = add_user(db(), "cy");
        dee = add_user(db(), "dee");
        db().run_sync([&](Tx& tx) {
            tx.exec("UPDATE users SET is_admin = 1 WHERE id = ?1", Params{root});
            tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{dee});
            tx.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 1)", Params{cy});
        });
        ann_tok = test::session_token(state(), ann);
        bob_tok = test::session_token(state(), bob);
        root_tok = test::session_token(state(), root);
    }
    AppState& state() { return t.state(); }
    Db& db() { return state().db; }
    // An empty token stands for an anonymous caller, which is the default.
    http::Response call(const std::string& target, const std::string& token = {}, const std::string& method = "GET") {
        return test::call(service, method, target, token);
    }
    // Uses EXPECT rather than ASSERT because a function that returns a value cannot contain a
    // fatal assertion. After a wrong status the failure is recorded and the body is still parsed,
    // which throws if it is not JSON.
    json get_json(const std::string& target, const std::string& token = {}) {
        auto r = call(target, token);
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return json::parse(r.body);
    }
    // Reads the stored counter rather than a response, so a test can tell that a request left it
    // alone.
    std::int64_t downloads(const std::string& id) {
        return test::count(db(), "SELECT downloads FROM community_items WHERE id = ?1", Params{id});
    }
    // Stores `bytes` as a blob file and its row.
    std::string put_blob(const std::string& bytes, const std::string& content_type,
                         std::optional<std::int64_t> recorded = std::nullopt) {
        // The file path is derived from the hash of the content, so the stored file and its id
        // agree from the start.
        const std::string sha = crypto::sha256_hex(bytes);
        const fs::path p = state().blobs.path(sha);
        fs::create_directories(p.parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the row is written or the blob is requested.
        std::ofstream(p, std::ios::binary) << bytes;
        db().run_sync([&](Tx& tx) {
            // `recorded` lets a test store a size that differs from the real one. Without it the
            // row gets the true byte count.
            tx.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES (?1, ?2, ?3, 1)",
                    Params{sha, recorded.value_or(static_cast<std::int64_t>(bytes.size())), content_type});
        });
        return sha;
    }
    // Ties a blob to one version of an item. A blob with a row and a file but no such link answers
    // 404 to all four callers in the blob reach test, so a test that wants a blob served must call
    // this too.
    void link_blob(const std::string& sha, const std::string& item, std::int64_t version) {
        db().run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO community_blobs (sha256, item_id, version) VALUES (?1, ?2, ?3)", Params{sha, item, version});
        });
    }
};

// ---- visibility ----

struct VisibilityCase {
    // The expected status for one item, by caller: anonymous, ann, bob and root, in that order.
    const char* item;
    int anon, author, other, admin;
};

// Sends 7 items * 4 callers * 5 routes = 140 requests and expects the five routes to agree on who
// may see an item. A route that applied a different rule would show up as a single failing
// combination, named in the message.
TEST(CommunityRead, EveryVisibilityCaseOnDetailVersionLineageAndThumb) {
    Fixture f;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    // One blob serves as preview for all six items, so a 404 from the thumbnail route is caused by
    // the item's visibility and not by a lacking picture.
    const std::string sha = f.put_blob(png, "image/png");
    add_item(f.db(), {.id = "pub", .author = f.ann, .preview_sha = sha});
    add_item(f.db(), {.id = "pend", .author = f.ann, .status = "pending", .preview_sha = sha});
    add_item(f.db(), {.id = "hid", .author = f.ann, .status = "hidden", .preview_sha = sha});
    add_item(f.db(), {.id = "del", .author = f.ann, .status = "deleted", .preview_sha = sha});
    add_item(f.db(), {.id = "blk", .author = f.cy, .preview_sha = sha});
    add_item(f.db(), {.id = "dis", .author = f.dee, .preview_sha = sha});
    // Each item gets an approved version 1, so the version and download routes have something to
    // return and a 404 there comes from the visibility rule.
    for (auto id : {"pub", "pend", "hid", "del", "blk", "dis"}) add_version(f.db(), id, 1);

    // Pending and hidden items are open to their author and to the administrator. Deleted items,
    // and items whose author is blocked or disabled, are open to the administrator alone. A
    // refusal has the same status as an id that does not exist, so the status does not tell the
    // two apart.
    const VisibilityCase cases[] = {
        {"pub", 200, 200, 200, 200}, {"pend", 404, 200, 404, 200}, {"hid", 404, 200, 404, 200},
        {"del", 404, 404, 404, 200}, {"blk", 404, 404, 404, 200},  {"dis", 404, 404, 404, 200},
        {"nope", 404, 404, 404, 404},
    };
    for (const auto& c : cases) {
        // "author" is ann for every case; for blk and dis ann is just another user.
        const std::pair<std::string, int> callers[] = {
            {"", c.anon}, {f.ann_tok, c.author}, {f.bob_tok, c.other}, {f.root_tok, c.admin}};
        for (const auto& [tok, want] : callers) {
            const std::string base = std::string("/api/community/items/") + c.item;
            for (const std::string suffix : {"", "/versions/1", "/lineage", "/thumb", "/download"})
                EXPECT_EQ(f.call(base + suffix, tok).status, want) << base + suffix << " as " << (tok.empty() ? "anon" : tok);
        }
    }
}

// The creation times fall from 6 to 0 in the order of insertion, so "newest first" returns the
// items in the order they are written here and the expected lists can be read off directly.
TEST(CommunityRead, PublicListShowsOnlyListedItemsAndMineShowsOwnNonDeleted) {
    Fixture f;
    add_item(f.db(), {.id = "pub", .author = f.ann, .created_at = 6});
    add_item(f.db(), {.id = "pend", .author = f.ann, .status = "pending", .created_at = 5});
    add_item(f.db(), {.id = "hid", .author = f.ann, .status = "hidden", .created_at = 4});
    add_item(f.db(), {.id = "del", .author = f.ann, .status = "deleted", .created_at = 3});
    add_item(f.db(), {.id = "blk", .author = f.cy, .created_at = 2});
    add_item(f.db(), {.id = "dis", .author = f.dee, .created_at = 1});
    add_item(f.db(), {.id = "bobs", .author = f.bob, .created_at = 0});

    // The list is the same for anonymous, ann, bob and root. Ann does not see her own pending item
    // in it, and root does not see the hidden ones; those rights apply to the single-item routes.
    // The total is 2, so it leaves out the unlisted rows too.
    for (const std::string tok : {std::string(), f.ann_tok, f.bob_tok, f.root_tok}) {
        const json page = f.get_json("/api/community/items", tok);
        EXPECT_EQ(ids_of(page["items"]), (std::vector<std::string>{"pub", "bobs"}));
        EXPECT_EQ(page["total"], 2);
    }
    // Searching for a blocked or disabled author's name finds nothing either.
    EXPECT_EQ(f.get_json("/api/community/items?author=cy")["total"], 0);
    EXPECT_EQ(f.get_json("/api/community/items?author=dee")["total"], 0);

    // The caller's own list adds pending and hidden items but leaves out the deleted one: ann
    // wrote four items and gets three.
    const json mine = f.get_json("/api/community/items?mine=true", f.ann_tok);
    EXPECT_EQ(ids_of(mine["items"]), (std::vector<std::string>{"pub", "pend", "hid"}));
    EXPECT_EQ(mine["total"], 3);
    // Three ways to be refused: asking for one's own items without being signed in is 401, a flag
    // value other than the accepted spelling is 400, and a bad token is 401 even though the plain
    // list is open to anonymous callers.
    EXPECT_EQ(f.call("/api/community/items?mine=true").status, 401);
    EXPECT_EQ(f.call("/api/community/items?mine=1", f.ann_tok).status, 400);
    EXPECT_EQ(f.call("/api/community/items", "not-a-token").status, 401);
}

TEST(CommunityRead, PendingVersionAndLikesOnlyForTheirViewer) {
    Fixture f;
    add_item(f.db(), {.id = "pub", .author = f.ann});
    // Sets the pending version on the item row directly; the list shows it without a matching
    // version row. The like belongs to bob, so author and liker are different callers.
    f.db().run_sync([&](Tx& tx) {
        tx.exec("UPDATE community_items SET pending_version = 2 WHERE id = 'pub'");
        tx.exec("INSERT INTO community_likes (item_id, user_id, created_at) VALUES ('pub', ?1, 1)", Params{f.bob});
    });
    // The private value is null for other callers and the member stays in the object, so its
    // absence need not be handled. The entry is copied out because the parsed page is a temporary.
    const json anon = f.get_json("/api/community/items")["items"][0];
    EXPECT_TRUE(anon["pending_version"].is_null());
    EXPECT_EQ(anon["liked_by_me"], false);
    const json author = f.get_json("/api/community/items", f.ann_tok)["items"][0];
    EXPECT_EQ(author["pending_version"], 2);
    const json liker = f.get_json("/api/community/items", f.bob_tok)["items"][0];
    EXPECT_EQ(liker["liked_by_me"], true);
    EXPECT_TRUE(liker["pending_version"].is_null());
}

// ---- listing: sorts, filters, paging ----

TEST(CommunityList, SortsAndTieBreaks) {
    // A bare database without the service, so that `list_tx` can be given a fixed time. "u" is the
    // id that the items below name as their author.
    test::TempDb t;
    t.add_user("u", "u", "U");
    // Puts s6, created at 0, ten days before the others. With now at `base + 3000` its popularity
    // is divided by 10 + 2 = 12, while the others are divided by about 2, so its ten likes are not
    // enough to lift it off the last place.
    const std::int64_t base = 10 * kDay;
    // s2 and s5 tie on likes, downloads and creation time: the later row comes first.
    add_item(t.db, {.id = "s1", .author = "u", .created_at = base + 1000, .likes = 5, .downloads = 1});
    add_item(t.db, {.id = "s2", .author = "u", .created_at = base + 2000, .likes = 5, .downloads = 3});
    add_item(t.db, {.id = "s3", .author = "u", .created_at = base + 2000, .likes = 1, .downloads = 3});
    add_item(t.db, {.id = "s4", .author = "u", .created_at = base + 3000, .remixes = 2});
    add_item(t.db, {.id = "s5", .author = "u", .created_at = base + 2000, .likes = 5, .downloads = 3});
    // Old and much liked: first by likes, last by popularity, which divides by age in days + 2.
    add_item(t.db, {.id = "s6", .author = "u", .created_at = 0, .likes = 10});

    struct Case {
        const char* sort;
        std::vector<std::string> order;
    };
    // Ties show the secondary keys. Under "new", s2, s3 and s5 share a creation time and come out
    // as s5, s3, s2, the later row first. Under "downloads" the same three have 3 each, and s3
    // stays ahead of s2 although it has fewer likes, so likes do not break that tie. s4 and s6
    // both have none, and the newer s4 leads.
    const Case cases[] = {
        {"new", {"s4", "s5", "s3", "s2", "s1", "s6"}},
        {"relevance", {"s4", "s5", "s3", "s2", "s1", "s6"}},  // without a search: as new
        {"top", {"s6", "s5", "s2", "s1", "s3", "s4"}},
        {"downloads", {"s5", "s3", "s2", "s1", "s4", "s6"}},
        {"popular", {"s5", "s2", "s1", "s4", "s3", "s6"}},
    };
    for (const auto& c : cases) {
        ListRequest req;
        req.sort = c.sort;
        // The time is part of the request, so the age used by "popular" does not depend on when
        // the test runs.
        req.now = base + 3000;
        // More than the six items, so this first call returns the whole order in one page.
        req.limit = 100;
        auto page = t.db.run_sync([&](Tx& tx) { return routes::community::list_tx(tx, req); });
        std::vector<std::string> got;
        for (const auto& i : page.items) got.push_back(i.id);
        EXPECT_EQ(got, c.order) << c.sort;
        EXPECT_EQ(page.total, 6);
        // Consecutive pages of two neither repeat nor skip an item.
        std::vector<std::string> paged;
        // Reads offsets 0, 2 and 4, each in its own transaction. The joined pages equal the full
        // order only if the sort leaves no tie undecided; with an undecided tie, two queries could
        // place the same item differently. The total stays 6 whatever the page size.
        for (std::int64_t off = 0; off < 6; off += 2) {
            req.limit = 2;
            req.offset = off;
            auto p = t.db.run_sync([&](Tx& tx) { return routes::community::list_tx(tx, req); });
            EXPECT_EQ(p.total, 6);
            for (const auto& i : p.items) paged.push_back(i.id);
        }
        EXPECT_EQ(paged, c.order) << c.sort << " paged";
    }
}

// The two words in `lan+glo` are "lan" and "glo", since a plus sign in a query stands for a space.
// "indesc" has "lantern" but no word starting with "glo", so it drops out and the two "glow" items
// remain.
TEST(CommunityList, SearchRanksByWeightedColumnsAndFiltersOtherSorts) {
    Fixture f;
    // "lantern" in the name outweighs it in the description, even for an older item.
    add_item(f.db(), {.id = "inname", .author = f.ann, .created_at = 1, .name = "Lantern glow"});
    add_item(f.db(), {.id = "indesc", .author = f.ann, .created_at = 2, .name = "Other",
                      .description = "a lantern somewhere in a long text about many other things"});
    // Matches none of the word searches, so its absence shows that a search filters. It returns in
    // the punctuation-only query, where no text search takes place.
    add_item(f.db(), {.id = "nomatch", .author = f.ann, .created_at = 3, .name = "Candle"});
    // Same length, found without its accent: ties with "inname" and comes first as the newer.
    add_item(f.db(), {.id = "accent", .author = f.bob, .created_at = 4, .name = "Lánterna glow"});

    // The two name matches tie, so the newer "accent" (4) goes before "inname" (1). "indesc" (2)
    // is newer than "inname" yet comes last, because rank is compared before age.
    json page = f.get_json("/api/community/items?q=lantern");
    EXPECT_EQ(ids_of(page["items"]), (std::vector<std::string>{"accent", "inname", "indesc"}));
    EXPECT_EQ(page["total"], 3);
    // Another sort filters by the match but orders by its own keys.
    page = f.get_json("/api/community/items?q=lant&sort=new");
    // "lant" finds the same three items, now ordered by creation time alone: 4, 2, 1.
    EXPECT_EQ(ids_of(page["items"]), (std::vector<std::string>{"accent", "indesc", "inname"}));
    // Every word must be a prefix of a word of the row; the author's name is searched too.
    EXPECT_EQ(ids_of(f.get_json("/api/community/items?q=lan+glo")["items"]), (std::vector<std::string>{"accent", "inname"}));
    EXPECT_EQ(ids_of(f.get_json("/api/community/items?q=bob")["items"]), (std::vector<std::string>{"accent"}));
    // Punctuation only: no text search, newest first.
    EXPECT_EQ(ids_of(f.get_json("/api/community/items?q=%22*%29(")["items"]),
              (std::vector<std::string>{"accent", "nomatch", "indesc", "inname"}));
    // A search combined with a filter applies both.
    EXPECT_EQ(ids_of(f.get_json("/api/community/items?q=lantern&author=ann")["items"]),
              (std::vector<std::string>{"inname", "indesc"}));
}

TEST(CommunityList, FiltersClampingAndRefusals) {
    Fixture f;
    // The times 3, 2 and 1 make a, b, c the newest-first order, so each expected list below is a
    // subset in that order.
    add_item(f.db(), {.id = "a", .author = f.ann, .created_at = 3, .kind = "pattern", .tags = {"neon", "grid"}});
    add_item(f.db(), {.id = "b", .author = f.bob, .created_at = 2, .license = "MIT", .tags = {"neon"}});
    add_item(f.db(), {.id = "c", .author = f.ann, .created_at = 1});

    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    // The filters treat an empty value differently: a tag with nothing left is ignored and returns
    // all three items, while an empty license is compared as it is and matches none. Author names
    // are compared with case. An offset past the end gives an empty page rather than an error, and
    // an unknown parameter is ignored.
    const Case cases[] = {
        {"kind=pattern", {"a"}},
        {"tag=%20%23NEON%20", {"a", "b"}},  // trimmed, "#" removed, lower-cased
        {"tag=%23%23", {"a", "b", "c"}},    // nothing left: no tag filter
        {"tag=%23%20neon", {}},             // the trim comes first, so the space stays
        {"license=MIT", {"b"}},
        {"license=", {}},
        {"author=ann", {"a", "c"}},
        {"author=Ann", {}},
        {"offset=5", {}},
        {"unknown=1", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        const json page = f.get_json(std::string("/api/community/items?") + c.query);
        EXPECT_EQ(ids_of(page["items"]), c.ids) << c.query;
    }
    // The total counts the matches before paging, so it stays 3 when the page itself is empty.
    EXPECT_EQ(f.get_json("/api/community/items?offset=5")["total"], 3);

    struct Clamp {
        const char* query;
        std::int64_t limit, offset;
    };
    // A limit is forced into 1 to 100 and an offset into 0 to 100000; without a value they are 24
    // and 0. So -5 becomes 1, 1000 becomes 100, and 200000 becomes 100000. The response reports
    // the adjusted numbers, not the requested ones.
    const Clamp clamps[] = {{"limit=0", 1, 0},       {"limit=-5", 1, 0},          {"limit=1000", 100, 0},
                            {"offset=-1", 24, 0},    {"offset=200000", 24, 100000}, {"", 24, 0}};
    for (const auto& c : clamps) {
        const json page = f.get_json(std::string("/api/community/items?") + c.query);
        EXPECT_EQ(page["limit"], c.limit) << c.query;
        EXPECT_EQ(page["offset"], c.offset) << c.query;
        // An upper bound and not an equality, since there are just three items to return.
        EXPECT_LE(page["items"].size(), static_cast<std::size_t>(c.limit));
    }

    // Kinds and sorts are compared with case, and the message lists the accepted values in a fixed
    // order. Changing either list changes this text.
    auto r = f.call("/api/community/items?kind=Pattern");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["message"],
              "kind must be one of pattern, palette, picture, rig, profile, preset, script, plugin, show");
    // An empty kind is refused, unlike the empty license above, which merely finds nothing.
    EXPECT_EQ(f.call("/api/community/items?kind=").status, 400);
    r = f.call("/api/community/items?sort=New");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["message"], "sort must be one of new, popular, top, downloads, relevance");
    // A repeated parameter is an error and not a choice of the first or last value.
    EXPECT_EQ(f.call("/api/community/items?q=a&q=b").status, 400);
    // A number out of range is adjusted, but text that is not a number is refused.
    EXPECT_EQ(f.call("/api/community/items?limit=ten").status, 400);
    // mine comes before kind: the first failing check answers.
    EXPECT_EQ(f.call("/api/community/items?mine=true&kind=x").status, 401);
}

// ---- detail, versions, downloads ----

TEST(CommunityItem, VersionListFollowsTheReviewRule) {
    Fixture f;
    // Version 2 is the current one. Versions 3 and 4 are later but pending and rejected, so the
    // list has entries that some callers may see and others may not.
    add_item(f.db(), {.id = "it", .author = f.ann, .version = 2});
    add_version(f.db(), "it", 1);
    add_version(f.db(), "it", 2);
    add_version(f.db(), "it", 3, "pending");
    add_version(f.db(), "it", 4, "rejected");

    // Collects the version numbers in response order, so the comparisons below also check that the
    // newest comes first.
    auto versions = [&](const std::string& tok) {
        std::vector<std::int64_t> out;
        const json detail = f.get_json("/api/community/items/it", tok);
        for (const auto& v : detail["versions"]) out.push_back(v["version"]);
        return out;
    };
    EXPECT_EQ(versions(""), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(versions(f.bob_tok), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(versions(f.ann_tok), (std::vector<std::int64_t>{4, 3, 2, 1}));
    EXPECT_EQ(versions(f.root_tok), (std::vector<std::int64_t>{4, 3, 2, 1}));
    // Parsed as `ordered_json` because plain `json` sorts object members by name, which would hide
    // a change in their order. The creation time 4 and the text "log 4" follow from how
    // `add_version` fills the row.
    const auto v4 = nlohmann::ordered_json::parse(f.call("/api/community/items/it", f.ann_tok).body)["versions"][0];
    EXPECT_EQ(v4.dump(), R"({"version":4,"name":"v","changelog":"log 4","size":3,"sha256":"dsha","created_at":4,)"
                         R"("review":"rejected","review_reason":"broken"})");

    // For bob a version he may not see and for ann a version that does not exist both answer 404.
    // A version that is not a number fails earlier, with 400.
    EXPECT_EQ(f.call("/api/community/items/it/versions/3", f.bob_tok).status, 404);
    EXPECT_EQ(f.call("/api/community/items/it/versions/3", f.ann_tok).status, 200);
    EXPECT_EQ(f.call("/api/community/items/it/versions/9", f.ann_tok).status, 404);
    EXPECT_EQ(f.call("/api/community/items/it/versions/abc").status, 400);
    const json full = f.get_json("/api/community/items/it/versions/1");
    EXPECT_EQ(full["data_version"], 1);
    EXPECT_EQ(full["changelog"], "log 1");
    // The detail is one flat object: description follows the item's last member.
    const json detail = f.get_json("/api/community/items/it");
    std::vector<std::string> keys;
    // Uses the ordered parser again so that the position of each member can be checked. Of the 23
    // members, indexes 0 to 20 end with `updated_at` and `description` follows at 21.
    const auto flat = nlohmann::ordered_json::parse(f.call("/api/community/items/it").body);
    for (auto& [k, v] : flat.items()) keys.push_back(k);
    // Fatal on purpose: the fixed indexes below would read past the end of a shorter vector.
    ASSERT_EQ(keys.size(), 23u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[20], "updated_at");
    EXPECT_EQ(keys[21], "description");
    EXPECT_EQ(detail["versions"].size(), 2u);
}

TEST(CommunityDownload, CountsOncePerDownloaderAndUtcDay) {
    test::TempDb t;
    // The ids are chosen by hand here, so the stored key for bob, "u:bob", can be written out in
    // the last check.
    t.add_user("ann", "ann", "Ann");
    t.add_user("bob", "bob", "Bob");
    t.add_user("root", "root", "Root");
    add_item(t.db, {.id = "it", .author = "ann", .version = 2});
    add_item(t.db, {.id = "hid", .author = "ann", .status = "hidden"});
    add_version(t.db, "it", 1);
    add_version(t.db, "it", 2);
    add_version(t.db, "hid", 1);
    const MaybeUser bob = AuthUser{"bob", "bob", false, "s", "1.1.1.1"};
    const MaybeUser ann = AuthUser{"ann", "ann", false, "s", "1.1.1.1"};
    const MaybeUser root = AuthUser{"root", "root", true, "s", "1.1.1.1"};
    // Each call is its own transaction with an explicit time and address, so day changes and
    // different downloaders can be acted out without waiting or opening connections.
    auto dl = [&](const std::string& id, const MaybeUser& v, std::int64_t now, std::optional<std::int64_t> ver = std::nullopt,
                  const std::string& ip = "10.0.0.1") {
        return t.db.run_sync(
            [&](Tx& tx) { return routes::community::download_tx(tx, id, ver, v, ip, now, true); });
    };
    auto count = [&] { return t.count("SELECT downloads FROM community_items WHERE id = 'it'"); };
    // The first millisecond of day 20000. One millisecond earlier divides down to 19999, so the
    // two sides of the boundary are different days.
    const std::int64_t midnight = 20000 * kDay;

    // The first answer already shows the raised count; again the same day adds nothing.
    EXPECT_EQ(dl("it", std::nullopt, midnight - 5000).item.downloads, 1);
    // Both times so far lie in day 19999, so the second call finds the first one's record and
    // leaves the count at 1.
    EXPECT_EQ(dl("it", std::nullopt, midnight - 1).item.downloads, 1);
    // 23:59:59.999 and 00:00:00.000 of the next day are two days.
    EXPECT_EQ(dl("it", std::nullopt, midnight).item.downloads, 2);
    // Another address is another downloader; a signed-in user is keyed by id, not address.
    EXPECT_EQ(dl("it", std::nullopt, midnight, std::nullopt, "10.0.0.2").item.downloads, 3);
    EXPECT_EQ(dl("it", bob, midnight, 1, "10.0.0.1").item.downloads, 4);
    // Changes both the version and the address. Neither is part of what makes a download new, so
    // the count stays at 4.
    const auto v2 = dl("it", bob, midnight + 10, 2, "10.0.0.9");
    EXPECT_EQ(v2.item.downloads, 4);  // another version, same day: counted once
    EXPECT_EQ(v2.data_version, 2);
    // The author never counts; an administrator counts like anyone on a public item.
    EXPECT_EQ(dl("it", ann, midnight).item.downloads, 4);
    EXPECT_EQ(dl("it", root, midnight).item.downloads, 5);
    // A hidden item is never counted, whoever fetches it.
    dl("hid", root, midnight);
    dl("hid", ann, midnight);
    EXPECT_EQ(t.count("SELECT downloads FROM community_items WHERE id = 'hid'"), 0);
    // A version that does not exist answers 404 and counts nothing.
    EXPECT_EQ(test::outcome([&] { dl("it", std::nullopt, midnight, 7, "10.0.0.3"); }).status, 404);
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM community_downloads"), 5);
    // The same address has one row for each of the two days.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM community_downloads WHERE who = 'ip:10.0.0.1'"), 2);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM community_downloads WHERE who = 'u:bob' AND day = 20000"), 1);
}

TEST(CommunityDownload, RouteCountsGetButNotHeadAndKeysAnonymousCallersByAddress) {
    // With the proxy trusted, the caller's address is taken from the forwarding header. That is
    // how this test plays several anonymous callers through one in-process service.
    Fixture f([](Config& c) { c.trust_proxy = true; });
    add_item(f.db(), {.id = "it", .author = f.ann});
    add_version(f.db(), "it", 1);
    // Builds the request by hand because `Fixture::call` has no way to add a header.
    auto from = [&](const std::string& ip, const std::string& method, const std::string& target = "/api/community/items/it/download") {
        auto req = test::api_request(method, target);
        req.headers.append("x-forwarded-for", ip);
        return test::run_sync(f.service.handle(req));
    };
    EXPECT_EQ(from("10.0.0.1", "HEAD").status, 200);
    EXPECT_EQ(f.downloads("it"), 0);
    // Checks the table as well as the counter: a record left by HEAD would make the GET below look
    // like a repeat from the same address, and its count would stay at 0.
    EXPECT_EQ(f.db().run_sync([](Tx& tx) {
        return tx.row("SELECT COUNT(*) FROM community_downloads", Params{}, [](const Row& r) { return r.i64(0); });
    }), 0);
    // The count goes 1 for the first address, stays there for its repeat, and becomes 2 with the
    // second address.
    auto r = from("10.0.0.1", "GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["downloads"], 1);
    EXPECT_EQ(from("10.0.0.1", "GET").status, 200);
    EXPECT_EQ(from("10.0.0.2", "GET").status, 200);
    EXPECT_EQ(f.downloads("it"), 2);
    EXPECT_EQ(from("10.0.0.3", "GET", "/api/community/items/it/download?version=").status, 400);
    EXPECT_EQ(from("10.0.0.3", "GET", "/api/community/items/it/download?version=1&version=1").status, 400);
    EXPECT_EQ(from("10.0.0.3", "GET", "/api/community/items/it/download?version=5").status, 404);
    EXPECT_EQ(from("10.0.0.3", "GET", "/api/community/items/it/download?version=1&other=x").status, 200);
    EXPECT_EQ(f.downloads("it"), 3);
}

// ---- lineage ----

TEST(CommunityLineage, RemixesAncestorsLimitsAndHiddenNames) {
    Fixture f;
    // The tree is gp -> root -> c1 -> c1a, with c2 and c3 also under root and c3a under c3. The
    // item "root" is unrelated to the user of that name.
    add_item(f.db(), {.id = "gp", .author = f.bob, .status = "deleted", .created_at = 1});
    add_item(f.db(), {.id = "root", .author = f.ann, .created_at = 2, .parent_id = "gp"});
    add_item(f.db(), {.id = "c1", .author = f.bob, .created_at = 5, .parent_id = "root"});
    add_item(f.db(), {.id = "c2", .author = f.bob, .status = "hidden", .created_at = 4, .parent_id = "root"});
    add_item(f.db(), {.id = "c3", .author = f.bob, .status = "deleted", .created_at = 3, .parent_id = "root"});
    add_item(f.db(), {.id = "c3a", .author = f.bob, .created_at = 6, .parent_id = "c3"});
    add_item(f.db(), {.id = "c1a", .author = f.ann, .created_at = 7, .parent_id = "c1"});

    // Nodes come by depth and then by age: c2 (4) before c1 (5) at depth 1. The deleted c3 is
    // dropped and takes c3a with it, although c3a itself is public, because the walk does not
    // continue below a deleted item. The hidden c2 stays as a node, without its name.
    const json anon = f.get_json("/api/community/items/root/lineage");
    std::vector<std::string> ids;
    for (const auto& n : anon["remixes"]) ids.push_back(n["id"].get<std::string>() + "@" + std::to_string(n["depth"].get<int>()));
    EXPECT_EQ(ids, (std::vector<std::string>{"root@0", "c2@1", "c1@1", "c1a@2"}));
    EXPECT_TRUE(anon["remixes"][1]["name"].is_null());
    EXPECT_EQ(anon["remixes"][1]["author"], "bob");
    // Going up, a deleted item is kept so that the chain stays connected, but its name is null.
    // Ancestors have negative depths, with the parent at -1.
    ASSERT_EQ(anon["ancestors"].size(), 1u);
    EXPECT_EQ(anon["ancestors"][0]["id"], "gp");
    EXPECT_EQ(anon["ancestors"][0]["depth"], -1);
    EXPECT_TRUE(anon["ancestors"][0]["name"].is_null());
    EXPECT_EQ(nlohmann::ordered_json::parse(f.call("/api/community/items/root/lineage").body)["remixes"][0].dump(),
              R"({"id":"root","parent_id":"gp","parent_version":1,"name":"item root","author":"ann","version":1,)"
              R"("license":"CC-BY-4.0","likes":0,"created_at":2,"depth":0})");

    // Bob wrote both c2 and gp, so he sees their names, even that of the deleted gp, whose detail
    // page would answer him 404.
    const json owner = f.get_json("/api/community/items/root/lineage", f.bob_tok);
    EXPECT_EQ(owner["remixes"][1]["name"], "item c2");
    EXPECT_EQ(owner["ancestors"][0]["name"], "item gp");
    EXPECT_EQ(f.get_json("/api/community/items/root/lineage", f.root_tok)["ancestors"][0]["name"], "item gp");
    // A leaf: only itself among the remixes.
    const json lone = f.get_json("/api/community/items/c1a/lineage");
    EXPECT_EQ(lone["remixes"].size(), 1u);
    EXPECT_EQ(lone["ancestors"].size(), 3u);  // c1, root and the deleted gp
}

TEST(CommunityLineage, DepthAncestorAndSizeLimits) {
    Fixture f;
    // A chain of 41 items: l0 <- l1 <- ... <- l40.
    for (int i = 0; i <= 40; ++i) {
        // The creation time equals the index, and each parent is written before its child.
        Item it{.id = "l" + std::to_string(i), .author = f.ann, .created_at = i};
        if (i > 0) it.parent_id = "l" + std::to_string(i - 1);
        add_item(f.db(), it);
    }
    // Depths 0 to 8 make nine nodes, so l8 is the last and l9 onwards is cut off.
    const json top = f.get_json("/api/community/items/l0/lineage");
    ASSERT_EQ(top["remixes"].size(), 9u);  // the item and 8 generations
    EXPECT_EQ(top["remixes"][8]["id"], "l8");
    // Ancestors are listed from the nearest outwards: l39 at -1 down to l8 at -32, since 40 - 32 =
    // 8. The items l7 to l0 lie beyond the limit.
    const json bottom = f.get_json("/api/community/items/l40/lineage");
    ASSERT_EQ(bottom["ancestors"].size(), 32u);
    EXPECT_EQ(bottom["ancestors"][0]["id"], "l39");
    EXPECT_EQ(bottom["ancestors"][31]["id"], "l8");
    EXPECT_EQ(bottom["ancestors"][31]["depth"], -32);

    // 600 direct remixes: the item and the 499 oldest.
    f.db().run_sync([&](Tx& tx) {
        // Inserts the bare item rows in one transaction, without tags or full-text rows, which
        // lineage does not need. The times 1000 to 1599 fix which remixes count as the oldest.
        for (int i = 0; i < 600; ++i)
            tx.exec("INSERT INTO community_items (id, kind, author_id, name, license, version, status, parent_id, "
                    "created_at, updated_at) VALUES (?1, 'palette', ?2, 'r', 'MIT', 1, 'public', 'l40', ?3, ?3)",
                    Params{"r" + std::to_string(i), f.ann, 1000 + i});
    });
    // The limit of 500 includes the item itself, leaving room for r0 to r498. Index 499 is
    // therefore r498, and the remaining 101 remixes are left out.
    const json wide = f.get_json("/api/community/items/l40/lineage");
    ASSERT_EQ(wide["remixes"].size(), 500u);
    EXPECT_EQ(wide["remixes"][0]["id"], "l40");
    EXPECT_EQ(wide["remixes"][499]["id"], "r498");
}

// ---- tags, meta, thumbnails, blobs ----

TEST(CommunityTags, CountsPublicItemsOrdersAndCuts) {
    Fixture f;
    // "neon" is on three items but one of them is hidden, so its count is 2. "secret" and
    // "blocked" appear on no listed item and must not show up at all, not even with a count of 0.
    add_item(f.db(), {.id = "a", .author = f.ann, .kind = "pattern", .tags = {"neon", "grid"}});
    add_item(f.db(), {.id = "b", .author = f.ann, .tags = {"neon", "alpha"}});
    add_item(f.db(), {.id = "h", .author = f.ann, .status = "hidden", .tags = {"neon", "secret"}});
    add_item(f.db(), {.id = "x", .author = f.cy, .tags = {"blocked"}});
    // Returns the raw body, so the comparisons cover the order of the tags and of the members
    // inside each entry. Higher counts come first and equal counts go by name.
    auto tag_text = [&](const std::string& target) { return f.call(target).body; };
    EXPECT_EQ(tag_text("/api/community/tags"),
              R"([{"tag":"neon","count":2},{"tag":"alpha","count":1},{"tag":"grid","count":1}])");
    // Just item a is a pattern, so both its tags have a count of 1 and the names decide: "grid"
    // before "neon".
    EXPECT_EQ(tag_text("/api/community/tags?kind=pattern"), R"([{"tag":"grid","count":1},{"tag":"neon","count":1}])");
    // Here an unknown or empty kind gives an empty list, whereas the item list answers 400 for the
    // same values.
    EXPECT_EQ(f.get_json("/api/community/tags?kind=Pattern").dump(), "[]");
    EXPECT_EQ(f.get_json("/api/community/tags?kind=").dump(), "[]");
    // The tag cloud takes no caller: an invalid token changes nothing.
    EXPECT_EQ(f.call("/api/community/tags", "bad-token").status, 200);
    EXPECT_EQ(f.call("/api/community/tags?kind=a&kind=b").status, 400);

    // Adds the tags t1000 to t1119. The numbers all have four digits, so sorting them as text
    // gives the numeric order.
    f.db().run_sync([&](Tx& tx) {
        for (int i = 0; i < 120; ++i)
            tx.exec("INSERT INTO community_tags (item_id, tag) VALUES ('a', ?1)", Params{"t" + std::to_string(1000 + i)});
    });
    const json many = f.get_json("/api/community/tags");
    // There are 123 tags and the list stops at 100. After "neon", "alpha" and "grid" at 0 to 2,
    // t1000 stands at index 3, which puts t1096 at index 99.
    ASSERT_EQ(many.size(), 100u);
    EXPECT_EQ(many[0]["tag"], "neon");
    EXPECT_EQ(many[1]["tag"], "alpha");
    EXPECT_EQ(many[99]["tag"], "t1096");
}

TEST(CommunityMeta, ListsTablesAndLimitsAlsoWhenSwitchedOff) {
    // The switch is off for the whole test. The limit of 0 differs from a usual setting, so seeing
    // it in the answer shows that the value comes from the configuration.
    Fixture f([](Config& c) {
        c.community_enabled = false;
        c.community_max_items = 0;
    });
    add_item(f.db(), {.id = "it", .author = f.ann});
    add_version(f.db(), "it", 1);
    // The request carries a bad token and still gets 200, because this route reads no caller and
    // stays available when the catalogue is off.
    const auto r = f.call("/api/community/meta", "bad-token");
    ASSERT_EQ(r.status, 200);
    // The ordered parser keeps the members as they were sent, so the expected list of keys checks
    // their order too.
    const auto m = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "kinds", "licenses", "sorts", "report_reasons", "max_json_bytes",
                                              "max_preview_bytes", "quota_bytes", "max_items", "publish_per_hour",
                                              "plugin_review"}));
    EXPECT_EQ(m["enabled"], false);
    EXPECT_EQ(m["kinds"].size(), 9u);
    EXPECT_EQ(m["licenses"].size(), 6u);
    EXPECT_EQ(m["licenses"][0]["id"], "CC0-1.0");
    EXPECT_EQ(m["sorts"].dump(), R"(["new","popular","top","downloads","relevance"])");
    EXPECT_EQ(m["report_reasons"].dump(), R"(["spam","offensive","copyright","malware","broken","other"])");
    EXPECT_EQ(m["max_json_bytes"], 4194304);
    EXPECT_EQ(m["max_items"], 0);

    // The item is public and has an approved version, so the list, detail, version, download and
    // lineage requests would succeed if the catalogue were on. The administrator is refused like
    // the rest.
    for (const std::string& target : std::vector<std::string>
         {"/api/community/items", "/api/community/items/it", "/api/community/items/it/versions/1",
          "/api/community/items/it/download", "/api/community/items/it/lineage", "/api/community/items/it/thumb",
          "/api/community/blobs/" + std::string(64, 'a'), "/api/community/tags"}) {
        EXPECT_EQ(f.call(target, f.root_tok).status, 404) << target;
    }
    // The refused download above did not raise the counter.
    EXPECT_EQ(f.downloads("it"), 0);
    // The caller is still read first: an invalid token answers 401.
    EXPECT_EQ(f.call("/api/community/items/it", "bad-token").status, 401);
}

TEST(CommunityFiles, ThumbnailHeadersAndMalformedPreviewId) {
    Fixture f;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    const std::string sha = f.put_blob(png, "image/png");
    add_item(f.db(), {.id = "it", .author = f.ann, .preview_sha = sha});
    add_item(f.db(), {.id = "pend", .author = f.ann, .status = "pending", .preview_sha = sha});
    add_item(f.db(), {.id = "none", .author = f.ann});
    // A stored preview id that is not a blob id must never become a path.
    add_item(f.db(), {.id = "evil", .author = f.ann, .preview_sha = "../../../secret.key"});
    // Has the length of a blob id, but the letters are upper case, and blob ids are lower-case
    // hex.
    add_item(f.db(), {.id = "upper", .author = f.ann, .preview_sha = std::string(64, 'A')});

    const auto r = f.call("/api/community/items/it/thumb");
    ASSERT_EQ(r.status, 200) << r.body;
    // A missing header becomes an empty string and so fails the comparison instead of being
    // dereferenced.
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "image/png");
    EXPECT_EQ(r.headers.get("content-length").value_or(""), std::to_string(png.size()));
    EXPECT_EQ(r.headers.get("content-disposition").value_or(""), "inline");
    EXPECT_EQ(r.headers.get("x-content-sha256").value_or(""), sha);
    // The in-process response names a file rather than carrying its bytes, so the test reads that
    // file itself. The check is fatal because the next line dereferences the value.
    ASSERT_TRUE(r.file);
    EXPECT_EQ(read_file(r.file->path), png);

    // The thumbnail follows the visibility of its item: the same picture is refused here and
    // served for "it".
    EXPECT_EQ(f.call("/api/community/items/pend/thumb").status, 404);
    EXPECT_EQ(f.call("/api/community/items/pend/thumb", f.ann_tok).status, 200);
    EXPECT_EQ(f.call("/api/community/items/pend/thumb", f.root_tok).status, 200);
    EXPECT_EQ(f.call("/api/community/items/none/thumb").status, 404);
    // Asked as the administrator, who passes the visibility check for these public items, so the
    // 404 can come only from the preview id.
    EXPECT_EQ(f.call("/api/community/items/evil/thumb", f.root_tok).status, 404);
    EXPECT_EQ(f.call("/api/community/items/upper/thumb", f.root_tok).status, 404);
    EXPECT_EQ(f.call("/api/community/items/it/thumb", "bad-token").status, 401);

    // The file is gone from the store: 404, not a broken 200.
    fs::remove(f.state().blobs.path(sha));
    // The blob's row and the item's preview id are still there, so the route has to notice the
    // absent file itself.
    EXPECT_EQ(f.call("/api/community/items/it/thumb").status, 404);
}

TEST(CommunityFiles, RecordedSizeThatDiffersFromTheFileAnswers404) {
    Fixture f;
    const std::string bytes = "PK\x03\x04 zip body";
    // The row claims five bytes more than the file holds. Served as recorded, the announced length
    // would not match the body.
    const std::string sha = f.put_blob(bytes, "application/zip", static_cast<std::int64_t>(bytes.size()) + 5);
    add_item(f.db(), {.id = "it", .author = f.ann, .preview_sha = sha});
    // The same blob is both preview and linked content of a public, approved version. An anonymous
    // caller may reach it by either route, which leaves the size as the reason for the two 404
    // answers.
    add_version(f.db(), "it", 1, "approved", json::array({sha}).dump());
    f.link_blob(sha, "it", 1);
    EXPECT_EQ(f.call("/api/community/blobs/" + sha).status, 404);
    EXPECT_EQ(f.call("/api/community/items/it/thumb").status, 404);
    // With the size right, the same blob is served.
    f.db().run_sync([&](Tx& tx) {
        tx.exec("UPDATE blobs SET size = ?2 WHERE sha256 = ?1", Params{sha, static_cast<std::int64_t>(bytes.size())});
    });
    const auto r = f.call("/api/community/blobs/" + sha);
    EXPECT_EQ(r.status, 200);
    // A blob is sent as an attachment, while a thumbnail is sent inline.
    EXPECT_EQ(r.headers.get("content-disposition").value_or(""), "attachment");
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/zip");
    EXPECT_EQ(r.headers.get("content-length").value_or(""), std::to_string(bytes.size()));
}

TEST(CommunityFiles, BlobReachRule) {
    Fixture f;
    add_item(f.db(), {.id = "pub", .author = f.ann, .version = 1});
    // Sets up one blob for each way a link can matter: approved, pending, under a deleted item and
    // under a blocked author.
    add_version(f.db(), "pub", 1);
    add_version(f.db(), "pub", 2, "pending");
    add_item(f.db(), {.id = "del", .author = f.ann, .status = "deleted"});
    add_version(f.db(), "del", 1);
    add_item(f.db(), {.id = "blk", .author = f.cy});
    add_version(f.db(), "blk", 1);
    const std::string approved = f.put_blob("approved bytes", "application/octet-stream");
    const std::string pending = f.put_blob("pending bytes", "application/octet-stream");
    const std::string deleted = f.put_blob("deleted bytes", "application/octet-stream");
    const std::string blocked = f.put_blob("blocked bytes", "application/octet-stream");
    // Gets a row and a file but no link to a catalogue item, so the route refuses it even to the
    // administrator.
    const std::string team_only = f.put_blob("team bytes", "application/octet-stream");
    const std::string missing = f.put_blob("missing file", "application/octet-stream");
    f.link_blob(approved, "pub", 1);
    f.link_blob(pending, "pub", 2);
    f.link_blob(deleted, "del", 1);
    f.link_blob(blocked, "blk", 1);
    f.link_blob(missing, "pub", 1);
    // The row and the link to an approved version remain and just the file goes, which separates
    // this case from the unlinked blob.
    fs::remove(f.state().blobs.path(missing));

    struct Case {
        std::string sha;
        int anon, author, other, admin;
    };
    // The last three ids are malformed: upper case, 63 characters and 65 characters. Ann is
    // refused the deleted item's blob although she wrote it, just as she is refused the item
    // itself.
    const Case cases[] = {
        {approved, 200, 200, 200, 200}, {pending, 404, 200, 404, 200},   {deleted, 404, 404, 404, 200},
        {blocked, 404, 404, 404, 200},  {team_only, 404, 404, 404, 404}, {missing, 404, 404, 404, 404},
        {std::string(64, 'A'), 404, 404, 404, 404}, {approved.substr(1), 404, 404, 404, 404},
        {approved + "0", 404, 404, 404, 404},
    };
    for (const auto& c : cases) {
        const std::pair<std::string, int> callers[] = {{"", c.anon}, {f.ann_tok, c.author}, {f.bob_tok, c.other}, {f.root_tok, c.admin}};
        for (const auto& [tok, want] : callers)
            EXPECT_EQ(f.call("/api/community/blobs/" + c.sha, tok).status, want) << c.sha << " " << tok;
    }
    // Once the pending version is approved, anyone gets its blob.
    f.db().run_sync([](Tx& tx) { tx.exec("UPDATE community_versions SET review = 'approved' WHERE item_id = 'pub' AND version = 2"); });
    // The item's own version is still 1, so what opens the blob is the review state of the linked
    // version and not which version is current.
    EXPECT_EQ(f.call("/api/community/blobs/" + pending).status, 200);
    EXPECT_EQ(f.call("/api/community/blobs/" + approved, "bad-token").status, 401);
}

// ---- on the wire, through the real executable ----

TEST(CommunityServer, ThumbnailBytesAndHeadersOnTheWireAndHeadDownloadCountsNothing) {
    // Starts the server with its own data directory. The test then writes rows and files into that
    // directory from outside while the server is running.
    test::TestServer srv;
    // A second connection to the server's database file. The file name has to match the one the
    // server uses, or the rows would land in a database it does not read.
    Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
    const std::string ann = add_user(db, "ann");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    const std::string sha = crypto::sha256_hex(png);
    // Opened on the same directory so that `path` gives the place where the server will look for
    // the blob.
    BlobStore store = BlobStore::open(srv.data_dir());
    fs::create_directories(store.path(sha).parent_path());
    std::ofstream(store.path(sha), std::ios::binary) << png;
    db.run_sync([&](Tx& tx) {
        // The recorded size must equal the file's, or the thumbnail request would answer 404.
        tx.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES (?1, ?2, 'image/png', 1)",
                Params{sha, static_cast<std::int64_t>(png.size())});
    });
    add_item(db, {.id = "it", .author = ann, .preview_sha = sha});
    add_version(db, "it", 1);

    // Here the body is what arrived over the connection: 8 signature bytes plus 3000 filler bytes,
    // 3008 in all, which must also be the announced length.
    const auto r = srv.get("/api/community/items/it/thumb");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, png);
    EXPECT_EQ(r.header("content-length"), std::to_string(png.size()));
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("content-disposition"), "inline");
    EXPECT_EQ(r.header("x-content-sha256"), sha);

    // HEAD comes before GET, so the later count of 1 also shows that HEAD left no record that
    // would turn the GET into a repeat.
    EXPECT_EQ(srv.request("HEAD", "/api/community/items/it/download").status, 200);
    EXPECT_EQ(test::count(db, "SELECT downloads FROM community_items WHERE id = 'it'"), 0);
    const auto d = srv.get("/api/community/items/it/download");
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(json::parse(d.body)["downloads"], 1);
    EXPECT_EQ(srv.stop(), 0);
}

// ---- API description ----

TEST(CommunityOpenApi, OperationsAndSchemas) {
    // `doc` stays alive for the whole test because the names below are references into it. It is
    // const, and looking up a missing key in a const object is not allowed, so the paths have to
    // be spelled exactly as in the description.
    const json doc = json::parse(openapi::spec_json());
    const json& paths = doc["paths"];
    const json& tags = paths["/api/community/tags"]["get"];
    EXPECT_EQ(tags["operationId"], "tags");
    EXPECT_EQ(tags["tags"], json::array({"community"}));
    // The parser keeps object members sorted by name, so the expected texts here are in
    // alphabetical order whatever order the description itself uses.
    EXPECT_EQ(tags["responses"]["200"]["content"]["application/json"]["schema"].dump(),
              R"({"items":{"$ref":"#/components/schemas/TagCount"},"type":"array"})");
    const json& thumb = paths["/api/community/items/{id}/thumb"]["get"];
    EXPECT_EQ(thumb["responses"]["200"]["content"].dump(), R"({"image/png":{}})");
    EXPECT_EQ(thumb["responses"]["404"]["description"], "");
    // An operation that needs no sign-in carries no `security` member at all, rather than an empty
    // one.
    EXPECT_FALSE(thumb.contains("security"));
    const json& blob = paths["/api/community/blobs/{sha}"]["get"];
    EXPECT_EQ(blob["responses"]["200"]["content"].dump(), R"({"application/octet-stream":{}})");
    const json& version = paths["/api/community/items/{id}/versions/{v}"]["get"];
    EXPECT_EQ(version["parameters"][1].dump(), R"({"in":"path","name":"v","required":true,"schema":{"format":"int64","type":"integer"}})");
    const json& dl = paths["/api/community/items/{id}/download"]["get"];
    // The parser returns UTF-8, so the dash in this literal matches only if the compiler also
    // encodes narrow strings as UTF-8.
    EXPECT_EQ(dl["summary"], "Same as `versions/{v}` but counts a download (once per user \u2014 or client IP when "
                             "anonymous \u2014 per item per day).");
    // An optional query value is described twice over: it is not required, and its type also
    // allows null. The path parameter above is required and has a single type.
    EXPECT_EQ(dl["parameters"][1].dump(),
              R"({"in":"query","name":"version","required":false,"schema":{"format":"int64","type":["integer","null"]}})");
    const json& list = paths["/api/community/items"]["get"];
    // Fatal because index 8 is read next. "mine" is the last of the nine parameters.
    ASSERT_EQ(list["parameters"].size(), 9u);
    EXPECT_EQ(list["parameters"][8]["name"], "mine");
    EXPECT_EQ(list["parameters"][8]["schema"].dump(), R"({"type":["boolean","null"]})");
    const json& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas["CommunityMeta"]["properties"]["max_json_bytes"].dump(), R"({"minimum":0,"type":"integer"})");
    EXPECT_EQ(schemas["CommunityMeta"]["properties"]["max_items"].dump(), R"({"format":"int32","minimum":0,"type":"integer"})");
    // Equals the number of members that the meta test finds in a real answer. Adding a member
    // means changing both tests.
    EXPECT_EQ(schemas["CommunityMeta"]["required"].size(), 11u);
    EXPECT_EQ(schemas["License"]["properties"]["id"]["description"], "SPDX identifier.");
    // Lists the members that have a value in each node. The parent id, parent version, name and
    // author are left out because they can be null, as the name of a hidden remix is.
    EXPECT_EQ(schemas["LineageNode"]["required"].dump(), R"(["id","version","license","likes","created_at","depth"])");
    for (auto name : {"ItemPage", "CommunityItem", "AuthorRef", "ParentRef", "CommunityItemDetail", "CommunityVersionInfo",
                      "CommunityItemFull", "Lineage", "TagCount", "ErrorBody"})
        EXPECT_TRUE(schemas.contains(name)) << name;
}

}  // namespace
}  // namespace zd
