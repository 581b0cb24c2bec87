/*
 * Serves the team endpoints: listing and creating teams, listing, setting and removing members,
 * and reading a team's audit log. Each handler authenticates the caller, copies what it needs into
 * a closure and hands that to the database runner, where a step taking a Tx does the reading, the
 * rule checks and the writes. Refusals leave the steps as ApiError exceptions. Changes write their
 * audit row through the same Tx, and event bus signals go out only after the runner has returned.
 * The schema functions and path_ types at the end describe the same JSON for the API document and
 * must follow the conversions.
 */
#include "routes/teams.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "error_body.hpp"
#include "events.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "routes/caller.hpp"
#include "routes/clean.hpp"
#include "unicode.hpp"

namespace zd::routes::teams {

using http::Ctx;
using http::Response;

namespace {

// Used by set_member_in for both directions: granting the owner role, and changing the role of
// someone who holds it.
constexpr std::string_view kOwnership = "only an owner can change ownership";
constexpr std::string_view kPersonalOwner = "a personal workspace has one owner";
constexpr std::string_view kOtherAdmin = "only an owner can change another admin";
constexpr std::string_view kNeedsOwner = "a team needs at least one owner";
constexpr std::string_view kRemoveAdmin = "only an owner can remove an admin or owner";
// Only someone leaving by themselves can meet this: removing another owner takes an owner as
// caller, so at least two exist then.
constexpr std::string_view kLastOwner = "the last owner cannot leave";

constexpr std::string_view kOwnerCountSql = "SELECT COUNT(*) FROM members WHERE team_id = ?1 AND role = 'owner'";

// Has to run in the same Tx as the change it guards, before the write. A result of 1 means the
// owner being demoted or removed is the last one.
std::int64_t owner_count(Tx& tx, std::string_view team_id) {
    return tx.row(kOwnerCountSql, Params{team_id}, [](const Row& r) { return r.i64(0); }).value_or(0);
}

// Each element is converted by the to_json overload found for its type, so a new element type
// needs one.
template <class T>
nlohmann::ordered_json json_array(const std::vector<T>& items) {
    // Starting from array() makes an empty list answer as []; a default-constructed json value
    // would be null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

// ---- records ----

void to_json(nlohmann::ordered_json& j, const Team& t) {
    // Replaces whatever j held. ordered_json keeps insertion order, so the order of these
    // assignments is the order of the keys in the answer.
    j = nlohmann::ordered_json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["role"] = t.role;
    j["personal"] = t.personal;
    j["created_at"] = t.created_at;
}

void to_json(nlohmann::ordered_json& j, const Member& m) {
    j = nlohmann::ordered_json::object();
    j["user_id"] = m.user_id;
    j["username"] = m.username;
    j["display_name"] = m.display_name;
    j["role"] = m.role;
}

// Shared by Team, Member and SetMemberReq, which refer to it by the name "Role". The strings have
// to match what Role::parse accepts and Role::name gives.
openapi::Schema role_schema() { return openapi::str().with_enum({"viewer", "editor", "admin", "owner"}); }

// Describes the elements answered by audit(), whose JSON comes from audit::AuditEntry, so the two
// have to agree. The opt fields may be absent as well as null.
openapi::Schema audit_entry_schema() {
    return openapi::object()
        .req("id", openapi::int64())
        .req("at", openapi::int64())
        .opt("user_id", openapi::str_or_null())
        .opt("username", openapi::str_or_null())
        .opt("team_id", openapi::str_or_null())
        .req("action", openapi::str())
        .opt("target", openapi::str_or_null())
        .opt("ip", openapi::str_or_null())
        .opt("detail", openapi::str_or_null());
}

// Mirrors to_json for Team: a key added or renamed there has to change here too.
openapi::Schema Team::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("name", openapi::str())
        .req("role", openapi::ref("Role"))
        .req("personal", openapi::boolean())
        .req("created_at", openapi::int64());
}

// compose() refers to "Role" only by name, so the role schema is added along with it; otherwise
// the reference would have no target.
void Team::schemas(openapi::SchemaList& out) {
    out.emplace_back("Team", compose());
    out.emplace_back("Role", role_schema());
}

openapi::Schema Member::compose() {
    return openapi::object()
        .req("user_id", openapi::str())
        .req("username", openapi::str())
        .req("display_name", openapi::str())
        .req("role", openapi::ref("Role"));
}

void Member::schemas(openapi::SchemaList& out) {
    out.emplace_back("Member", compose());
    out.emplace_back("Role", role_schema());
}

openapi::Schema CreateTeamReq::compose() { return openapi::object().req("name", openapi::str()); }

void CreateTeamReq::schemas(openapi::SchemaList& out) { out.emplace_back("CreateTeamReq", compose()); }

// The role is again a reference, which is why schemas() below adds "Role" as well.
openapi::Schema SetMemberReq::compose() {
    return openapi::object().req("username", openapi::str()).req("role", openapi::ref("Role"));
}

void SetMemberReq::schemas(openapi::SchemaList& out) {
    out.emplace_back("SetMemberReq", compose());
    out.emplace_back("Role", role_schema());
}

// ---- database steps ----

std::vector<Team> list_teams(Tx& tx, std::string_view user_id) {
    // The join yields the caller's own role in each team. Personal workspaces sort first because 1
    // precedes 0 in descending order, then the rest go by name.
    auto rows = tx.rows(
        "SELECT t.id, t.name, m.role, t.personal, t.created_at FROM teams t JOIN members m ON m.team_id = t.id "
        "WHERE m.user_id = ?1 ORDER BY t.personal DESC, t.name",
        Params{user_id}, [](const Row& r) {
            // A row whose stored role does not parse stays empty and is dropped in the loop below,
            // so one bad row does not fail the whole list. membership() is stricter and throws in
            // that case.
            std::optional<Team> t;
            std::string id = r.text(0);
            std::string name = r.text(1);
            std::string role = r.text(2);
            const std::int64_t personal = r.i64(3);
            const std::int64_t created_at = r.i64(4);
            if (auto parsed = Role::parse(role)) t = Team{std::move(id), std::move(name), *parsed, personal != 0, created_at};
            return t;
        });
    std::vector<Team> out;
    for (auto& t : rows)
        if (t) out.push_back(std::move(*t));
    return out;
}

// Does no access check itself; the members handler calls auth::team_role first in the same Tx.
// Rows with an unknown role are skipped as in list_teams, and disabled accounts are not filtered
// out.
std::vector<Member> list_members(Tx& tx, std::string_view team_id) {
    auto rows = tx.rows(
        "SELECT u.id, u.username, u.display_name, m.role FROM members m JOIN users u ON u.id = m.user_id "
        "WHERE m.team_id = ?1 ORDER BY u.username",
        Params{team_id}, [](const Row& r) {
            std::optional<Member> m;
            std::string id = r.text(0);
            std::string username = r.text(1);
            std::string display = r.text(2);
            std::string role = r.text(3);
            if (auto parsed = Role::parse(role)) m = Member{std::move(id), std::move(username), std::move(display), *parsed};
            return m;
        });
    std::vector<Member> out;
    for (auto& m : rows)
        if (m) out.push_back(std::move(*m));
    return out;
}

// Expects a name already cleaned by the caller. Writes the team, the caller's owner membership and
// the audit row through one Tx, so a team does not start without an owner.
Team create_team(Tx& tx, std::string_view caller_id, std::string_view ip, std::string_view name) {
    // Counts every membership of the caller, whatever the role, and not just teams they created.
    // With kMembershipLimit rows already present the next team is refused.
    const auto count = tx.row("SELECT COUNT(*) FROM members WHERE user_id = ?1", Params{caller_id},
                              [](const Row& r) { return r.i64(0); })
                           .value_or(0);
    if (count >= kMembershipLimit) throw ApiError::forbidden("team limit reached");
    // Built before the inserts so that the id and creation time returned are exactly those stored.
    // Role::Owner and false repeat the literals 'owner' and 0 in the two statements.
    Team team{auth::new_id(), std::string(name), Role::Owner, false, db::now_ms()};
    tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, ?2, 0, ?3)",
            Params{team.id, team.name, team.created_at});
    tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{team.id, caller_id});
    audit::log(tx, audit::AuditEvent{.user_id = caller_id,
                                     .team_id = std::string_view(team.id),
                                     .action = "team.create",
                                     .target = std::string_view(team.name),
                                     .ip = ip});
    return team;
}

