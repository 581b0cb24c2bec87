// The catalogue listing, its count and the tag cloud against the statements they were first
// answered with, kept here word for word as the reference: on randomised catalogues (ties in every
// sort key, every filter, `mine`, blocked and disabled authors, hidden, pending and deleted items,
// popularity at one fixed `now`) every sort, page and filter must give the same items in the same
// order, written the same, with the same total; and again after writes of every kind, after a
// rolled-back transaction and after a write through another connection; and when the listing walks
// the view outside the transaction, with writes in between.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "community/catalog.hpp"
#include "fts_parts.hpp"
#include "routes/community.hpp"
#include "routes/community_listing.hpp"
#include "routes/community_read.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using routes::community::ListRequest;

// ---- the reference statements, as the listing first ran them ----

constexpr std::string_view kRefItemSelect =
    "SELECT i.id, i.kind, i.name, i.summary, i.license, i.tags, i.version, i.author_id, u.username, "
    "u.display_name, i.parent_id, i.parent_version, CASE WHEN p.status = 'public' THEN p.name END, "
    "pu.username, i.status, i.status_reason, i.likes, i.downloads, i.remixes, i.preview_sha, "
    "i.preview_json, i.size, i.created_at, i.updated_at, i.description, COALESCE(a.blocked, 0), "
    "u.disabled, EXISTS (SELECT 1 FROM community_likes l WHERE l.item_id = i.id AND l.user_id = "
    ":viewer), CASE WHEN i.author_id = :viewer THEN i.pending_version END, i.pending_version FROM "
    "community_items i JOIN users u ON u.id = i.author_id LEFT JOIN community_authors a ON "
    "a.user_id = i.author_id LEFT JOIN community_items p ON p.id = i.parent_id LEFT JOIN users pu "
    "ON pu.id = p.author_id";
// :mine picks one of two branches. An author's own list leaves out only deleted items and ignores
// the disabled and blocked flags, so a blocked author still sees their pending and hidden items.
// COALESCE is needed because the LEFT JOIN gives NULL for an author without a community_authors
// row.
constexpr std::string_view kRefVisible =
    "((:mine = 1 AND i.author_id = :viewer AND i.status != 'deleted') OR (:mine = 0 AND i.status = 'public' AND "
    "u.disabled = 0 AND COALESCE(a.blocked, 0) = 0))";
// A parameter bound to NULL switches its filter off. The tag test is an EXISTS and not a join, so
// an item stays one row however many tags it has.
constexpr std::string_view kRefFilters =
    " AND (:kind IS NULL OR i.kind = :kind) AND (:tag IS NULL OR EXISTS (SELECT 1 FROM community_tags ct WHERE "
    "ct.item_id = i.id AND ct.tag = :tag)) AND (:license IS NULL OR i.license = :license) AND (:author IS NULL OR "
    "u.username = :author)";
// This works only while a full-text row has the same rowid as its item, which add_item and edit
// take care of.
constexpr std::string_view kRefTextFilter =
    " AND (:q IS NULL OR i.rowid IN (SELECT rowid FROM community_fts WHERE community_fts MATCH :q))";
// A CASE that doesn't match the sort yields NULL for all rows, so that key ties and the next one
// decides. For 'popular', 3 likes, 2 downloads and 1 remix at an age of one day give (9 + 2 + 5) /
// (1 + 2), about 5.33. The rowid comes last to break remaining ties, which makes the pages
// repeatable.
constexpr std::string_view kRefGeneralOrder =
    " ORDER BY CASE WHEN :sort = 'top' THEN i.likes END DESC, CASE WHEN :sort = 'downloads' THEN i.downloads END "
    "DESC, CASE WHEN :sort = 'popular' THEN (i.likes * 3 + i.downloads + i.remixes * 5) * 1.0 / ((:now - "
    "i.created_at) / 86400000.0 + 2.0) END DESC, CASE WHEN :sort IN ('top', 'downloads') THEN i.downloads END DESC, "
    "i.created_at DESC, i.rowid DESC LIMIT :limit OFFSET :offset";
// This also serves a 'relevance' request that has no search text: none of the CASE keys match
// then, and the newest items come first.
const std::string kRefGeneral = std::string(kRefItemSelect) + " WHERE " + std::string(kRefVisible) +
                                std::string(kRefFilters) + std::string(kRefTextFilter) + std::string(kRefGeneralOrder);
// bm25 gives better matches lower values, so the ascending order puts the best first. The function
// needs the MATCH on the joined table itself, which is why this statement joins community_fts
// instead of using the rowid subquery.
const std::string kRefRelevance = std::string(kRefItemSelect) +
                                  " JOIN community_fts f ON f.rowid = i.rowid WHERE community_fts MATCH :q AND " +
                                  std::string(kRefVisible) + std::string(kRefFilters) +
                                  " ORDER BY bm25(community_fts, 10.0, 4.0, 1.0, 6.0, 2.0), i.created_at DESC, i.rowid "
                                  "DESC LIMIT :limit OFFSET :offset";
// The count shares the visibility and filter texts with the page statements, so the two can't
// drift apart. It has no limit or offset: the total is the same for every page of a request.
const std::string kRefCount =
    "SELECT COUNT(*) FROM community_items i JOIN users u ON u.id = i.author_id LEFT JOIN community_authors a ON "
    "a.user_id = i.author_id WHERE " +
    std::string(kRefVisible) + std::string(kRefFilters) + std::string(kRefTextFilter);
// Tags with equal counts are ordered by name, which settles both their order and which of them
// fall past the cut at 100. A NULL kind counts across all kinds.
constexpr std::string_view kRefTags =
    "SELECT ct.tag, COUNT(*) AS n FROM community_tags ct JOIN community_items i ON i.id = ct.item_id JOIN users u "
    "ON u.id = i.author_id LEFT JOIN community_authors a ON a.user_id = i.author_id WHERE i.status = 'public' AND "
    "u.disabled = 0 AND COALESCE(a.blocked, 0) = 0 AND (?1 IS NULL OR i.kind = ?1) GROUP BY ct.tag ORDER BY n "
    "DESC, ct.tag LIMIT 100";

