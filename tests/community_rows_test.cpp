/*
 * Exercises the catalogue's row layer against a temporary database: loading one item for a viewer,
 * loading a stored version of it, listing an author's public items, and the JSON and schema they
 * produce. Tests build a Catalogue, which seeds three users, then insert rows directly through
 * add_item and add_version and read them back through the routes::community functions inside
 * run_sync. Who is looking is passed in as a MaybeUser, empty for an anonymous visitor. Refusals
 * are checked by running the call under test::outcome and comparing the status it reports.
 */
#include "routes/community.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "openapi.hpp"
#include "support/errors.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

using routes::community::CommunityItem;
using routes::community::Row;
using zd::auth::AuthUser;
using zd::auth::MaybeUser;

// One catalogue item row as the tests need it; everything the schema defaults stays default.
struct ItemRow {
    // The id also produces the item's name, so "i1" is stored with the name "name i1".
    std::string id;
    std::string author;
    std::string status = "public";
    // updated_at is derived from this value plus one, so the default 100 is stored with 101.
    std::int64_t created_at = 100;
    std::int64_t version = 1;
    std::optional<std::int64_t> pending_version = std::nullopt;
    // Raw JSON text, stored as given, which lets a test put malformed tags in the column. The
    // default is out of alphabetical order, so a reader that sorted the tags would fail the
    // full-output test.
    std::string tags = R"(["b","a"])";
    std::optional<std::string> parent_id = std::nullopt;
    std::optional<std::int64_t> parent_version = std::nullopt;
    std::optional<std::string> preview_sha = std::nullopt;
    std::optional<std::string> preview_json = std::nullopt;
    std::int64_t likes = 0;
    std::int64_t downloads = 0;
};

// Inserts straight into the table, bypassing the route code. Params are positional: the sequence
// in the list must match ?1 to ?15, while the kind, summary, description, license and size are
// literals in the SQL. No row goes into community_versions, so a test that reaches load_full
// successfully must also call add_version.
void add_item(Db& db, const ItemRow& s) {
    db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO community_items (id, kind, author_id, name, summary, description, license, tags, version, "
                "parent_id, parent_version, status, likes, downloads, preview_sha, preview_json, size, created_at, "
                "updated_at, pending_version) VALUES (?1, 'palette', ?2, ?3, 'sum', 'long text', 'CC-BY-4.0', ?4, ?5, ?6, "
                "?7, ?8, ?9, ?10, ?11, ?12, 42, ?13, ?14, ?15)",
                Params{s.id, s.author, "name " + s.id, s.tags, s.version, s.parent_id, s.parent_version, s.status,
                       s.likes, s.downloads, s.preview_sha, s.preview_json, s.created_at, s.created_at + 1,
                       s.pending_version});
    });
}

// The changelog and hash are derived from v, so version 1 carries "log 1" and "sha1" and a test
// can tell which version was served. The item's own version column is not updated here; it has to
// be set through ItemRow.
void add_version(Db& db, const std::string& item, std::int64_t v, const std::string& review,
                 const std::string& data = R"({"z":1,"a":[1,2]})", const std::string& blobs = R"(["aa","bb"])") {
    db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO community_versions (item_id, version, name, changelog, data, blobs, size, sha256, created_at, "
                "review) VALUES (?1, ?2, 'n', ?3, ?4, ?5, 10, ?6, 5, ?7)",
                Params{item, v, "log " + std::to_string(v), data, blobs, "sha" + std::to_string(v), review});
    });
}

// The admin right comes from the argument, not from the users table. The same id can therefore act
// as an ordinary user or as an administrator, as "root" does in the visibility test.
MaybeUser viewer(const std::string& id, bool admin = false) { return AuthUser{id, id, admin, "s", "127.0.0.1"}; }

// Each test creates its own instance, so rows added in one test do not reach another. The users
// are added in the constructor because items name them as authors and the author's name appears in
// the output.
struct Catalogue {
    test::TempDb t;
    Catalogue() {
        t.add_user("ann", "ann", "Ann A");
        t.add_user("bob", "bob", "Bob B");
        t.add_user("root", "root", "Root");
    }
    Db& db() { return t.db; }
    Row load(const std::string& id, const MaybeUser& v) {
        return db().run_sync([&](Tx& tx) { return routes::community::load_row(tx, id, v); });
    }
    // Drops the loaded row and keeps only the status: 200 when load returns normally, otherwise
    // the status of the error it raised.
    int status_of(const std::string& id, const MaybeUser& v) {
        return test::outcome([&] { load(id, v); }).status;
    }
    // The viewer is only an id here, unlike in load, so no administrator flag can be passed along.
    std::vector<CommunityItem> public_of(const std::string& author, std::optional<std::string_view> v,
                                         std::int64_t limit = 24) {
        return db().run_sync(
            [&](Tx& tx) { return routes::community::public_items_of(tx, author, v, limit); });
    }
};

