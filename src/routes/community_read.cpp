/*
 * Serves the catalogue's reads: its fixed facts, listings, single items and versions, downloads,
 * remix lineage, tags, thumbnails and blobs. A typical handler finds the viewer, copies the
 * request's values into a lambda and runs one of the `_tx` functions in a transaction, then turns
 * the result into JSON. The routes for one item call `load_row` before anything else, while blobs,
 * tags and lineage nodes carry their visibility rule in SQL. Listing takes up to two transactions
 * with a memory-charged walk between them. Thumbnails and blobs settle access and size in the
 * database first, and only then open the file.
 */
#include "routes/charged.hpp"
#include "routes/community_read.hpp"

#include <algorithm>
#include <utility>

#include "blocking.hpp"
#include "community/catalog.hpp"
#include "error.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "routes/blobs.hpp"
#include "routes/community_listing.hpp"

namespace zd::routes::community {

namespace {

using nlohmann::ordered_json;
using zd::auth::MaybeUser;

// Dividing a millisecond time by this gives the day number under which downloads are counted:
// 172799999 falls in day 1, 172800000 in day 2.
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kMaxLimit = 100;
// Together with kMaxLimit this bounds the listing walk, which keeps offset + limit candidates: at
// most 100100.
constexpr std::int64_t kMaxOffset = 100000;
// Not bound into the lineage statement, which has the number as text; the static_assert there
// makes a change here fail to compile until both are edited.
constexpr std::int64_t kLineageDepth = 8;
// Each ancestor costs one query, so this caps the queries of a request and also ends a chain of
// parents that loops back on itself.
constexpr std::size_t kMaxAncestors = 32;

// An anonymous viewer is an empty optional, so both tests are false for one, whatever the author
// id.
bool is_admin(const MaybeUser& viewer) { return viewer && viewer->is_admin; }
bool is_author(const MaybeUser& viewer, std::string_view author_id) { return viewer && viewer->user_id == author_id; }

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Built on first use and kept until the program ends, so the returned reference stays valid;
// initialisation of a local static is thread-safe.
const std::string& sort_message() {
    static const std::string m = "sort must be one of " + joined(SORTS);
    return m;
}

// The catalogue is switched off: every read route but meta answers as if nothing were there.
void require_enabled(const AppState& state) {
    if (!state.config->community_enabled) throw ApiError::not_found();
}

// The node of a lineage row: id, parent, name (when visible), author, version, licence, likes,
// creation time, visibility and depth.
LineageNode map_node(const zd::Row& r) {
    // Both lineage statements feed this mapper by column position, so a column added or moved in
    // one must be moved in the other and here.
    LineageNode n;
    n.id = r.text(0);
    n.parent_id = r.opt_text(1);
    n.parent_version = r.opt_i64(2);
    const std::optional<std::string> name = r.opt_text(3);
    n.author = r.opt_text(4);
    n.version = r.i64(5);
    n.license = r.text(6);
    n.likes = r.i64(7);
    n.created_at = r.i64(8);
    // Column 9 is the visibility the statement worked out for this viewer. A hidden node keeps its
    // place in the tree, with its ids and depth, so the nodes around it still connect; its name is
    // left unset.
    if (r.i64(9) != 0) n.name = name;
    n.depth = r.i64(10);
    return n;
}

// Gives the recorded size and content type of a blob, or 404 when the table has no row for it. It
// makes no access check, so callers decide that first.
std::pair<std::uint64_t, std::string> blob_row(Tx& tx, std::string_view sha) {
    auto row = tx.row("SELECT size, content_type FROM blobs WHERE sha256 = ?1", Params{sha}, [](const zd::Row& r) {
        const std::int64_t size = r.i64(0);
        // Checked before the cast to unsigned, where -1 would turn into 18446744073709551615 and
        // be announced as the length.
        if (size < 0) throw ApiError::db("negative blob size");
        return std::pair<std::uint64_t, std::string>(static_cast<std::uint64_t>(size), r.text(1));
    });
    if (!row) throw ApiError::not_found();
    return std::move(*row);
}

// Refuses control characters except tab, since a carriage return or line feed would end the header
// line early. The loop variable is unsigned so that bytes from 128 up are not taken for negative
// numbers and refused.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

std::shared_ptr<spdlog::logger> logger() { return log::get("zd_revev::routes::community"); }

}  // namespace

// ---- meta ----

CommunityMeta CommunityMeta::from(const Config& c) {
    CommunityMeta m;
    m.enabled = c.community_enabled;
    m.max_json_bytes = c.community_max_json_bytes;
    m.max_preview_bytes = c.community_max_preview_bytes;
    m.quota_bytes = c.community_quota_bytes;
    m.max_items = c.community_max_items;
    m.publish_per_hour = c.community_publish_per_hour;
    m.plugin_review = c.community_plugin_review;
    return m;
}

// The lists come from the constant tables, not from `m`, which holds just the configured values.
// ordered_json keeps insertion order, so the order of these statements is the order of keys in the
// answer.
void to_json(ordered_json& j, const CommunityMeta& m) {
    j = ordered_json::object();
    j["enabled"] = m.enabled;
    ordered_json kinds = ordered_json::array();
    for (auto k : zd::community::KINDS) kinds.push_back(k);
    j["kinds"] = std::move(kinds);
    ordered_json licenses = ordered_json::array();
    for (const auto& l : zd::community::LICENSES) licenses.push_back(zd::community::license_json(l));
    j["licenses"] = std::move(licenses);
    ordered_json sorts = ordered_json::array();
    for (auto s : SORTS) sorts.push_back(s);
    j["sorts"] = std::move(sorts);
    ordered_json reasons = ordered_json::array();
    for (auto r : REPORT_REASONS) reasons.push_back(r);
    j["report_reasons"] = std::move(reasons);
    j["max_json_bytes"] = m.max_json_bytes;
    j["max_preview_bytes"] = m.max_preview_bytes;
    j["quota_bytes"] = m.quota_bytes;
    j["max_items"] = m.max_items;
    j["publish_per_hour"] = m.publish_per_hour;
    j["plugin_review"] = m.plugin_review;
}

namespace {
// Registered as "License" by CommunityMeta::schemas, the name that the `licenses` array refers to.
openapi::Schema license_schema() {
    return openapi::object()
        .req("id", openapi::str().desc("SPDX identifier."))
        .req("name", openapi::str())
        .req("url", openapi::str())
        .req("share_alike", openapi::boolean())
        .req("non_commercial", openapi::boolean())
        .req("attribution", openapi::boolean());
}
}  // namespace

// Lists the same keys as to_json above, all of them required; a key added to one belongs in the
// other too.
openapi::Schema CommunityMeta::compose() {
    return openapi::object()
        .req("enabled", openapi::boolean())
        .req("kinds", openapi::array(openapi::str()))
        .req("licenses", openapi::array(openapi::ref("License")))
        .req("sorts", openapi::array(openapi::str()))
        .req("report_reasons", openapi::array(openapi::str()))
        .req("max_json_bytes", openapi::integer().min(0))
        .req("max_preview_bytes", openapi::int64().min(0))
        .req("quota_bytes", openapi::int64().min(0))
        .req("max_items", openapi::int32().min(0))
        .req("publish_per_hour", openapi::int32().min(0))
        .req("plugin_review", openapi::boolean());
}

void CommunityMeta::schemas(openapi::SchemaList& out) {
    out.emplace_back("CommunityMeta", compose());
    out.emplace_back("License", license_schema());
}

// ---- listing ----

ListRequest list_request(const ListQuery& q, const MaybeUser& viewer, std::int64_t now) {
    // Turns the raw query into checked values. The checks run in order and the first failure is
    // the answer: an anonymous request with `mine` and an unknown kind gets the unauthorized
    // error, not the one about the kind.
    ListRequest r;
    r.mine = q.mine.value_or(false);
    if (r.mine && !viewer) throw ApiError::unauthorized();
    if (q.kind && !zd::community::is_kind(*q.kind)) throw ApiError::bad(zd::community::kind_message());
    if (q.q) r.q = zd::community::fts_query(*q.q);
    if (q.sort) {
        // The match is exact, including case, and an unknown sort is an error rather than a fall
        // back to the default.
        if (std::find(SORTS.begin(), SORTS.end(), *q.sort) == SORTS.end()) throw ApiError::bad(sort_message());
        r.sort = *q.sort;
    } else {
        // The default follows `r.q`, the converted search text, not the raw parameter; when the
        // conversion leaves it unset, the order is "new".
        r.sort = r.q ? "relevance" : "new";
    }
    // Numbers out of range are pulled in, not refused: a limit of 0 becomes 1 and 500 becomes 100,
    // an offset of -5 becomes 0. Without a limit the page has 24 items.
    r.limit = q.limit ? std::clamp<std::int64_t>(*q.limit, 1, kMaxLimit) : 24;
    r.offset = q.offset ? std::clamp<std::int64_t>(*q.offset, 0, kMaxOffset) : 0;
    if (q.tag) r.tag = zd::community::filter_tag(*q.tag);
    r.kind = q.kind;
    // Unlike the kind, the licence and the author are passed on without a check here, so an
    // unknown one raises no error at this point.
    r.license = q.license;
    r.author = q.author;
    // An anonymous viewer is carried as an empty id.
    r.viewer = viewer ? viewer->user_id : std::string();
    r.now = now;
    return r;
}

ItemPage list_tx(Tx& tx, const ListRequest& req) { return tx.view<CatalogView>().list(tx, req); }

// ---- one item ----

std::vector<CommunityVersionInfo> versions_of(Tx& tx, std::string_view item_id, bool include_unapproved) {
    // Newest version first. With the flag bound as 1 the review condition is always true, so
    // waiting, refused and superseded versions are listed too. The mapper fills the record by
    // position, so the selected columns must stay in the order of its fields.
    return tx.rows(
        "SELECT version, name, changelog, size, sha256, created_at, review, review_reason FROM community_versions "
        "WHERE item_id = ?1 AND (?2 = 1 OR review = 'approved') ORDER BY version DESC",
        Params{item_id, include_unapproved}, [](const zd::Row& r) {
            return CommunityVersionInfo{r.i64(0),  r.text(1), r.text(2), r.i64(3), r.text(4), r.i64(5),
                                        r.text(6), r.opt_text(7)};
        });
}

CommunityItemDetail get_item_tx(Tx& tx, std::string_view id, const MaybeUser& viewer) {
    // Comes first because it applies the viewer's access to the item and throws when it refuses,
    // before anything else is read.
    Row row = load_row(tx, id, viewer);
    // The author and admins see versions in every review state; other viewers get approved ones
    // only.
    const bool all = is_admin(viewer) || is_author(viewer, row.author_id);
    CommunityItemDetail d;
    // Uses `row.item.id`, so it has to run before the next line moves the item out of the row.
    d.versions = versions_of(tx, row.item.id, all);
    d.item = std::move(row.item);
    d.description = std::move(row.description);
    return d;
}

CommunityItemFull get_version_tx(Tx& tx, std::string_view id, std::int64_t version, const MaybeUser& viewer,
                                 Allowance* allowance) {
    // Same access check as for the item, then the version itself. Nothing is counted here, unlike
    // in download_tx. The allowance is handed on to load_full, which loads the version.
    Row row = load_row(tx, id, viewer);
    return load_full(tx, std::move(row), version, viewer, allowance);
}

CommunityItemFull download_tx(Tx& tx, std::string_view id, std::optional<std::int64_t> version, const MaybeUser& viewer,
                              std::string_view ip, std::int64_t now, bool count, Allowance* allowance) {
    Row row = load_row(tx, id, viewer);
    // Counts only public items, and not an author fetching their own, so authors do not raise
    // their own figures. With `count` false the function just reads.
    if (count && row.item.status == "public" && !is_author(viewer, row.author_id)) {
        // The prefixes keep the two kinds of identity apart, so a user id can never equal an
        // address. A signed-in user is counted by id whatever address they come from.
        const std::string who = viewer ? "u:" + viewer->user_id : "ip:" + std::string(ip);
        const std::int64_t day = now / kDayMs;
        // When the table's unique key already holds such a row, OR IGNORE skips the insert and 0
        // rows are reported. The insert thus serves as test and record in one step, and the
        // counter below moves only for a new row.
        const auto added =
            tx.exec("INSERT OR IGNORE INTO community_downloads (item_id, who, day, at) VALUES (?1, ?2, ?3, ?4)",
                    Params{row.item.id, who, day, now});
        if (added != 0) {
            tx.exec("UPDATE community_items SET downloads = downloads + 1 WHERE id = ?1", Params{row.item.id});
            // The row was read before the update, so it is loaded again; otherwise the answer
            // would show the count without this download.
            row = load_row(tx, id, viewer);
        }
    }
    return load_full(tx, std::move(row), version, viewer, allowance);
}

Lineage lineage_tx(Tx& tx, std::string_view id, const MaybeUser& viewer) {
    // Called for its access check alone; the row is not needed. An item the viewer may not see
    // ends the request here.
    load_row(tx, id, viewer);
    const std::string viewer_id = viewer_binding(viewer);
    const bool admin = is_admin(viewer);
    Lineage out;
    // Walks down from the item, which is itself the row at depth 0. Rows at depth 7 may still add
    // children, so the deepest level is 8. A deleted remix is left out together with everything
    // below it. UNION ALL does not drop repeats, so the depth limit is also what ends a loop of
    // parents. Rows are sorted by depth before the cut at 500, so a large tree loses its deepest
    // nodes first.
    out.remixes = tx.rows(
        "WITH RECURSIVE tree(id, depth) AS ( SELECT id, 0 FROM community_items WHERE id = :id UNION ALL SELECT c.id, "
        "tree.depth + 1 FROM community_items c JOIN tree ON c.parent_id = tree.id WHERE tree.depth < 8 AND c.status "
        "!= 'deleted') SELECT i.id, i.parent_id, i.parent_version, i.name, u.username, i.version, i.license, i.likes, "
        "i.created_at, (i.status = 'public' AND u.disabled = 0 AND COALESCE(a.blocked, 0) = 0) OR i.author_id = "
        ":viewer OR :admin = 1, tree.depth FROM tree JOIN community_items i ON i.id = tree.id JOIN users u ON u.id = "
        "i.author_id LEFT JOIN community_authors a ON a.user_id = i.author_id ORDER BY tree.depth, i.created_at LIMIT "
        "500",
        NamedParams{{":id", id}, {":viewer", viewer_id}, {":admin", admin}}, map_node);
    static_assert(kLineageDepth == 8, "the depth limit is written into the statement");
    // Sorted by depth, the first row is the requested item, so its parent is where the way up
    // begins. Without a parent the ancestors stay empty.
    if (out.remixes.empty() || !out.remixes.front().parent_id) return out;
    std::string current = *out.remixes.front().parent_id;
    // Ancestors get negative depths, nearest first: for an item remixed from B, itself remixed
    // from A, the list is B at -1, then A at -2.
    std::int64_t depth = -1;
    while (out.ancestors.size() < kMaxAncestors) {
        // Unlike the walk down, this has no condition on deleted status: a deleted ancestor stays
        // in the chain, so the older ones behind it are still reached. Its name is shown only to
        // its author and admins.
        auto node = tx.row(
            "SELECT i.id, i.parent_id, i.parent_version, i.name, u.username, i.version, i.license, i.likes, "
            "i.created_at, (i.status = 'public' AND u.disabled = 0 AND COALESCE(a.blocked, 0) = 0) OR i.author_id = "
            ":viewer OR :admin = 1, :depth FROM community_items i JOIN users u ON u.id = i.author_id LEFT JOIN "
            "community_authors a ON a.user_id = i.author_id WHERE i.id = :id",
            NamedParams{{":id", current}, {":viewer", viewer_id}, {":admin", admin}, {":depth", depth}}, map_node);
        // A parent id without a row ends the chain quietly; the ancestors found so far are
        // returned.
        if (!node) break;
        // Copied out before the node is moved into the list, after which its fields can no longer
        // be relied on.
        std::optional<std::string> next = node->parent_id;
        out.ancestors.push_back(std::move(*node));
        if (!next) break;
        current = std::move(*next);
        --depth;
    }
    return out;
}

// ---- tags, thumbnails, blobs ----

namespace {
// Counts only public items of authors neither disabled nor blocked, with no exception for the
// author or an admin. An author without a row in community_authors counts as not blocked, through
// the COALESCE. A null kind takes in all kinds. Equal counts are ordered by tag, so the cut at 100
// is the same each time.
std::vector<TagCount> count_tags(Tx& tx, const std::optional<std::string>& kind) {
    return tx.rows(
        "SELECT ct.tag, COUNT(*) AS n FROM community_tags ct JOIN community_items i ON i.id = ct.item_id JOIN users u "
        "ON u.id = i.author_id LEFT JOIN community_authors a ON a.user_id = i.author_id WHERE i.status = 'public' AND "
        "u.disabled = 0 AND COALESCE(a.blocked, 0) = 0 AND (?1 IS NULL OR i.kind = ?1) GROUP BY ct.tag ORDER BY n "
        "DESC, ct.tag LIMIT 100",
        Params{kind}, [](const zd::Row& r) { return TagCount{r.text(0), r.i64(1)}; });
}
}  // namespace

std::vector<TagCount> tags_tx(Tx& tx, const std::optional<std::string>& kind) {
    // Takes no viewer, so the answer depends on the kind alone. The counting query is passed as a
    // function for the view to call.
    return tx.view<CatalogView>().tags(tx, kind, &count_tags);
}

ServedBlob thumb_tx(Tx& tx, std::string_view id, const MaybeUser& viewer) {
    load_row(tx, id, viewer);
    auto sha = tx.row("SELECT preview_sha FROM community_items WHERE id = ?1", Params{id},
                      [](const zd::Row& r) { return r.opt_text(0); });
    // Two different absences: the outer optional is empty when there is no such item, the inner
    // one when the item has no preview image. Both give 404.
    if (!sha || !*sha) throw ApiError::not_found();
    // The stored id becomes a file path: anything but a well-formed blob id names no file.
    if (!BlobStore::is_blob_id(**sha)) {
        logger()->warn("community item preview id is not a blob id item={}", id);
        throw ApiError::not_found();
    }
    // The size and type come from the table; the file is opened later by the handler, and
    // blob_response compares the two sizes.
    auto [size, content_type] = blob_row(tx, **sha);
    return ServedBlob{std::move(**sha), size, std::move(content_type)};
}

ServedBlob blob_tx(Tx& tx, std::string_view sha, const MaybeUser& viewer) {
    // A blob may hang on many versions, and one link that the viewer may see is enough. It counts
    // if the version is approved and its item public with an author neither disabled nor blocked,
    // if the item is the viewer's own and not deleted, whatever the review, or if the viewer is an
    // admin. Even an admin needs a link: a blob attached to no item version is not served here.
    const auto linked = tx.row(
        "SELECT 1 FROM community_blobs cb JOIN community_items i ON i.id = cb.item_id JOIN users u ON u.id = "
        "i.author_id LEFT JOIN community_authors a ON a.user_id = i.author_id JOIN community_versions v ON v.item_id = "
        "cb.item_id AND v.version = cb.version WHERE cb.sha256 = :sha AND ( (i.status = 'public' AND u.disabled = 0 "
        "AND COALESCE(a.blocked, 0) = 0 AND v.review = 'approved') OR (i.author_id = :viewer AND i.status != "
        "'deleted') OR :admin = 1) LIMIT 1",
        NamedParams{{":sha", sha}, {":viewer", viewer_binding(viewer)}, {":admin", is_admin(viewer)}},
        [](const zd::Row& r) { return r.i64(0); });
    // A blob that does not exist and one the viewer may not see get the same answer, so the reply
    // does not tell which it was.
    if (!linked) throw ApiError::not_found();
    auto [size, content_type] = blob_row(tx, sha);
    return ServedBlob{std::string(sha), size, std::move(content_type)};
}

http::Response blob_response(const ServedBlob& blob, http::Response file) {
    // Compared only when the response carries a file.
    if (file.file && file.file->length != blob.size) {
        // The recorded size is what the client is told; a body of another length would break
        // the connection's framing or truncate silently, so nothing is sent.
        logger()->error("community blob size differs from its file sha={} recorded={} file={}", blob.sha, blob.size,
                        file.file->length);
        throw ApiError::not_found();
    }
    // A stored type with control characters is not sent; the header then stays as the file
    // response had it.
    if (valid_header_value(blob.content_type)) file.headers.set("content-type", blob.content_type);
    file.headers.set("content-length", std::to_string(blob.size));
    // Comparing at most six characters from the start works for shorter text too: an empty type or
    // "image" simply does not match. Images are marked for display in the page, everything else
    // for download.
    const bool image = blob.content_type.compare(0, 6, "image/") == 0;
    file.headers.set("content-disposition", image ? "inline" : "attachment");
    if (valid_header_value(blob.sha)) file.headers.set("x-content-sha256", blob.sha);
    return file;
}

// ---- handlers ----

boost::asio::awaitable<http::Response> meta(http::Ctx& ctx) {
    // Needs neither the viewer nor a transaction: the answer is built from the configuration and
    // constant tables.
    co_return http::Response::json(200, ordered_json(CommunityMeta::from(*ctx.state.config)));
}

boost::asio::awaitable<http::Response> list(http::Ctx& ctx) {
    const MaybeUser viewer = co_await maybe_user(ctx);
    const ListQuery query = ctx.query<ListQuery>();
    require_enabled(ctx.state);
    // The time is taken once, so both transactions and the walk between them work with the same
    // `now`. The request lives in the coroutine's frame across each co_await, which is why the
    // lambdas below may hold it by reference.
    ListRequest req = list_request(query, viewer, db::now_ms());
    // The walk over the whole catalogue runs between two short transactions, not holding the
    // connection.
    auto start = [&req](Tx& tx) { return first_list_tx(tx, req); };
    ListStart first = co_await ctx.state.db.run(std::move(start));
    // The first transaction can already settle the request, with a kept answer or a finished page.
    // Only when it has neither is `taken` used, the view that the walk goes over.
    if (first.kept) co_return http::Response::json(200, ordered_json(*first.kept));
    if (first.page) co_return http::Response::json(200, ordered_json(*first.page));
    CatalogView::Walked walked;
    if (first.taken->walked) {
        // An equal request walked this same view: its result stands.
        walked = *first.taken->walked;
    } else {
        // The walk keeps the first offset + limit candidates, held until the page is read.
        const auto kept = static_cast<std::uint64_t>(std::max<std::int64_t>(0, req.offset + req.limit));
        // Charged before the walk starts, so a request beyond its memory allowance fails before
        // the work is done. For offset 200 and limit 24 the walk keeps 224 candidates, and the
        // charge is for 448.
        co_await ctx.charge(2 * kept * sizeof(CatalogView::Candidate));
        auto walk = [&req, taken = first.taken] { return CatalogView::walk(req, *taken); };
        walked = co_await run_blocking(std::move(walk));
    }
    // Gets the same request and the same view as the walk, so the candidates are read back against
    // what they were chosen from.
    auto finish = [&req, taken = first.taken, walked = std::move(walked)](Tx& tx) {
        return finish_list_tx(tx, req, *taken, walked);
    };
    ItemPage page = co_await ctx.state.db.run(std::move(finish));
    co_return http::Response::json(200, ordered_json(page));
}

boost::asio::awaitable<http::Response> get_item(http::Ctx& ctx) {
    const MaybeUser viewer = co_await maybe_user(ctx);
    std::string id(ctx.param("id"));
    require_enabled(ctx.state);
    // The id and viewer are owned by the lambda rather than borrowed from the request. The other
    // handlers for a single item do the same.
    auto work = [id = std::move(id), viewer](Tx& tx) { return get_item_tx(tx, id, viewer); };
    CommunityItemDetail d = co_await ctx.state.db.run(std::move(work));
    co_return http::Response::json(200, ordered_json(d));
}

boost::asio::awaitable<http::Response> get_version(http::Ctx& ctx) {
    const MaybeUser viewer = co_await maybe_user(ctx);
    std::string id(ctx.param("id"));
    const std::int64_t v = ctx.param_i64("v");
    require_enabled(ctx.state);
    // Runs through run_charged, which supplies the allowance that limits how much memory loading
    // the version may take.
    auto work = [id = std::move(id), v, viewer](Tx& tx, Allowance& allowance) {
        return get_version_tx(tx, id, v, viewer, &allowance);
    };
    CommunityItemFull f = co_await run_charged(ctx, std::move(work));
    co_return http::Response::json(200, ordered_json(f));
}

boost::asio::awaitable<http::Response> download(http::Ctx& ctx) {
    const MaybeUser viewer = co_await maybe_user(ctx);
    std::string ip = ctx.client_ip();
    std::string id(ctx.param("id"));
    const VersionQuery query = ctx.query<VersionQuery>();
    require_enabled(ctx.state);
    // A HEAD request is answered like GET (without the body) but is not a download.
    const bool count = ctx.req.method != "HEAD";
    // Taken outside the lambda, so a repeated try counts under the same day as the first, even
    // when midnight passes in between.
    const std::int64_t now = db::now_ms();
    // A download counted by a try that needed more memory is rolled back with it.
    auto work = [id = std::move(id), version = query.version, viewer, ip = std::move(ip), now, count](Tx& tx,
                                                                                                      Allowance& allowance) {
        // May run more than once, so it only reads its captures; moving one out would leave the
        // next try with an empty id or address.
        return download_tx(tx, id, version, viewer, ip, now, count, &allowance);
    };
    CommunityItemFull f = co_await run_charged(ctx, std::move(work));
    co_return http::Response::json(200, ordered_json(f));
}

boost::asio::awaitable<http::Response> lineage(http::Ctx& ctx) {
    const MaybeUser viewer = co_await maybe_user(ctx);
    std::string id(ctx.param("id"));
    require_enabled(ctx.state);
    auto work = [id = std::move(id), viewer](Tx& tx) { return lineage_tx(tx, id, viewer); };
    Lineage l = co_await ctx.state.db.run(std::move(work));
    co_return http::Response::json(200, ordered_json(l));
}

boost::asio::awaitable<http::Response> thumb(http::Ctx& ctx) {
    const MaybeUser viewer = co_await maybe_user(ctx);
    std::string id(ctx.param("id"));
    require_enabled(ctx.state);
    auto work = [id = std::move(id), viewer](Tx& tx) { return thumb_tx(tx, id, viewer); };
    ServedBlob b = co_await ctx.state.db.run(std::move(work));
    // Opened after the transaction has ended, so reading the file does not hold the database
    // connection.
    http::Response file = blobs::file_response(ctx.state.blobs, b.sha);
    co_return blob_response(b, std::move(file));
}

boost::asio::awaitable<http::Response> blob(http::Ctx& ctx) {
    const MaybeUser viewer = co_await maybe_user(ctx);
    std::string sha(ctx.param("sha"));
    require_enabled(ctx.state);
    // blob_tx does not test the form of the id, so this check has to come before it; it also keeps
    // malformed text from ever being used as a file name.
    if (!BlobStore::is_blob_id(sha)) throw ApiError::not_found();
    auto work = [sha, viewer](Tx& tx) { return blob_tx(tx, sha, viewer); };
    ServedBlob b = co_await ctx.state.db.run(std::move(work));
    http::Response file = blobs::file_response(ctx.state.blobs, b.sha);
    co_return blob_response(b, std::move(file));
}

boost::asio::awaitable<http::Response> tags(http::Ctx& ctx) {
    const TagQuery query = ctx.query<TagQuery>();
    require_enabled(ctx.state);
    // The kind is not checked against the known ones; count_tags finds no rows for an unknown
    // kind, which is no error.
    auto work = [kind = query.kind](Tx& tx) { return tags_tx(tx, kind); };
    std::vector<TagCount> list = co_await ctx.state.db.run(std::move(work));
    // Starts as an array so that no tags gives [] and not null.
    ordered_json out = ordered_json::array();
    for (const auto& t : list) out.push_back(ordered_json(t));
    co_return http::Response::json(200, out);
}

// ---- API description ----

namespace {
// Appends to the caller's operation and returns it for chaining. It takes a reference, so callers
// pass a named local rather than a temporary.
openapi::Operation& id_param(openapi::Operation& op) {
    op.parameters.push_back(openapi::Parameter{"id", "path", std::nullopt, true, openapi::str()});
    return op;
}
void item_full_schemas(openapi::SchemaList& out) {
    CommunityItemFull::schemas(out);
    ErrorBody::schemas(out);
}
}  // namespace

// The chain works on a temporary, whose contents are moved into the returned value before it is
// destroyed.
openapi::Operation path_meta::operation() { return std::move(openapi::Operation("meta").respond_ref("200", "CommunityMeta")); }
void path_meta::schemas(openapi::SchemaList& out) { CommunityMeta::schemas(out); }

// The texts on sorting repeat the defaults chosen in list_request and must be changed along with
// them. All parameters are optional.
openapi::Operation path_list::operation() {
    openapi::Operation op("list");
    op.query("q", openapi::str_or_null(), false,
             "Free-text search (name, summary, description, tags, author; diacritics-insensitive prefix match).")
        .query("kind", openapi::str_or_null())
        .query("tag", openapi::str_or_null())
        .query("license", openapi::str_or_null())
        .query("author", openapi::str_or_null(), false, "Author username.")
        .query("sort", openapi::str_or_null(), false,
               "`new` (default), `popular`, `top`, `downloads`, `relevance` (default when `q` is set).")
        .query("limit", openapi::int64_or_null())
        .query("offset", openapi::int64_or_null())
        .query("mine", openapi::boolean().or_null(), false,
               "`true`: the caller's own items in every status (auth required).")
        .respond_ref("200", "ItemPage")
        .respond_ref("400", "ErrorBody");
    return op;
}
void path_list::schemas(openapi::SchemaList& out) {
    ItemPage::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_get_item::operation() {
    openapi::Operation op("get_item");
    id_param(op).respond_ref("200", "CommunityItemDetail").respond_ref("404", "ErrorBody");
    return op;
}
void path_get_item::schemas(openapi::SchemaList& out) {
    CommunityItemDetail::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_get_version::operation() {
    openapi::Operation op("get_version");
    id_param(op);
    // Added after the id, so the parameters are described in the order they have in the path.
    op.parameters.push_back(openapi::Parameter{"v", "path", std::nullopt, true, openapi::int64()});
    op.respond_ref("200", "CommunityItemFull").respond_ref("404", "ErrorBody");
    return op;
}
void path_get_version::schemas(openapi::SchemaList& out) { item_full_schemas(out); }

openapi::Operation path_download::operation() {
    openapi::Operation op("download");
    op.with_summary(
        "Same as `versions/{v}` but counts a download (once per user \u2014 or client IP when anonymous \u2014 per "
        "item per day).");
    // Optional here and a query parameter, whereas get_version has the number as a required part
    // of the path.
    id_param(op).query("version", openapi::int64_or_null());
    op.respond_ref("200", "CommunityItemFull").respond_ref("404", "ErrorBody");
    return op;
}
void path_download::schemas(openapi::SchemaList& out) { item_full_schemas(out); }

openapi::Operation path_lineage::operation() {
    openapi::Operation op("lineage");
    id_param(op).respond_ref("200", "Lineage").respond_ref("404", "ErrorBody");
    return op;
}
void path_lineage::schemas(openapi::SchemaList& out) {
    Lineage::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_thumb::operation() {
    openapi::Operation op("thumb");
    id_param(op).respond_media("200", "image/png").respond_ref("404", "ErrorBody");
    return op;
}
void path_thumb::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_blob::operation() {
    openapi::Operation op("blob");
    op.with_summary("A blob attached to a community item the caller can see (public items: anyone).");
    op.parameters.push_back(openapi::Parameter{"sha", "path", std::nullopt, true, openapi::str()});
    // The real content type is whatever the blob's row records, so the description names only the
    // general binary type.
    op.respond_media("200", "application/octet-stream").respond_ref("404", "ErrorBody");
    return op;
}
void path_blob::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_tags::operation() {
    openapi::Operation op("tags");
    op.query("kind", openapi::str_or_null()).respond_array("200", "TagCount");
    return op;
}
// The answer is a bare array with no schema of its own, so only the element type is registered.
void path_tags::schemas(openapi::SchemaList& out) { out.emplace_back("TagCount", TagCount::compose()); }

}  // namespace zd::routes::community