// The reference answer: the written items of the page and the total.
struct Answer {
    // Items are kept as dumped JSON, so equality also covers the order of keys and the way each
    // value is written, not just the values.
    std::vector<std::string> items;
    std::int64_t total = 0;
    bool operator==(const Answer&) const = default;
};

Answer reference(Tx& tx, const ListRequest& req) {
    // These parameters are shared by the page and the count. They are kept apart from p because
    // kRefCount names neither a sort, a time nor a page.
    NamedParams common{{":viewer", req.viewer}, {":mine", req.mine},       {":kind", req.kind},
                       {":tag", req.tag},       {":license", req.license}, {":author", req.author},
                       {":q", req.q}};
    NamedParams p = common;
    // Relevance means something only with a search text. Without one the request goes to
    // kRefGeneral, whose order then falls back to created_at and rowid.
    const bool relevance = req.sort == "relevance" && req.q;
    if (!relevance) {
        // kRefRelevance has no :sort or :now in it, so these are bound for the general statement
        // only.
        p.emplace_back(":sort", req.sort);
        p.emplace_back(":now", req.now);
    }
    p.emplace_back(":limit", req.limit);
    p.emplace_back(":offset", req.offset);
    Answer out;
    for (auto& r : tx.rows(relevance ? kRefRelevance : kRefGeneral, p, routes::community::map_row))
        out.items.push_back(ordered_json(r.item).dump());
    // COUNT(*) gives one row even when nothing matches. The -1 stands for no row at all and can't
    // be mistaken for a real total.
    out.total = tx.row(kRefCount, common, [](const Row& r) { return r.i64(0); }).value_or(-1);
    return out;
}

// Runs the listing in the caller's transaction and brings its page into the same form as
// reference(). It also checks that the page repeats the offset and limit it was asked for, which
// Answer doesn't carry.
Answer current(Tx& tx, const ListRequest& req) {
    auto page = routes::community::list_tx(tx, req);
    Answer out;
    for (const auto& item : page.items) out.items.push_back(ordered_json(item).dump());
    out.total = page.total;
    EXPECT_EQ(page.offset, req.offset);
    EXPECT_EQ(page.limit, req.limit);
    return out;
}

// Shortens the items to their ids for failure messages, where the full JSON would hide a
// difference in order.
std::string ids(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += json::parse(i).at("id").get<std::string>() + " ";
    return out;
}

// ---- a random catalogue ----

constexpr std::int64_t kDay = 86400000;
// A fixed time in milliseconds keeps the popularity values the same from run to run. It lies far
// enough from zero that the oldest created_at, three and a half days earlier, is still positive.
constexpr std::int64_t kNow = 40 * kDay + 12345;
// Several words share a beginning, such as neon and neonlight or glow and glowing, so a prefix
// search finds more than the exact word. The pair with and without an accent is there for the same
// reason.
const char* const kWords[] = {"neon", "neonlight", "glow", "glowing", "ember", "frost", "pulse", "drift", "nebula",
                              "Éclair", "eclairs", "spiral"};
const char* const kTags[] = {"neon", "retro", "warm", "cold", "loop", "stage"};
const char* const kKinds[] = {"pattern", "palette", "script"};
const char* const kLicenses[] = {"CC0-1.0", "CC-BY-4.0", "MIT"};
constexpr int kUsers = 8;

