/*
 * Checks team listings, the rules for changing members, the team audit listing and the API
 * description of these routes. Direct tests call the route functions inside Db::run_sync on a
 * fresh state, then compare the result and the rows left behind; outcome() turns a thrown error
 * into a status and message. The HTTP tests send requests through a service and read the event
 * bus, where events appear after the commit. The helpers set up users and roles without passing
 * through the permission checks, so a test can start from whatever membership it needs.
 */
#include "routes/teams.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "error.hpp"
#include "events.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "support/async.hpp"
#include "support/tempdb.hpp"
#include "support/errors.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "tokens.hpp"

namespace zd {
namespace {

using routes::teams::Member;
using routes::teams::Team;

// Inserting a user also creates that user's personal team, named after the display name, which
// later tests count and look up. An empty `display` falls back to the username.
std::string add_user(Db& db, const std::string& username, const std::string& display = "") {
    return db.run_sync([&](Tx& tx) {
        return routes::auth::insert_user(tx, username, display.empty() ? username : display, std::nullopt, "x", false);
    });
}

// The query matches any personal team the user belongs to, not just the user's own, so call it
// before the user is put into someone else's. The result is dereferenced unchecked: the user must
// exist.
std::string personal_team(Db& db, const std::string& uid) {
    return *db.run_sync([&](Tx& tx) {
        return tx.row("SELECT t.id FROM teams t JOIN members m ON m.team_id = t.id WHERE m.user_id = ?1 AND t.personal = 1",
                      Params{uid}, [](const Row& r) { return r.text(0); });
    });
}

// Adds the member, or changes the role when the row is already there. It checks no permissions and
// writes no audit row or notification, so counts taken afterwards show just what the tested call
// wrote.
void put_member(Db& db, const std::string& tid, const std::string& uid, std::string_view role) {
    db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(team_id, user_id) DO UPDATE SET role = excluded.role",
                Params{tid, uid, role});
    });
}

// Gives the stored text as it is, without turning it into a Role, so that tests can also see a
// value outside the four roles. None means that there is no membership row.
std::optional<std::string> role_of(Db& db, const std::string& tid, const std::string& uid) {
    return db.run_sync([&](Tx& tx) {
        return tx.row("SELECT role FROM members WHERE team_id = ?1 AND user_id = ?2", Params{tid, uid},
                      [](const Row& r) { return r.text(0); });
    });
}

using test::count;
using test::outcome;

// ---------------------------------------------------------------------------------------------
// Listings and creation

TEST(Teams, ListPutsThePersonalTeamFirstThenNamesInByteOrder) {
    test::TestState t;
    Db& db = t.state().db;
    // In byte order "zz Ann" comes after the other three names, so it can only be first because
    // the team is personal.
    const auto ann = add_user(db, "ann", "zz Ann");
    // Created out of order on purpose. Capitals come before small letters in byte order, so the
    // listing must give Alpha, alpha, beta, where an order that ignored case could not tell the
    // first two apart.
    for (const char* name : {"beta", "Alpha", "alpha"})
        db.run_sync([&](Tx& tx) { routes::teams::create_team(tx, ann, "1.2.3.4", name); });
    auto teams = db.run_sync([&](Tx& tx) { return routes::teams::list_teams(tx, ann); });
    ASSERT_EQ(teams.size(), 4u);
    EXPECT_EQ(teams[0].name, "zz Ann");
    EXPECT_TRUE(teams[0].personal);
    EXPECT_EQ(teams[0].role, Role::Owner);
    EXPECT_EQ(teams[1].name, "Alpha");
    EXPECT_EQ(teams[2].name, "alpha");
    EXPECT_EQ(teams[3].name, "beta");
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(teams[i].personal);

    // An ordered document keeps its members as they were written, so comparing the dumps checks
    // their order as well as their values.
    const auto json = nlohmann::ordered_json(teams[1]);
    EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"id", teams[1].id},
                                                   {"name", "Alpha"},
                                                   {"role", "owner"},
                                                   {"personal", false},
                                                   {"created_at", teams[1].created_at}})
                               .dump());
}

TEST(Teams, ListingsSkipRowsWithAnUnknownRoleText) {
    test::TestState t;
    Db& db = t.state().db;
    const auto ann = add_user(db, "ann");
    const auto bob = add_user(db, "bob");
    const auto tid = personal_team(db, ann);
    // The row starts out valid, and the update below changes just the case of its first letter.
    // That also shows that role texts are not matched without regard to case.
    put_member(db, tid, bob, "editor");
    // Only possible with the column check bypassed.
    db.run_sync([&](Tx& tx) {
        tx.exec("PRAGMA ignore_check_constraints = ON");
        tx.exec("UPDATE members SET role = 'Editor' WHERE team_id = ?1 AND user_id = ?2", Params{tid, bob});
        // The setting belongs to the connection and outlasts the transaction, so it is switched
        // back for the statements that follow.
        tx.exec("PRAGMA ignore_check_constraints = OFF");
    });
    auto members = db.run_sync([&](Tx& tx) { return routes::teams::list_members(tx, tid); });
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].username, "ann");
    // The same bad row from the other side: bob's listing must leave out ann's team as well, and
    // not fail because of it.
    auto bob_teams = db.run_sync([&](Tx& tx) { return routes::teams::list_teams(tx, bob); });
    ASSERT_EQ(bob_teams.size(), 1u);  // only bob's own personal team
    EXPECT_NE(bob_teams[0].id, tid);
}

TEST(Teams, MembersAreOrderedByUsernameAndIncludeDisabledUsers) {
    test::TestState t;
    Db& db = t.state().db;
    // The team's founder is zed and amy joins later, so a listing in order of joining would put
    // zed first and fail here.
    const auto zed = add_user(db, "zed");
    const auto amy = add_user(db, "amy", "Amy A");
    const auto tid = personal_team(db, zed);
    put_member(db, tid, amy, "viewer");
    db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{amy}); });
    auto members = db.run_sync([&](Tx& tx) { return routes::teams::list_members(tx, tid); });
    ASSERT_EQ(members.size(), 2u);
    // Compared as text, so the member order is fixed too. The disabled account shows nothing of
    // its state in the listing.
    EXPECT_EQ(nlohmann::ordered_json(members[0]).dump(),
              R"({"user_id":")" + amy + R"(","username":"amy","display_name":"Amy A","role":"viewer"})");
    EXPECT_EQ(members[1].username, "zed");
}

