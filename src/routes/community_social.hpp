// The catalogue's moderation and social side: item reports with automatic hiding, the
// administrators' report list, review queue and moderation actions, author blocking, likes and
// community author profiles.
//
// Each handler reads its inputs (caller, path, query, body), answers 404 while the catalogue is
// switched off, applies the administrator gate where there is one and the text rules, then runs
// one database step (the *_tx functions below) as one transaction. Nothing here publishes an
// event, writes a notification or queues mail; reports, moderation and blocks leave audit rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"
#include "routes/caller.hpp"
#include "routes/community.hpp"
#include "routes/profiles.hpp"

namespace zd::routes::community {

// The moderation actions; also the resolution a closed report keeps.
inline constexpr std::array<std::string_view, 6> MODERATION_ACTIONS = {"approve", "unhide", "hide",
                                                                       "reject",  "delete", "dismiss"};

// Component names of the two bodies whose type names the chat routes use as well.
inline constexpr std::string_view kReportReqName = "CommunityReportReq";
inline constexpr std::string_view kModerateReqName = "CommunityModerateReq";

// ---- records ----

// The body of an item report.
struct ReportReq {
    std::string reason;
    std::string detail;

    static constexpr std::string_view json_name = "ReportReq";
    static auto fields() {
        return std::tuple{jsonutil::field("reason", &ReportReq::reason), jsonutil::defaulted("detail", &ReportReq::detail)};
    }
    static openapi::Schema compose();
};

// The body of a moderation action.
struct ModerateReq {
    std::string action;
    std::string reason;

    static constexpr std::string_view json_name = "ModerateReq";
    static auto fields() {
        return std::tuple{jsonutil::field("action", &ModerateReq::action),
                          jsonutil::defaulted("reason", &ModerateReq::reason)};
    }
    static openapi::Schema compose();
};

// The query of the report list.
struct ReportsQuery {
    std::optional<bool> all;
    static auto fields() { return std::tuple{jsonutil::field("all", &ReportsQuery::all)}; }
};

// One report as administrators see it.
struct Report {
    std::string id;
    std::string item_id;
    std::string item_name;
    std::string item_status;
    std::string reporter;
    std::string reason;
    std::string detail;
    std::int64_t created_at = 0;
    bool resolved = false;
    std::optional<std::string> resolution;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const Report& r);

// The answer of both like routes.
struct LikeState {
    std::int64_t likes = 0;
    bool liked = false;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const LikeState& s);

// The body of author blocking.
struct BlockReq {
    bool blocked = false;
    std::string reason;

    static constexpr std::string_view json_name = "BlockReq";
    static auto fields() {
        return std::tuple{jsonutil::field("blocked", &BlockReq::blocked), jsonutil::defaulted("reason", &BlockReq::reason)};
    }
    static openapi::Schema compose();
};

// The body of the community profile edit.
struct ProfileReq {
    std::string bio;
    std::optional<std::string> website;

    static constexpr std::string_view json_name = "ProfileReq";
    static auto fields() {
        return std::tuple{jsonutil::defaulted("bio", &ProfileReq::bio), jsonutil::field("website", &ProfileReq::website)};
    }
    static openapi::Schema compose();
};

// An author's community profile with sums over their public items.
struct AuthorProfile {
    std::string id;
    std::string username;
    std::string display_name;
    std::string bio;
    std::optional<std::string> website;
    std::optional<std::string> avatar_url;
    std::vector<profiles::ProfileLink> links;
    std::int64_t joined_at = 0;
    std::int64_t items = 0;
    std::int64_t likes = 0;
    std::int64_t downloads = 0;
    bool blocked = false;

    static openapi::Schema compose();
    // ("AuthorProfile", ...), then "ProfileLink".
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const AuthorProfile& p);

// ---- database steps ----

void report_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller, std::string_view reason,
               std::string_view detail, const Config& config);
CommunityItem moderate_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& admin, std::string_view action,
                          std::string_view reason);
std::vector<Report> admin_reports_tx(Tx& tx, bool all);
std::vector<CommunityItem> admin_queue_tx(Tx& tx, std::string_view admin_id);
LikeState set_like_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller, bool liked);
void block_author_tx(Tx& tx, std::string_view uid, bool blocked, std::string_view reason, std::string_view caller_id,
                     std::string_view caller_ip);
// The profile of the enabled user with exactly this username; 404 otherwise.
AuthorProfile author_profile(Tx& tx, std::string_view username);
AuthorProfile author_tx(Tx& tx, std::string_view username);
// Stores bio and website and keeps the first profile link paired with the website.
AuthorProfile set_profile_tx(Tx& tx, std::string_view user_id, std::string_view username, std::string_view bio,
                             const std::optional<std::string>& website);

// ---- handlers ----

// POST /api/community/items/{id}/report
boost::asio::awaitable<http::Response> report(http::Ctx& ctx);
// POST /api/community/admin/items/{id}/moderate
boost::asio::awaitable<http::Response> moderate(http::Ctx& ctx);
// GET /api/community/admin/reports
boost::asio::awaitable<http::Response> admin_reports(http::Ctx& ctx);
// GET /api/community/admin/queue
boost::asio::awaitable<http::Response> admin_queue(http::Ctx& ctx);
// PUT /api/community/items/{id}/like
boost::asio::awaitable<http::Response> like(http::Ctx& ctx);
// DELETE /api/community/items/{id}/like
boost::asio::awaitable<http::Response> unlike(http::Ctx& ctx);
// The shared body of like and unlike.
boost::asio::awaitable<http::Response> set_like(http::Ctx& ctx, zd::auth::AuthUser caller, std::string id, bool liked);
// POST /api/community/admin/authors/{uid}/block
boost::asio::awaitable<http::Response> block_author(http::Ctx& ctx);
// GET /api/community/authors/{username}
boost::asio::awaitable<http::Response> author(http::Ctx& ctx);
// PUT /api/community/me/profile
boost::asio::awaitable<http::Response> set_profile(http::Ctx& ctx);

// ---- API description ----

#define ZD_COMMUNITY_SOCIAL_PATH(name)                  \
    struct path_##name {                                \
        static openapi::Operation operation();          \
        static void schemas(openapi::SchemaList& out);  \
    };
ZD_COMMUNITY_SOCIAL_PATH(report)
ZD_COMMUNITY_SOCIAL_PATH(moderate)
ZD_COMMUNITY_SOCIAL_PATH(admin_reports)
ZD_COMMUNITY_SOCIAL_PATH(admin_queue)
ZD_COMMUNITY_SOCIAL_PATH(like)
ZD_COMMUNITY_SOCIAL_PATH(unlike)
ZD_COMMUNITY_SOCIAL_PATH(block_author)
ZD_COMMUNITY_SOCIAL_PATH(author)
ZD_COMMUNITY_SOCIAL_PATH(set_profile)
#undef ZD_COMMUNITY_SOCIAL_PATH

}  // namespace zd::routes::community
