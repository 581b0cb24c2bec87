// The community catalogue's records and its one item row mapping.
//
// Every query for catalogue items starts with ITEM_SELECT and turns its rows into `Row`s through
// map_row, so who sees which value of an item is decided in one place. load_row applies the
// item visibility rule; public_items_of lists an author's newest public items (public profile).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "openapi.hpp"
#include "routes/caller.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::community {

// The author of an item.
struct AuthorRef {
    std::string id;
    std::string username;
    std::string display_name;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const AuthorRef& a);

// The item that a remix was made from.
struct ParentRef {
    std::string id;
    // The parent version remixed; 1 when the item records none.
    std::int64_t version = 1;
    // Only while the parent is public.
    std::optional<std::string> name;
    // The parent author's username, whatever the parent's status; none when the parent is gone.
    std::optional<std::string> author;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const ParentRef& p);

// The one public representation of a catalogue item.
struct CommunityItem {
    std::string id;
    std::string kind;
    std::string name;
    std::string summary;
    std::string license;
    std::vector<std::string> tags;
    std::int64_t version = 0;
    std::optional<std::int64_t> pending_version;
    AuthorRef author;
    std::optional<ParentRef> parent;
    std::string status;
    std::optional<std::string> status_reason;
    std::int64_t likes = 0;
    std::int64_t downloads = 0;
    std::int64_t remixes = 0;
    bool liked_by_me = false;
    // Parsed from the stored text (object members come out sorted by key).
    std::optional<nlohmann::json> preview;
    std::optional<std::string> thumb_url;
    std::int64_t size = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    // The same members as a dynamic JSON value (members sorted by name when written).
    nlohmann::json to_value() const;

    static openapi::Schema compose();
    // ("CommunityItem", ...), then "AuthorRef" and "ParentRef".
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const CommunityItem& item);
// Appends the 21 members of `item` to the object `j` (the flattened form of the records that
// extend an item).
void write_members(nlohmann::ordered_json& j, const CommunityItem& item);

// One stored version of an item, in the item detail.
struct CommunityVersionInfo {
    std::int64_t version = 0;
    std::string name;
    std::string changelog;
    std::int64_t size = 0;
    std::string sha256;
    std::int64_t created_at = 0;
    std::string review;
    std::optional<std::string> review_reason;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const CommunityVersionInfo& v);

// An item with its description and the versions the viewer may see; written flat.
struct CommunityItemDetail {
    CommunityItem item;
    std::string description;
    std::vector<CommunityVersionInfo> versions;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const CommunityItemDetail& d);

// An item with the data of one version; written flat.
struct CommunityItemFull {
    CommunityItem item;
    std::string description;
    std::int64_t data_version = 0;
    std::string changelog;
    nlohmann::json data;
    std::vector<std::string> blobs;
    std::string data_sha256;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const CommunityItemFull& f);

// One page of a catalogue listing.
struct ItemPage {
    std::vector<CommunityItem> items;
    std::int64_t total = 0;
    std::int64_t offset = 0;
    std::int64_t limit = 0;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const ItemPage& p);

// One entry of the tag cloud.
struct TagCount {
    std::string tag;
    std::int64_t count = 0;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const TagCount& t);

// One node of a remix lineage.
struct LineageNode {
    std::string id;
    std::optional<std::string> parent_id;
    std::optional<std::int64_t> parent_version;
    // None when the viewer may not see the item.
    std::optional<std::string> name;
    std::optional<std::string> author;
    std::int64_t version = 0;
    std::string license;
    std::int64_t likes = 0;
    std::int64_t created_at = 0;
    std::int64_t depth = 0;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const LineageNode& n);

struct Lineage {
    std::vector<LineageNode> ancestors;
    std::vector<LineageNode> remixes;

    static openapi::Schema compose();
    // ("Lineage", ...), then "LineageNode" once per member.
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Lineage& l);

// ---- row mapping ----

// The select text every catalogue item query starts with; queries append their own clauses
// after one space. ":viewer" is the viewer's user id, or the empty text for an anonymous one.
inline constexpr std::string_view ITEM_SELECT =
    "SELECT i.id, i.kind, i.name, i.summary, i.license, i.tags, i.version, i.author_id, u.username, "
    "u.display_name, i.parent_id, i.parent_version, CASE WHEN p.status = 'public' THEN p.name END, "
    "pu.username, i.status, i.status_reason, i.likes, i.downloads, i.remixes, i.preview_sha, "
    "i.preview_json, i.size, i.created_at, i.updated_at, i.description, COALESCE(a.blocked, 0), "
    "u.disabled, EXISTS (SELECT 1 FROM community_likes l WHERE l.item_id = i.id AND l.user_id = "
    ":viewer), CASE WHEN i.author_id = :viewer THEN i.pending_version END, i.pending_version FROM "
    "community_items i JOIN users u ON u.id = i.author_id LEFT JOIN community_authors a ON "
    "a.user_id = i.author_id LEFT JOIN community_items p ON p.id = i.parent_id LEFT JOIN users pu "
    "ON pu.id = p.author_id";

// One mapped item row; internal, never written as JSON.
struct Row {
    // `item.pending_version` holds the pending version for the item's own author only.
    CommunityItem item;
    std::string description;
    std::string author_id;
    bool author_blocked = false;
    bool author_disabled = false;
    // The stored pending version, whoever the viewer is.
    std::optional<std::int64_t> raw_pending_version;
};

// Maps one row of a query that starts with ITEM_SELECT. A column that cannot be read as its
// type throws ApiError::db; unreadable tag or preview texts fall back to [] and none.
Row map_row(const zd::Row& r);

// The ":viewer" binding of a viewer: the user id, or the empty text for an anonymous viewer.
std::string viewer_binding(const zd::auth::MaybeUser& viewer);

// One item as `viewer` may see it: public items of enabled, unblocked authors to everybody,
// deleted items to administrators only, everything else to administrators and the author.
// 404 for a missing or invisible item. Administrators and the author get the stored pending
// version.
Row load_row(Tx& tx, std::string_view id, const zd::auth::MaybeUser& viewer);

// What item conversations keep of an item they may show: its name and its author.
struct VisibleItem {
    std::string name;
    std::string author_id;
};

// The item as item conversations see it: load_row's rule, and 404 whatever the item while the
// catalogue is switched off.
VisibleItem visible_item(Tx& tx, const AppState& state, std::string_view item_id, const zd::auth::MaybeUser& viewer);

// The data of one version (the current one when none is given) of an item loaded by load_row.
// 404 for a missing version, and for a version not approved unless the viewer is an
// administrator or the author. Unreadable stored data or blob texts are internal errors.
// The version's data is read after its cost in an answer was asked of `allowance` (none: no limit).
CommunityItemFull load_full(Tx& tx, Row row, std::optional<std::int64_t> version, const zd::auth::MaybeUser& viewer,
                            Allowance* allowance = nullptr);

// The author's newest public items (only while the author is enabled and not blocked), newest
// first by creation time, at most `limit`. `viewer_id` is the looking user's id, none when
// anonymous; it decides only liked_by_me and the author's own pending_version.
std::vector<CommunityItem> public_items_of(Tx& tx, std::string_view author_id,
                                           std::optional<std::string_view> viewer_id, std::int64_t limit);

}  // namespace zd::routes::community
