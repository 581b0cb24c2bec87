// The catalogue's write side: publishing a new item, new versions with plugin review, the
// metadata patch, deletion, the publishing limits and the author's quota.
//
// Every version passes through `prepare` (canonical data, blob access, per-kind rules, preview,
// size) and `check_limits` inside the transaction that stores it. A server-drawn thumbnail is
// drawn before that transaction but its file is written only inside it, once the version row is
// stored, so a refused request never leaves a thumbnail file behind. The author's large versions
// are read before it too, beside the writing connection, and `check_limits` reads again only those
// of items that changed since (ItemVersions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "community/catalog.hpp"
#include "community/validate.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"
#include "routes/caller.hpp"
#include "routes/community.hpp"

namespace zd {
struct AppState;
struct Config;
}  // namespace zd

namespace zd::routes::community {

inline constexpr std::size_t kNameMax = 120;
inline constexpr std::size_t kSummaryMax = 280;
inline constexpr std::size_t kDescriptionMax = 20000;
inline constexpr std::size_t kChangelogMax = 2000;
inline constexpr std::size_t kMaxBlobs = 64;
inline constexpr std::int64_t kHourMs = 3600000;

// ---- request and answer records ----

// The remixed item and version.
struct ParentReq {
    std::string id;
    std::int64_t version = 0;

    static constexpr std::string_view json_name = "ParentReq";
    static auto fields() {
        return std::tuple{jsonutil::field("id", &ParentReq::id), jsonutil::field("version", &ParentReq::version)};
    }
    static openapi::Schema compose();
};

// The body of publishing. Absent texts and lists take their defaults, but null is refused for
// them; only `preview` and `parent` take null. Read by its own reader (below).
struct PublishReq {
    std::string kind;
    std::string name;
    std::string summary;
    std::string description;
    std::string license;
    std::vector<std::string> tags;
    nlohmann::json data;
    std::vector<std::string> blobs;
    std::optional<std::string> preview;
    std::optional<ParentReq> parent;
    std::string changelog;

    static openapi::Schema compose();
    // ("PublishReq", ...), then "ParentReq".
    static void schemas(openapi::SchemaList& out);
};

// The body of a new version; `name` and `preview` take null, the others only their own type.
struct NewVersionReq {
    nlohmann::json data;
    std::vector<std::string> blobs;
    std::optional<std::string> preview;
    std::optional<std::string> name;
    std::string changelog;

    static openapi::Schema compose();
};

// The metadata patch: every key optional; absent or null leaves the field unchanged.
struct PatchReq {
    std::optional<std::string> name;
    std::optional<std::string> summary;
    std::optional<std::string> description;
    std::optional<std::string> license;
    std::optional<std::vector<std::string>> tags;