// A temporary database filled from one random generator. Every choice is drawn from rng in
// sequence, so adding, removing or moving a draw changes the rows that all later draws produce for
// the same seed.
struct Catalogue {
    explicit Catalogue(unsigned seed) : rng(seed) {
        for (int u = 0; u < kUsers; ++u)
            t.add_user("u" + std::to_string(u), "user" + std::to_string(u), "User " + std::to_string(u));
        // Users come before items, because add_item reads the author's username. u0, u1, u2 and u7
        // get no community_authors row, so a missing row is covered beside u5's explicit zero.
        t.db.run_sync([&](Tx& tx) {
            tx.exec("UPDATE users SET disabled = 1 WHERE id IN ('u3', 'u6')");
            // u4 blocked, u5 with a profile and not blocked, u6 disabled and blocked.
            tx.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES ('u4', 1, 1), ('u5', 0, 1), "
                    "('u6', 1, 1)");
        });
        // The remainder runs from 0 to 119, so a catalogue starts with 60 to 179 items.
        const int n = 60 + static_cast<int>(rng() % 120);
        for (int i = 0; i < n; ++i) add_item();
    }

    // Gives 0 to n - 1. n has to be above zero, since the remainder by zero is undefined.
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    // A count of zero gives an empty text, which is how some items get no summary or description.
    // Words can repeat, so term frequencies differ between rows.
    std::string words(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(kWords[pick(std::size(kWords))]);
        return out;
    }
    // Small ranges, so that every sort key ties often; now and then a created_at in the future,
    // one exactly two days ahead (the popularity divisor is zero there) and counts big enough to
    // overflow the popularity sum's integers.
    std::int64_t created() {
        // For case 0 the popularity divisor is -2.0 + 2.0. SQLite answers a division by zero with
        // NULL, and NULL sorts last in descending order, so such an item comes after those with a
        // score. The default steps back in half days, from 0 to 3.5.
        switch (pick(12)) {
            case 0: return kNow + 2 * kDay;
            case 1: return kNow + pick(3) * 1000;
            default: return kNow - pick(8) * kDay / 2;
        }
    }
    std::int64_t counter() {
        // The result is a half, a third or a quarter of the largest integer. As a remix count it
        // overflows when multiplied by 5, even at a quarter, and SQLite then carries on in
        // floating point. The listing has to arrive at the same value.
        if (pick(40) == 0) return std::numeric_limits<std::int64_t>::max() / (2 + pick(3));
        return pick(4);
    }
    std::string status() {
        // The repeats are weights: four draws in seven give a public item, and one in seven gives
        // each of the other states.
        const char* const s[] = {"public", "public", "public", "public", "pending", "hidden", "deleted"};
        return s[pick(std::size(s))];
    }

    void add_item() {
        // The number is used and then raised, so from here on this item's own number is next - 1.
        const std::string id = "it" + std::to_string(next++);
        const std::string author = "u" + std::to_string(pick(kUsers - 1));  // u7 never publishes
        std::vector<std::string> tags;
        for (const char* tag : kTags)
            if (pick(4) == 0) tags.push_back(tag);
        std::optional<std::string> parent;
        // The draw stops at next - 2, so an item never becomes its own parent: for it3, next is 4
        // and the parent is one of it0 to it2. The first three items get no parent, and because of
        // the short circuit they take no draw for it either.
        if (next > 3 && pick(4) == 0) parent = "it" + std::to_string(pick(next - 1));
        // The item, its full-text row, its tags and its like are written in one transaction, so a
        // listing never meets a half-indexed item.
        t.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO community_items (id, kind, author_id, name, summary, description, license, tags, "
                    "version, parent_id, parent_version, status, likes, downloads, remixes, size, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?12, ?13, ?14, 5, ?15, ?15)",
                    Params{id, kKinds[pick(3)], author, words(1 + pick(3)), words(pick(4)), words(pick(8)),
                           kLicenses[pick(3)], json(tags).dump(), parent,
                           parent ? std::optional<std::int64_t>(1) : std::nullopt, status(), counter(), counter(),
                           counter(), created()});
            // The full-text row holds the tags as words separated by spaces, while the item's own
            // column holds them as a JSON array.
            std::string joined;
            for (const auto& tag : tags) joined += (joined.empty() ? "" : " ") + tag;
            // The rowid is read back from the item just inserted, because both search statements
            // join on it.
            tx.exec("INSERT INTO community_fts (rowid, name, summary, description, tags, author) SELECT i.rowid, "
                    "i.name, i.summary, i.description, ?2, u.username FROM community_items i JOIN users u ON u.id = "
                    "i.author_id WHERE i.id = ?1",
                    Params{id, joined});
            for (const auto& tag : tags)
                tx.exec("INSERT INTO community_tags (item_id, tag) VALUES (?1, ?2)", Params{id, tag});
            // u1 is also a viewer in requests(), so the liked flag on a page comes out true for
            // some items and false for others.
            if (pick(3) == 0)
                tx.exec("INSERT INTO community_likes (item_id, user_id, created_at) VALUES (?1, 'u1', 1)", Params{id});
        });
    }

    // The id may belong to an item that mutate has already deleted, in which case statements keyed
    // on it touch no rows. At least one item must have been added before the call.
    std::string some_item() { return "it" + std::to_string(pick(next)); }

    // An edit as publishing a new version makes it: new texts and tags, indexed again.
    void edit(Tx& tx, const std::string& id) {
        // The texts are changed first because the new full-text row is copied from the item. The
        // old full-text row has to go before that insert, as the new one takes the same rowid. The
        // tags column gets random words here, and community_tags is left alone.
        tx.exec("UPDATE community_items SET name = ?2, summary = ?3, description = ?4 WHERE id = ?1",
                Params{id, words(1 + pick(3)), words(pick(4)), words(pick(8))});
        tx.exec("DELETE FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1)", Params{id});
        tx.exec("INSERT INTO community_fts (rowid, name, summary, description, tags, author) SELECT i.rowid, i.name, "
                "i.summary, i.description, ?2, u.username FROM community_items i JOIN users u ON u.id = i.author_id "
                "WHERE i.id = ?1",
                Params{id, words(pick(3))});
    }

    // One write of the kinds the catalogue's routes make.
    void mutate(Tx& tx) {
        // Both ids are drawn whether or not the chosen case uses them, so each call starts with
        // the same two draws.
        const std::string id = some_item();
        const std::string user = "u" + std::to_string(pick(kUsers));
        switch (pick(10)) {
            case 0: tx.exec("UPDATE community_items SET likes = ?2 WHERE id = ?1", Params{id, counter()}); break;
            case 1: tx.exec("UPDATE community_items SET downloads = downloads + 1 WHERE id = ?1", Params{id}); break;
            case 2: tx.exec("UPDATE community_items SET status = ?2 WHERE id = ?1", Params{id, status()}); break;
            case 3: tx.exec("UPDATE users SET disabled = 1 - disabled WHERE id = ?1", Params{user}); break;
            case 4:
                // The first write for a user inserts a blocked row, and each later one flips the
                // flag.
                tx.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 2) ON CONFLICT "
                        "(user_id) DO UPDATE SET blocked = 1 - blocked",
                        Params{user});
                break;
            // This takes the author back to having no row at all, which must read as not blocked.
            case 5: tx.exec("DELETE FROM community_authors WHERE user_id = ?1", Params{user}); break;
            case 6:
                // The full-text row is found through the item, so it has to be deleted before the
                // item is. An item that is some other item's parent stays, but without its
                // full-text row and likes, so searches stop finding it. The inner IS NOT NULL
                // matters: with one NULL in the list, NOT IN would never be true and nothing would
                // be deleted.
                tx.exec("DELETE FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1)",
                        Params{id});
                tx.exec("DELETE FROM community_likes WHERE item_id = ?1", Params{id});
                tx.exec("DELETE FROM community_items WHERE id = ?1 AND id NOT IN (SELECT parent_id FROM "
                        "community_items WHERE parent_id IS NOT NULL)",
                        Params{id});
                break;
            case 7:
                // All tags are replaced by a single one. Selecting the id from community_items
                // means that nothing is inserted when the item is gone.
                tx.exec("DELETE FROM community_tags WHERE item_id = ?1", Params{id});
                tx.exec("INSERT OR IGNORE INTO community_tags (item_id, tag) SELECT id, ?2 FROM community_items WHERE "
                        "id = ?1",
                        Params{id, kTags[pick(std::size(kTags))]});
                break;
            case 8:
                // OR IGNORE keeps the old name where the new one would break a uniqueness
                // constraint. A rename moves items in or out of the author filter, while this
                // statement leaves the author text in community_fts as it was.
                tx.exec("UPDATE OR IGNORE users SET username = ?2 WHERE id = ?1",
                        Params{user, "user" + std::to_string(pick(kUsers)) + "x" + std::to_string(pick(3))});
                break;
            case 9:
                // One write moves the item in the order by date and in or out of two filters at
                // once.
                tx.exec("UPDATE community_items SET created_at = ?2, kind = ?3, license = ?4 WHERE id = ?1",
                        Params{id, created(), kKinds[pick(3)], kLicenses[pick(3)]});
                break;
        }
    }

    std::mt19937 rng;
    test::TempDb t;
    // Counts the ids handed out, not the items left. It doesn't go down on a delete, so an id is
    // never used twice.
    int next = 0;
};