// Trims white space, then lowers ASCII letters only: "  Alice " becomes "alice", while "ÄNNE"
// becomes "Änne". Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through
// unchanged.
std::string normalize_username(std::string_view text) {
    std::string name(unicode::trim_white_space(text));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// Keeps two cases apart: no row gives nullopt, while a row with an unreadable role throws.
// Treating the latter as "not a member" would let callers skip the rules that protect owners.
std::optional<Role> membership(Tx& tx, std::string_view team_id, std::string_view user_id) {
    auto text = tx.row("SELECT role FROM members WHERE team_id = ?1 AND user_id = ?2", Params{team_id, user_id},
                       [](const Row& r) { return r.text(0); });
    if (!text) return std::nullopt;
    auto role = Role::parse(*text);
    if (!role) throw ApiError::db("unknown stored role in members: " + *text);
    return role;
}

// Adds a member or changes a role, with every check before the first write. The username must
// arrive normalized, as set_member does it. The returned pending notifications are stored but not
// yet published; the caller does that once the transaction is over.
SetMemberResult set_member_in(Tx& tx, std::string_view team_id, std::string_view caller_id, std::string_view ip,
                              std::string_view username, Role role) {
    const Role caller = auth::team_role(tx, team_id, caller_id);
    zd::auth::require_role(caller, Role::Admin);

    const bool personal = tx.row("SELECT personal FROM teams WHERE id = ?1", Params{team_id},
                                 [](const Row& r) { return r.i64(0); })
                              .value_or(0) != 0;

    struct Target {
        std::string id, username, display_name;
    };
    // Unknown and disabled accounts get the same 404, so the answer does not tell them apart.
    auto target = tx.row("SELECT id, username, display_name FROM users WHERE username = ?1 AND disabled = 0",
                         Params{username}, [](const Row& r) { return Target{r.text(0), r.text(1), r.text(2)}; });
    if (!target) throw ApiError::not_found();

    // Only a missing row means "not a member"; any other failure has already been thrown, so
    // the owner and last-owner rules below always see the real role.
    const std::optional<Role> current = membership(tx, team_id, target->id);

    // Granting ownership takes an owner. In a personal workspace it is refused for anyone who is
    // not already owner, including non-members, since an empty optional compares unequal to
    // Role::Owner. Repeating the role for the existing owner still passes.
    if (role == Role::Owner) {
        if (caller != Role::Owner) throw ApiError::forbidden(std::string(kOwnership));
        if (personal && current != Role::Owner) throw ApiError::forbidden(std::string(kPersonalOwner));
    } else if (current) {
        // Tested before the owner count, so an admin gets 403 whether the team has one owner or
        // several.
        if (*current == Role::Owner && caller != Role::Owner) throw ApiError::forbidden(std::string(kOwnership));
        // Admins may step down themselves but not touch another admin, even to set the same role
        // again. Raising a viewer or editor to admin, or adding a new admin, is open to them.
        if (caller == Role::Admin && *current == Role::Admin && target->id != caller_id)
            throw ApiError::forbidden(std::string(kOtherAdmin));
        // This branch sets a role other than owner, so it would take one owner away. With two
        // owners the demotion passes and leaves one; with one it is a 409. The caller is an owner
        // here, so a count of 1 means they are demoting themselves.
        if (*current == Role::Owner && owner_count(tx, team_id) < 2) throw ApiError::conflict(std::string(kNeedsOwner));
    }

    // One statement covers adding and changing; the conflict clause relies on (team_id, user_id)
    // being unique. Setting an unchanged role also comes through here and is audited.
    tx.exec(
        "INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(team_id, user_id) DO UPDATE SET role = excluded.role",
        Params{team_id, target->id, role.name()});
    audit::log(tx, audit::AuditEvent{.user_id = caller_id,
                                     .team_id = team_id,
                                     .action = "team.member_set",
                                     .target = std::string_view(target->username),
                                     .ip = ip,
                                     .detail = std::string(role.name())});

    SetMemberResult out{Member{target->id, target->username, target->display_name, role}, {}};
    // current was read before the upsert, so it still tells a new member from a role change. Only
    // a new member gets a notification.
    if (!current) {
        const std::string title =
            tx.row("SELECT name FROM teams WHERE id = ?1", Params{team_id}, [](const Row& r) { return r.text(0); })
                .value_or(std::string());
        out.pending.push_back(notify::insert(tx, NewNotification{.user_id = target->id,
                                                                 .kind = "team_added",
                                                                 .actor_id = caller_id,
                                                                 .scope = "team",
                                                                 .scope_id = team_id,
                                                                 .title = title,
                                                                 .excerpt = role.name()}));
    }
    return out;
}

// Serves both leaving and removing someone else, told apart by whether uid is the caller's own id.
void remove_member_in(Tx& tx, std::string_view team_id, std::string_view caller_id, std::string_view ip,
                      std::string_view uid) {
    const Role caller = auth::team_role(tx, team_id, caller_id);
    const std::optional<Role> target = membership(tx, team_id, uid);
    if (!target) throw ApiError::not_found();
    // Leaving needs no particular role. Removing others takes an admin, and removing an admin or
    // owner takes an owner; the >= relies on Role ordering admin below owner.
    if (uid != caller_id) {
        zd::auth::require_role(caller, Role::Admin);
        if (*target >= Role::Admin && caller != Role::Owner) throw ApiError::forbidden(std::string(kRemoveAdmin));
    }
    // Applies to leaving too: a sole owner has to make someone else owner first.
    if (*target == Role::Owner && owner_count(tx, team_id) < 2) throw ApiError::conflict(std::string(kLastOwner));
    tx.exec("DELETE FROM members WHERE team_id = ?1 AND user_id = ?2", Params{team_id, uid});
    // The target recorded is the user id, whereas team.member_set records the username.
    audit::log(tx, audit::AuditEvent{
                       .user_id = caller_id, .team_id = team_id, .action = "team.member_remove", .target = uid, .ip = ip});
}

// An absent limit gives the default; a given one is forced into range instead of being refused: 0
// and -5 become 1, and anything above kAuditMax becomes kAuditMax.
std::int64_t audit_limit(std::optional<std::int64_t> limit) {
    if (!limit) return kAuditDefault;
    return std::clamp<std::int64_t>(*limit, 1, kAuditMax);
}

// Admins and owners only. The limit is bound as given, so callers pass it through audit_limit
// first.
std::vector<audit::AuditEntry> audit_rows(Tx& tx, std::string_view team_id, std::string_view caller_id,
                                          std::int64_t limit) {
    const Role caller = auth::team_role(tx, team_id, caller_id);
    zd::auth::require_role(caller, Role::Admin);
    return tx.rows(audit::kListTeamSql, Params{team_id, limit}, audit::map);
}

// ---- handlers ----

boost::asio::awaitable<Response> list(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    // The closure owns a copy of the user id, and list_teams only borrows it as a view while the
    // closure runs. The other handlers capture their strings by value in the same way.
    auto work = [uid = user.user_id](Tx& tx) { return list_teams(tx, uid); };
    auto teams = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(teams));
}

