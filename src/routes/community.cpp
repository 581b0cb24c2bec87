/*
 * Turns catalogue records into JSON, describes the same records as API schemas, and loads items
 * from the database for a given viewer. Rows of a query built on ITEM_SELECT go through map_row;
 * load_row then decides whether the viewer may see the item, and visible_item and load_full go on
 * from the checked row. The to_json functions and the compose functions list the members
 * separately, so a member added to a record has to be added to both. Records that extend an item
 * share write_members for output and extends_item for the schema.
 */
#include "routes/charged.hpp"
#include "routes/community.hpp"

#include <utility>

#include "error.hpp"
#include "lib.hpp"
#include "jsonutil.hpp"

namespace zd::routes::community {

namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& v) {
    // An absent value is written as null instead of leaving its key out, so clients find the same
    // keys in a record whether or not it is filled.
    if (!v) return nullptr;
    return ordered_json(*v);
}

template <class T>
ordered_json json_array(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty vector come out as [] and not as null, which
    // a default-constructed JSON value would print.
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(ordered_json(item));
    return out;
}

// A stored tag text: a JSON array of strings, else the empty list.
std::vector<std::string> parse_tags(const std::string& text) {
    auto doc = jsonutil::parse_stored(text);
    std::vector<std::string> out;
    if (!doc || !doc->is_array()) return out;
    for (const auto& t : *doc) {
        // One element that is not a string discards the whole list, including what was already
        // collected: ["a", 1] gives no tags, not "a".
        if (!t.is_string()) return {};
        out.push_back(t.get<std::string>());
    }
    return out;
}

bool is_admin(const zd::auth::MaybeUser& viewer) { return viewer && viewer->is_admin; }
bool is_author(const zd::auth::MaybeUser& viewer, std::string_view author_id) {
    return viewer && viewer->user_id == author_id;
}

}  // namespace

// ---- records ----

void to_json(ordered_json& j, const AuthorRef& a) {
    // ordered_json keeps members in insertion order, so the order of these assignments is the
    // order in the written text. The other to_json functions rely on the same.
    j = ordered_json::object();
    j["id"] = a.id;
    j["username"] = a.username;
    j["display_name"] = a.display_name;
}

void to_json(ordered_json& j, const ParentRef& p) {
    j = ordered_json::object();
    j["id"] = p.id;
    j["version"] = p.version;
    j["name"] = or_null(p.name);
    j["author"] = or_null(p.author);
}

// Adds to j without resetting it. The caller makes j an object first and adds its own members
// afterwards, so those sit beside the item's members and not around a nested item.
void write_members(ordered_json& j, const CommunityItem& i) {
    j["id"] = i.id;
    j["kind"] = i.kind;
    j["name"] = i.name;
    j["summary"] = i.summary;
    j["license"] = i.license;
    j["tags"] = i.tags;
    j["version"] = i.version;
    j["pending_version"] = or_null(i.pending_version);
    j["author"] = ordered_json(i.author);
    j["parent"] = or_null(i.parent);
    j["status"] = i.status;
    j["status_reason"] = or_null(i.status_reason);
    j["likes"] = i.likes;
    j["downloads"] = i.downloads;
    j["remixes"] = i.remixes;
    j["liked_by_me"] = i.liked_by_me;
    // Converted from the key-sorted value, so its members keep ascending key order.
    j["preview"] = i.preview ? ordered_json(*i.preview) : ordered_json(nullptr);
    j["thumb_url"] = or_null(i.thumb_url);
    j["size"] = i.size;
    j["created_at"] = i.created_at;
    j["updated_at"] = i.updated_at;
}

void to_json(ordered_json& j, const CommunityItem& item) {
    j = ordered_json::object();
    write_members(j, item);
}

// Goes through text: the item is dumped in its declared order and parsed again into the key-sorted
// JSON type. dump throws when a string is not valid UTF-8, so this conversion can fail.
nlohmann::json CommunityItem::to_value() const {
    nlohmann::json v = nlohmann::json::parse(ordered_json(*this).dump());
    return v;
}