// Every request the comparison makes: each sort, viewer and `mine`, filter and page.
std::vector<ListRequest> requests() {
    struct Filter {
        std::optional<std::string> kind, tag, license, author, q;
    };
    // The filters cover none, each one alone, an author and a word that find nothing, prefixes,
    // two terms at once, and combinations where several conditions must hold together.
    const std::vector<Filter> filters = {
        {},
        {.kind = "pattern"},
        {.tag = "neon"},
        {.license = "MIT"},
        {.author = "user1"},
        {.author = "nobody"},
        {.q = "neon"},
        {.q = "glo"},
        {.q = "eclair"},
        {.q = "neon glow"},
        {.q = "zzz"},
        {.kind = "script", .tag = "retro", .q = "e"},
        {.tag = "warm", .license = "CC0-1.0", .author = "user2"},
        {.kind = "palette", .author = "user0", .q = "spiral"},
    };
    // The offset of 1000 lies beyond these catalogues, so that page must be empty while the total
    // stays the full count. {5, 0} and {5, 5} are neighbouring pages and would show an item
    // repeated or lost between them.
    const std::pair<std::int64_t, std::int64_t> pages[] = {{24, 0}, {5, 0}, {5, 5}, {7, 13}, {100, 0}, {3, 1000}};
    // The empty viewer stands for nobody and matches none of the users. u3 is disabled, u4 blocked
    // and u6 both, and each asks for their own items, where those flags must not hide anything.
    const std::pair<std::string, bool> viewers[] = {{"", false}, {"u1", false}, {"u1", true},
                                                    {"u3", true}, {"u4", true}, {"u6", true}};
    std::vector<ListRequest> out;
    // Pages vary fastest and sorts slowest. With 14 filters, 6 viewers and 6 pages a sort takes
    // 504 requests, and the tests that sample this list choose their steps against that layout.
    for (auto sort : routes::community::SORTS)
        for (const auto& f : filters)
            for (const auto& [viewer, mine] : viewers)
                for (const auto& [limit, offset] : pages) {
                    ListRequest r;
                    r.viewer = viewer;
                    r.mine = mine;
                    r.kind = f.kind;
                    r.tag = f.tag;
                    r.license = f.license;
                    r.author = f.author;
                    // The text is turned into a match expression here, so r.q holds terms such as
                    // "neon"* and not the words as typed.
                    if (f.q) r.q = community::fts_query(*f.q);
                    r.sort = std::string(sort);
                    r.now = kNow;
                    r.limit = limit;
                    r.offset = offset;
                    out.push_back(std::move(r));
                }
    return out;
}

std::string describe(const ListRequest& r) {
    return "sort=" + r.sort + " viewer=" + r.viewer + " mine=" + std::to_string(r.mine) +
           " kind=" + r.kind.value_or("-") + " tag=" + r.tag.value_or("-") + " license=" + r.license.value_or("-") +
           " author=" + r.author.value_or("-") + " q=" + r.q.value_or("-") + " limit=" + std::to_string(r.limit) +
           " offset=" + std::to_string(r.offset);
}

// Compares every request; the number of requests that differ (each is reported).
int compare_all(Db& db, const std::vector<ListRequest>& reqs) {
    int differ = 0;
    // One transaction spans all requests, so the reference and the listing read the same state of
    // the database.
    db.run_sync([&](Tx& tx) {
        for (const auto& req : reqs) {
            const Answer want = reference(tx, req);
            const Answer got = current(tx, req);
            if (got == want) continue;
            // The two id lists are printed for the first five differences only. Later ones just
            // raise the count that is returned.
            if (++differ <= 5)
                ADD_FAILURE() << describe(req) << "\n want total " << want.total << ": " << ids(want.items)
                              << "\n got  total " << got.total << ": " << ids(got.items);
        }
    });
    return differ;
}

int compare_tags(Db& db) {
    int differ = 0;
    db.run_sync([&](Tx& tx) {
        std::vector<std::optional<std::string>> kinds = {std::nullopt};
        for (const char* k : kKinds) kinds.emplace_back(k);
        for (const auto& kind : kinds) {
            // Tag and count are joined into one text, so comparing the vectors checks names,
            // counts and order together.
            auto want = tx.rows(kRefTags, Params{kind}, [](const Row& r) { return r.text(0) + "=" + std::to_string(r.i64(1)); });
            std::vector<std::string> got;
            for (const auto& t : routes::community::tags_tx(tx, kind)) got.push_back(t.tag + "=" + std::to_string(t.count));
            if (got != want) {
                ++differ;
                ADD_FAILURE() << "tags of kind " << kind.value_or("-");
            }
        }
    });
    return differ;
}

constexpr unsigned kSeeds[] = {1, 7, 42, 2026, 31337};

TEST(CommunityListingEquality, EverySortPageAndFilterOnRandomCatalogues) {
    const auto reqs = requests();
    for (unsigned seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Catalogue c(seed);
        EXPECT_EQ(compare_all(c.t.db, reqs), 0);
        EXPECT_EQ(compare_tags(c.t.db), 0);
    }
}