TEST(CommunityRows, SelectTextHasItsDocumentedLength) {
    // Pins the query text by size: adding or removing even one space changes the count and fails
    // here, so an intended edit of the query must update the number too.
    EXPECT_EQ(routes::community::ITEM_SELECT.size(), 753u);
}

TEST(CommunityRows, PublicItemIsWrittenWithEveryMemberInOrder) {
    Catalogue c;
    // The counters come from the item's own columns: likes is reported as 3 although no row in
    // community_likes exists.
    add_item(c.db(), {.id = "i1", .author = "ann", .likes = 3, .downloads = 4});
    const Row row = c.load("i1", std::nullopt);
    EXPECT_EQ(row.description, "long text");
    EXPECT_EQ(row.author_id, "ann");
    EXPECT_FALSE(row.author_blocked);
    // ordered_json keeps members in insertion order, while plain nlohmann::json would sort them
    // and hide a change of order. The comparison is on the dumped text, so order, nulls and number
    // formatting all count.
    EXPECT_EQ(nlohmann::ordered_json(row.item).dump(),
              R"({"id":"i1","kind":"palette","name":"name i1","summary":"sum","license":"CC-BY-4.0","tags":["b","a"],)"
              R"("version":1,"pending_version":null,"author":{"id":"ann","username":"ann","display_name":"Ann A"},)"
              R"("parent":null,"status":"public","status_reason":null,"likes":3,"downloads":4,"remixes":0,)"
              R"("liked_by_me":false,"preview":null,"thumb_url":null,"size":42,"created_at":100,"updated_at":101})");
}

TEST(CommunityRows, DynamicValueSortsMembersByName) {
    Catalogue c;
    add_item(c.db(), {.id = "i1", .author = "ann"});
    const auto value = c.load("i1", std::nullopt).item.to_value();
    std::vector<std::string> keys;
    for (auto& [k, v] : value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"author", "created_at", "downloads", "id", "kind", "license", "liked_by_me",
                                              "likes", "name", "parent", "pending_version", "preview", "remixes", "size",
                                              "status", "status_reason", "summary", "tags", "thumb_url", "updated_at",
                                              "version"}));
}