TEST(Teams, CreateWritesTeamOwnerAndAuditRow) {
    test::TestState t;
    Db& db = t.state().db;
    const auto ann = add_user(db, "ann");
    const Team team = db.run_sync([&](Tx& tx) { return routes::teams::create_team(tx, ann, "10.0.0.9", "Studio"); });
    EXPECT_EQ(team.role, Role::Owner);
    EXPECT_FALSE(team.personal);
    EXPECT_EQ(role_of(db, team.id, ann), "owner");
    // count() reads one integer from the query, here a time and not a number of rows: the time
    // returned must be the one stored.
    EXPECT_EQ(count(db, "SELECT created_at FROM teams WHERE id = ?1", {team.id}), team.created_at);
    // The rows are read as ann, which the call needs, since it checks the reader's role in the
    // team.
    auto audit = db.run_sync([&](Tx& tx) { return routes::teams::audit_rows(tx, team.id, ann, 10); });
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "team.create");
    EXPECT_EQ(audit[0].target, "Studio");
    EXPECT_EQ(audit[0].user_id, ann);
    EXPECT_EQ(audit[0].ip, "10.0.0.9");
    // Creating a team records its name as the target and leaves the detail empty, unlike setting a
    // member, which puts the new role there.
    EXPECT_EQ(audit[0].detail, std::nullopt);
}

TEST(Teams, CreateRefusesAtTwoHundredMemberships) {
    test::TestState t;
    Db& db = t.state().db;
    const auto ann = add_user(db, "ann");
    // The personal team counts: 198 more make 199, so one more creation is allowed.
    db.run_sync([&](Tx& tx) {
        for (int i = 0; i < 198; ++i) routes::teams::create_team(tx, ann, "ip", "t" + std::to_string(i));
    });
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM members WHERE user_id = ?1", {ann}), 199);
    // This creation is number 199 + 1 = 200 and still passes; the next one finds 200 memberships
    // and is refused.
    EXPECT_NO_THROW(db.run_sync([&](Tx& tx) { routes::teams::create_team(tx, ann, "ip", "last"); }));
    auto refused = outcome([&] { db.run_sync([&](Tx& tx) { routes::teams::create_team(tx, ann, "ip", "over"); }); });
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.message, "team limit reached");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM members WHERE user_id = ?1", {ann}), 200);
    // A refusal must leave nothing behind, neither a membership nor a team row without members.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM teams WHERE name = 'over'"), 0);
}

TEST(Teams, UsernameNormalisation) {
    // White space goes from both ends, tabs and newlines included, while the dot inside the name
    // stays.
    EXPECT_EQ(routes::teams::normalize_username("  Bob.Smith\t\n"), "bob.smith");
    // Trimming covers Unicode spaces as well, here a no-break space in front and an em space
    // behind.
    EXPECT_EQ(routes::teams::normalize_username("\u00a0ANN\u2003"), "ann");
    // Only ASCII letters fold: a non-ASCII capital stays as it is.
    EXPECT_EQ(routes::teams::normalize_username("\u00c9va"), "\u00c9va");
    // A name of nothing but spaces becomes empty and raises no error here.
    EXPECT_EQ(routes::teams::normalize_username("   "), "");
}

// ---------------------------------------------------------------------------------------------
// Membership changes: the permission matrix

// Who the request names.
enum class Target {
    New,       // "tina", not a member yet
    Self,      // the caller
    Other,     // "tina", already a member with `target_role`
    Founder,   // "pat", the team's first owner (when the caller is not it)
    Unknown,   // a username nobody has
    Disabled,  // "dora", a disabled account
};

// One row of the matrix: who asks, whom the request names and what must come back. `target_role`
// is read for Target::Other alone; in the other rows it is a filler. A success is status 200 with
// an empty message, which is what outcome() gives when nothing is thrown.
struct SetCase {
    const char* name;
    std::optional<Role> caller;  // none: the caller is not a member
    Target target;
    Role target_role;  // for Target::Other
    Role requested;
    bool personal;
    int status;
    const char* message;
};

// The caller is "carl". An owner caller founded the team (its sole owner unless another owner is
// added); any other caller joins "pat"'s team with its role.
struct MatrixTeam {
    std::string tid, carl, pat, tina, dora;
};

// Adds the four accounts and builds the team for one case. With an owner as caller the team is
// carl's, and pat exists but is no member; otherwise it is pat's and carl joins it with the given
// role. Without a caller role carl stays outside.
MatrixTeam setup_team(Db& db, std::optional<Role> caller, bool personal) {
    MatrixTeam m;
    m.carl = add_user(db, "carl");
    m.pat = add_user(db, "pat");
    m.tina = add_user(db, "tina", "Tina T");
    m.dora = add_user(db, "dora");
    db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{m.dora}); });
    // Comparing an empty optional with a role gives false, so a caller who is not a member also
    // gets pat's team.
    const bool carl_founds = caller == Role::Owner;
    const std::string founder = carl_founds ? m.carl : m.pat;
    if (personal) {
        // The personal team came with the founder's account, so there is nothing to create. Its
        // name is the founder's username here, not "Shared".
        m.tid = personal_team(db, founder);
    } else {
        m.tid = db.run_sync([&](Tx& tx) { return routes::teams::create_team(tx, founder, "ip", "Shared").id; });
    }
    // The role is written directly, so the setup leaves no member audit row or notification.
    if (caller && !carl_founds) put_member(db, m.tid, m.carl, caller->name());
    return m;
}