TEST(CommunityListingEquality, StaysEqualThroughWritesOfEveryKind) {
    const auto reqs = requests();
    for (unsigned seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Catalogue c(seed);
        // One request before any write gives the listing a catalogue to keep, so the rounds check
        // how it follows changes and not only how it reads afresh. The result needs no check here,
        // as compare_all reports differences itself.
        compare_all(c.t.db, {reqs.front()});
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Six changes arrive in a single transaction, followed by three items in transactions
            // of their own, so both batched and separate commits have to be noticed.
            c.t.db.run_sync([&](Tx& tx) {
                for (int i = 0; i < 6; ++i) c.mutate(tx);
            });
            for (int i = 0; i < 3; ++i) c.add_item();
            EXPECT_EQ(compare_all(c.t.db, reqs), 0);
            EXPECT_EQ(compare_tags(c.t.db), 0);
        }
    }
}

// Listing inside a transaction that then rolls back must not leave its view of the rolled-back
// rows behind; nor may a write through another connection go unseen.
TEST(CommunityListingEquality, RollbacksAndOtherConnectionsAreSeen) {
    const auto reqs = requests();
    Catalogue c(5);
    EXPECT_EQ(compare_all(c.t.db, reqs), 0);
    struct Abort {};
    for (int round = 0; round < 4; ++round) {
        try {
            c.t.db.run_sync([&](Tx& tx) {
                for (int i = 0; i < 8; ++i) c.mutate(tx);
                // The change is made large on purpose: with every item public and 100 likes more,
                // rows left over from the rollback would alter nearly any answer.
                tx.exec("UPDATE community_items SET likes = likes + 100, status = 'public'");
                tx.exec("UPDATE users SET disabled = 0");
                // Half the rounds read the uncommitted rows through the listing before the rollback.
                if (round % 2 == 0) {
                    // 37 leaves 1 when divided by 6, so each sampled request moves on to the next
                    // page size while the filters and sorts change too.
                    for (std::size_t i = 0; i < reqs.size(); i += 37) routes::community::list_tx(tx, reqs[i]);
                    routes::community::tags_tx(tx, std::nullopt);
                }
                // The exception leaves run_sync before the commit, which is what rolls the changes
                // back. The handler outside swallows it, so the comparison runs against the old
                // rows.
                throw ApiError::bad("abort");
            });
        } catch (const ApiError&) {
        }
        EXPECT_EQ(compare_all(c.t.db, reqs), 0);
        EXPECT_EQ(compare_tags(c.t.db), 0);
    }
    // A bare SQLite connection goes past Db altogether, so the listing can learn of these writes
    // only from the database itself.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((c.t.dir / "t.sqlite3").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "UPDATE community_items SET likes = likes % 1000 * 2 + 1, downloads = 0 WHERE rowid % 3 = 0; "
                           "UPDATE users SET disabled = 1 WHERE id = 'u1'; UPDATE community_authors SET blocked = 0; "
                           "DELETE FROM community_tags WHERE tag = 'retro'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(compare_all(c.t.db, reqs), 0);
    EXPECT_EQ(compare_tags(c.t.db), 0);
}

// The listing in two transactions with the walk between them: the walk answers for the view the
// first one saw even while writes change the view, and the second gives the answer of its own
// transaction, walking again in place when a write came in between.
TEST(CommunityListingEquality, WalkOutsideTheTransactionAnswersForItsView) {
    using routes::community::CatalogView;
    const auto reqs = requests();
    int walked_answers = 0, fallbacks = 0;
    for (unsigned seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Catalogue c(seed);
        // The step is odd, so the parity of i alternates and requests with and without a write in
        // between take turns. It also shares no factor with the six pages, so all of them come up.
        for (std::size_t i = seed % 5; i < reqs.size(); i += 5) {
            SCOPED_TRACE(describe(reqs[i]));
            const ListRequest& req = reqs[i];
            // The first transaction, with the rows of its reference page.
            Answer at_start;
            // The walk gives rowids while the reference gives ids, so the ids are translated here,
            // before a write can delete an item.
            std::vector<std::int64_t> start_rows;
            auto start = c.t.db.run_sync([&](Tx& tx) {
                at_start = reference(tx, req);
                for (const auto& item : at_start.items)
                    start_rows.push_back(*tx.row("SELECT rowid FROM community_items WHERE id = ?1",
                                                 Params{json::parse(item).at("id").get<std::string>()},
                                                 [](const Row& r) { return r.i64(0); }));
                // The view has to be taken in the same transaction as the reference, otherwise
                // at_start might describe another state.
                return routes::community::start_list_tx(tx, req);
            });
            if (start.page) {
                // Full-text and tag filters answer in the first transaction.
                EXPECT_TRUE(req.q || req.tag);
                Answer got;
                for (const auto& item : start.page->items) got.items.push_back(ordered_json(item).dump());
                got.total = start.page->total;
                EXPECT_EQ(got, at_start);
                continue;
            }
            ASSERT_TRUE(start.taken);
            // Every other request writes before the walk, changing the view it walks.
            const bool write = i % 2 == 0;
            if (write) {
                // The four random changes may all miss, for instance on deleted items. The update
                // of every third rowid makes sure that the rows, and with them the view, really
                // change.
                c.t.db.run_sync([&](Tx& tx) {
                    for (int k = 0; k < 4; ++k) c.mutate(tx);
                    tx.exec("UPDATE community_items SET likes = likes + 7, created_at = created_at + 1, status = "
                            "'public' WHERE rowid % 3 = 1");
                    // The view takes the writes in before the walk.
                    routes::community::list_tx(tx, reqs.front());
                });
                c.add_item();
            }
            // No transaction is open here: the walk gets only the request and what the first
            // transaction took. It must therefore still give the old total and the old rows after
            // the writes above.
            auto walked = CatalogView::walk(req, *start.taken);
            EXPECT_EQ(walked.total, at_start.total);
            std::vector<std::int64_t> page_rows;
            // best starts at the first row of the order, not at the first row of the page, so the
            // offset is skipped here. With limit 5 and offset 5 the page is entries 5 to 9, and
            // when the offset lies past the end the loop doesn't run.
            for (std::size_t k = static_cast<std::size_t>(req.offset); k < walked.best.size(); ++k)
                page_rows.push_back(walked.best[k].rowid);
            EXPECT_EQ(page_rows, start_rows);
            c.t.db.run_sync([&](Tx& tx) {
                auto page = routes::community::finish_list_tx(tx, req, *start.taken, walked);
                // A generation other than the one taken means that the walked rows are out of date
                // and finish_list_tx had to walk again.
                const bool changed = tx.view<CatalogView>().generation() != start.taken->gen;
                EXPECT_EQ(changed, write);
                (changed ? fallbacks : walked_answers) += 1;
                Answer got;
                for (const auto& item : page.items) got.items.push_back(ordered_json(item).dump());
                got.total = page.total;
                // The comparison is with the state of this second transaction, not with at_start,
                // which may be out of date by now.
                EXPECT_EQ(got, reference(tx, req));
            });
        }
    }
    // Without these two checks the test could pass although one of the two paths was never taken.
    EXPECT_GT(walked_answers, 0);
    EXPECT_GT(fallbacks, 0);
}

