// Teams and membership: the caller's teams, team creation, members and their roles, and the
// team audit listing.
//
// The database steps are plain functions over an open transaction (they throw ApiError), so the
// whole permission matrix can be exercised without HTTP; the handlers wrap them with the caller,
// the body and the after-commit pushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit.hpp"
#include "../auth.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "notify.hpp"
#include "openapi.hpp"

// Request bodies carry a role as its lowercase name (or the one-key form {"admin": null}).
template <>
struct zd::jsonutil::Reader<zd::Role> {
    static constexpr std::string_view expected = "enum Role";
    static zd::Role read(const json& v, const Path& path) {
        return zd::Role(static_cast<zd::Role::Value>(
            read_variant(v, path, {"viewer", "editor", "admin", "owner"}, "enum Role")));
    }
};

namespace zd::routes::teams {

// Longest team name, in characters after cleaning.
inline constexpr std::size_t kNameMax = 80;
// A caller holding this many memberships (any team, any role) cannot create another team.
inline constexpr std::int64_t kMembershipLimit = 200;
// Team audit listing: rows without a "limit", and the largest page.
inline constexpr std::int64_t kAuditDefault = 200;
inline constexpr std::int64_t kAuditMax = 1000;

// One team as seen by the caller.
struct Team {
    std::string id;
    std::string name;
    Role role;
    bool personal = false;
    std::int64_t created_at = 0;

    static openapi::Schema compose();
    // ("Team", ...) then its nested Role.
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Team& t);

// One member of a team.
struct Member {
    std::string user_id;
    std::string username;
    std::string display_name;
    Role role;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Member& m);

struct CreateTeamReq {
    std::string name;
    static constexpr std::string_view json_name = "CreateTeamReq";
    static auto fields() { return std::tuple{jsonutil::field("name", &CreateTeamReq::name)}; }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

struct SetMemberReq {
    std::string username;
    Role role;
    static constexpr std::string_view json_name = "SetMemberReq";
    static auto fields() {
        return std::tuple{jsonutil::field("username", &SetMemberReq::username), jsonutil::field("role", &SetMemberReq::role)};
    }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

// The "limit" query of the audit listings (here and the administrator's).
struct LimitQuery {
    std::optional<std::int64_t> limit;
    static auto fields() { return std::tuple{jsonutil::field("limit", &LimitQuery::limit)}; }
};

// The component schema "Role": the four names in rank order.
openapi::Schema role_schema();
// The component schema "AuditEntry".
openapi::Schema audit_entry_schema();

// ---- database steps (inside the caller's transaction) ----

// The user's teams: personal first, then by name (byte order). Rows with an unknown role text
// are left out.
std::vector<Team> list_teams(Tx& tx, std::string_view user_id);
// The team's members by username. Rows with an unknown role text are left out.
std::vector<Member> list_members(Tx& tx, std::string_view team_id);

// Creates a shared team with the caller as owner and writes "team.create". `name` is already
// cleaned. 403 "team limit reached" at 200 memberships.
Team create_team(Tx& tx, std::string_view caller_id, std::string_view ip, std::string_view name);

// Trims White_Space and lowercases ASCII letters; nothing else is checked.
std::string normalize_username(std::string_view text);

// The target's membership: none only when there is no row. A stored role outside the four is
// an internal error, never "not a member" (that would skip the owner protections).
std::optional<Role> membership(Tx& tx, std::string_view team_id, std::string_view user_id);

struct SetMemberResult {
    Member member;
    // The "team_added" notification of a newly added member (empty otherwise).
    std::vector<Pending> pending;
};
// Adds or changes a membership with every role rule; `username` already normalised. Writes
// "team.member_set" and, for a new member, the "team_added" notification.
SetMemberResult set_member_in(Tx& tx, std::string_view team_id, std::string_view caller_id, std::string_view ip,
                              std::string_view username, Role role);
// Removes a membership (or lets the caller leave) with every role rule; writes
// "team.member_remove".
void remove_member_in(Tx& tx, std::string_view team_id, std::string_view caller_id, std::string_view ip,
                      std::string_view uid);

// Absent: 200; otherwise clamped into 1..1000.
std::int64_t audit_limit(std::optional<std::int64_t> limit);
// The team's audit rows, newest first, for an admin or owner of the team.
std::vector<audit::AuditEntry> audit_rows(Tx& tx, std::string_view team_id, std::string_view caller_id,
                                          std::int64_t limit);

// ---- handlers ----

// GET /api/teams
boost::asio::awaitable<http::Response> list(http::Ctx& ctx);
// GET /api/teams/{tid}/members
boost::asio::awaitable<http::Response> members(http::Ctx& ctx);
// POST /api/teams
boost::asio::awaitable<http::Response> create(http::Ctx& ctx);
// PUT /api/teams/{tid}/members
boost::asio::awaitable<http::Response> set_member(http::Ctx& ctx);
// DELETE /api/teams/{tid}/members/{uid}
boost::asio::awaitable<http::Response> remove_member(http::Ctx& ctx);
// GET /api/teams/{tid}/audit
boost::asio::awaitable<http::Response> audit(http::Ctx& ctx);

// ---- API description ----

struct path_list {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_members {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_create {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_set_member {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_remove_member {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_audit {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::teams