TEST(TeamMembership, SetMemberPermissionMatrix) {
    const Role V = Role::Viewer, E = Role::Editor, A = Role::Admin, O = Role::Owner;
    const char* ok = "";
    const char* admin_msg = "requires the admin role";
    const char* own_msg = "only an owner can change ownership";
    const char* personal_msg = "a personal workspace has one owner";
    const char* other_admin = "only an owner can change another admin";
    const char* one_owner = "a team needs at least one owner";
    // The messages show the order of the checks. A viewer naming an unknown user gets the role
    // refusal and not a 404, so the caller's role comes before the lookup. An admin adding an
    // owner to a personal team gets the ownership message, so that rule comes before the one on
    // personal workspaces. Setting a role again is not a free pass: an admin may not even repeat
    // another admin's role, while a sole owner may repeat their own.
    const std::vector<SetCase> cases{
        {"non-member caller", std::nullopt, Target::New, V, E, false, 404, "not found"},
        {"non-member caller, personal", std::nullopt, Target::Founder, V, E, true, 404, "not found"},
        {"viewer adds", V, Target::New, V, E, false, 403, admin_msg},
        {"editor changes viewer", E, Target::Other, V, V, false, 403, admin_msg},
        {"viewer, unknown user: role first", V, Target::Unknown, V, E, false, 403, admin_msg},
        {"editor sets owner", E, Target::New, V, O, false, 403, admin_msg},
        {"admin adds viewer", A, Target::New, V, V, false, 200, ok},
        {"admin adds admin", A, Target::New, V, A, false, 200, ok},
        {"admin promotes editor to admin", A, Target::Other, E, A, false, 200, ok},
        {"admin changes viewer to editor", A, Target::Other, V, E, false, 200, ok},
        {"admin demotes another admin", A, Target::Other, A, E, false, 403, other_admin},
        {"admin keeps another admin's role", A, Target::Other, A, A, false, 403, other_admin},
        {"admin demotes self", A, Target::Self, V, E, false, 200, ok},
        {"admin sets own role again", A, Target::Self, V, A, false, 200, ok},
        {"admin demotes owner", A, Target::Founder, V, E, false, 403, own_msg},
        {"admin sets owner role again", A, Target::Founder, V, O, false, 403, own_msg},
        {"admin adds owner", A, Target::New, V, O, false, 403, own_msg},
        {"admin promotes editor to owner", A, Target::Other, E, O, false, 403, own_msg},
        {"admin promotes self to owner", A, Target::Self, V, O, false, 403, own_msg},
        {"admin, unknown user", A, Target::Unknown, V, E, false, 404, "not found"},
        {"admin, disabled user", A, Target::Disabled, V, E, false, 404, "not found"},
        {"owner adds owner", O, Target::New, V, O, false, 200, ok},
        {"owner promotes admin to owner", O, Target::Other, A, O, false, 200, ok},
        {"owner demotes admin", O, Target::Other, A, V, false, 200, ok},
        {"owner demotes another owner", O, Target::Other, O, A, false, 200, ok},
        {"sole owner demotes self", O, Target::Self, V, A, false, 409, one_owner},
        {"sole owner sets owner again", O, Target::Self, V, O, false, 200, ok},
        {"owner, unknown user", O, Target::Unknown, V, E, false, 404, "not found"},
        {"owner, disabled user", O, Target::Disabled, V, O, false, 404, "not found"},
        {"personal: owner adds owner", O, Target::New, V, O, true, 403, personal_msg},
        {"personal: owner promotes editor", O, Target::Other, E, O, true, 403, personal_msg},
        {"personal: owner adds editor", O, Target::New, V, E, true, 200, ok},
        {"personal: owner sets owner again", O, Target::Self, V, O, true, 200, ok},
        {"personal: owner demotes self", O, Target::Self, V, A, true, 409, one_owner},
        {"personal: admin adds viewer", A, Target::New, V, V, true, 200, ok},
        {"personal: admin demotes owner", A, Target::Founder, V, E, true, 403, own_msg},
        {"personal: admin adds owner", A, Target::New, V, O, true, 403, own_msg},
        {"personal: viewer adds", V, Target::New, V, V, true, 403, admin_msg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, so no rows or roles carry over from the case before.
        test::TestState t;
        Db& db = t.state().db;
        MatrixTeam m = setup_team(db, c.caller, c.personal);
        // Tina becomes a member only for Target::Other. For Target::New she has an account but no
        // row in the team.
        if (c.target == Target::Other) put_member(db, m.tid, m.tina, c.target_role.name());
        std::string username;
        std::string target_id;
        // The username is what the request carries, and the id is for checking the rows
        // afterwards. An unknown user has no id, so it stays empty and the role checks on it are
        // skipped.
        switch (c.target) {
            case Target::New:
            case Target::Other: username = "tina", target_id = m.tina; break;
            case Target::Self: username = "carl", target_id = m.carl; break;
            case Target::Founder: username = "pat", target_id = m.pat; break;
            case Target::Unknown: username = "nobody"; break;
            case Target::Disabled: username = "dora", target_id = m.dora; break;
        }
        // None for someone who is not a member yet. The success path below uses this to tell an
        // added member from a changed one.
        const auto before = target_id.empty() ? std::nullopt : role_of(db, m.tid, target_id);
        // Counted over the whole tables and not just this team, so a row written to the wrong team
        // would show up as well.
        const auto audit_before = count(db, "SELECT COUNT(*) FROM audit");
        const auto notes_before = count(db, "SELECT COUNT(*) FROM notifications");

        std::optional<routes::teams::SetMemberResult> result;
        auto got = outcome([&] {
            // The result is stored outside the lambda because outcome() reports the status and
            // message alone. After a refusal it stays empty.
            result = db.run_sync(
                [&](Tx& tx) { return routes::teams::set_member_in(tx, m.tid, m.carl, "10.1.1.1", username, c.requested); });
        });
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.message, c.message);
        if (c.status != 200) {
            // A refusal writes nothing.
            if (!target_id.empty()) EXPECT_EQ(role_of(db, m.tid, target_id), before);
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM audit"), audit_before);
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM notifications"), notes_before);
            continue;
        }
        ASSERT_TRUE(result);
        // For the cases that ask for the role already held, this shows that it is still there; for
        // the others, that the change was stored.
        EXPECT_EQ(role_of(db, m.tid, target_id), std::string(c.requested.name()));
        EXPECT_EQ(result->member.user_id, target_id);
        EXPECT_EQ(result->member.username, username);
        EXPECT_EQ(result->member.role, c.requested);
        // Exactly one row with these values: the target is the username and the detail the new
        // role. Removing a member records the user id as the target instead.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM audit WHERE action = 'team.member_set' AND team_id = ?1 AND target = ?2 "
                            "AND detail = ?3 AND user_id = ?4 AND ip = '10.1.1.1'",
                        {m.tid, username, std::string(c.requested.name()), m.carl}),
                  1);
        // Only a newly added member is notified.
        const bool added = !before.has_value();
        // The pushes come back to the caller and are not sent from inside the transaction, so
        // nobody hears of a change that is rolled back. Setting tina from viewer to editor gives
        // none; adding her gives one.
        EXPECT_EQ(result->pending.size(), added ? 1u : 0u);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM notifications") - notes_before, added ? 1 : 0);
        if (added) {
            const auto& n = result->pending[0];
            EXPECT_EQ(n.user_id, target_id);
            EXPECT_EQ(n.notification.kind, "team_added");
            // The excerpt carries the role the member was given, so it differs from case to case.
            EXPECT_EQ(n.notification.excerpt, c.requested.name());
            EXPECT_EQ(n.notification.scope, "team");
            EXPECT_EQ(n.notification.scope_id, m.tid);
            ASSERT_TRUE(n.notification.actor);
            EXPECT_EQ(n.notification.actor->username, "carl");
            // The name is read back because it varies: "Shared" for a team made in the setup, the
            // founder's display name for a personal one.
            const auto team_name =
                db.run_sync([&](Tx& tx) { return *tx.row("SELECT name FROM teams WHERE id = ?1", Params{m.tid}, [](const Row& r) { return r.text(0); }); });
            EXPECT_EQ(n.notification.title, team_name);
        }
    }
}