// The listing as the handler runs it: the kept walk of an equal request over the same view when
// there is one, else a walk outside the transaction; whether a kept walk was used goes to
// `kept`. With `page_kept`, first the page kept from an equal request, whose use goes there.
Answer listed(Db& db, const ListRequest& req, bool& kept, bool* page_kept = nullptr) {
    using routes::community::CatalogView;
    // Only first_list_tx looks for a kept page. Callers that want to observe kept walks leave
    // page_kept null, since a kept page would answer before any walk is looked at.
    auto start = db.run_sync([&](Tx& tx) {
        return page_kept ? routes::community::first_list_tx(tx, req) : routes::community::start_list_tx(tx, req);
    });
    kept = false;
    if (page_kept) *page_kept = start.kept != nullptr;
    routes::community::ItemPage page;
    // There are three outcomes, tried in this order: a page kept from before, a page answered in
    // the first transaction, or a walk followed by a second transaction. kept can turn true only
    // in the last.
    if (start.kept) {
        page = *start.kept;
    } else if (start.page) {
        page = std::move(*start.page);
    } else {
        kept = start.taken->walked != nullptr;
        CatalogView::Walked walked = kept ? *start.taken->walked : CatalogView::walk(req, *start.taken);
        // The walk only settles which rows are on the page. Their contents are read in this second
        // transaction, for this request's viewer.
        page = db.run_sync([&](Tx& tx) { return routes::community::finish_list_tx(tx, req, *start.taken, walked); });
    }
    Answer out;
    for (const auto& item : page.items) out.items.push_back(ordered_json(item).dump());
    out.total = page.total;
    return out;
}

TEST(CommunityListingEquality, KeptWalksAnswerEqualRequestsUntilTheViewChanges) {
    const auto reqs = requests();
    int reused = 0;
    for (unsigned seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Catalogue c(seed);
        // The seeds start at 1, 1, 0, 1 and 2. A step of 3 reaches two of the six pages from each
        // start, so together the seeds cover them all.
        for (std::size_t i = seed % 3; i < reqs.size(); i += 3) {
            const ListRequest& req = reqs[i];
            // Text and tag requests are answered in the first transaction, so there is no walk to
            // keep.
            if (req.q || req.tag) continue;
            SCOPED_TRACE(describe(req));
            auto want = [&](const ListRequest& r) { return c.t.db.run_sync([&](Tx& tx) { return reference(tx, r); }); };
            // A write first: whatever was kept belongs to the view before it.
            c.t.db.run_sync([&](Tx& tx) { c.mutate(tx); });
            // mutate may hit nothing, but this always inserts a row, so the view is sure to differ
            // from the one before.
            c.add_item();
            bool kept = true;
            EXPECT_EQ(listed(c.t.db, req, kept), want(req));
            EXPECT_FALSE(kept);
            // Asked again over the same view: the walk is taken from the first, unless it depends on
            // the time of the request or reaches deep.
            const bool keepable = req.sort != "popular" && req.offset + req.limit <= 1000;
            EXPECT_EQ(listed(c.t.db, req, kept), want(req));
            EXPECT_EQ(kept, keepable);
            reused += kept;
            // The same filters for another viewer (not `mine`): the same walk, the viewer's own page.
            if (!req.mine) {
                ListRequest other = req;
                // Outside `mine` the viewer plays no part in which rows match or how they are
                // ordered, only in fields such as the liked flag. Sharing the walk is therefore
                // right, but sharing the finished page would show one viewer's likes to another.
                other.viewer = req.viewer.empty() ? "u2" : "";
                EXPECT_EQ(listed(c.t.db, other, kept), want(other));
                EXPECT_EQ(kept, keepable);
            }
            // Another page, or `mine` for another viewer, never takes this walk.
            ListRequest deeper = req;
            // A shift by a single row is enough to make it a different request.
            deeper.offset += 1;
            EXPECT_EQ(listed(c.t.db, deeper, kept), want(deeper));
            EXPECT_FALSE(kept);
            if (req.mine) {
                ListRequest mine_other = req;
                // With `mine` the viewer decides which rows match, so a walk shared here would
                // list another author's private items.
                mine_other.viewer = req.viewer == "u1" ? "u6" : "u1";
                EXPECT_EQ(listed(c.t.db, mine_other, kept), want(mine_other));
                EXPECT_FALSE(kept);
            }
        }
    }
    // Guards against the test passing while almost no walk is ever reused.
    EXPECT_GT(reused, 100);
}