void to_json(ordered_json& j, const CommunityVersionInfo& v) {
    j = ordered_json::object();
    j["version"] = v.version;
    j["name"] = v.name;
    j["changelog"] = v.changelog;
    j["size"] = v.size;
    j["sha256"] = v.sha256;
    j["created_at"] = v.created_at;
    j["review"] = v.review;
    j["review_reason"] = or_null(v.review_reason);
}

void to_json(ordered_json& j, const CommunityItemDetail& d) {
    j = ordered_json::object();
    write_members(j, d.item);
    j["description"] = d.description;
    j["versions"] = json_array(d.versions);
}

void to_json(ordered_json& j, const CommunityItemFull& f) {
    j = ordered_json::object();
    write_members(j, f.item);
    j["description"] = f.description;
    j["data_version"] = f.data_version;
    j["changelog"] = f.changelog;
    j["data"] = ordered_json(f.data);
    j["blobs"] = f.blobs;
    j["data_sha256"] = f.data_sha256;
}

void to_json(ordered_json& j, const ItemPage& p) {
    j = ordered_json::object();
    j["items"] = json_array(p.items);
    j["total"] = p.total;
    j["offset"] = p.offset;
    j["limit"] = p.limit;
}

void to_json(ordered_json& j, const TagCount& t) {
    j = ordered_json::object();
    j["tag"] = t.tag;
    j["count"] = t.count;
}

void to_json(ordered_json& j, const LineageNode& n) {
    j = ordered_json::object();
    j["id"] = n.id;
    j["parent_id"] = or_null(n.parent_id);
    j["parent_version"] = or_null(n.parent_version);
    j["name"] = or_null(n.name);
    j["author"] = or_null(n.author);
    j["version"] = n.version;
    j["license"] = n.license;
    j["likes"] = n.likes;
    j["created_at"] = n.created_at;
    j["depth"] = n.depth;
}

void to_json(ordered_json& j, const Lineage& l) {
    j = ordered_json::object();
    j["ancestors"] = json_array(l.ancestors);
    j["remixes"] = json_array(l.remixes);
}

// ---- schemas ----

openapi::Schema AuthorRef::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("username", openapi::str())
        .req("display_name", openapi::str());
}

openapi::Schema ParentRef::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("version", openapi::int64())
        .opt("name", openapi::str_or_null().desc("`null` when the parent is no longer public (the lineage and credit stay)."))
        .opt("author", openapi::str_or_null());
}

// Members given with opt are still written by write_members, as null when empty. AuthorRef and
// ParentRef are referenced by name only, so whoever publishes this schema has to list theirs too,
// which schemas does.
openapi::Schema CommunityItem::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("kind", openapi::str())
        .req("name", openapi::str())
        .req("summary", openapi::str())
        .req("license", openapi::str())
        .req("tags", openapi::array(openapi::str()))
        .req("version",
             openapi::int64().desc("Latest published version: the latest *approved* one of a public item (a plugin's "
                                   "newer code awaiting review is\n`pending_version`); the latest one of an item that "
                                   "was never approved."))
        .opt("pending_version",
             openapi::int64_or_null().desc("A newer version awaiting review while `version` stays public (plugins, "
                                           "per-version review). Only reported to\nthe author and to server "
                                           "administrators; `null` for everybody else."))
        .req("author", openapi::ref("AuthorRef"))
        .opt("parent", openapi::nullable_ref("ParentRef"))
        .req("status", openapi::str().desc("`public`, `pending` (awaiting review), `hidden` (moderated) or `deleted`."))
        .opt("status_reason", openapi::str_or_null())
        .req("likes", openapi::int64())
        .req("downloads", openapi::int64())
        .req("remixes", openapi::int64())
        .req("liked_by_me", openapi::boolean())
        .opt("preview", openapi::object().or_null().desc("Small data for live previews in a grid (pattern pixels ≤ 256, "
                                                          "palette stops, script source ≤ 16 KiB)."))
        .opt("thumb_url", openapi::str_or_null().desc("Relative URL of the preview image (server-rendered for "
                                                      "patterns/palettes, client-supplied otherwise)."))
        .req("size", openapi::int64().desc("Bytes of the latest version (JSON data + attached blobs)."))
        .req("created_at", openapi::int64())
        .req("updated_at", openapi::int64());
}