boost::asio::awaitable<Response> members(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    auto work = [uid = user.user_id, tid](Tx& tx) {
        // The role is not used; the call is there for its check of the caller against the team,
        // and it has to come before the list is read.
        auth::team_role(tx, tid, uid);
        return list_members(tx, tid);
    };
    auto list = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(list));
}

boost::asio::awaitable<Response> create(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    const auto req = co_await ctx.json_body<CreateTeamReq>();
    // Cleaned before any database work, so a refused name costs no transaction.
    std::string name = clean_name(req.name, kNameMax);
    auto work = [uid = user.user_id, ip = user.ip, name](Tx& tx) { return create_team(tx, uid, ip, name); };
    Team team = co_await ctx.state.db.run(std::move(work));
    // Reached only when the work ended without an exception, so a refused creation signals
    // nothing.
    ctx.state.bus.membership_changed(user.user_id);
    co_return Response::json(201, nlohmann::ordered_json(team));
}

// Runs set_member_in, then handles the events it left pending. Publishing inside the closure could
// announce a membership whose transaction then fails.
boost::asio::awaitable<Response> set_member(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    const auto req = co_await ctx.json_body<SetMemberReq>();
    std::string username = normalize_username(req.username);
    const Role role = req.role;
    auto work = [uid = user.user_id, ip = user.ip, tid, username, role](Tx& tx) {
        return set_member_in(tx, tid, uid, ip, username, role);
    };
    SetMemberResult result = co_await ctx.state.db.run(std::move(work));
    // The new member hears of the team first, then reloads their team set.
    notify::publish(ctx.state.bus, std::move(result.pending));
    ctx.state.bus.membership_changed(result.member.user_id);
    co_return Response::json(200, nlohmann::ordered_json(result.member));
}