TEST(TeamMembership, SetMemberFindsTheUserThroughTheNormalisedName) {
    test::TestState t;
    Db& db = t.state().db;
    const auto ann = add_user(db, "ann");
    const auto bob = add_user(db, "bob");
    const auto tid = personal_team(db, ann);
    // The name is normalised before the call, so set_member_in gets "bob", the form in which the
    // account was stored.
    auto r = db.run_sync([&](Tx& tx) {
        return routes::teams::set_member_in(tx, tid, ann, "ip", routes::teams::normalize_username("  BoB "), Role::Editor);
    });
    EXPECT_EQ(r.member.user_id, bob);
}

// A stored role outside the four must never read as "not a member": that would let an admin
// overwrite an owner's row, or let an owner be replaced without the last-owner check.
TEST(TeamMembership, AnUnreadableTargetRoleFailsInsteadOfCountingAsNewMember) {
    test::TestState t;
    Db& db = t.state().db;
    const auto pat = add_user(db, "pat");
    const auto carl = add_user(db, "carl");
    const auto tid = db.run_sync([&](Tx& tx) { return routes::teams::create_team(tx, carl, "ip", "Shared").id; });
    // The row starts as a valid admin, so the upsert passes the column check; the update below
    // then stores "Owner" with a capital, which is none of the four roles.
    put_member(db, tid, pat, "admin");
    db.run_sync([&](Tx& tx) {
        tx.exec("PRAGMA ignore_check_constraints = ON");
        tx.exec("UPDATE members SET role = 'Owner' WHERE team_id = ?1 AND user_id = ?2", Params{tid, pat});
        tx.exec("PRAGMA ignore_check_constraints = OFF");
    });
    // One request below the stored text and one that would repair it: both must fail, as the code
    // cannot tell what the row was meant to say.
    for (Role requested : {Role::Viewer, Role::Owner}) {
        // Starts as a kind that the check below does not accept, so a call that throws nothing
        // fails there as well.
        ApiError::Kind kind = ApiError::Kind::BadRequest;
        try {
            db.run_sync([&](Tx& tx) { routes::teams::set_member_in(tx, tid, carl, "ip", "pat", requested); });
            ADD_FAILURE() << "set_member_in succeeded";
        } catch (const ApiError& e) {
            kind = e.kind();
        }
        // An internal error and not a refusal or a 404: the caller did nothing wrong, the stored
        // data cannot be read.
        EXPECT_EQ(kind, ApiError::Kind::Internal);
        EXPECT_EQ(role_of(db, tid, pat), "Owner");
    }
    // Removal reads the target's role too and must stop in the same way, leaving the row in place.
    EXPECT_THROW(db.run_sync([&](Tx& tx) { routes::teams::remove_member_in(tx, tid, carl, "ip", pat); }), ApiError);
    EXPECT_EQ(role_of(db, tid, pat), "Owner");
    // The pattern covers both team.member_set and team.member_remove, but not the team.create row
    // that the setup wrote.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM audit WHERE action LIKE 'team.member%'"), 0);
}

// Like SetCase, without a requested role. A success is written as 204, the status of the HTTP
// route, although the function called here returns no status.
struct RemoveCase {
    const char* name;
    std::optional<Role> caller;
    Target target;  // Self, Other (with target_role), Founder, New (not a member)
    Role target_role;
    bool personal;
    int status;
    const char* message;
};

