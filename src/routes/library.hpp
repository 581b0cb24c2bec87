// The team library: a team's reusable studio items as JSON documents with immutable, numbered
// versions that refer to the team's blobs. Every role reads; editors publish and add versions;
// admins delete (softly: the rows stay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"

namespace zd::routes::library {

// The five kinds, in the order the refusal message lists them.
inline constexpr std::string_view KINDS[] = {"pattern", "picture", "palette", "rig", "profile"};
inline constexpr std::size_t kNameMax = 120;
inline constexpr std::size_t kMaxBlobs = 64;
inline constexpr std::string_view kNotObject = "data must be a JSON object";

// Component names of the two request bodies; the catalogue's own publishing bodies keep the bare
// names "PublishReq" and "NewVersionReq".
inline constexpr std::string_view kPublishReqName = "LibraryPublishReq";
inline constexpr std::string_view kNewVersionReqName = "LibraryNewVersionReq";

// The summary of an item at one version.
struct LibraryItem {
    std::string id;
    std::string team_id;
    std::string kind;
    std::string name;
    std::int64_t version = 0;
    std::int64_t updated_at = 0;
    // The author's current username; empty when the author has no users row.
    std::string updated_by;
    std::vector<std::string> blobs;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const LibraryItem& i);

// One item at one version with its document; written flat.
struct LibraryItemFull {
    LibraryItem item;
    nlohmann::json data;

    static openapi::Schema compose();
    // ("LibraryItemFull", ...), then "LibraryItem".
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const LibraryItemFull& f);

// One entry of an item's version list.
struct VersionInfo {
    std::int64_t version = 0;
    std::int64_t created_at = 0;
    std::string created_by;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const VersionInfo& v);

// The body of publishing. `blobs` may be absent (no blobs) but not null; the array form has
// three or four elements. Read by its own reader (below), since no other record has that shape.
struct PublishReq {
    std::string kind;
    std::string name;
    nlohmann::json data;
    std::vector<std::string> blobs;

    static openapi::Schema compose();
};

// The body of a new version; an absent or null name or blob list keeps the current one.
struct NewVersionReq {
    nlohmann::json data;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> blobs;

    static constexpr std::string_view json_name = "NewVersionReq";
    static auto fields() {
        return std::tuple{jsonutil::field("data", &NewVersionReq::data), jsonutil::field("name", &NewVersionReq::name),
                          jsonutil::field("blobs", &NewVersionReq::blobs)};
    }
    static openapi::Schema compose();
};

// The query of the item list.
struct KindQuery {
    std::optional<std::string> kind;
    static auto fields() { return std::tuple{jsonutil::field("kind", &KindQuery::kind)}; }
};

// ---- database steps (inside the caller's transaction) ----

// The item at `version` (the current one when none): 404 for a missing, foreign or deleted item
// and a missing version; ApiError json for stored texts that do not read. Checks no role.
// With `data`, the stored data is read into the record, after its cost in an answer was asked of
// `allowance` (none: no limit); without, it is left out.
LibraryItemFull load(Tx& tx, std::string_view team_id, std::string_view item_id, std::optional<std::int64_t> version,
                     Allowance* allowance = nullptr, bool data = true);

// At most 64 entries, each 64 lowercase hex characters uploaded to the team; the compact JSON
// array text of the list as given (order and repetitions kept).
std::string check_blobs(Tx& tx, std::string_view team_id, const std::vector<std::string>& blobs);

// The team's live items, by kind then name (byte order); `kind` filters exactly.
std::vector<LibraryItem> list_in(Tx& tx, std::string_view team_id, std::string_view user_id,
                                 const std::optional<std::string>& kind);
// Every version of a live item, newest first.
std::vector<VersionInfo> versions_in(Tx& tx, std::string_view team_id, std::string_view user_id,
                                     std::string_view item_id);

// The handler-side checks and preparation of a publish body: kind, data, name, compact data text.
struct CleanPublish {
    std::string kind;
    std::string name;
    std::string data_text;
    std::vector<std::string> blobs;
};
CleanPublish clean_publish(const PublishReq& req);
struct CleanVersion {
    std::string data_text;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> blobs;
};
CleanVersion clean_version(const NewVersionReq& req);

LibraryItem publish_in(Tx& tx, std::string_view team_id, std::string_view user_id, std::string_view ip,
                       const CleanPublish& req);
LibraryItem new_version_in(Tx& tx, std::string_view team_id, std::string_view item_id, std::string_view user_id,
                           std::string_view ip, const CleanVersion& req);
void delete_in(Tx& tx, std::string_view team_id, std::string_view item_id, std::string_view user_id,
               std::string_view ip);

// ---- handlers ----

// GET /api/teams/{tid}/library
boost::asio::awaitable<http::Response> list(http::Ctx& ctx);
// GET /api/teams/{tid}/library/{iid}
boost::asio::awaitable<http::Response> get_item(http::Ctx& ctx);
// GET /api/teams/{tid}/library/{iid}/versions
boost::asio::awaitable<http::Response> versions(http::Ctx& ctx);
// GET /api/teams/{tid}/library/{iid}/versions/{v}
boost::asio::awaitable<http::Response> get_version(http::Ctx& ctx);
// POST /api/teams/{tid}/library
boost::asio::awaitable<http::Response> publish(http::Ctx& ctx);
// POST /api/teams/{tid}/library/{iid}/versions
boost::asio::awaitable<http::Response> new_version(http::Ctx& ctx);
// DELETE /api/teams/{tid}/library/{iid}
boost::asio::awaitable<http::Response> delete_item(http::Ctx& ctx);

// ---- API description ----

struct path_list {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_publish {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_get_item {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_versions {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_get_version {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_new_version {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_delete_item {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::library

// The publish body's reader: an object (kind, name and data required, blobs optional and never
// null) or an array of three or four elements in that order.
template <>
struct zd::jsonutil::Reader<zd::routes::library::PublishReq> {
    static constexpr std::string_view expected = "struct PublishReq with 4 elements";
    static zd::routes::library::PublishReq read(const json& v, Path& path);
};
