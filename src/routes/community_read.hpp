// The catalogue's read side: listing and search, item detail, versions, counted downloads, remix
// lineage, the tag cloud, the meta data, thumbnails and blob files.
//
// Each handler reads its inputs (caller, client IP, path, query), answers 404 while the catalogue
// is switched off (meta excepted), then runs one database step (the *_tx functions below) as one
// transaction. The steps take everything they depend on, the clock included, as arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "blobstore.hpp"
#include "config.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "openapi.hpp"
#include "routes/caller.hpp"
#include "routes/community.hpp"

namespace zd::routes::community {

// The five list orders, in the order used in messages and in the meta data.
inline constexpr std::array<std::string_view, 5> SORTS = {"new", "popular", "top", "downloads", "relevance"};
// The reasons for reporting an item, in the order the meta data lists them.
inline constexpr std::array<std::string_view, 6> REPORT_REASONS = {"spam",    "offensive", "copyright",
                                                                   "malware", "broken",    "other"};

// What a client needs to build its catalogue screens and publishing forms.
struct CommunityMeta {
    bool enabled = true;
    std::uint64_t max_json_bytes = 0;
    std::uint64_t max_preview_bytes = 0;
    std::uint64_t quota_bytes = 0;
    std::uint32_t max_items = 0;
    std::uint32_t publish_per_hour = 0;
    bool plugin_review = true;

    static CommunityMeta from(const Config& config);
    static openapi::Schema compose();
    // ("CommunityMeta", ...), then "License".
    static void schemas(openapi::SchemaList& out);
};
// kinds, licences, sorts and report reasons come from the fixed tables.
void to_json(nlohmann::ordered_json& j, const CommunityMeta& m);

// The query of GET /api/community/items.
struct ListQuery {
    std::optional<std::string> q;
    std::optional<std::string> kind;
    std::optional<std::string> tag;
    std::optional<std::string> license;
    std::optional<std::string> author;
    std::optional<std::string> sort;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<bool> mine;
    static auto fields() {
        return std::tuple{jsonutil::field("q", &ListQuery::q),           jsonutil::field("kind", &ListQuery::kind),
                          jsonutil::field("tag", &ListQuery::tag),       jsonutil::field("license", &ListQuery::license),
                          jsonutil::field("author", &ListQuery::author), jsonutil::field("sort", &ListQuery::sort),
                          jsonutil::field("limit", &ListQuery::limit),   jsonutil::field("offset", &ListQuery::offset),
                          jsonutil::field("mine", &ListQuery::mine)};
    }
};

// A checked and normalised listing request.
struct ListRequest {
    // The caller's user id, empty for an anonymous caller.
    std::string viewer;
    bool mine = false;
    std::optional<std::string> kind;
    std::optional<std::string> tag;
    std::optional<std::string> license;
    std::optional<std::string> author;
    // The FTS5 match expression.
    std::optional<std::string> q;
    std::string sort = "new";
    std::int64_t now = 0;
    std::int64_t limit = 24;
    std::int64_t offset = 0;
};

// Checks and normalises a list query for `viewer` at `now`: 401 for mine without a caller, 400 for
// an unknown kind or sort; clamps limit and offset.
ListRequest list_request(const ListQuery& q, const zd::auth::MaybeUser& viewer, std::int64_t now);

// The query of the download route.
struct VersionQuery {
    std::optional<std::int64_t> version;
    static auto fields() { return std::tuple{jsonutil::field("version", &VersionQuery::version)}; }
};

// The query of the tag cloud.
struct TagQuery {
    std::optional<std::string> kind;
    static auto fields() { return std::tuple{jsonutil::field("kind", &TagQuery::kind)}; }
};

// A stored file to serve: its id, its size and content type as recorded.
struct ServedBlob {
    std::string sha;
    std::uint64_t size = 0;
    std::string content_type;
};

// ---- database steps ----

// One page of the catalogue and the number of all matches, read in one transaction.
ItemPage list_tx(Tx& tx, const ListRequest& req);
// The versions of an item, newest first; only approved ones unless include_unapproved.
std::vector<CommunityVersionInfo> versions_of(Tx& tx, std::string_view item_id, bool include_unapproved);
CommunityItemDetail get_item_tx(Tx& tx, std::string_view id, const zd::auth::MaybeUser& viewer);
CommunityItemFull get_version_tx(Tx& tx, std::string_view id, std::int64_t version, const zd::auth::MaybeUser& viewer,
                                 Allowance* allowance = nullptr);
// The data of a version as a download. With `count` set, a public item fetched by anyone but its
// author is counted once per item, downloader ("u:" user id, else "ip:" address) and UTC day of
// `now`; the answer carries the new count.
CommunityItemFull download_tx(Tx& tx, std::string_view id, std::optional<std::int64_t> version,
                              const zd::auth::MaybeUser& viewer, std::string_view ip, std::int64_t now, bool count,
                              Allowance* allowance = nullptr);
Lineage lineage_tx(Tx& tx, std::string_view id, const zd::auth::MaybeUser& viewer);
// The 100 most used tags of publicly listed items, optionally of one kind.
std::vector<TagCount> tags_tx(Tx& tx, const std::optional<std::string>& kind);
// The preview image of an item the viewer may see; 404 without one, or when the stored id is not
// a well-formed blob id.
ServedBlob thumb_tx(Tx& tx, std::string_view id, const zd::auth::MaybeUser& viewer);
// Size and content type of a blob linked to an item version the viewer may reach; 404 otherwise.
ServedBlob blob_tx(Tx& tx, std::string_view sha, const zd::auth::MaybeUser& viewer);

// Puts the served-blob headers on a streamed file answer. A recorded size that differs from the
// file's is logged and answered 404, so no answer announces a length its body does not have.
http::Response blob_response(const ServedBlob& blob, http::Response file);

// ---- handlers ----

// GET /api/community/meta (answers also while the catalogue is switched off)
boost::asio::awaitable<http::Response> meta(http::Ctx& ctx);
// GET /api/community/items
boost::asio::awaitable<http::Response> list(http::Ctx& ctx);
// GET /api/community/items/{id}
boost::asio::awaitable<http::Response> get_item(http::Ctx& ctx);
// GET /api/community/items/{id}/versions/{v}
boost::asio::awaitable<http::Response> get_version(http::Ctx& ctx);
// GET /api/community/items/{id}/download (HEAD counts nothing)
boost::asio::awaitable<http::Response> download(http::Ctx& ctx);
// GET /api/community/items/{id}/lineage
boost::asio::awaitable<http::Response> lineage(http::Ctx& ctx);
// GET /api/community/items/{id}/thumb
boost::asio::awaitable<http::Response> thumb(http::Ctx& ctx);
// GET /api/community/blobs/{sha}
boost::asio::awaitable<http::Response> blob(http::Ctx& ctx);
// GET /api/community/tags
boost::asio::awaitable<http::Response> tags(http::Ctx& ctx);

// ---- API description ----

struct path_meta {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_list {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_get_item {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_get_version {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_download {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_lineage {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_thumb {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_blob {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_tags {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::community