boost::asio::awaitable<Response> remove_member(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string target(ctx.param("uid"));
    auto work = [uid = user.user_id, ip = user.ip, tid, target](Tx& tx) { remove_member_in(tx, tid, uid, ip, target); };
    co_await ctx.state.db.run(std::move(work));
    // Signals the removed user, who differs from the caller when an admin removes someone.
    ctx.state.bus.membership_changed(target);
    co_return Response::empty(204);
}

boost::asio::awaitable<Response> audit(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    const auto query = ctx.query<LimitQuery>();
    const std::int64_t limit = audit_limit(query.limit);
    auto work = [uid = user.user_id, tid, limit](Tx& tx) { return audit_rows(tx, tid, uid, limit); };
    auto rows = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(rows));
}

// ---- API description ----

openapi::Operation path_list::operation() { return openapi::Operation("list").respond_array("200", "Team").bearer_auth(); }
void path_list::schemas(openapi::SchemaList& out) { Team::schemas(out); }

// operation() names schemas as strings, so each name used there needs its entry from the matching
// schemas(), here "Member" and "ErrorBody".
openapi::Operation path_members::operation() {
    return openapi::Operation("members").respond_array("200", "Member").respond_ref("404", "ErrorBody").bearer_auth();
}
void path_members::schemas(openapi::SchemaList& out) {
    Member::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_create::operation() {
    return openapi::Operation("create").json_body("CreateTeamReq").respond_ref("201", "Team").bearer_auth();
}
void path_create::schemas(openapi::SchemaList& out) {
    CreateTeamReq::schemas(out);
    Team::schemas(out);
}

openapi::Operation path_set_member::operation() {
    return openapi::Operation("set_member")
        .json_body("SetMemberReq")
        .respond_ref("200", "Member")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
// "Role" is added twice here, once by SetMemberReq and once by Member, so the list can hold
// repeated names.
void path_set_member::schemas(openapi::SchemaList& out) {
    SetMemberReq::schemas(out);
    Member::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_remove_member::operation() {
    return openapi::Operation("remove_member").respond("204").respond_ref("403", "ErrorBody").bearer_auth();
}
void path_remove_member::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

// The limit is nullable to match the optional in LimitQuery; audit_limit supplies the default.
openapi::Operation path_audit::operation() {
    return openapi::Operation("audit").query("limit", openapi::int64_or_null()).respond_array("200", "AuditEntry").bearer_auth();
}
void path_audit::schemas(openapi::SchemaList& out) { out.emplace_back("AuditEntry", audit_entry_schema()); }

}  // namespace zd::routes::teams