// The record goes first, then the schemas its references name. ItemPage and CommunityItemFull
// reuse this list, but CommunityItemDetail::schemas spells out its own, so a new reference in
// compose has to be added in both places.
void CommunityItem::schemas(openapi::SchemaList& out) {
    out.emplace_back("CommunityItem", compose());
    out.emplace_back("AuthorRef", AuthorRef::compose());
    out.emplace_back("ParentRef", ParentRef::compose());
}

openapi::Schema CommunityVersionInfo::compose() {
    return openapi::object()
        .req("version", openapi::int64())
        .req("name", openapi::str())
        .req("changelog", openapi::str())
        .req("size", openapi::int64())
        .req("sha256", openapi::str().desc("SHA-256 of the canonical JSON data of this version."))
        .req("created_at", openapi::int64())
        .opt("review", openapi::str().desc("`approved`, `pending` (awaiting review), `rejected` or `superseded` "
                                           "(replaced by a newer submission before\nreview). Only approved versions "
                                           "are listed to users other than the author and administrators."))
        .opt("review_reason", openapi::str_or_null().desc("The moderator's reason for a rejection."));
}

namespace {
// "allOf" of the CommunityItem reference and an object with the added members.
openapi::Schema extends_item(openapi::Schema added) {
    // A value of an "allOf" satisfies both parts at once, which fits the flat objects that
    // write_members and the added members produce together.
    return openapi::all_of({openapi::ref("CommunityItem"), std::move(added)});
}
}  // namespace

openapi::Schema CommunityItemDetail::compose() {
    return extends_item(openapi::object()
                            .req("description", openapi::str())
                            .req("versions", openapi::array(openapi::ref("CommunityVersionInfo"))));
}

void CommunityItemDetail::schemas(openapi::SchemaList& out) {
    out.emplace_back("CommunityItemDetail", compose());
    out.emplace_back("CommunityItem", CommunityItem::compose());
    out.emplace_back("CommunityVersionInfo", CommunityVersionInfo::compose());
    out.emplace_back("AuthorRef", AuthorRef::compose());
    out.emplace_back("ParentRef", ParentRef::compose());
}

openapi::Schema CommunityItemFull::compose() {
    return extends_item(openapi::object()
                            .req("description", openapi::str())
                            .req("data_version", openapi::int64().desc("The version these `data`/`blobs` belong to."))
                            .req("changelog", openapi::str())
                            .req("data", openapi::object())
                            .req("blobs", openapi::array(openapi::str()))
                            .req("data_sha256", openapi::str()));
}

void CommunityItemFull::schemas(openapi::SchemaList& out) {
    out.emplace_back("CommunityItemFull", compose());
    CommunityItem::schemas(out);
}

openapi::Schema ItemPage::compose() {
    return openapi::object()
        .req("items", openapi::array(openapi::ref("CommunityItem")))
        .req("total", openapi::int64())
        .req("offset", openapi::int64())
        .req("limit", openapi::int64());
}

void ItemPage::schemas(openapi::SchemaList& out) {
    out.emplace_back("ItemPage", compose());
    CommunityItem::schemas(out);
}

openapi::Schema TagCount::compose() {
    return openapi::object().req("tag", openapi::str()).req("count", openapi::int64());
}

openapi::Schema LineageNode::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .opt("parent_id", openapi::str_or_null())
        .opt("parent_version", openapi::int64_or_null())
        .opt("name", openapi::str_or_null().desc("`null` when not visible to the caller (hidden/deleted); the node "
                                                 "stays so the tree keeps its shape."))
        .opt("author", openapi::str_or_null())
        .req("version", openapi::int64())
        .req("license", openapi::str())
        .req("likes", openapi::int64())
        .req("created_at", openapi::int64())
        .req("depth", openapi::int64());
}