TEST(CommunityListingEquality, KeptPagesAnswerUntilAnyRowTheyShowChanges) {
    Catalogue c(11);
    const std::string path = (c.t.dir / "t.sqlite3").string();
    int round = 0;
    // The viewer's likes laid out anew: rows deleted and inserted every time.
    auto relike = [&] {
        // This only builds the SQL, so the same change can be made here, through another
        // connection or in a transaction that rolls back. The parity flips with each call, so two
        // calls in a row never leave the same set of likes.
        return "DELETE FROM community_likes WHERE user_id = 'u1'; INSERT INTO community_likes (item_id, user_id, "
               "created_at) SELECT id, 'u1', 1 FROM community_items WHERE rowid % 2 = " +
               std::to_string(++round % 2) + ";";
    };
    // Statements separated by ";" (none of them holds one in a text).
    auto exec_all = [](Tx& tx, const std::string& sql) {
        // Statements are passed to tx.exec one at a time. Pieces made up only of spaces are
        // skipped, and a last statement without a semicolon runs to the end of the text.
        std::size_t from = 0;
        while (from < sql.size()) {
            std::size_t end = sql.find(';', from);
            if (end == std::string::npos) end = sql.size();
            const std::string one = sql.substr(from, end - from);
            if (one.find_first_not_of(' ') != std::string::npos) tx.exec(one);
            from = end + 1;
        }
    };
    auto here = [&](const std::string& sql) {
        // A failing statement is reported with its SQL here, and the test goes on with the next
        // request.
        try {
            c.t.db.run_sync([&](Tx& tx) { exec_all(tx, sql); });
        } catch (const ApiError& e) {
            ADD_FAILURE() << sql << ": " << e.detail();
        }
    };
    auto elsewhere = [&](const std::string& sql) {
        sqlite3* other = nullptr;
        // ASSERT returns from this lambda only, not from the test. The failure is still recorded.
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    };
    // Writes that leave the view's sort keys alone but change what a page shows, or may, and the
    // requests whose pages they change.
    auto every = [](const ListRequest&) { return true; };
    struct Write {
        std::string what;
        std::function<void()> run;
        // Says for which requests the kept page must be given up. For the others the test demands
        // that it is still used, so dropping pages too eagerly fails as well.
        std::function<bool(const ListRequest&)> affects;
    };
    const std::vector<Write> writes = {
        {"the viewer's likes", [&] { here(relike()); }, every},
        {"a name", [&] { here("UPDATE community_items SET name = name || '!'"); }, every},
        {"an author's display name", [&] { here("UPDATE users SET display_name = display_name || '?'"); }, every},
        {"a rolled back write of likes",
         [&] {
             // The rows end up as they were, yet the page is expected to be built anew: a rolled
             // back write counts as a change.
             try {
                 c.t.db.run_sync([&](Tx& tx) {
                     exec_all(tx, relike());
                     throw ApiError::bad("abort");
                 });
             } catch (const ApiError&) {
             }
         },
         every},
        {"another connection's summary", [&] { elsewhere("UPDATE community_items SET summary = summary || ' more'"); }, every},
        {"another connection's likes", [&] { elsewhere(relike()); }, every},
        // The full-text rows alone: an item found by other words.
        {"the full-text rows",
         [&] {
             // A quarter of the items, a different one each round, gets fixed texts that match
             // "neon", "glo" and "eclair". The items themselves don't change, so pages without a
             // search text must stay kept.
             const std::string part = std::to_string(++round % 4);
             here("DELETE FROM community_fts WHERE rowid IN (SELECT rowid FROM community_items WHERE rowid % 4 = " + part +
                  "); INSERT INTO community_fts (rowid, name, summary, description, tags, author) SELECT rowid, 'neon "
                  "glow', 'eclairs', '', 'neon', 'user1' FROM community_items WHERE rowid % 4 = " +
                  part);
         },
         [](const ListRequest& r) { return r.q.has_value(); }},
        {"the tags alone",
         [&] {
             // Only community_tags changes. The tags shown on a page come from the item's own
             // column, so just the requests that filter by tag are affected.
             here("DELETE FROM community_tags WHERE tag = 'neon'; INSERT INTO community_tags (item_id, tag) SELECT id, "
                  "'neon' FROM community_items WHERE rowid % 3 = " +
                  std::to_string(++round % 3));
         },
         [](const ListRequest& r) { return r.tag.has_value(); }},
    };
    std::vector<ListRequest> reqs;
    for (const auto& r : requests())
        if (!r.kind && !r.license && r.sort != "popular" && r.limit + r.offset <= 10 && !r.mine &&
            (r.viewer == "u1" || r.viewer.empty()))
            reqs.push_back(r);
    // A guard: with the conditions above too strict, the loops below would run over nothing and
    // pass.
    ASSERT_GT(reqs.size(), 20u);
    for (const auto& [what, write, affects] : writes) {
        SCOPED_TRACE(what);
        // Only the pages {5, 0} and {5, 5} are left and they alternate, so a step of 2 takes the
        // first page for each filter, viewer and sort.
        for (std::size_t i = 0; i < reqs.size(); i += 2) {
            const ListRequest& req = reqs[i];
            SCOPED_TRACE(describe(req));
            auto want = [&] { return c.t.db.run_sync([&](Tx& tx) { return reference(tx, req); }); };
            bool walk_kept = false, kept = false;
            // The first call makes sure that a page is kept, whether it builds one or finds one.
            // Only from the second on is the answer certain, so that is where the check begins.
            EXPECT_EQ(listed(c.t.db, req, walk_kept, &kept), want());
            EXPECT_EQ(listed(c.t.db, req, walk_kept, &kept), want());
            EXPECT_TRUE(kept);
            write();
            EXPECT_EQ(listed(c.t.db, req, walk_kept, &kept), want());
            // The answer has to be right in both cases. This line checks where it came from: a new
            // page for affected requests, the kept one for the rest.
            EXPECT_EQ(kept, !affects(req));
        }
    }
}