TEST(TeamMembership, RemoveMemberPermissionMatrix) {
    const Role V = Role::Viewer, E = Role::Editor, A = Role::Admin, O = Role::Owner;
    const char* ok = "";
    const char* admin_msg = "requires the admin role";
    const char* remove_msg = "only an owner can remove an admin or owner";
    const char* last = "the last owner cannot leave";
    // Here the target is looked up before the caller's role, the other way round from setting a
    // member: a viewer removing a non-member gets a 404 and not the role refusal. Leaving needs no
    // admin role, so a viewer may remove themselves, but the last owner may not, in a personal
    // team or a shared one.
    const std::vector<RemoveCase> cases{
        {"non-member caller", std::nullopt, Target::Founder, V, false, 404, "not found"},
        {"viewer removes a non-member: target first", V, Target::New, V, false, 404, "not found"},
        {"viewer removes editor", V, Target::Other, E, false, 403, admin_msg},
        {"editor removes viewer", E, Target::Other, V, false, 403, admin_msg},
        {"viewer leaves", V, Target::Self, V, false, 204, ok},
        {"editor leaves", E, Target::Self, V, false, 204, ok},
        {"admin leaves", A, Target::Self, V, false, 204, ok},
        {"admin removes editor", A, Target::Other, E, false, 204, ok},
        {"admin removes viewer", A, Target::Other, V, false, 204, ok},
        {"admin removes admin", A, Target::Other, A, false, 403, remove_msg},
        {"admin removes owner", A, Target::Founder, V, false, 403, remove_msg},
        {"owner removes admin", O, Target::Other, A, false, 204, ok},
        {"owner removes another owner", O, Target::Other, O, false, 204, ok},
        {"sole owner leaves", O, Target::Self, V, false, 409, last},
        {"personal: owner leaves", O, Target::Self, V, true, 409, last},
        {"personal: viewer leaves", V, Target::Self, V, true, 204, ok},
        {"personal: admin removes owner", A, Target::Founder, V, true, 403, remove_msg},
        {"personal: owner removes editor", O, Target::Other, E, true, 204, ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestState t;
        Db& db = t.state().db;
        MatrixTeam m = setup_team(db, c.caller, c.personal);
        if (c.target == Target::Other) put_member(db, m.tid, m.tina, c.target_role.name());
        // Target::New falls through to tina, who has an account but was never put into the team.
        const std::string uid = c.target == Target::Self ? m.carl : c.target == Target::Founder ? m.pat : m.tina;
        const auto before = role_of(db, m.tid, uid);
        auto got = outcome(
            [&] { db.run_sync([&](Tx& tx) { routes::teams::remove_member_in(tx, m.tid, m.carl, "10.2.2.2", uid); }); });
        // outcome() gives 200 for a call that throws nothing, so the table's 204 is mapped to
        // that.
        EXPECT_EQ(got.status, c.status == 204 ? 200 : c.status);
        EXPECT_EQ(got.message, c.message);
        // The target here is the user id and the detail must be NULL. The count runs for refused
        // cases too, where it has to be 0.
        const auto audits = count(db, "SELECT COUNT(*) FROM audit WHERE action = 'team.member_remove' AND team_id = ?1 "
                                      "AND target = ?2 AND user_id = ?3 AND ip = '10.2.2.2' AND detail IS NULL",
                                  {m.tid, uid, m.carl});
        if (c.status == 204) {
            EXPECT_EQ(role_of(db, m.tid, uid), std::nullopt);
            EXPECT_EQ(audits, 1);
        } else {
            // A refused removal leaves the row as it was; for a target who was no member, both
            // sides are none.
            EXPECT_EQ(role_of(db, m.tid, uid), before);
            EXPECT_EQ(audits, 0);
        }
    }
}

TEST(TeamMembership, TwoOwnersDemotingThemselvesLeaveOneOwner) {
    test::TestState t;
    Db& db = t.state().db;
    const auto ann = add_user(db, "ann");
    const auto bob = add_user(db, "bob");
    const auto tid = db.run_sync([&](Tx& tx) { return routes::teams::create_team(tx, ann, "ip", "Duo").id; });
    // A second owner, written directly, is what makes the first step down possible.
    put_member(db, tid, bob, "owner");
    EXPECT_NO_THROW(db.run_sync([&](Tx& tx) { routes::teams::set_member_in(tx, tid, ann, "ip", "ann", Role::Admin); }));
    // Bob is now the one owner left, so the same request that ann was allowed must fail for him
    // with a conflict.
    auto second = outcome(
        [&] { db.run_sync([&](Tx& tx) { routes::teams::set_member_in(tx, tid, bob, "ip", "bob", Role::Admin); }); });
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM members WHERE team_id = ?1 AND role = 'owner'", {tid}), 1);
}

// ---------------------------------------------------------------------------------------------
// Team audit listing

TEST(TeamAudit, LimitIsClamped) {
    // Without a limit it is 200; a given one is brought into 1 to 1000, so -3 becomes 1, 999 stays
    // and 5000 becomes 1000. The two ends of the 64-bit range must land on the bounds without
    // overflowing.
    struct Case {
        std::optional<std::int64_t> given;
        std::int64_t effective;
    } cases[] = {{std::nullopt, 200}, {0, 1}, {-3, 1}, {1, 1}, {999, 999}, {1000, 1000}, {5000, 1000},
                 {INT64_MIN, 1}, {INT64_MAX, 1000}};
    for (const auto& c : cases) EXPECT_EQ(routes::teams::audit_limit(c.given), c.effective);
}

TEST(TeamAudit, AdminsSeeTheirTeamsRowsNewestFirst) {
    test::TestState t;
    Db& db = t.state().db;
    const auto ann = add_user(db, "ann");
    const auto bob = add_user(db, "bob");
    const auto eve = add_user(db, "eve");
    const auto tid = db.run_sync([&](Tx& tx) { return routes::teams::create_team(tx, ann, "ip", "T").id; });
    // A second team with an audit row of its own, which must not turn up in the first team's
    // listing.
    const auto other = db.run_sync([&](Tx& tx) { return routes::teams::create_team(tx, eve, "ip", "Other").id; });
    db.run_sync([&](Tx& tx) {
        routes::teams::set_member_in(tx, tid, ann, "ip", "bob", Role::Viewer);
        // Same clock value for all: the order must come from the row id.
        tx.exec("UPDATE audit SET at = 5");
    });

    auto rows = db.run_sync([&](Tx& tx) { return routes::teams::audit_rows(tx, tid, ann, 200); });
    // Two rows for this team: its creation and the adding of bob. The row of eve's team is left
    // out.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, "team.member_set");
    EXPECT_EQ(rows[0].username, "ann");
    EXPECT_EQ(rows[1].action, "team.create");
    // The times are all 5 now, so the newer row is known by its higher id.
    EXPECT_GT(rows[0].id, rows[1].id);
    for (const auto& r : rows) EXPECT_EQ(r.team_id, tid);
    // The limit cuts from the old end: with 1, the newest row is the one kept.
    EXPECT_EQ(db.run_sync([&](Tx& tx) { return routes::teams::audit_rows(tx, tid, ann, 1); }).size(), 1u);

    auto viewer = outcome([&] { db.run_sync([&](Tx& tx) { routes::teams::audit_rows(tx, tid, bob, 10); }); });
    EXPECT_EQ(viewer.status, 403);
    EXPECT_EQ(viewer.message, "requires the admin role");
    // Someone outside the team gets a 404 where a member with too low a role gets a 403. The same
    // 404 comes for a team that does not exist, so the status does not tell an outsider which
    // teams there are.
    auto stranger = outcome([&] { db.run_sync([&](Tx& tx) { routes::teams::audit_rows(tx, tid, eve, 10); }); });
    EXPECT_EQ(stranger.status, 404);
    auto nothing = outcome([&] { db.run_sync([&](Tx& tx) { routes::teams::audit_rows(tx, "no-such-team", ann, 10); }); });
    EXPECT_EQ(nothing.status, 404);
    EXPECT_EQ(db.run_sync([&](Tx& tx) { return routes::teams::audit_rows(tx, other, eve, 10); }).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Through the HTTP service: extraction, answers and the after-commit pushes

struct Api {
    // Declared before the service, which takes this state when it is built: members are built in
    // this order and destroyed in reverse, so the state is there for the service's whole life.
    test::TestState t;
    http::Service service{t.state(), routes::api_router(1 << 20)};

    std::string token(const std::string& uid) {
        return test::session_token(t.state(), uid);
    }

    // Sends one request through the service without a network. The tests pass an empty token for a
    // request that is not signed in, and leave `json` out for one without a body.
    http::Response call(const std::string& method, const std::string& target, const std::string& tok,
                        std::optional<std::string> json = std::nullopt) {
        return test::call(service, method, target, tok, std::move(json));
    }
};

nlohmann::json body_of(const http::Response& r) { return nlohmann::json::parse(r.body); }

TEST(TeamsHttp, CreateListAndMembers) {
    Api api;
    Db& db = api.t.state().db;
    const auto ann = add_user(db, "ann", "Ann");
    const auto tok = api.token(ann);

    EXPECT_EQ(api.call("GET", "/api/teams", "").status, 401);
    // In the raw string the escape reaches the JSON reader, which turns it into a control
    // character. A name of spaces and a control character counts as empty.
    auto bad = api.call("POST", "/api/teams", tok, R"({"name":"  \u0007 "})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad)["message"], "name must be 1-80 characters");

    // The spaces around the name are trimmed, and a member that the request type does not have is
    // ignored and not refused.
    auto created = api.call("POST", "/api/teams", tok, R"({"name":"  Studio  ","extra":1})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto team = nlohmann::ordered_json::parse(created.body);
    EXPECT_EQ(team["name"], "Studio");
    EXPECT_EQ(team["role"], "owner");
    EXPECT_EQ(team["personal"], false);
    // Collected from an ordered document, so this checks the order in which the members are
    // written and that there are no others.
    std::vector<std::string> keys;
    for (auto& [k, v] : team.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "role", "personal", "created_at"}));

    auto list = body_of(api.call("GET", "/api/teams", tok));
    // The new team and the personal one that came with the account, the personal one first.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["personal"], true);
    EXPECT_EQ(list[1]["id"], team["id"]);
    EXPECT_EQ(list[1]["created_at"], team["created_at"]);

    const std::string tid = team["id"];
    auto members = api.call("GET", "/api/teams/" + tid + "/members", tok);
    ASSERT_EQ(members.status, 200);
    EXPECT_EQ(body_of(members)[0]["username"], "ann");

    const auto bob = add_user(db, "bob");
    auto stranger = api.call("GET", "/api/teams/" + tid + "/members", api.token(bob));
    // The account is real and signed in, but not in the team, and the body says no more than it
    // would for a team that does not exist.
    EXPECT_EQ(stranger.status, 404);
    EXPECT_EQ(stranger.body, R"({"error":"not_found","message":"not found"})");

    // A role outside the four is refused by the body reader, before the handler.
    auto wrong_role = api.call("PUT", "/api/teams/" + tid + "/members", tok, R"({"username":"bob","role":"boss"})");
    EXPECT_EQ(wrong_role.status, 422);
    // A limit that is no number is refused while the query is read, with a plain text answer and
    // not the JSON error body of the routes.
    auto audit = api.call("GET", "/api/teams/" + tid + "/audit?limit=x", tok);
    EXPECT_EQ(audit.status, 400);
    EXPECT_EQ(audit.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    // A limit of 0 is raised to 1 and gives the newest row. That it is still the creation shows
    // that the refused PUT above left no audit row.
    audit = api.call("GET", "/api/teams/" + tid + "/audit?limit=0", tok);
    ASSERT_EQ(audit.status, 200);
    EXPECT_EQ(body_of(audit).size(), 1u);
    EXPECT_EQ(body_of(audit)[0]["action"], "team.create");
}

TEST(TeamsHttp, AddingAMemberNotifiesThenPublishesMembership) {
    Api api;
    Db& db = api.t.state().db;
    const auto ann = add_user(db, "ann");
    const auto bob = add_user(db, "bob");
    const auto tok = api.token(ann);
    const std::string tid = personal_team(db, ann);
    // Subscribed before the first request, so that the events it publishes have a receiver
    // waiting.
    auto rx = api.t.state().bus.subscribe();

    // The route normalises the name itself: " BOB " finds bob, and the answer shows the stored
    // username.
    auto added = api.call("PUT", "/api/teams/" + tid + "/members", tok, R"({"username":" BOB ","role":"editor"})");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.body, R"({"user_id":")" + bob + R"(","username":"bob","display_name":"bob","role":"editor"})");

    // Gives the next event already queued, without waiting: the events must be there by the time a
    // call has returned. It is null when the queue is empty and also when what was received is no
    // event.
    auto next = [&]() -> std::shared_ptr<const BusEvent> {
        auto got = rx.try_recv();
        if (!got) return nullptr;
        auto* ev = std::get_if<std::shared_ptr<const BusEvent>>(&*got);
        return ev ? *ev : nullptr;
    };
    // The order matters and is checked: the notification first, then the membership event, both
    // addressed to the new member and not to ann, who made the change.
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->scope.id, bob);
    auto note = nlohmann::json::parse(first->payload);
    EXPECT_EQ(note["type"], "notification");
    EXPECT_EQ(note["notification"]["kind"], "team_added");
    auto second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->scope.id, bob);
    EXPECT_EQ(second->payload, R"({"type":"membership"})");
    EXPECT_FALSE(next());

    // The same role again: no notification, but the membership event still goes out.
    ASSERT_EQ(api.call("PUT", "/api/teams/" + tid + "/members", tok, R"(["bob","editor"])").status, 200);
    auto again = next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, R"({"type":"membership"})");
    EXPECT_FALSE(next());

    // A refusal publishes nothing.
    auto refused = api.call("PUT", "/api/teams/" + tid + "/members", tok, R"({"username":"bob","role":"owner"})");
    // The team is ann's personal one, so a second owner is refused whoever asks.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(body_of(refused)["message"], "a personal workspace has one owner");
    EXPECT_FALSE(next());

    auto removed = api.call("DELETE", "/api/teams/" + tid + "/members/" + bob, tok);
    EXPECT_EQ(removed.status, 204);
    EXPECT_TRUE(removed.body.empty());
    // The one removed is told as well, although no longer a member, so the event is addressed by
    // user and not by team.
    auto gone = next();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->scope.id, bob);
    EXPECT_EQ(gone->payload, R"({"type":"membership"})");

    // Creation tells the creator's sockets.
    ASSERT_EQ(api.call("POST", "/api/teams", tok, R"({"name":"New"})").status, 201);
    auto made = next();
    ASSERT_TRUE(made);
    // There is no other member to tell yet, so the event goes to the creator.
    EXPECT_EQ(made->scope.id, ann);
    EXPECT_EQ(made->payload, R"({"type":"membership"})");
}