openapi::Schema Lineage::compose() {
    return openapi::object()
        .req("ancestors",
             openapi::array(openapi::ref("LineageNode")).desc("Parent first, then its parent, … (at most 32)."))
        .req("remixes", openapi::array(openapi::ref("LineageNode"))
                            .desc("The item itself (depth 0) and every remix below it (depth ≥ 1, at most 8 levels / "
                                  "500 nodes)."));
}

void Lineage::schemas(openapi::SchemaList& out) {
    out.emplace_back("Lineage", compose());
    out.emplace_back("LineageNode", LineageNode::compose());
    out.emplace_back("LineageNode", LineageNode::compose());
}

// ---- row mapping ----

Row map_row(const zd::Row& r) {
    // The column numbers are positions in ITEM_SELECT's select list, counted from 0 to 29, so a
    // column inserted there shifts the later numbers here.
    Row out;
    CommunityItem& item = out.item;
    // Read in the documented order: the first unreadable column is the error reported.
    item.id = r.text(0);
    item.version = r.i64(6);
    const std::string tags = r.text(5);
    const std::optional<std::string> parent_id = r.opt_text(10);
    const std::optional<std::string> preview_sha = r.opt_text(19);
    const std::optional<std::string> preview_text = r.opt_text(20);
    out.author_id = r.text(7);
    item.kind = r.text(1);
    item.name = r.text(2);
    item.summary = r.text(3);
    item.license = r.text(4);

    item.tags = parse_tags(tags);

    // Column 28 is filled only when the viewer is the item's author. Column 29, read at the end,
    // is the stored value whoever looks, and load_row uses it to tell administrators as well.
    item.pending_version = r.opt_i64(28);
    item.author.username = r.text(8);
    item.author.display_name = r.text(9);
    item.author.id = out.author_id;

    // The id comes from the item's own row, the name and author from joined rows. An item
    // therefore keeps its parent reference after the parent's row has gone, then without name and
    // author.
    if (parent_id) {
        ParentRef p;
        p.id = *parent_id;
        p.version = r.opt_i64(11).value_or(1);
        p.name = r.opt_text(12);
        p.author = r.opt_text(13);
        item.parent = std::move(p);
    }

    item.status = r.text(14);
    item.status_reason = r.opt_text(15);
    item.likes = r.i64(16);
    item.downloads = r.i64(17);
    item.remixes = r.i64(18);
    item.liked_by_me = r.i64(27) != 0;

    if (preview_text) item.preview = jsonutil::parse_stored(*preview_text);
    // The hash only tells that there is a preview image; its value is not used here. The version
    // in the query part changes the URL with each new version, v=3 becoming v=4, so a cached older
    // image is not reused.
    if (preview_sha) item.thumb_url = "/api/community/items/" + item.id + "/thumb?v=" + std::to_string(item.version);

    item.size = r.i64(21);
    item.created_at = r.i64(22);
    item.updated_at = r.i64(23);
    out.description = r.text(24);
    out.author_blocked = r.i64(25) != 0;
    out.author_disabled = r.i64(26) != 0;
    out.raw_pending_version = r.opt_i64(29);
    return out;
}

std::string viewer_binding(const zd::auth::MaybeUser& viewer) { return viewer ? viewer->user_id : std::string(); }

Row load_row(Tx& tx, std::string_view id, const zd::auth::MaybeUser& viewer) {
    static const std::string sql = std::string(ITEM_SELECT) + " WHERE i.id = :id";
    auto row = tx.row(sql, NamedParams{{":viewer", viewer_binding(viewer)}, {":id", id}}, map_row);
    // A missing item and one the viewer may not see give the same error, so the answer does not
    // reveal that a hidden item exists.
    if (!row) throw ApiError::not_found();
    const bool admin = is_admin(viewer);
    const bool author = is_author(viewer, row->author_id);
    const std::string& status = row->item.status;
    bool visible;
    // Status alone does not decide: a public item of a blocked or disabled author fails this test
    // and reaches the last branch, where the author and administrators still see it. A deleted
    // item is hidden even from its author.
    if (status == "public" && !row->author_blocked && !row->author_disabled) visible = true;
    else if (status == "deleted") visible = admin;
    else visible = admin || author;
    if (!visible) throw ApiError::not_found();
    // The select leaves the pending version empty for an administrator who is not the author, so
    // it is filled in here from the stored value.
    if (admin || author) row->item.pending_version = row->raw_pending_version;
    // row is an optional, so its content is moved out explicitly; returning *row as it stands
    // would copy the whole Row.
    return std::move(*row);
}