// Tables emptied by a DELETE without WHERE (a statement SQLite may run without visiting rows).
TEST(CommunityListingEquality, DeletesWithoutWhereAreSeen) {
    // SQLite doesn't call its update hook for rows removed by such a statement, so tracking
    // changes row by row through that hook would miss them.
    const auto reqs = requests();
    Catalogue c(9);
    EXPECT_EQ(compare_all(c.t.db, reqs), 0);
    EXPECT_EQ(compare_tags(c.t.db), 0);
    // With the table empty nobody is blocked any more: u4's public items must appear, while u6's
    // stay out because that user is also disabled.
    c.t.db.run_sync([](Tx& tx) { tx.exec("DELETE FROM community_authors"); });
    EXPECT_EQ(compare_all(c.t.db, reqs), 0);
    // From here on the tag cloud must be empty and each request with a tag filter must find
    // nothing.
    c.t.db.run_sync([](Tx& tx) { tx.exec("DELETE FROM community_tags"); });
    EXPECT_EQ(compare_tags(c.t.db), 0);
    EXPECT_EQ(compare_all(c.t.db, reqs), 0);
}

// The relevance computed from each row's kept inputs is SQLite's bm25 value, bit for bit, for every
// row of every search, on catalogues of every size the random ones give and after edits.
TEST(CommunityListingEquality, RelevanceFromKeptInputsIsSqlitesBm25) {
    // The queries include prefixes, several terms at once, a word found in the author column and
    // three single letters, so rows differ in how many terms match and in which columns.
    const char* const queries[] = {"neon", "glo", "eclair", "neon glow", "e", "spiral pulse drift", "user1", "n e o"};
    for (unsigned seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Catalogue c(seed);
        for (int round = 0; round < 3; ++round) {
            c.t.db.run_sync([&](Tx& tx) {
                // Edits change the lengths and word counts of the texts, and with them the totals
                // over the whole table that each row's score depends on.
                for (int i = 0; i < 5; ++i) c.edit(tx, c.some_item());
            });
            c.t.db.run_sync([&](Tx& tx) {
                for (const char* q : queries) {
                    // Each of these queries has at least one term, so fts_query gives a value and
                    // it can be dereferenced directly.
                    const std::string match = *community::fts_query(q);
                    int rows = 0;
                    // Both values come from the same row of the same statement, so they rest on
                    // the same totals.
                    tx.query("SELECT bm25(community_fts, 10.0, 4.0, 1.0, 6.0, 2.0), zd_bm25_parts(community_fts, 10.0, "
                             "4.0, 1.0, 6.0, 2.0, 1) FROM community_fts WHERE community_fts MATCH ?1",
                             &(const Params&)Params{match}, nullptr, [&](const Row& r) {
                                 const auto parts = fts::parse_row(r.bytes(1));
                                 const auto totals = fts::parse_totals(r.bytes(1));
                                 EXPECT_TRUE(parts && totals);
                                 // EXPECT_TRUE doesn't end the callback, so this return keeps the
                                 // missing values from being dereferenced below.
                                 if (!parts || !totals) return false;
                                 const double want = r.real(0);
                                 const double got = fts::Scorer(*totals).score(*parts);
                                 // The bytes are compared because == would accept 0.0 for -0.0.
                                 // Exactness matters for the order: a difference in the last bit
                                 // would separate rows that tie in SQLite and should fall back to
                                 // created_at.
                                 EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0)
                                     << q << ": " << want << " against " << got;
                                 ++rows;
                                 return true;
                             });
                    // Makes sure that at least one search compares rows at all.
                    if (std::string_view(q) == "neon") EXPECT_GT(rows, 0);
                }
            });
        }
    }
}

// Searches kept between requests are brought up to date row by row: after every single write of
// the kinds that change what a search finds or how it ranks (a publish, an edit of the texts, a
// hide, a delete, a status or author change), each search and each sort with it answers as the
// statements do.
TEST(CommunityListingEquality, KeptSearchesStayEqualThroughSingleWrites) {
    std::vector<ListRequest> reqs;
    for (const char* q : {"neon", "glo", "eclair", "neon glow", "e", "zzz"})
        for (const char* sort : {"relevance", "new", "popular"})
            for (const auto& [limit, offset] : {std::pair<std::int64_t, std::int64_t>{24, 0}, {5, 3}}) {
                ListRequest r;
                r.q = community::fts_query(q);
                r.sort = sort;
                r.now = kNow;
                r.limit = limit;
                r.offset = offset;
                // The request is added once as it is and then again with a tag, so six searches,
                // three sorts and two pages make 72 requests.
                reqs.push_back(r);
                r.tag = "neon";
                reqs.push_back(std::move(r));
            }
    for (unsigned seed : {3u, 11u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Catalogue c(seed);
        EXPECT_EQ(compare_all(c.t.db, reqs), 0);
        // One write per step, so a failure names the single change that the kept search didn't
        // follow.
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const std::string id = c.some_item();
            switch (c.pick(5)) {
                case 0: c.add_item(); break;
                case 1: c.t.db.run_sync([&](Tx& tx) { c.edit(tx, id); }); break;
                case 2:
                    c.t.db.run_sync([&](Tx& tx) {
                        // The full-text row stays, so the search still matches the item. Its
                        // status alone has to keep it off the page and out of the total.
                        tx.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", Params{id});
                    });
                    break;
                case 3:
                    c.t.db.run_sync([&](Tx& tx) {
                        // Unlike the delete in mutate, the item's row remains with the status
                        // 'deleted' and only its full-text row is removed.
                        tx.exec("DELETE FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE "
                                "id = ?1)",
                                Params{id});
                        tx.exec("UPDATE community_items SET status = 'deleted' WHERE id = ?1", Params{id});
                    });
                    break;
                default: c.t.db.run_sync([&](Tx& tx) { c.mutate(tx); }); break;
            }
            // ASSERT ends the test at the first difference, as later steps would mostly repeat the
            // same one.
            ASSERT_EQ(compare_all(c.t.db, reqs), 0);
        }
    }
}

}  // namespace
}  // namespace zd