TEST(CommunityRows, UnreadableTagsAndPreviewFallBackInsteadOfFailing) {
    Catalogue c;
    // The tags parse as JSON, but one element is not a string, and that discards the whole list:
    // "a" is not kept. The preview does not parse and is reported as absent.
    add_item(c.db(), {.id = "bad", .author = "ann", .tags = R"(["a",1])", .preview_json = "{not json"});
    // Here the tags are valid JSON of the wrong type, an object instead of an array, which also
    // gives an empty list.
    add_item(c.db(), {.id = "obj", .author = "ann", .tags = "{}", .preview_json = R"({"z":1,"a":{"y":2,"b":3}})"});
    const Row bad = c.load("bad", std::nullopt);
    EXPECT_TRUE(bad.item.tags.empty());
    EXPECT_FALSE(bad.item.preview);
    const Row obj = c.load("obj", std::nullopt);
    EXPECT_TRUE(obj.item.tags.empty());
    // The preview comes out with its keys sorted at every depth.
    EXPECT_EQ(nlohmann::ordered_json(obj.item)["preview"].dump(), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(CommunityRows, ThumbUrlFollowsThePreviewImageAndTheVersion) {
    Catalogue c;
    // The URL is built from the item id and its version, so version 3 yields "?v=3" and a new
    // version changes the address. The hash itself does not appear in it.
    add_item(c.db(), {.id = "sha", .author = "ann", .version = 3, .preview_sha = "abc"});
    // A preview stored as JSON gives a preview value but no thumbnail address; that needs
    // preview_sha.
    add_item(c.db(), {.id = "txt", .author = "ann", .preview_json = "[1]"});
    const Row sha = c.load("sha", std::nullopt);
    EXPECT_EQ(sha.item.thumb_url, "/api/community/items/sha/thumb?v=3");
    EXPECT_FALSE(sha.item.preview);
    const Row txt = c.load("txt", std::nullopt);
    EXPECT_FALSE(txt.item.thumb_url);
    EXPECT_EQ(txt.item.preview, nlohmann::json::array({1}));
}

TEST(CommunityRows, ParentReferenceByParentState) {
    Catalogue c;
    add_item(c.db(), {.id = "pub", .author = "bob"});
    add_item(c.db(), {.id = "hid", .author = "bob", .status = "hidden"});
    // The parent is at version 1 while the child records 2. The reference reports 2, so the number
    // comes from the child's row and not from the parent's current state.
    add_item(c.db(), {.id = "r1", .author = "ann", .parent_id = "pub", .parent_version = 2});
    // A hidden parent keeps its id and author in the reference, but its name is withheld. With no
    // recorded parent version the output shows 1.
    add_item(c.db(), {.id = "r2", .author = "ann", .parent_id = "hid"});
    // No item "gone" exists, so only what the child's row stores, the id and version 4, can be
    // reported; name and author become null.
    add_item(c.db(), {.id = "r3", .author = "ann", .parent_id = "gone", .parent_version = 4});
    EXPECT_EQ(nlohmann::ordered_json(c.load("r1", std::nullopt).item)["parent"].dump(),
              R"({"id":"pub","version":2,"name":"name pub","author":"bob"})");
    EXPECT_EQ(nlohmann::ordered_json(c.load("r2", std::nullopt).item)["parent"].dump(),
              R"({"id":"hid","version":1,"name":null,"author":"bob"})");
    EXPECT_EQ(nlohmann::ordered_json(c.load("r3", std::nullopt).item)["parent"].dump(),
              R"({"id":"gone","version":4,"name":null,"author":null})");
}

TEST(CommunityRows, NullInARequiredColumnFailsTheRow) {
    Catalogue c;
    add_item(c.db(), {.id = "i1", .author = "ann"});
    // The schema keeps nulls out of the name column, so the mapper gets one from the query.
    const auto out = test::outcome([&] {
        c.db().run_sync([&](Tx& tx) {
            // Replaces the third selected column with NULL by cutting off the known 27-character
            // prefix and keeping the rest, so the later columns stay in the positions map_row
            // sees. This relies on ITEM_SELECT beginning with exactly that prefix.
            const std::string sql =
                "SELECT i.id, i.kind, NULL" + std::string(routes::community::ITEM_SELECT).substr(std::string("SELECT i.id, i.kind, i.name").size()) +
                " WHERE i.id = :id";
            return tx.row(sql, NamedParams{{":viewer", ""}, {":id", "i1"}}, routes::community::map_row);
        });
    });
    EXPECT_EQ(out.status, 500);
}

// The visibility matrix: status and author state against anonymous, stranger, author and admin.
TEST(CommunityRows, VisibilityRule) {
    Catalogue c;
    c.t.add_user("dis", "dis", "Disabled");
    // Both states belong to the author, not the item: the items of bob and dis keep the status
    // "public" and are still withheld from others.
    c.db().run_sync([&](Tx& tx) {
        tx.exec("UPDATE users SET disabled = 1 WHERE id = 'dis'");
        tx.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES ('bob', 1, 1)");
    });
    add_item(c.db(), {.id = "public", .author = "ann"});
    add_item(c.db(), {.id = "pending", .author = "ann", .status = "pending"});
    add_item(c.db(), {.id = "hidden", .author = "ann", .status = "hidden"});
    add_item(c.db(), {.id = "deleted", .author = "ann", .status = "deleted"});
    add_item(c.db(), {.id = "blocked", .author = "bob"});
    add_item(c.db(), {.id = "disabled", .author = "dis"});

    struct Case {
        const char* item;
        const char* author;
        int anonymous, stranger, author_sees, admin;
    };
    // Columns follow the order anonymous, stranger, author, admin. A deleted item is gone even for
    // its author and remains loadable only by an administrator. A refused item gives the same 404
    // as the "missing" id, which has no row at all.
    const Case cases[] = {
        {"public", "ann", 200, 200, 200, 200},    {"pending", "ann", 404, 404, 200, 200},
        {"hidden", "ann", 404, 404, 200, 200},    {"deleted", "ann", 404, 404, 404, 200},
        {"blocked", "bob", 404, 404, 200, 200},   {"disabled", "dis", 404, 404, 200, 200},
        {"missing", "ann", 404, 404, 404, 404},
    };
    for (const auto& k : cases) {
        // The checks share the same lines for all cases, so the trace is what names the failing
        // item.
        SCOPED_TRACE(k.item);
        EXPECT_EQ(c.status_of(k.item, std::nullopt), k.anonymous);
        // The stranger and the admin share the id "root", so a different result between them can
        // come only from the flag.
        EXPECT_EQ(c.status_of(k.item, viewer("root")), k.stranger);
        EXPECT_EQ(c.status_of(k.item, viewer(k.author)), k.author_sees);
        EXPECT_EQ(c.status_of(k.item, viewer("root", true)), k.admin);
    }
}

TEST(CommunityRows, PendingVersionOnlyForAuthorAndAdministrators) {
    Catalogue c;
    add_item(c.db(), {.id = "i1", .author = "ann", .version = 2, .pending_version = 3});
    EXPECT_EQ(c.load("i1", std::nullopt).item.pending_version, std::nullopt);
    EXPECT_EQ(c.load("i1", viewer("bob")).item.pending_version, std::nullopt);
    EXPECT_EQ(c.load("i1", viewer("ann")).item.pending_version, 3);
    EXPECT_EQ(c.load("i1", viewer("root", true)).item.pending_version, 3);
    // The raw value is there for every viewer, for the review queue.
    EXPECT_EQ(c.load("i1", std::nullopt).raw_pending_version, 3);
}

TEST(CommunityRows, LikedByMeOnlyForTheLikingViewer) {
    Catalogue c;
    add_item(c.db(), {.id = "i1", .author = "ann"});
    c.db().run_sync([&](Tx& tx) { tx.exec("INSERT INTO community_likes (item_id, user_id, created_at) VALUES ('i1', 'bob', 1)"); });
    EXPECT_TRUE(c.load("i1", viewer("bob")).item.liked_by_me);
    EXPECT_FALSE(c.load("i1", viewer("ann")).item.liked_by_me);
    EXPECT_FALSE(c.load("i1", std::nullopt).item.liked_by_me);
}

TEST(CommunityRows, LoadFullServesApprovedVersionsAndUnapprovedOnlyToAuthorAndAdmin) {
    Catalogue c;
    add_item(c.db(), {.id = "i1", .author = "ann", .version = 2});
    add_version(c.db(), "i1", 1, "approved");
    add_version(c.db(), "i1", 2, "approved");
    add_version(c.db(), "i1", 3, "pending");
    add_version(c.db(), "i1", 4, "rejected");
    // Passes the viewer to both calls because each applies its own check: load_row decides on the
    // item, load_full on the version. An empty v asks for the item's current version.
    auto full = [&](std::optional<std::int64_t> v, const MaybeUser& who) {
        return c.db().run_sync([&](Tx& tx) {
            auto row = routes::community::load_row(tx, "i1", who);
            return routes::community::load_full(tx, std::move(row), v, who);
        });
    };
    const auto current = full(std::nullopt, std::nullopt);
    // Versions 3 and 4 have higher numbers, but the default follows the item's version column,
    // which is 2.
    EXPECT_EQ(current.data_version, 2);
    const auto older = full(1, std::nullopt);
    EXPECT_EQ(older.data_version, 1);
    // Serving older data leaves the item part alone: data_version is 1 while version still says 2.
    EXPECT_EQ(older.item.version, 2);
    const auto json = nlohmann::ordered_json(older);
    EXPECT_EQ(json.begin().key(), "id");
    std::vector<std::string> tail;
    bool after = false;
    // The key is tested after the append, so "updated_at" itself stays out of tail and only the
    // members that follow the item's own are collected.
    for (auto& [k, v] : json.items()) {
        if (after) tail.push_back(k);
        if (k == "updated_at") after = true;
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"description", "data_version", "changelog", "data", "blobs", "data_sha256"}));
    EXPECT_EQ(json["data"].dump(), R"({"a":[1,2],"z":1})");
    EXPECT_EQ(json["blobs"].dump(), R"(["aa","bb"])");
    EXPECT_EQ(json["data_sha256"], "sha1");
    EXPECT_EQ(json["changelog"], "log 1");

    // The item is public and load_row lets everyone through, so these 404s come from load_full's
    // check of the version's review state.
    for (std::int64_t v : {3, 4}) {
        EXPECT_EQ(test::outcome([&] { full(v, std::nullopt); }).status, 404);
        EXPECT_EQ(test::outcome([&] { full(v, viewer("bob")); }).status, 404);
        EXPECT_EQ(full(v, viewer("ann")).data_version, v);
        EXPECT_EQ(full(v, viewer("root", true)).data_version, v);
    }
    // Version 9 was never stored, so even an administrator gets 404.
    EXPECT_EQ(test::outcome([&] { full(9, viewer("root", true)); }).status, 404);
}