VisibleItem visible_item(Tx& tx, const AppState& state, std::string_view item_id, const zd::auth::MaybeUser& viewer) {
    // Checked before any query and for administrators too, so a switched-off catalogue answers
    // alike for ids that exist and ids that do not.
    if (!state.config->community_enabled) throw ApiError::not_found();
    Row row = load_row(tx, item_id, viewer);
    return VisibleItem{std::move(row.item.name), std::move(row.author_id)};
}

CommunityItemFull load_full(Tx& tx, Row row, std::optional<std::int64_t> version, const zd::auth::MaybeUser& viewer,
                            Allowance* allowance) {
    // Without a version asked for, the item's current one is taken. If 3 is current and 4 awaits
    // review, the default is 3, and asking for 4 passes the review test below only for the author
    // or an administrator.
    const std::int64_t wanted = version.value_or(row.item.version);
    struct Stored {
        std::string data, blobs, sha256, changelog, review;
    };
    auto stored = tx.row("SELECT data, blobs, sha256, changelog, review FROM community_versions WHERE item_id = ?1 AND version = ?2",
                         Params{row.item.id, wanted},
                         [&](const zd::Row& r) {
                             // The cost is worked out from a view of the data column and asked for
                             // before the columns are copied into Stored and parsed, so the
                             // allowance comes before that work.
                             if (allowance) allowance->need(stored_json_answer_cost(r.text_view(0)));
                             return Stored{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)};
                         });
    if (!stored) throw ApiError::not_found();
    // load_row judged the item; this judges the version. Anything but approved is withheld, so a
    // review state added later stays hidden by default.
    if (stored->review != "approved" && !is_admin(viewer) && !is_author(viewer, row.author_id))
        throw ApiError::not_found();
    CommunityItemFull out;
    out.data = jsonutil::parse_stored_or_throw(stored->data);
    const nlohmann::json blobs = jsonutil::parse_stored_or_throw(stored->blobs);
    // Valid JSON of the wrong shape, such as ["a", 1] or an object, makes get throw the library's
    // own exception, which is turned into an ApiError here.
    try {
        out.blobs = blobs.get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
        throw ApiError::json(e.what());
    }
    out.item = std::move(row.item);
    out.description = std::move(row.description);
    // Need not equal the item's own version: with 5 current and 2 asked for, item.version stays 5
    // while data_version is 2.
    out.data_version = wanted;
    out.changelog = std::move(stored->changelog);
    out.data_sha256 = std::move(stored->sha256);
    return out;
}

std::vector<CommunityItem> public_items_of(Tx& tx, std::string_view author_id, std::optional<std::string_view> viewer_id,
                                           std::int64_t limit) {
    // The conditions repeat the public branch of load_row in SQL, so the two have to change
    // together. The author and administrators get no exception: a hidden or pending item stays out
    // whoever looks. SQLite takes a negative limit as no limit.
    static const std::string sql = std::string(ITEM_SELECT) +
                                   " WHERE i.author_id = :author AND i.status = 'public' AND u.disabled = 0 AND "
                                   "COALESCE(a.blocked, 0) = 0 ORDER BY i.created_at DESC LIMIT :limit";
    auto rows = tx.rows(sql,
                        NamedParams{{":viewer", std::string(viewer_id.value_or(std::string_view()))},
                                    {":author", author_id},
                                    {":limit", limit}},
                        map_row);
    std::vector<CommunityItem> out;
    out.reserve(rows.size());
    // Only the item is kept. The rest of the Row, with the stored pending version meant for the
    // author and administrators, is dropped.
    for (auto& r : rows) out.push_back(std::move(r.item));
    return out;
}

}  // namespace zd::routes::community