    static constexpr std::string_view json_name = "PatchReq";
    static auto fields() {
        return std::tuple{jsonutil::field("name", &PatchReq::name), jsonutil::field("summary", &PatchReq::summary),
                          jsonutil::field("description", &PatchReq::description),
                          jsonutil::field("license", &PatchReq::license), jsonutil::field("tags", &PatchReq::tags)};
    }
    static openapi::Schema compose();
};

// The author's publishing figures and the configured limits.
struct Quota {
    std::int64_t used_bytes = 0;
    std::uint64_t quota_bytes = 0;
    std::int64_t items = 0;
    std::uint32_t max_items = 0;
    std::int64_t publishes_last_hour = 0;
    std::uint32_t publish_per_hour = 0;
    bool blocked = false;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const Quota& q);

// ---- version preparation ----

// A thumbnail drawn for a version: its PNG bytes, not yet stored.
struct DrawnThumb {
    std::string png;
    std::string sha256;
    std::int64_t size = 0;
};

// What a submitted version brings to `prepare` (borrowed from the caller).
struct VersionInput {
    const nlohmann::json& data;
    const std::vector<std::string>& blobs;
    const std::optional<std::string>& preview;
    // The drawn thumbnail, if any (preparation uses its sha256 and size).
    const DrawnThumb* thumb = nullptr;
    std::string_view kind;
};

// A version ready to be stored.
struct Prepared {
    std::string data;    // canonical JSON text
    std::string sha256;  // of `data`
    std::vector<std::string> blobs;  // sorted, without repeats
    std::optional<std::string> preview_sha;
    std::optional<std::string> preview_json;
    std::int64_t size = 0;
    bool needs_review = false;
};

using BlobInfoMap = zd::community::validate::BlobInfos;

// At most 64 identifiers, each a lowercase sha256 the caller may use (uploaded to one of their
// teams as editor or better, or attached to an approved version of a public item) and known to
// the blobs table. Checks in list order and stops at the first fault.
BlobInfoMap check_blobs(Tx& tx, std::string_view user_id, const std::vector<std::string>& blobs);

// Canonical data, blob checks, per-kind rules, preview and size. Writes the blobs row of a drawn
// thumbnail (its file is written by store_thumb once the version is stored).
Prepared prepare(Tx& tx, const Config& config, std::string_view user_id, const VersionInput& in);

// Writes the drawn thumbnail's file; called inside the storing transaction after the version row
// went in, so a failure rolls the version back and a refused request never writes the file.
void store_thumb(const AppState& state, const DrawnThumb& thumb);

// ---- catalogue write helpers ----

// Supersedes every waiting version of the item, inserts the version and links its blobs and
// preview image.
void insert_version(Tx& tx, std::string_view item_id, std::int64_t version, std::string_view name,
                    std::string_view changelog, const Prepared& p, std::string_view review);
// Replaces the item's tag rows and its stored tag list.
void set_tags(Tx& tx, std::string_view item_id, const std::vector<std::string>& tags);
// Rewrites the item's full-text row from its current columns and tags; 404 for a missing item.
void fts_upsert(Tx& tx, std::string_view item_id);
// Status "deleted", updated_at now and the full-text row removed. Checks nothing.
void soft_delete(Tx& tx, std::string_view item_id);

// ---- limits and quota ----

bool author_blocked(Tx& tx, std::string_view user_id);
std::int64_t used_bytes(Tx& tx, std::string_view user_id);

// One item's versions as read before the unit that checks the limits: how many, the highest
// number, their sizes' sum and their times. A version is never removed, its size and time never
// change, and a new one takes a number above the item's others; so an item that still has as many
// versions, the highest as high, has these, and the unit need not read them again (each passes
// over the version's data, up to 4 MB, to reach its size and time).
struct ItemVersions {
    std::int64_t count = 0;
    std::int64_t last = 0;
    std::int64_t bytes = 0;
    std::vector<std::int64_t> times;
};
using KnownVersions = std::unordered_map<std::string, ItemVersions>;
ItemVersions read_item_versions(Tx& tx, std::string_view item_id);

// The publishing gate: blocked, e-mail verification, hourly versions, item count (new items
// only), storage quota; the first that fails throws. `known`: items' versions read before, which
// stand for an item whose versions are still as many and as high (ItemVersions).
void check_limits(Tx& tx, const Config& config, std::string_view user_id, std::int64_t add_bytes, bool new_item,
                  const KnownVersions* known = nullptr);

// ---- transactions ----

// Everything the publish handler checked and cleaned.
struct PublishInput {
    zd::auth::AuthUser caller;
    std::string kind;
    std::string name;
    std::string summary;
    std::string description;
    std::string changelog;
    std::vector<std::string> tags;
    const zd::community::License* license = nullptr;
    nlohmann::json data;
    std::vector<std::string> blobs;
    std::optional<std::string> preview;
    std::optional<ParentReq> parent;
    std::optional<DrawnThumb> thumb;
    // The author's versions read ahead, beside the writing connection.
    KnownVersions known;
};
CommunityItem publish_tx(Tx& tx, const AppState& state, const PublishInput& in);

// The kind of an item the caller may add a version to. Refuses early (before any drawing) what
// the version transaction would refuse anyway: another author, a hidden item, a blocked author.
std::string new_version_kind_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller);

struct NewVersionInput {
    std::string item_id;
    zd::auth::AuthUser caller;
    nlohmann::json data;
    std::vector<std::string> blobs;
    std::optional<std::string> preview;
    std::optional<std::string> name;
    std::string changelog;
    std::optional<DrawnThumb> thumb;
    KnownVersions known;
};
CommunityItem new_version_tx(Tx& tx, const AppState& state, const NewVersionInput& in);

struct PatchInput {
    std::optional<std::string> name;
    std::optional<std::string> summary;
    std::optional<std::string> description;
    const zd::community::License* license = nullptr;
    std::optional<std::vector<std::string>> tags;
};
CommunityItem patch_item_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller, const PatchInput& in);
void delete_item_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller);
Quota quota_tx(Tx& tx, const Config& config, std::string_view user_id, const KnownVersions* known = nullptr);

// ---- handlers ----

// POST /api/community/items
boost::asio::awaitable<http::Response> publish(http::Ctx& ctx);
// POST /api/community/items/{id}/versions
boost::asio::awaitable<http::Response> new_version(http::Ctx& ctx);
// PATCH /api/community/items/{id}
boost::asio::awaitable<http::Response> patch_item(http::Ctx& ctx);
// DELETE /api/community/items/{id}
boost::asio::awaitable<http::Response> delete_item(http::Ctx& ctx);
// GET /api/community/me/quota
boost::asio::awaitable<http::Response> quota(http::Ctx& ctx);

// ---- API description ----

struct path_publish {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_new_version {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_patch_item {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_delete_item {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_quota {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::community

// Readers of the two version bodies: objects, or arrays holding the values by position (the
// publish body needs its first ten, the new-version body its first one).
template <>
struct zd::jsonutil::Reader<zd::routes::community::PublishReq> {
    static constexpr std::string_view expected = "struct PublishReq with 11 elements";
    static zd::routes::community::PublishReq read(const json& v, Path& path);
};
template <>
struct zd::jsonutil::Reader<zd::routes::community::NewVersionReq> {
    static constexpr std::string_view expected = "struct NewVersionReq with 5 elements";
    static zd::routes::community::NewVersionReq read(const json& v, Path& path);
};