// Registration through an invitation that names a team: the membership and its "team_added"
// notification are written with the account and pushed to the new user only after the commit.
TEST(TeamsHttp, InvitationRegistrationJoinsTheTeamAndPushesAfterCommit) {
    // Open registration is off, so it is the invitation that lets the new account in.
    test::TestState st([](Config& c) { c.allow_registration = false; });
    AppState& state = st.state();
    const auto ann = add_user(state.db, "ann");
    const std::string tid = state.db.run_sync([&](Tx& tx) {
        return routes::teams::create_team(tx, ann, "ip", "Studio").id;
    });
    // The team and role are fixed in the invitation and not chosen by the one who registers. It
    // lasts 3600000 ms, which is one hour.
    const auto invite = state.db.run_sync([&](Tx& tx) {
        return tokens::issue(tx, tokens::NewToken{.kind = tokens::TokenKind::Invite,
                                                  .team_id = std::string_view(tid),
                                                  .role = std::string_view("viewer"),
                                                  .ttl_ms = 3600000});
    });
    auto rx = state.bus.subscribe();
    // Registers a user with the same invitation each time, through a request of its own. The
    // spaces around the token check that it is trimmed before it is looked up.
    auto register_as = [&](const std::string& username) {
        routes::auth::RegisterReq req;
        req.username = username;
        req.password = "correct horse battery";
        req.invite = "  " + invite.token + " ";
        http::Request request;
        http::Ctx ctx(state, request);
        return test::run_sync(routes::auth::register_inner(ctx, "203.0.113.9", std::move(req)));
    };

    // A registration that fails in its transaction publishes nothing and keeps the invitation.
    try {
        // The name is taken, so this fails with a conflict. Registering cleo below with the same
        // token then shows that the failure did not use the invitation up.
        register_as("ann");
        ADD_FAILURE() << "a taken name registered";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 409);
    }
    EXPECT_FALSE(rx.try_recv());

    const AuthResponse made = register_as("cleo");
    const std::string cleo = made.user.id;
    auto members = state.db.run_sync([&](Tx& tx) { return routes::teams::list_members(tx, tid); });
    // Ann and cleo, ordered by username, so the new member is the second entry.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].user_id, cleo);
    EXPECT_EQ(members[1].role, Role::Viewer);

    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    auto* ev = std::get_if<std::shared_ptr<const BusEvent>>(&*got);
    ASSERT_TRUE(ev);
    // Addressed to the new user alone, whose id exists only since this registration.
    EXPECT_EQ((*ev)->scope.kind, BusScopeKind::User);
    EXPECT_EQ((*ev)->scope.id, cleo);
    auto payload = nlohmann::json::parse((*ev)->payload);
    EXPECT_EQ(payload["type"], "notification");
    EXPECT_EQ(payload["unread"], 1);
    EXPECT_EQ(payload["notification"]["kind"], "team_added");
    EXPECT_EQ(payload["notification"]["title"], "Studio");
    // Unlike a member added by an admin, someone who joins by invitation gets an empty excerpt and
    // no actor.
    EXPECT_EQ(payload["notification"]["excerpt"], "");
    EXPECT_TRUE(payload["notification"]["actor"].is_null());
    EXPECT_EQ(payload["notification"]["scope"], "team");
    EXPECT_EQ(payload["notification"]["scope_id"], tid);
    // This way of joining publishes the notification alone, without the membership event that the
    // members route sends after it.
    EXPECT_FALSE(rx.try_recv());

    // The invitation is used up now.
    try {
        register_as("dora");
        ADD_FAILURE() << "a used invitation registered";
    } catch (const ApiError& e) {
        // A used invitation answers 410, so it can be told apart from the 409 for a taken name.
        EXPECT_EQ(e.status(), 410);
    }
}