TEST(CommunityRows, LoadFullRefusesUnreadableStoredData) {
    Catalogue c;
    add_item(c.db(), {.id = "i1", .author = "ann"});
    // The blob list is valid, so the failure comes from the data alone. Unlike tags and preview,
    // which fall back to empty, unreadable version data fails the request with 500.
    add_version(c.db(), "i1", 1, "approved", "{broken", "[]");
    const auto out = test::outcome([&] {
        c.db().run_sync([&](Tx& tx) {
            return routes::community::load_full(tx, routes::community::load_row(tx, "i1", std::nullopt), std::nullopt,
                                                std::nullopt);
        });
    });
    EXPECT_EQ(out.status, 500);
}

TEST(CommunityRows, PublicItemsOfListsTheNewestPublicOnes) {
    Catalogue c;
    // Creation times run from 1000 for p0 to 1029 for p29. Newest first with a limit of 24 gives
    // p29 down to p6, since 29 - 23 = 6.
    for (int n = 0; n < 30; ++n) add_item(c.db(), {.id = "p" + std::to_string(n), .author = "ann", .created_at = 1000 + n});
    // These rows are newer than all the public ones, so any that slipped through the status filter
    // would appear at the front. The later item by bob does the same for the author filter.
    add_item(c.db(), {.id = "h", .author = "ann", .status = "hidden", .created_at = 5000});
    add_item(c.db(), {.id = "q", .author = "ann", .status = "pending", .created_at = 5001});
    add_item(c.db(), {.id = "d", .author = "ann", .status = "deleted", .created_at = 5002});
    add_item(c.db(), {.id = "b1", .author = "bob", .created_at = 5003});

    const auto items = c.public_of("ann", std::nullopt);
    // ASSERT stops the test on a wrong size, since front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(items.size(), 24u);
    EXPECT_EQ(items.front().id, "p29");
    EXPECT_EQ(items.back().id, "p6");
    for (const auto& i : items) EXPECT_EQ(i.status, "public");
}

