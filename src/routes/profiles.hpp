// Public profiles: a user's display name, profile text, links, avatar, counters and newest public
// catalogue items; the caller's own profile edit; avatar upload, removal and serving.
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
#include "routes/community.hpp"

namespace zd::routes::profiles {

inline constexpr std::size_t kMaxLinks = 5;
inline constexpr std::size_t kLabelMax = 40;
inline constexpr std::size_t kUrlMinBytes = 10;
inline constexpr std::size_t kUrlMaxBytes = 300;
inline constexpr std::size_t kDisplayNameMax = 64;
inline constexpr std::size_t kBioMax = 2000;
// Newest public items a profile lists.
inline constexpr std::int64_t kProfileItems = 24;
// Largest avatar image, and the body limit of its route (room for a request that is a little
// over, so the handler answers it with the JSON error body).
inline constexpr std::uint64_t kAvatarMax = 1048576;
inline constexpr std::uint64_t kAvatarRouteLimit = kAvatarMax + 1024;
inline constexpr std::string_view kAvatarCache = "public, max-age=86400";
inline constexpr std::string_view kBadLink = "links must be http(s) URLs (at most 300 characters)";

// One labelled link of a profile.
struct ProfileLink {
    std::string label;
    std::string url;

    static constexpr std::string_view json_name = "ProfileLink";
    static auto fields() {
        return std::tuple{jsonutil::field("label", &ProfileLink::label), jsonutil::field("url", &ProfileLink::url)};
    }
    static openapi::Schema compose();
    bool operator==(const ProfileLink&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ProfileLink& l);

// Counters over the user's public catalogue items.
struct ProfileStats {
    std::int64_t items = 0;
    std::int64_t likes = 0;
    std::int64_t downloads = 0;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const ProfileStats& s);

// The public view of one user.
struct PublicProfile {
    std::string id;
    std::string username;
    std::string display_name;
    std::optional<std::string> avatar_url;
    std::string bio;
    std::vector<ProfileLink> links;
    std::int64_t joined_at = 0;
    ProfileStats stats;
    std::vector<community::CommunityItem> items;

    // The same members as a dynamic JSON value (for the personal data export).
    nlohmann::json to_value() const;

    static openapi::Schema compose();
    // ("PublicProfile", ...), then ProfileLink, ProfileStats and CommunityItem with its records.
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const PublicProfile& p);

// The body of PUT /api/me/profile: absent and null members leave the stored value unchanged.
struct ProfileUpdate {
    std::optional<std::string> display_name;
    std::optional<std::string> bio;
    std::optional<std::vector<ProfileLink>> links;

    static constexpr std::string_view json_name = "ProfileUpdate";
    static auto fields() {
        return std::tuple{jsonutil::field("display_name", &ProfileUpdate::display_name),
                          jsonutil::field("bio", &ProfileUpdate::bio), jsonutil::field("links", &ProfileUpdate::links)};
    }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

// The link rules every stored profile link passes: at most 5 links; each url trimmed, http:// or
// https:// (lower case), 10-300 bytes, without white space, control characters, '"', '<' or
// '>'; each label cleaned to at most 40 characters, or the url's host part when it comes out
// empty. Same count and order as given; ApiError::bad on the first failure.
std::vector<ProfileLink> clean_links(const std::vector<ProfileLink>& links);

// The link list in its storage form: compact JSON, non-ASCII characters unescaped.
std::string links_text(const std::vector<ProfileLink>& links);

// Gives the user a community_authors row (column defaults, updated_at now) unless they have one;
// an existing row stays unchanged.
void ensure_author_row(Tx& tx, std::string_view user_id);

// The profile of `username` (compared exactly) as `viewer` (a user id, none when anonymous)
// sees it. 404 for no such user, a disabled account and an account marked deleted.
PublicProfile load(Tx& tx, std::string_view username, std::optional<std::string_view> viewer);

// The cleaned values of a profile edit.
struct CleanUpdate {
    std::optional<std::string> display_name;
    std::optional<std::string> bio;
    std::optional<std::vector<ProfileLink>> links;
};
// Cleans display name, bio and links, in this order; ApiError::bad on the first failure.
CleanUpdate clean_update(const ProfileUpdate& body);
// Applies a cleaned edit for the caller and answers their profile as it now stands.
PublicProfile update_in(Tx& tx, std::string_view user_id, std::string_view username, const CleanUpdate& update);

// ---- handlers ----

// GET /api/users/{username}
boost::asio::awaitable<http::Response> get_profile(http::Ctx& ctx);
// GET /api/me/profile
boost::asio::awaitable<http::Response> my_profile(http::Ctx& ctx);
// PUT /api/me/profile
boost::asio::awaitable<http::Response> update_profile(http::Ctx& ctx);
// PUT /api/me/avatar
boost::asio::awaitable<http::Response> put_avatar(http::Ctx& ctx);
// DELETE /api/me/avatar
boost::asio::awaitable<http::Response> delete_avatar(http::Ctx& ctx);
// GET /api/users/{username}/avatar
boost::asio::awaitable<http::Response> get_avatar(http::Ctx& ctx);

// ---- API description ----

struct path_get_profile {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_get_avatar {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_my_profile {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_update_profile {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_put_avatar {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_delete_avatar {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::profiles