// ---------------------------------------------------------------- API description

// The entries as the served document holds them, compared whole: an added, missing or
// reordered member shows up here.
TEST(TeamsDoc, OperationsAndRecordsInTheDocument) {
    // Parsed into an ordered document, so that dumping an entry again gives its members in the
    // served order, without spaces. The expected texts below must therefore be written compactly
    // too.
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    const std::string tid = R"({"name":"tid","in":"path","required":true,"schema":{"type":"string"}})";
    const std::string uid = R"({"name":"uid","in":"path","required":true,"schema":{"type":"string"}})";
    const std::string bearer = R"("security":[{"bearer":[]}])";
    // These helpers put the repeated parts of the expected text together. For a list of teams,
    // ref("Team") gives the reference, array_of wraps it as the items of an array, and json_of
    // puts that under application/json.
    auto ref = [](const std::string& name) { return R"({"$ref":"#/components/schemas/)" + name + R"("})"; };
    auto json_of = [](const std::string& schema) {
        return R"({"application/json":{"schema":)" + schema + "}}";
    };
    auto array_of = [&](const std::string& name) { return R"({"type":"array","items":)" + ref(name) + "}"; };
    const std::string error = R"({"description":"","content":)" + json_of(ref("ErrorBody")) + "}";

    struct Case {
        std::string path, method, expected;
    };
    // Each expected text is one whole operation. The list and create entries name no error answer,
    // while the members listing has a 404 and the two member changes a 403, each with the shared
    // error body.
    const std::vector<Case> cases = {
        {"/api/teams", "get",
         R"({"tags":["teams"],"operationId":"list","responses":{"200":{"description":"","content":)" +
             json_of(array_of("Team")) + "}}," + bearer + "}"},
        {"/api/teams", "post",
         R"({"tags":["teams"],"operationId":"create","requestBody":{"content":)" + json_of(ref("CreateTeamReq")) +
             R"(,"required":true},"responses":{"201":{"description":"","content":)" + json_of(ref("Team")) + "}}," +
             bearer + "}"},
        {"/api/teams/{tid}/members", "get",
         R"({"tags":["teams"],"operationId":"members","parameters":[)" + tid +
             R"(],"responses":{"200":{"description":"","content":)" + json_of(array_of("Member")) + R"(},"404":)" +
             error + "}," + bearer + "}"},
        {"/api/teams/{tid}/members", "put",
         R"({"tags":["teams"],"operationId":"set_member","parameters":[)" + tid + R"(],"requestBody":{"content":)" +
             json_of(ref("SetMemberReq")) + R"(,"required":true},"responses":{"200":{"description":"","content":)" +
             json_of(ref("Member")) + R"(},"403":)" + error + "}," + bearer + "}"},
        {"/api/teams/{tid}/members/{uid}", "delete",
         R"({"tags":["teams"],"operationId":"remove_member","parameters":[)" + tid + "," + uid +
             R"(],"responses":{"204":{"description":""},"403":)" + error + "}," + bearer + "}"},
        {"/api/teams/{tid}/audit", "get",
         R"({"tags":["teams"],"operationId":"audit","parameters":[)" + tid +
             R"(,{"name":"limit","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}}],)"
             R"("responses":{"200":{"description":"","content":)" +
             json_of(array_of("AuditEntry")) + "}}," + bearer + "}"},
    };
    for (const auto& c : cases) {
        // Checked first because the document is const: looking up a key that is not there must not
        // happen on it. The test stops here and names the path.
        ASSERT_TRUE(paths.contains(c.path)) << c.path;
        EXPECT_EQ(paths[c.path][c.method].dump(), c.expected) << c.method << " " << c.path;
    }
    // Both methods of the team list path, in document order.
    std::vector<std::string> methods;
    // Comparing entries one by one would miss an extra method on the path or a changed order, so
    // the keys are collected and compared as well.
    for (auto& [k, v] : paths["/api/teams"].items()) methods.push_back(k);
    EXPECT_EQ(methods, (std::vector<std::string>{"get", "post"}));

    const auto& schemas = doc["components"]["schemas"];
    // Two orders are at work here: `required` follows the order of the fields in the answers, as
    // id, name, role for a team, while `properties` is sorted by name. In an audit entry just the
    // id, time and action are required, and the other fields may be null.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"Team",
         R"({"type":"object","required":["id","name","role","personal","created_at"],"properties":{)"
         R"("created_at":{"type":"integer","format":"int64"},"id":{"type":"string"},"name":{"type":"string"},)"
         R"("personal":{"type":"boolean"},"role":{"$ref":"#/components/schemas/Role"}}})"},
        {"Member",
         R"({"type":"object","required":["user_id","username","display_name","role"],"properties":{)"
         R"("display_name":{"type":"string"},"role":{"$ref":"#/components/schemas/Role"},)"
         R"("user_id":{"type":"string"},"username":{"type":"string"}}})"},
        {"Role", R"({"type":"string","enum":["viewer","editor","admin","owner"]})"},
        {"CreateTeamReq", R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"}}})"},
        {"SetMemberReq",
         R"({"type":"object","required":["username","role"],"properties":{)"
         R"("role":{"$ref":"#/components/schemas/Role"},"username":{"type":"string"}}})"},
        {"AuditEntry",
         R"({"type":"object","required":["id","at","action"],"properties":{"action":{"type":"string"},)"
         R"("at":{"type":"integer","format":"int64"},"detail":{"type":["string","null"]},)"
         R"("id":{"type":"integer","format":"int64"},"ip":{"type":["string","null"]},)"
         R"("target":{"type":["string","null"]},"team_id":{"type":["string","null"]},)"
         R"("user_id":{"type":["string","null"]},"username":{"type":["string","null"]}}})"},
    };
    for (const auto& [name, expected] : records) {
        // The same check as for the paths: a missing schema stops the test with its name before it
        // is looked up.
        ASSERT_TRUE(schemas.contains(name)) << name;
        EXPECT_EQ(schemas[name].dump(), expected) << name;
    }
}

}  // namespace
}  // namespace zd