TEST(CommunityRows, PublicItemsOfIsEmptyForBlockedOrDisabledAuthors) {
    Catalogue c;
    add_item(c.db(), {.id = "a1", .author = "ann"});
    add_item(c.db(), {.id = "b1", .author = "bob"});
    // The two authors are excluded for different reasons, ann by the block and bob by the disabled
    // account, while both items keep the status "public".
    c.db().run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES ('ann', 1, 1)");
        tx.exec("UPDATE users SET disabled = 1 WHERE id = 'bob'");
    });
    EXPECT_TRUE(c.public_of("ann", std::nullopt).empty());
    EXPECT_TRUE(c.public_of("bob", std::nullopt).empty());
}

TEST(CommunityRows, PublicItemsOfShowsPendingVersionOnlyToTheAuthor) {
    Catalogue c;
    add_item(c.db(), {.id = "a1", .author = "ann", .pending_version = 2});
    // at() throws on an empty list, so a missing item fails the test instead of reading out of
    // bounds.
    EXPECT_EQ(c.public_of("ann", "ann").at(0).pending_version, 2);
    EXPECT_EQ(c.public_of("ann", "bob").at(0).pending_version, std::nullopt);
    EXPECT_EQ(c.public_of("ann", std::nullopt).at(0).pending_version, std::nullopt);
}

TEST(CommunityRows, ItemSchemaAndItsNestedRecords) {
    openapi::SchemaList list;
    routes::community::CommunityItemFull::schemas(list);
    std::vector<std::string> names;
    for (auto& [n, s] : list) names.push_back(n);
    // The outer schema comes first, followed by the records it refers to.
    EXPECT_EQ(names, (std::vector<std::string>{"CommunityItemFull", "CommunityItem", "AuthorRef", "ParentRef"}));
    const auto item = CommunityItem::compose().to_json();
    // 21 properties less 16 required leaves five optional ones, as many as come out null in the
    // full-output test.
    EXPECT_EQ(item["required"].size(), 16u);
    EXPECT_EQ(item["properties"].size(), 21u);
    // Null is expressed in two ways: a referenced record needs oneOf with a null type, while an
    // inline object lists null in its type array.
    EXPECT_EQ(item["properties"]["parent"].dump(),
              R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ParentRef"}]})");
    EXPECT_EQ(item["properties"]["preview"]["type"].dump(), R"(["object","null"])");
    const auto full = routes::community::CommunityItemFull::compose().to_json();
    // The full item is composed through allOf and has no type of its own; the first entry refers
    // to CommunityItem instead of repeating its properties.
    EXPECT_FALSE(full.contains("type"));
    EXPECT_EQ(full["allOf"][0].dump(), R"({"$ref":"#/components/schemas/CommunityItem"})");
}

}  // namespace
}  // namespace zd
