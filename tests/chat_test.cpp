/*
 * Checks the chat rules at three levels: pure functions on tables of input and wanted output,
 * database functions called inside a transaction, and the endpoints called through an HTTP service
 * with real session tokens. World seeds one state with users, a team with roles, a project and a
 * community item, and its helpers post, run SQL or count rows against that state. Api extends
 * World with the service and one token per seeded user, so an endpoint test can change rows
 * directly between two requests. Posting helpers on World return the message and its pending
 * notifications without going through the endpoint; bus events are therefore asserted in the Api
 * tests. Each test builds its own World or Api, so rate limits, mutes and reports do not carry
 * over between tests.
 */
#include "routes/chat.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "error.hpp"
#include "events.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "routes/auth.hpp"
#include "routes/community.hpp"
#include "routes/mod.hpp"
#include "support/errors.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

using json = nlohmann::json;
using routes::chat::ChatScope;
using routes::chat::HistoryQuery;
using routes::chat::PostReq;
using zd::auth::AuthUser;
using test::outcome;

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(ChatBody, CleaningTable) {
    struct Case {
        std::string in, out;
    };
    // Carriage returns go before runs are counted: four CRLF pairs become four line feeds, which
    // shrink to two. Tabs and the zero width space U+200B stay, so cleaning does not drop every
    // invisible character.
    const std::vector<Case> cases = {
        {"  hello \n", "hello"},
        {"a\r\n\r\n\r\n\r\nb", "a\n\nb"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"a\n \n \nb", "a\n \n \nb"},  // blanks between line feeds reset the run
        {" \x01 word", " word"},        // trimmed first, so the blank after the control stays
        {"tab\there", "tab\there"},
        {"zero\u200Bwidth", "zero\u200Bwidth"},
        {"Mixed CASE", "Mixed CASE"},
        {"x\u0085y", "xy"},  // a C1 control inside the text goes
        {"\u00e9\n\n\n\u00e9", "\u00e9\n\n\u00e9"},
    };
    // The input is streamed into the failure text because the loop gives the rows no other name.
    for (const auto& c : cases) EXPECT_EQ(routes::chat::clean_body(c.in), c.out) << c.in;
}

// The length is measured on the cleaned text and in characters; links are counted without regard
// to case.
TEST(ChatBody, LimitsTable) {
    const std::string len_msg = "message must be 1-4000 characters";
    const std::string link_msg = "at most 10 links per message";
    std::string links10, links11;
    // Each turn adds one link, so links10 sits exactly on the limit. The eleventh is glued to a
    // letter and written in capitals, which shows that a link needs neither a word boundary before
    // it nor a lower-case scheme.
    for (int i = 0; i < 10; ++i) links10 += "see http://x.org/" + std::to_string(i) + " ";
    links11 = links10 + "xHTTPS://y.org";
    std::string multibyte;
    // U+00E9 takes two bytes in UTF-8, so this text is 8000 bytes but 4000 characters. It passes,
    // and one more letter makes it fail, which pins the limit to characters instead of bytes.
    for (int i = 0; i < 4000; ++i) multibyte += "\u00e9";
    struct Case {
        std::string in;
        int status;
        std::string message;
    };
    // Rows near the border come in pairs: 4000 letters with two blanks on each side pass because
    // trimming comes first, while 4001 letters fail. Blank text and text made of control
    // characters are empty after cleaning and get the length message. The last row holds eleven
    // links in mixed case.
    const std::vector<Case> cases = {
        {std::string(4000, 'a'), 200, ""},
        {multibyte, 200, ""},
        {"  " + std::string(4000, 'a') + "  ", 200, ""},
        {std::string(4001, 'a'), 400, len_msg},
        {multibyte + "e", 400, len_msg},
        {"", 400, len_msg},
        {"   \n\t ", 400, len_msg},
        {"\x01\x02", 400, len_msg},
        {links10, 200, ""},
        {links11, 400, link_msg},
        {"HTTP://a HtTpS://b http://c https://d http://e https://f http://g https://h http://i https://j Http://k", 400,
         link_msg},
    };
    for (const auto& c : cases) {
        // A call that returns normally is reported as status 200 with an empty message, which is
        // why the accepted rows carry those two values.
        auto o = outcome([&] { routes::chat::clean_body(c.in); });
        EXPECT_EQ(o.status, c.status) << c.in.substr(0, 40);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST(ChatBody, MentionsTable) {
    using V = std::vector<std::string>;
    std::string twenty_five;
    // Starting at 100 keeps the numbers three digits wide, so no name is a prefix of another. The
    // text names user100 to user124, and the wanted list stops at user119.
    for (int i = 0; i < 25; ++i) twenty_five += "@user" + std::to_string(100 + i) + " ";
    V first20;
    for (int i = 0; i < 20; ++i) first20.push_back("user" + std::to_string(100 + i));
    // A name is 3 to 32 characters long, is returned in lower case and appears once, at its first
    // position. A 33-character run gives nothing instead of being cut to 32. An @ right after a
    // name character starts no mention, so a mail address gives none and "@bob@carol" gives bob
    // alone, while "@@carol" works. Dots at the end are dropped, but a dot inside a name stays.
    const std::vector<std::pair<std::string, V>> cases = {
        {"hi @Alice and @alice", {"alice"}},
        {"mail me at bob@example.org", {}},
        {"@bob@carol", {"bob"}},
        {"@@carol", {"carol"}},
        {"@al", {}},
        {"@dave.", {"dave"}},
        {"(@eve_1)", {"eve_1"}},
        {"@" + std::string(33, 'x'), {}},
        {"@" + std::string(32, 'x'), {std::string(32, 'x')}},
        {"@b\u00e9a", {}},  // the non-ASCII letter ends the run after one character
        {"@ann.lee... and @ann.lee", {"ann.lee"}},
        {twenty_five, first20},
        {"@", {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(routes::chat::mentions(in), want) << in;
}

TEST(ChatRules, MinuteRetryAfterAndPageSize) {
    // The wait is 60 / per_min in whole seconds plus one: 60 / 20 + 1 = 4 and 60 / 7 + 1 = 9. The
    // quotient counts as at least 1, so a rate of 100 still gives 2, and a rate of 0 answers like
    // a rate of 1 instead of dividing by zero.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> retry = {{20, 4}, {60, 2}, {100, 2}, {1, 61}, {0, 61}, {7, 9}};
    for (auto [per_min, want] : retry) EXPECT_EQ(routes::chat::minute_retry_after(per_min), want) << per_min;
    // A missing limit means 50; a given one is clamped to 1 through 200, so zero and negative
    // values ask for a single message instead of being refused.
    const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> pages = {
        {std::nullopt, 50}, {0, 1}, {-5, 1}, {1, 1}, {200, 200}, {1000, 200}};
    for (auto [limit, want] : pages) EXPECT_EQ(routes::chat::page_size(limit), want);
}

TEST(ChatRules, MuteUntilTable) {
    // The clock value is passed in, so the wanted end times can be exact.
    constexpr std::int64_t now = 1'700'000'000'000;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(routes::chat::mute_until(true, std::nullopt, now), routes::chat::kMutedForever);
    // The permanent mark is 2^62 - 1, well below the largest 64-bit value, so code that adds a
    // little to it does not overflow. It also means that a saturated timed mute ends later than a
    // permanent one.
    EXPECT_EQ(routes::chat::kMutedForever, (std::int64_t{1} << 62) - 1);
    EXPECT_EQ(routes::chat::mute_until(true, 1, now), now + 60000);
    // Turning the largest minute count into milliseconds would overflow, so the result stops at
    // the maximum. In the next check the product still fits and adding the current time is what
    // would overflow.
    EXPECT_EQ(routes::chat::mute_until(true, max, now), max);
    EXPECT_EQ(routes::chat::mute_until(true, max / 60000, now), max);  // the addition saturates too
    // When a mute is lifted the minutes are ignored, even negative ones that would be refused for
    // a new mute.
    EXPECT_EQ(routes::chat::mute_until(false, -5, now), std::nullopt);
    EXPECT_EQ(routes::chat::mute_until(false, 0, now), std::nullopt);
    for (std::int64_t bad : {0, -5}) {
        auto o = outcome([&] { routes::chat::mute_until(true, bad, now); });
        EXPECT_EQ(o.status, 400);
        EXPECT_EQ(o.message, "minutes must be positive");
    }
}

TEST(ChatRules, AudienceTable) {
    struct Case {
        std::string scope, scope_id;
        std::optional<std::string> team;
        BusScopeKind kind;
        std::string id;
        std::optional<std::string> project;
    };
    // Project events travel on the team's scope and carry the project id beside it, so a receiver
    // can tell them from team chat. Items keep their own scope even when a team is given. A
    // project without a team falls back to its own id as the team id, and a team row needs no
    // separate team value.
    const std::vector<Case> cases = {
        {"project", "p1", "t1", BusScopeKind::Team, "t1", "p1"},
        {"item", "i1", std::nullopt, BusScopeKind::Item, "i1", std::nullopt},
        {"item", "i1", "t1", BusScopeKind::Item, "i1", std::nullopt},
        {"team", "t1", "t1", BusScopeKind::Team, "t1", std::nullopt},
        {"team", "t1", std::nullopt, BusScopeKind::Team, "t1", std::nullopt},
        {"project", "p1", std::nullopt, BusScopeKind::Team, "p1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = routes::chat::audience_of(c.scope, c.scope_id, c.team);
        EXPECT_EQ(a.scope.kind, c.kind) << c.scope;
        EXPECT_EQ(a.scope.id, c.id) << c.scope;
        EXPECT_EQ(a.project, c.project) << c.scope;
    }
}

// Clients see these keys, so both dumps are compared as whole strings. Absent optional values must
// appear as null and not be left out.
TEST(ChatRules, MessageJsonKeyOrders) {
    routes::chat::Message m;
    m.id = "m1";
    m.scope = "team";
    m.scope_id = "t1";
    m.author = routes::chat::MessageAuthor{"u1", "ann", "Ann", std::nullopt};
    m.body = "hi";
    m.created_at = 5;
    // The ordered type keeps the order in which the keys were written, so this string pins the
    // order of the serializer itself.
    EXPECT_EQ(nlohmann::ordered_json(m).dump(),
              R"({"id":"m1","scope":"team","scope_id":"t1","author":{"id":"u1","username":"ann","display_name":"Ann","avatar_url":null},"body":"hi","anchor":null,"reply_to":null,"created_at":5,"edited_at":null,"deleted":false,"hidden":false})");
    // The plain json type sorts its keys, so the same message gives an alphabetical string, also
    // inside the author object.
    EXPECT_EQ(json(m).dump(),
              R"({"anchor":null,"author":{"avatar_url":null,"display_name":"Ann","id":"u1","username":"ann"},"body":"hi","created_at":5,"deleted":false,"edited_at":null,"hidden":false,"id":"m1","reply_to":null,"scope":"team","scope_id":"t1"})");
}

// ---------------------------------------------------------------------------------------------
// A small world: users, a shared team with roles, a project, catalogue items.

struct World {
    // The adjust function is handed to the test state before anything is seeded, so configuration
    // changes hold for the whole life of the World. Steps in the body depend on order: users
    // first, then the team, then memberships and the project that refer to them.
    explicit World(const std::function<void(Config&)>& adjust = {}) : t(adjust), db(t.state().db) {
        ann = add("ann", true);  // the team owner
        bob = add("bob");        // editor
        cat = add("cat");        // viewer
        dan = add("dan");        // not a member
        admin = add("root", true, true);
        team = db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            return id;
        });
        // member() writes to the team stored in this object, so these calls must follow the
        // assignment of team.
        member(ann, "owner");
        member(bob, "editor");
        member(cat, "viewer");
        project = db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO projects (id, team_id, name, created_at, updated_at) VALUES (?1, ?2, 'Song', 1, 1)",
                    Params{id, team});
            return id;
        });
        // The item belongs to dan, who is outside the team. Item tests thus have an author whose
        // rights cannot come from a team role.
        item = add_item(dan, "public");
    }

    // Inserts the account, optionally marks its mail address as verified and records an AuthUser
    // for later calls. That record is a snapshot: SQL that later disables, mutes or deletes the
    // user changes the row and not the map, so the tests see whether the chat code reads the
    // current row.
    std::string add(const std::string& name, bool verified = true, bool is_admin = false) {
        std::string id = db.run_sync([&](Tx& tx) {
            return routes::auth::insert_user(tx, name, name + " D", std::nullopt, "x", is_admin);
        });
        if (verified) sql("UPDATE users SET email_verified_at = 1 WHERE id = ?1", {id});
        users[id] = AuthUser{id, name, is_admin, "s-" + name, "10.0.0.1"};
        return id;
    }
    // A second call for the same user changes the role instead of failing on the existing row. It
    // serves this World's own team; memberships of another team need their own insert.
    void member(const std::string& uid, const std::string& role) {
        sql("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3) ON CONFLICT(team_id, user_id) DO UPDATE "
            "SET role = excluded.role",
            {team, uid, role});
    }
    // The status is written as given, without the publishing steps, so a test can start from any
    // state, such as pending or hidden.
    std::string add_item(const std::string& author, const std::string& status) {
        std::string id = zd::auth::new_id();
        sql("INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, updated_at) "
            "VALUES (?1, 'palette', ?2, 'Warm tones', 'cc-by', 1, ?3, 1, 1)",
            {id, author, status});
        return id;
    }
    // Each call has its own run_sync, so the change is in place before the next helper or request
    // runs. Do not call it from inside another transaction callback; the tests keep such SQL in
    // the callback's own tx.
    void sql(const std::string& text, const Params& p = {}) {
        db.run_sync([&](Tx& tx) { tx.exec(text, p); });
    }
    // Returns the first column of the first row, so it also reads single values such as
    // muted_until. The query must yield a row, because the result is dereferenced without a check;
    // COUNT(*) gives one even when nothing matches.
    std::int64_t count(const std::string& text, const Params& p = {}) {
        return db.run_sync([&](Tx& tx) { return *tx.row(text, p, [](const Row& r) { return r.i64(0); }); });
    }

    // Runs the posting step directly with the recorded user, skipping token checks and body
    // parsing. A uid that was not made by add() throws at users.at.
    routes::chat::Posted post(const std::string& uid, ChatScope scope, const std::string& sid, PostReq req) {
        return db.run_sync([&](Tx& tx) { return routes::chat::post_tx(tx, t.state(), users.at(uid), scope, sid, req); });
    }
    routes::chat::Posted say(const std::string& uid, ChatScope scope, const std::string& sid, const std::string& body,
                             std::optional<std::string> reply_to = std::nullopt) {
        return post(uid, scope, sid, PostReq{body, std::move(reply_to), std::nullopt});
    }
    // Wraps post() so that a refusal comes back as status and message. The posted result is
    // dropped, so use it for refusals or when acceptance is all that matters.
    test::Outcome try_post(const std::string& uid, ChatScope scope, const std::string& sid, PostReq req) {
        return outcome([&] { post(uid, scope, sid, std::move(req)); });
    }
    // user id -> kind of the notifications a post wrote.
    static std::map<std::string, std::string> kinds(const routes::chat::Posted& p) {
        std::map<std::string, std::string> out;
        // Keying by user id lets a test compare recipients without knowing the order of the random
        // ids.
        for (const auto& n : p.pending) out[n.user_id] = n.notification.kind;
        return out;
    }

    // Must stay before db: members are built in the order of declaration, and db refers to a
    // database owned by this state.
    test::TestState t;
    Db& db;
    std::map<std::string, AuthUser> users;
    std::string ann, bob, cat, dan, admin, team, project, item;
};

// ---------------------------------------------------------------------------------------------
// Access

TEST(ChatAccess, RolesAnonymousCallersAndDeletedProjects) {
    World w;
    auto& st = w.t.state();
    // Runs each lookup in its own transaction and takes an optional user, where an empty one
    // stands for an anonymous caller.
    auto resolve = [&](ChatScope s, const std::string& id, const std::optional<AuthUser>& u) {
        return w.db.run_sync([&](Tx& tx) { return routes::chat::resolve(tx, st, s, id, u); });
    };
    // Roles are numbers that rise with the rights: viewer 0, editor 1, owner 3. A caller without a
    // team role gets 255, as the item check below shows, so comparing numbers alone would rank
    // such a caller above an owner.
    auto viewer = resolve(ChatScope::Team, w.team, w.users[w.cat]);
    EXPECT_EQ(viewer.role, 0);
    EXPECT_EQ(viewer.title, "Studio");
    EXPECT_EQ(viewer.team_id, w.team);
    EXPECT_EQ(resolve(ChatScope::Team, w.team, w.users[w.bob]).role, 1);
    auto proj = resolve(ChatScope::Project, w.project, w.users[w.ann]);
    EXPECT_EQ(proj.role, 3);
    EXPECT_EQ(proj.title, "Song");
    EXPECT_EQ(proj.team_id, w.team);
    // An item can be resolved without signing in. It reports its author in place of a team, which
    // later decides who may delete comments.
    auto item = resolve(ChatScope::Item, w.item, std::nullopt);
    EXPECT_EQ(item.role, 255);
    EXPECT_EQ(item.item_author, w.dan);
    EXPECT_EQ(item.title, "Warm tones");
    EXPECT_FALSE(item.team_id);

    // A missing login is 401 for teams and projects, while a signed-in outsider gets 404, the same
    // answer as for an unknown id. The reply therefore does not tell an outsider that the team
    // exists.
    EXPECT_EQ(outcome([&] { resolve(ChatScope::Team, w.team, std::nullopt); }).status, 401);
    EXPECT_EQ(outcome([&] { resolve(ChatScope::Project, w.project, std::nullopt); }).status, 401);
    EXPECT_EQ(outcome([&] { resolve(ChatScope::Team, w.team, w.users[w.dan]); }).status, 404);
    // A site administrator gets no exception for reading or posting.
    EXPECT_EQ(outcome([&] { resolve(ChatScope::Team, w.team, w.users[w.admin]); }).status, 404);
    EXPECT_EQ(outcome([&] { resolve(ChatScope::Item, "nope", std::nullopt); }).status, 404);
    // Ann owns the team, so the 404 comes from the deleted flag and not from a lack of rights.
    w.sql("UPDATE projects SET deleted = 1 WHERE id = ?1", {w.project});
    EXPECT_EQ(outcome([&] { resolve(ChatScope::Project, w.project, w.users[w.ann]); }).status, 404);
}

TEST(ChatAccess, ItemVisibilityTable) {
    World w;
    auto& st = w.t.state();
    // 'V' visible, '-' not: anonymous, other user, author, administrator.
    struct Case {
        std::string status;
        bool blocked, disabled;
        std::string want;
    };
    // Blocking or disabling the author hides a public item from others but not from the author or
    // an administrator, just like a pending or hidden status. Deletion goes further and hides it
    // from the author too.
    const std::vector<Case> cases = {
        {"public", false, false, "VVVV"},  {"public", true, false, "--VV"}, {"public", false, true, "--VV"},
        {"pending", false, false, "--VV"}, {"hidden", false, false, "--VV"}, {"deleted", false, false, "---V"},
    };
    for (const auto& c : cases) {
        // A fresh World per row keeps the blocked and disabled flags of one author from touching
        // the next row.
        World x;
        const std::string author = x.add("auth" + c.status.substr(0, 3));
        const std::string id = x.add_item(author, c.status);
        if (c.blocked) x.sql("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 1)", {author});
        if (c.disabled) x.sql("UPDATE users SET disabled = 1 WHERE id = ?1", {author});
        // The order must match the letters in want: anonymous, other user, author, administrator.
        const std::vector<std::optional<AuthUser>> viewers = {std::nullopt, x.users[x.bob], x.users[author],
                                                              x.users[x.admin]};
        std::string got;
        for (const auto& v : viewers) {
            auto o = outcome([&] {
                x.db.run_sync([&](Tx& tx) { routes::community::visible_item(tx, x.t.state(), id, v); });
            });
            // Anything other than 200 or 404 becomes '?', which matches no wanted string, so an
            // unexpected error cannot pass as "not visible".
            got += o.status == 200 ? 'V' : (o.status == 404 ? '-' : '?');
        }
        EXPECT_EQ(got, c.want) << c.status << " blocked=" << c.blocked << " disabled=" << c.disabled;
    }
    // The catalogue switched off hides everything, from administrators too.
    World off([](Config& c) { c.community_enabled = false; });
    // Both the item and the caller would pass otherwise, since the item is public and the caller
    // an administrator. The setting is thus the sole reason for the 404.
    auto o = outcome([&] {
        off.db.run_sync([&](Tx& tx) { routes::community::visible_item(tx, off.t.state(), off.item, off.users[off.admin]); });
    });
    EXPECT_EQ(o.status, 404);
    (void)st;
}

TEST(ChatAccess, CheckAccessAdministratorPathAndUnknownScope) {
    World w;
    auto m = w.say(w.bob, ChatScope::Team, w.team, "hello").message;
    auto c = w.say(w.bob, ChatScope::Item, w.item, "nice").message;
    // The status changes after the comment was written, because a deleted item would refuse the
    // post.
    w.sql("UPDATE community_items SET status = 'deleted' WHERE id = ?1", {w.item});
    // Loads the row and checks access in one transaction, so both steps see the same state.
    auto check = [&](const std::string& mid, const AuthUser& u) {
        return w.db.run_sync([&](Tx& tx) {
            auto row = routes::chat::load_msg(tx, mid);
            return routes::chat::check_access(tx, w.t.state(), row, u);
        });
    };
    // The administrator path accepts a caller whom resolve() turns away. It returns no title and
    // role 255, and takes the team id from the message, so callers must not rely on the title
    // here.
    auto team = check(m.id, w.users[w.admin]);
    EXPECT_EQ(team.title, "");
    EXPECT_EQ(team.role, 255);
    EXPECT_EQ(team.team_id, w.team);
    auto item = check(c.id, w.users[w.admin]);
    EXPECT_EQ(item.item_author, w.dan);
    EXPECT_EQ(outcome([&] { check(m.id, w.users[w.dan]); }).status, 404);
    // Having written the comment gives bob no access once the item itself is out of his sight.
    EXPECT_EQ(outcome([&] { check(c.id, w.users[w.bob]); }).status, 404);

    // Built by hand, since posting does not store a capitalised scope. The scope is compared
    // exactly, and an unknown one is refused before the administrator path could let it through.
    routes::chat::MsgRow odd;
    odd.message.scope = "Team";
    odd.message.scope_id = w.team;
    auto o = outcome([&] {
        w.db.run_sync([&](Tx& tx) { routes::chat::check_access(tx, w.t.state(), odd, w.users[w.admin]); });
    });
    EXPECT_EQ(o.status, 404);
}

TEST(ChatAccess, MutesVerificationAndDisabledAccounts) {
    World w([](Config& c) { c.require_verified_email = true; });
    const std::string unverified = w.add("newbie", false);
    // A normal return shows as 200, so each state of an account can be checked by one status and
    // one message.
    auto can_post = [&](const std::string& uid) {
        return outcome([&] { w.db.run_sync([&](Tx& tx) { routes::chat::require_can_post(tx, w.t.state(), uid); }); });
    };
    EXPECT_EQ(can_post(w.bob).status, 200);
    auto o = can_post(unverified);
    EXPECT_EQ(o.status, 403);
    EXPECT_EQ(o.message, "verify your email address first");
    // This account is now both unverified and muted. The mute is what it is told about, which
    // fixes the order of the two checks.
    w.sql("UPDATE users SET muted_until = ?1 WHERE id = ?2", {db::now_ms() + 60000, unverified});
    EXPECT_EQ(can_post(unverified).message, "you are muted by a moderator");
    w.sql("UPDATE users SET muted_until = ?1 WHERE id = ?2", {db::now_ms() + 60000, w.bob});
    auto muted = can_post(w.bob);
    EXPECT_EQ(muted.status, 403);
    EXPECT_EQ(muted.message, "you are muted by a moderator");
    // A mute that ended one millisecond ago no longer blocks, although the value is still stored.
    // Nothing has to clear the column.
    w.sql("UPDATE users SET muted_until = ?1 WHERE id = ?2", {db::now_ms() - 1, w.bob});
    EXPECT_EQ(can_post(w.bob).status, 200);
    // Disabled and deleted accounts get 401, as if not signed in, and not the 403 used for mutes.
    w.sql("UPDATE users SET disabled = 1 WHERE id = ?1", {w.cat});
    EXPECT_EQ(can_post(w.cat).status, 401);
    w.sql("UPDATE users SET deleted_at = 1 WHERE id = ?1", {w.ann});
    EXPECT_EQ(can_post(w.ann).status, 401);

    // Without the setting an unverified address is no obstacle to posting.
    World lax;
    const std::string u = lax.add("fresh", false);
    EXPECT_EQ(outcome([&] { lax.db.run_sync([&](Tx& tx) { routes::chat::require_can_post(tx, lax.t.state(), u); }); }).status,
              200);
}

// ---------------------------------------------------------------------------------------------
// Posting

TEST(ChatPost, CreationTimesIncreaseWithinAConversation) {
    World w;
    auto a = w.say(w.bob, ChatScope::Team, w.team, "one").message;
    auto b = w.say(w.bob, ChatScope::Team, w.team, "two").message;
    // Two posts can fall into the same millisecond, so a plain clock reading could give equal
    // times. Paging uses these times as cursors and would skip or repeat messages if they were not
    // strictly increasing.
    EXPECT_GT(b.created_at, a.created_at);
    // One hour ahead, far beyond what the test's own running time could explain.
    const std::int64_t ahead = db::now_ms() + 3'600'000;
    w.sql("UPDATE messages SET created_at = ?1 WHERE id = ?2", {ahead, b.id});
    auto c = w.say(w.cat, ChatScope::Team, w.team, "three").message;
    // The new time is the latest one in the conversation plus one when the clock is behind it,
    // hence exactly ahead + 1.
    EXPECT_EQ(c.created_at, ahead + 1);
    // Another conversation is not affected by this one's future time.
    auto d = w.say(w.bob, ChatScope::Project, w.project, "elsewhere").message;
    EXPECT_LT(d.created_at, ahead);
    // The newest page includes the message dated ahead of the clock.
    auto page = w.db.run_sync([&](Tx& tx) { return routes::chat::history(tx, ChatScope::Team, w.team, {}); });
    // The history call applies no upper bound from the current clock, so both messages dated in
    // the future are among the three. The page runs from oldest to newest, which puts the last
    // post at the back.
    ASSERT_EQ(page.messages.size(), 3u);
    EXPECT_EQ(page.messages.back().id, c.id);
}

TEST(ChatPost, RateLimitsCountEveryConversationAndDeletedMessages) {
    World w;
    // Odd turns go to the team and even turns to the project, ten each. Neither conversation
    // reaches 20 alone, so the refusal of the next post on an item proves that the count is per
    // author.
    for (int i = 0; i < 20; ++i)
        w.say(w.bob, i % 2 ? ChatScope::Team : ChatScope::Project, i % 2 ? w.team : w.project, "m" + std::to_string(i));
    // Deleting the messages does not give the allowance back; otherwise posting and deleting in
    // turn would get round the limit.
    w.sql("UPDATE messages SET deleted = 1, body = ''");
    auto e = test::error_of([&] { w.say(w.bob, ChatScope::Item, w.item, "21st"); });
    EXPECT_EQ(e.status(), 429);
    // Follows from the minute rule checked earlier: 60 / 20 + 1 = 4.
    EXPECT_EQ(e.retry_after(), 4u);
    // Another author is not limited by bob's messages.
    EXPECT_EQ(w.try_post(w.cat, ChatScope::Team, w.team, {"fine"}).status, 200);

    World h;
    // The rows are inserted directly because the minute limit would stop real posts after 20. They
    // are dated about 50 minutes back, outside the last minute but inside the last hour, so the
    // hourly limit alone can refuse the next post.
    for (int i = 0; i < 300; ++i)
        h.sql("INSERT INTO messages (id, scope, scope_id, team_id, author_id, body, created_at) VALUES (?1, 'team', ?2, "
              "?2, ?3, 'x', ?4)",
              {zd::auth::new_id(), h.team, h.bob, db::now_ms() - 3'000'000 + i});
    auto e2 = test::error_of([&] { h.say(h.bob, ChatScope::Team, h.team, "301st"); });
    EXPECT_EQ(e2.status(), 429);
    EXPECT_EQ(e2.retry_after(), 300u);
    // The refusal must leave nothing stored, not just return an error.
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM messages WHERE body = '301st'"), 0);
}

// Rows that break more than one rule show which check comes first; changing the order of the
// checks would change what a client is told.
TEST(ChatPost, RefusalsComeInOrder) {
    World w;
    // Written out by hand because member() adds to the main team. Bob belongs to both teams, so a
    // refused reply across them cannot be blamed on missing access.
    const std::string other_team = w.db.run_sync([&](Tx& tx) {
        std::string id = zd::auth::new_id();
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Other', 0, 1)", Params{id});
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, w.bob});
        return id;
    });
    const auto elsewhere = w.say(w.bob, ChatScope::Team, other_team, "there").message;
    struct Case {
        std::string who;
        ChatScope scope;
        std::string sid;
        PostReq req;
        int status;
        std::string message;
    };
    // Dan's empty body gets 404, so access is checked before the text. An anchor may hold no inner
    // blank and no non-ASCII letter and at most 128 characters. The two reply rows separate an id
    // that does not exist from one that belongs to another conversation.
    const std::vector<Case> cases = {
        {w.dan, ChatScope::Team, w.team, {""}, 404, "not found"},
        {w.bob, ChatScope::Team, w.team, {"  "}, 400, "message must be 1-4000 characters"},
        {w.bob, ChatScope::Project, w.project, {"x", std::nullopt, "has space"}, 400, "invalid anchor"},
        {w.bob, ChatScope::Project, w.project, {"x", std::nullopt, "clip:\u00e9"}, 400, "invalid anchor"},
        {w.bob, ChatScope::Project, w.project, {"x", std::nullopt, std::string(129, 'a')}, 400, "invalid anchor"},
        {w.bob, ChatScope::Team, w.team, {"x", "no-such-id"}, 400, "reply_to: no such message"},
        {w.bob, ChatScope::Team, w.team, {"x", elsewhere.id}, 400, "reply_to: message of another conversation"},
    };
    for (const auto& c : cases) {
        auto o = w.try_post(c.who, c.scope, c.sid, c.req);
        EXPECT_EQ(o.status, c.status) << c.message;
        EXPECT_EQ(o.message, c.message);
    }
    // A blocked community author is refused on items even with an empty body, but may post elsewhere.
    w.sql("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 1)", {w.bob});
    // The body is empty, so 403 here means that the block is checked before the text. The post to
    // the team below shows that the block is limited to items.
    auto blocked = w.try_post(w.bob, ChatScope::Item, w.item, {""});
    EXPECT_EQ(blocked.status, 403);
    EXPECT_EQ(blocked.message, "you are blocked from the community");
    EXPECT_EQ(w.try_post(w.bob, ChatScope::Team, w.team, {"still here"}).status, 200);
    // A muted user is told before any body check.
    w.sql("UPDATE users SET muted_until = ?1 WHERE id = ?2", {routes::chat::kMutedForever, w.cat});
    EXPECT_EQ(w.try_post(w.cat, ChatScope::Team, w.team, {""}).message, "you are muted by a moderator");
}

TEST(ChatPost, AnchorsAndEmptyReplies) {
    World w;
    struct Case {
        ChatScope scope;
        std::optional<std::string> anchor;
        std::optional<std::string> stored;
    };
    // Anchors are trimmed and kept for projects, and a blank one counts as absent. In teams and
    // items the anchor is dropped without being checked, so "not valid at all" is accepted there
    // while a project would refuse it.
    const std::vector<Case> cases = {
        {ChatScope::Project, "  clip:abc-1.2@x_y  ", "clip:abc-1.2@x_y"},
        {ChatScope::Project, "   ", std::nullopt},
        {ChatScope::Project, std::string(128, 'a'), std::string(128, 'a')},
        {ChatScope::Team, "clip:1", std::nullopt},
        {ChatScope::Team, "not valid at all", std::nullopt},
        {ChatScope::Item, "t:5", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string sid = c.scope == ChatScope::Project ? w.project : c.scope == ChatScope::Team ? w.team : w.item;
        // The empty reply id is sent on purpose: it means no reply and must not be looked up as an
        // id.
        auto m = w.post(w.ann, c.scope, sid, PostReq{"x", "", c.anchor}).message;
        EXPECT_EQ(m.anchor, c.stored);
        EXPECT_FALSE(m.reply_to);
    }
}

TEST(ChatPost, RecipientsGetOneNotificationOfTheTopRank) {
    World w;
    const std::string eve = w.add("eve");  // not a member
    const std::string gus = w.add("gus");
    w.member(gus, "viewer");
    // Gus stays a member of the team, so he separates the effect of a disabled account from that
    // of missing membership.
    w.sql("UPDATE users SET disabled = 1 WHERE id = ?1", {gus});

    // Team chat: a plain message notifies nobody; a reply to one's own message and a self-mention neither.
    auto first = w.say(w.bob, ChatScope::Team, w.team, "hello all").message;
    EXPECT_TRUE(w.say(w.bob, ChatScope::Team, w.team, "me again @bob", first.id).pending.empty());
    // Reply plus mention of the same user: one "mention"; non-members and disabled users are skipped.
    auto p = w.say(w.ann, ChatScope::Team, w.team, "@bob @cat @eve @gus @nobody", first.id);
    // Bob qualifies twice, as the replied author and by name, and gets one entry, where the
    // mention outranks the reply. Eve is outside the team, gus is disabled and "nobody" has no
    // account, so naming them has no effect.
    EXPECT_EQ(World::kinds(p), (std::map<std::string, std::string>{{w.bob, "mention"}, {w.cat, "mention"}}));
    // Ids are random, so the smaller one must be worked out at run time.
    EXPECT_EQ(p.pending.front().user_id, std::min(w.bob, w.cat));  // ascending user ids

    // Project comments: every team member but the author, a mention wins over membership.
    auto pc = w.say(w.bob, ChatScope::Project, w.project, "look\n\n @cat " + std::string(200, 'x'));
    // Line breaks and blanks in the excerpt collapse to one blank. "look @cat " is 10 characters,
    // 129 of the 200 letters follow, and the ellipsis brings the total to 140.
    for (const auto& p : pc.pending) EXPECT_EQ(p.notification.excerpt, "look @cat " + std::string(129, 'x') + "\u2026");
    // Gus is disabled and still appears here, as a recipient by membership; the mention above
    // skipped him. The two groups of recipients are thus filtered differently.
    EXPECT_EQ(World::kinds(pc),
              (std::map<std::string, std::string>{{w.ann, "project_comment"}, {w.cat, "mention"}, {gus, "project_comment"}}));
    auto reply = w.say(w.cat, ChatScope::Project, w.project, "ok", pc.message.id);
    // Bob would get "project_comment" as a member, but the reply outranks it.
    EXPECT_EQ(World::kinds(reply)[w.bob], "reply");
    // The first entry may belong to any recipient, since the order follows random ids. The fields
    // checked below describe the conversation and the message, so they do not depend on who it is.
    const auto& n = reply.pending.front().notification;
    EXPECT_EQ(n.title, "Song");
    EXPECT_EQ(n.scope, "project");
    EXPECT_EQ(n.scope_id, w.project);
    EXPECT_EQ(n.message_id, reply.message.id);
    EXPECT_EQ(n.actor->username, "cat");

    // Items: the author gets "item_comment"; mentions only reach the author and earlier commenters.
    auto c1 = w.say(w.bob, ChatScope::Item, w.item, "nice @cat @dan");
    // Cat has not commented on this item yet, so naming her does nothing. Dan is both the author
    // and mentioned, and the mention wins over "item_comment".
    EXPECT_EQ(World::kinds(c1), (std::map<std::string, std::string>{{w.dan, "mention"}}));
    auto c2 = w.say(w.cat, ChatScope::Item, w.item, "agree @bob");
    // Bob's earlier comment is what makes him reachable now. Dan is not named this time and gets
    // the plain kind for item authors.
    EXPECT_EQ(World::kinds(c2), (std::map<std::string, std::string>{{w.bob, "mention"}, {w.dan, "item_comment"}}));
    // The author commenting on their own item notifies nobody; earlier commenters hear of it only
    // through a mention.
    EXPECT_EQ(w.say(w.dan, ChatScope::Item, w.item, "thanks").pending.size(), 0u);
}

TEST(ChatPost, RepliesToDeletedMessagesAreStoredButNotifyNobody) {
    World w;
    auto m = w.say(w.bob, ChatScope::Team, w.team, "soon gone").message;
    w.sql("UPDATE messages SET deleted = 1, body = '' WHERE id = ?1", {m.id});
    auto r = w.say(w.cat, ChatScope::Team, w.team, "answer", m.id);
    // The link to the deleted message is kept, so the thread stays intact even though nobody is
    // told.
    EXPECT_EQ(r.message.reply_to, m.id);
    EXPECT_TRUE(r.pending.empty());
    // A hidden message may be answered, and its author is told.
    auto h = w.say(w.bob, ChatScope::Team, w.team, "hidden soon").message;
    w.sql("UPDATE messages SET hidden = 1 WHERE id = ?1", {h.id});
    // Looking up a missing id in the map gives an empty string, so a lost notification fails the
    // comparison instead of crashing the test.
    EXPECT_EQ(World::kinds(w.say(w.cat, ChatScope::Team, w.team, "answer", h.id))[w.bob], "reply");
}

// The replied author is notified only while they can read the conversation and are enabled.
TEST(ChatPost, ReplyNotificationNeedsAccessAndAnEnabledAccount) {
    World w;
    auto from_bob = w.say(w.bob, ChatScope::Team, w.team, "bye all").message;
    // The message stays while its author loses access. Notifying him would hand over text from a
    // team he can no longer read.
    w.sql("DELETE FROM members WHERE team_id = ?1 AND user_id = ?2", {w.team, w.bob});
    EXPECT_TRUE(w.say(w.ann, ChatScope::Team, w.team, "bye bob", from_bob.id).pending.empty());
    // Counts stored rows too, so a notification that was written but left out of the pending list
    // would be noticed.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM notifications WHERE user_id = ?1", {w.bob}), 0);

    auto from_cat = w.say(w.cat, ChatScope::Team, w.team, "hi").message;
    // Cat is still a member here, so the disabled account alone must stop the notification.
    w.sql("UPDATE users SET disabled = 1 WHERE id = ?1", {w.cat});
    EXPECT_TRUE(w.say(w.ann, ChatScope::Team, w.team, "hi cat", from_cat.id).pending.empty());
}

// Only a missing replied-to row is the client's fault; a failing read is an internal error.
TEST(ChatPost, AFailingReplyReadIsInternalNotBadRequest) {
    World w;
    auto m = w.say(w.bob, ChatScope::Team, w.team, "x").message;
    // A stored creation time that is not an integer makes the row unreadable.
    w.sql("UPDATE messages SET created_at = 'garbage' WHERE id = ?1", {m.id});
    auto e = test::error_of([&] { w.say(w.cat, ChatScope::Team, w.team, "re", m.id); });
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.kind(), ApiError::Kind::Internal);
    // The failed read must end the post before anything is kept; a stored reply would point to a
    // message that cannot be read.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM messages WHERE body = 're'"), 0);
}

// ---------------------------------------------------------------------------------------------
// History

TEST(ChatHistory, PagingTable) {
    World w;
    std::vector<std::int64_t> times;
    // Keeps the stored times for use as cursors below. They are strictly increasing, so each one
    // separates exactly one message from its neighbours.
    for (int i = 0; i < 7; ++i) times.push_back(w.say(w.bob, ChatScope::Team, w.team, "m" + std::to_string(i)).message.created_at);
    // Renders a page as the digits of its bodies, with "+" when more messages remain, so one short
    // string checks content, order and the flag together.
    auto page = [&](HistoryQuery q) {
        auto p = w.db.run_sync([&](Tx& tx) { return routes::chat::history(tx, ChatScope::Team, w.team, q); });
        std::string bodies;
        for (const auto& m : p.messages) bodies += m.body.substr(1);
        return bodies + (p.has_more ? "+" : "");
    };
    struct Case {
        HistoryQuery q;
        std::string want;
    };
    // The fields are before, after and limit, and neither cursor includes its own message. Before
    // message 3 with limit 2 gives the nearest older ones, 1 and 2, with "+" because 0 remains.
    // After message 1 with limit 3 gives 2, 3 and 4, with "+" for 5 and 6. A limit equal to the
    // number of messages must not set the flag.
    const std::vector<Case> cases = {
        {{}, "0123456"},
        {{std::nullopt, std::nullopt, 7}, "0123456"},
        {{std::nullopt, std::nullopt, 6}, "123456+"},
        {{std::nullopt, std::nullopt, 0}, "6+"},
        {{std::nullopt, std::nullopt, -5}, "6+"},
        {{times[3], std::nullopt, 2}, "12+"},
        {{times[2], std::nullopt, 2}, "01"},
        {{std::nullopt, times[1], 3}, "234+"},
        {{std::nullopt, times[3], 3}, "456"},
        {{std::nullopt, times[6], std::nullopt}, ""},
        {{times[1], times[4], std::nullopt}, "56"},  // after wins over before
    };
    for (const auto& c : cases) EXPECT_EQ(page(c.q), c.want);
    // History takes no caller and does not check that the conversation exists, so an unknown id
    // gives an empty page. Access has to be settled before it is called.
    auto empty = w.db.run_sync([&](Tx& tx) { return routes::chat::history(tx, ChatScope::Team, "none", {}); });
    EXPECT_EQ(nlohmann::ordered_json(empty).dump(), R"({"messages":[],"has_more":false})");
}

TEST(ChatHistory, RedactionAuthorsAndAvatars) {
    World w;
    auto a = w.say(w.bob, ChatScope::Team, w.team, "deleted later").message;
    auto b = w.say(w.cat, ChatScope::Team, w.team, "hidden later").message;
    auto c = w.say(w.ann, ChatScope::Team, w.team, "author leaves").message;
    // The flag is set without clearing the stored text, so the empty body below must come from
    // redaction while reading.
    w.sql("UPDATE messages SET deleted = 1 WHERE id = ?1", {a.id});
    w.sql("UPDATE messages SET hidden = 1 WHERE id = ?1", {b.id});
    w.sql("UPDATE users SET deleted_at = 5 WHERE id = ?1", {w.ann});
    // The avatar address carries the first eight characters of the digest, here eight times f. The
    // seven-character digest in the next insert is too short for that and must give no address
    // instead of a shortened one.
    w.sql("INSERT INTO community_authors (user_id, updated_at, avatar_sha) VALUES (?1, 1, ?2)",
          {w.bob, std::string(64, 'f')});
    w.sql("INSERT INTO community_authors (user_id, updated_at, avatar_sha) VALUES (?1, 1, 'abcdefg')", {w.cat});
    auto p = w.db.run_sync([&](Tx& tx) { return routes::chat::history(tx, ChatScope::Team, w.team, {}); });
    ASSERT_EQ(p.messages.size(), 3u);
    EXPECT_TRUE(p.messages[0].deleted);
    EXPECT_EQ(p.messages[0].body, "");
    EXPECT_EQ(p.messages[0].author->avatar_url, "/api/users/bob/avatar?v=ffffffff");
    EXPECT_TRUE(p.messages[1].hidden);
    EXPECT_EQ(p.messages[1].body, "");
    EXPECT_FALSE(p.messages[1].author->avatar_url);  // a digest under 8 characters
    // A deleted account loses its name on old messages, but the text itself stays readable.
    EXPECT_FALSE(p.messages[2].author);
    EXPECT_EQ(p.messages[2].body, "author leaves");
    auto row = w.db.run_sync([&](Tx& tx) { return routes::chat::load_msg(tx, b.id); });
    // A loaded row keeps the original text beside the redacted message, which lets the moderation
    // side work with text that readers do not see.
    EXPECT_EQ(row.stored_body, "hidden later");
    EXPECT_EQ(row.author_id, w.cat);
    EXPECT_EQ(outcome([&] { w.db.run_sync([&](Tx& tx) { routes::chat::load_msg(tx, "missing"); }); }).status, 404);
}

// ---------------------------------------------------------------------------------------------
// The endpoints through the HTTP service

struct Api : World {
    // The World base is complete before this part starts, so the service and the tokens can use
    // its state and its users.
    explicit Api(const std::function<void(Config&)>& adjust = {})
        : World(adjust), service(t.state(), routes::api_router(1 << 20)) {
        // Tokens are made once, for the users present now. A test that calls add() later must put
        // a token into the map itself before using that user in call().
        for (const auto& [id, u] : users) tokens[id] = test::session_token(t.state(), id);
    }
    // An empty uid sends an empty token and stands for an anonymous caller. An unknown uid throws
    // at tokens.at, so a forged token has to be sent through test::call directly.
    http::Response call(const std::string& method, const std::string& target, const std::string& uid,
                        std::optional<std::string> body = std::nullopt) {
        return test::call(service, method, target, uid.empty() ? std::string() : tokens.at(uid), std::move(body));
    }
    static json body(const http::Response& r) { return json::parse(r.body); }
    // Joins code and message so that one comparison covers both. It needs a JSON error; refusals
    // from body extraction are plain text and would make the parser throw.
    static std::string error(const http::Response& r) {
        auto j = json::parse(r.body);
        return j["error"].get<std::string>() + ": " + j["message"].get<std::string>();
    }
    std::string team_msg(const std::string& uid, const std::string& text) {
        // A real post, so each use counts towards the author's limit of 20 a minute.
        auto r = call("POST", "/api/teams/" + team + "/chat", uid, json{{"body", text}}.dump());
        // EXPECT is used because the fatal ASSERT form cannot be placed in a function that returns
        // a value.
        EXPECT_EQ(r.status, 201) << r.body;
        return body(r)["id"];
    }
    // Payloads of the bus events received so far.
    static std::vector<json> drain(BusReceiver& rx) {
        std::vector<json> out;
        // Takes what is waiting and stops as soon as nothing is left, without blocking. Received
        // values that are not events are skipped. Since it empties the receiver, each call shows
        // just what happened after the previous one.
        while (auto r = rx.try_recv())
            if (auto* ev = std::get_if<std::shared_ptr<const BusEvent>>(&*r)) out.push_back(json::parse((*ev)->payload));
        return out;
    }
    http::Service service;
    std::map<std::string, std::string> tokens;
};

TEST(ChatApi, PostAndReadWithEventsAfterCommit) {
    Api a;
    // Subscribed before the post, so that its events are received.
    auto rx = a.t.state().bus.subscribe();
    // The unknown field "extra" is ignored and does not cause a refusal.
    auto r = a.call("POST", "/api/projects/" + a.project + "/comments", a.bob,
                    R"({"body":"see @cat","anchor":"t:500","extra":1})");
    ASSERT_EQ(r.status, 201) << r.body;
    // A search from position 0 that must return 0 is a prefix check: the body starts with the id,
    // as the declared key order demands.
    EXPECT_EQ(r.body.rfind(R"({"id":")", 0), 0u);
    EXPECT_NE(r.body.find(R"("anchor":"t:500","reply_to":null,"created_at":)"), std::string::npos);
    auto events = Api::drain(rx);
    ASSERT_EQ(events.size(), 3u);  // the message, then ann's and cat's notifications
    EXPECT_EQ(events[0]["type"], "message");
    // Subscribers get the same message object as the caller, so a client can handle both in the
    // same way.
    EXPECT_EQ(events[0]["message"], Api::body(r));
    EXPECT_EQ(events[1]["type"], "notification");
    EXPECT_EQ(events[2]["type"], "notification");
    // The array form of the body with all three values.
    auto arr = a.call("POST", "/api/teams/" + a.team + "/chat", a.cat, R"(["from an array", null, null])");
    EXPECT_EQ(arr.status, 201);
    // A list with one value is too short for this request: all three places are needed, even when
    // the last two are null.
    EXPECT_EQ(a.call("POST", "/api/teams/" + a.team + "/chat", a.cat, R"(["one value"])").status, 422);

    auto page = a.call("GET", "/api/projects/" + a.project + "/comments?limit=1", a.cat);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(Api::body(page)["messages"][0]["body"], "see @cat");
    // One message and a limit of one: a full page alone must not claim that more follows.
    EXPECT_EQ(Api::body(page)["has_more"], false);
    // A failed post publishes nothing.
    EXPECT_EQ(a.call("POST", "/api/teams/" + a.team + "/chat", a.bob, R"({"body":"  "})").status, 400);
    EXPECT_TRUE(Api::drain(rx).size() == 1u);  // only the array post's message
}

TEST(ChatApi, CallerAndExtractionRefusals) {
    Api a;
    const std::string team_chat = "/api/teams/" + a.team + "/chat";
    EXPECT_EQ(a.call("GET", team_chat, "").status, 401);
    // The body is not even JSON, yet the answer is 401, so the caller is checked before the body
    // is parsed.
    EXPECT_EQ(a.call("POST", team_chat, "", "not json").status, 401);
    EXPECT_EQ(a.call("GET", team_chat, a.dan).status, 404);
    // Being a site administrator does not open a team's chat for posting; membership is required.
    EXPECT_EQ(a.call("POST", team_chat, a.admin, R"({"body":"hi"})").status, 404);
    EXPECT_EQ(a.call("GET", team_chat + "?limit=abc", a.bob).status, 400);
    // Valid JSON without the required field gives 422, while broken JSON in the next check gives
    // 400.
    EXPECT_EQ(a.call("POST", team_chat, a.bob, R"({"reply_to":"x"})").status, 422);
    EXPECT_EQ(a.call("POST", team_chat, a.bob, "{").status, 400);
    // Items: readable anonymously; an invalid token is refused rather than ignored.
    const std::string item = "/api/community/items/" + a.item + "/comments";
    EXPECT_EQ(a.call("GET", item, "").status, 200);
    EXPECT_EQ(test::call(a.service, "GET", item, "bogus-token").status, 401);
    EXPECT_EQ(a.call("POST", item, "", R"({"body":"hi"})").status, 401);
    EXPECT_EQ(a.call("GET", "/api/community/items/unknown/comments", "").status, 404);
    auto limited = a.call("POST", team_chat, a.bob, R"({"body":"ok"})");
    EXPECT_EQ(limited.status, 201);
}

TEST(ChatApi, MinuteLimitAnswersWithRetryAfter) {
    Api a;
    // Fills the allowance exactly; team_msg checks that each of the 20 posts was accepted.
    for (int i = 0; i < 20; ++i) a.team_msg(a.bob, "m" + std::to_string(i));
    auto r = a.call("POST", "/api/teams/" + a.team + "/chat", a.bob, R"({"body":"one too many"})");
    EXPECT_EQ(r.status, 429);
    // The header is text and repeats the wait of 4 seconds that the posting step attaches to its
    // error.
    EXPECT_EQ(r.headers.get("retry-after"), "4");
    EXPECT_EQ(Api::error(r), "rate_limited: too many requests");
}

TEST(ChatApi, EditRules) {
    Api a;
    auto rx = a.t.state().bus.subscribe();
    const std::string mid = a.team_msg(a.bob, "first");
    // Throws away the event of the new message, so the count after the edit covers the edit alone.
    Api::drain(rx);
    auto path = "/api/messages/" + mid;
    // The body is checked before the message is looked up.
    auto blank = a.call("PATCH", "/api/messages/nope", a.bob, R"({"body":"   "})");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(a.call("PATCH", "/api/messages/nope", a.bob, R"({"body":"x"})").status, 404);
    // Ann owns the team and may delete this message, but editing is reserved to its author. The
    // administrator in the next check gets the same 403 and not a 404, because the administrator
    // path lets them see the message.
    EXPECT_EQ(Api::error(a.call("PATCH", path, a.ann, R"({"body":"x"})")), "forbidden: only the author can edit a message");
    EXPECT_EQ(Api::error(a.call("PATCH", path, a.admin, R"({"body":"x"})")), "forbidden: only the author can edit a message");
    EXPECT_EQ(a.call("PATCH", path, a.dan, R"({"body":"x"})").status, 404);
    auto ok = a.call("PATCH", path, a.bob, R"({"body":"a\n\n\n\nb"})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    // An edit goes through the same cleaning as a new post, so four line feeds become two.
    EXPECT_EQ(Api::body(ok)["body"], "a\n\nb");
    EXPECT_TRUE(Api::body(ok)["edited_at"].is_number());
    auto events = Api::drain(rx);
    // The refused edits above published nothing; the one event belongs to the accepted edit.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "message_update");
    EXPECT_EQ(events[0]["message"], Api::body(ok));
    // Muted: no edits, but deletion still works.
    a.sql("UPDATE users SET muted_until = ?1 WHERE id = ?2", {db::now_ms() + 60000, a.bob});
    EXPECT_EQ(Api::error(a.call("PATCH", path, a.bob, R"({"body":"y"})")), "muted: you are muted by a moderator");
    // The mute is lifted first, so that the refusal below can come only from the hidden flag.
    a.sql("UPDATE users SET muted_until = NULL WHERE id = ?1", {a.bob});
    a.sql("UPDATE messages SET hidden = 1 WHERE id = ?1", {mid});
    EXPECT_EQ(Api::error(a.call("PATCH", path, a.bob, R"({"body":"y"})")), "conflict: the message was removed");
}

TEST(ChatApi, DeletePermissionsAuditAndReports) {
    Api a;
    // This user has the role "admin" inside the team, which is separate from the site
    // administrator used in other rows.
    const std::string ed = a.add("ed");
    a.member(ed, "admin");
    // Added after the constructor made its tokens, so one has to be created here.
    a.tokens[ed] = test::session_token(a.t.state(), ed);
    struct Case {
        std::string author, deleter;
        int status;
    };
    // Authors, the team's owner and admin roles, and site administrators may delete. Editors and
    // viewers get 403 for messages of others, since they can see them, and the outsider gets 404.
    const std::vector<Case> cases = {
        {a.bob, a.bob, 204}, {a.bob, a.admin, 204}, {a.cat, ed, 204},  {a.bob, a.ann, 204},
        {a.ann, a.bob, 403}, {a.ann, a.cat, 403},   {a.bob, a.dan, 404},
    };
    // A new message for each row, because a successful deletion would change the start of the next
    // one.
    for (const auto& c : cases) {
        const std::string mid = a.team_msg(c.author, "to delete");
        auto r = a.call("DELETE", "/api/messages/" + mid, c.deleter);
        EXPECT_EQ(r.status, c.status) << a.users[c.author].username << " by " << a.users[c.deleter].username;
        if (c.status == 403) {
            EXPECT_EQ(Api::error(r), "forbidden: you cannot delete this message");
        }
    }
    // Audit detail names the author only when somebody else deleted; open reports close as "deleted".
    const std::string mid = a.team_msg(a.bob, "reported");
    // Leaves one open report behind, which the deletion has to close.
    EXPECT_EQ(a.call("POST", "/api/messages/" + mid + "/report", a.cat, R"({"reason":"spam"})").status, 201);
    EXPECT_EQ(a.call("DELETE", "/api/messages/" + mid, a.admin).status, 204);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'message.delete' AND target = ?1 AND detail = ?2",
                      {mid, "author " + a.bob}),
              1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_reports WHERE message_id = ?1 AND resolved = 1 AND resolution = "
                      "'deleted' AND resolved_by = ?2",
                      {mid, a.admin}),
              1);
    const std::string own = a.team_msg(a.bob, "mine");
    EXPECT_EQ(a.call("DELETE", "/api/messages/" + own, a.bob).status, 204);
    // Deleting twice is accepted both times, so a repeated request does no harm. Both calls write
    // an audit row, and the detail is null because bob removed his own message.
    EXPECT_EQ(a.call("DELETE", "/api/messages/" + own, a.bob).status, 204);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE target = ?1 AND detail IS NULL", {own}), 2);
    auto page = Api::body(a.call("GET", "/api/teams/" + a.team + "/chat", a.bob));
    // A deleted message stays in the history as an empty entry, so replies to it keep a place to
    // point to.
    EXPECT_EQ(page["messages"].back()["deleted"], true);
    EXPECT_EQ(page["messages"].back()["body"], "");
    // On an item, the item's author may delete any comment; others who see the item may not.
    auto c = a.call("POST", "/api/community/items/" + a.item + "/comments", a.bob, R"({"body":"meh"})");
    const std::string cid = Api::body(c)["id"];
    // Cat can see the public item, hence 403 and not 404. Dan has no team role, so his right in
    // the next check comes from being the item's author.
    EXPECT_EQ(a.call("DELETE", "/api/messages/" + cid, a.cat).status, 403);
    EXPECT_EQ(a.call("DELETE", "/api/messages/" + cid, a.dan).status, 204);
}

TEST(ChatApi, ReportsHideAtTheThreshold) {
    Api a;
    const std::string eve = a.add("eve");
    // Membership lets eve see the message and later report it.
    a.member(eve, "viewer");
    a.tokens[eve] = test::session_token(a.t.state(), eve);
    auto rx = a.t.state().bus.subscribe();
    const std::string mid = a.team_msg(a.bob, "rude words");
    Api::drain(rx);
    const std::string path = "/api/messages/" + mid + "/report";
    // Reasons are matched exactly, so a capital letter is enough for a refusal.
    EXPECT_EQ(Api::error(a.call("POST", path, a.cat, R"({"reason":"Spam"})")),
              "bad_request: reason must be one of spam, offensive, copyright, malware, broken, other");
    EXPECT_EQ(Api::error(a.call("POST", path, a.cat, json{{"reason", "other"}, {"detail", std::string(2001, 'd')}}.dump())),
              "bad_request: text longer than 2000 characters");
    EXPECT_EQ(Api::error(a.call("POST", path, a.bob, R"({"reason":"spam"})")), "bad_request: you cannot report your own message");
    EXPECT_EQ(a.call("POST", path, a.dan, R"({"reason":"spam"})").status, 404);
    EXPECT_EQ(a.call("POST", "/api/messages/none/report", a.cat, R"({"reason":"spam"})").status, 404);
    // The array form with a blank detail, which is trimmed to an empty text and counted as such at
    // the end.
    EXPECT_EQ(a.call("POST", path, a.cat, R"(["offensive", "  "])").status, 201);
    EXPECT_EQ(Api::error(a.call("POST", path, a.cat, R"({"reason":"spam"})")), "conflict: you already reported this message");
    EXPECT_EQ(a.call("POST", path, a.ann, R"({"reason":"spam"})").status, 201);
    // Two reports are below the threshold, and neither they nor the refused ones publish an event.
    EXPECT_TRUE(Api::drain(rx).empty());
    // The third distinct reporter (an administrator outside the team) hides it.
    EXPECT_EQ(a.call("POST", path, a.admin, R"({"reason":"spam"})").status, 201);
    auto events = Api::drain(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "message_update");
    // Subscribers receive the redacted form, so the hidden text does not reach them through the
    // event.
    EXPECT_EQ(events[0]["message"]["hidden"], true);
    EXPECT_EQ(events[0]["message"]["body"], "");
    // A report of an already hidden message is stored without another event.
    EXPECT_EQ(a.call("POST", path, eve, R"({"reason":"spam"})").status, 201);
    EXPECT_TRUE(Api::drain(rx).empty());
    // Exactly the four accepted reports: cat, ann, the administrator and eve. The refused attempts
    // stored nothing.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_reports WHERE message_id = ?1", {mid}), 4);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'message.report' AND detail = 'offensive'"), 1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_reports WHERE detail = ''"), 4);
}

TEST(ChatApi, ResolvedReportsDoNotCountAndTheHourlyLimit) {
    // Lowered to two so that the hourly limit is reached with a few requests.
    Api a([](Config& c) { c.community_reports_per_hour = 2; });
    const std::string m1 = a.team_msg(a.bob, "one");
    const std::string m2 = a.team_msg(a.bob, "two");
    const std::string m3 = a.team_msg(a.bob, "three");
    EXPECT_EQ(a.call("POST", "/api/messages/" + m1 + "/report", a.cat, R"({"reason":"spam"})").status, 201);
    EXPECT_EQ(a.call("POST", "/api/messages/" + m1 + "/report", a.ann, R"({"reason":"spam"})").status, 201);
    // Dismissing closes the two open reports on this message. The next report would be the third,
    // but as the first two no longer count, the message stays visible.
    EXPECT_EQ(a.call("POST", "/api/admin/messages/" + m1 + "/moderate", a.admin, R"({"action":"dismiss"})").status, 200);
    EXPECT_EQ(a.call("POST", "/api/messages/" + m1 + "/report", a.admin, R"({"reason":"spam"})").status, 201);
    EXPECT_EQ(a.count("SELECT hidden FROM messages WHERE id = ?1", {m1}), 0);
    // cat filed one report this hour, so one more passes and the next is limited, on any message.
    EXPECT_EQ(a.call("POST", "/api/messages/" + m2 + "/report", a.cat, R"({"reason":"spam"})").status, 201);
    // Cat's dismissed report still counts towards the hour, so with the one on the second message
    // the limit of two is used up.
    auto limited = a.call("POST", "/api/messages/" + m3 + "/report", a.cat, R"({"reason":"spam"})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.headers.get("retry-after"), "600");
    // A report exactly an hour old no longer counts.
    a.sql("UPDATE message_reports SET created_at = ?1 WHERE reporter_id = ?2", {db::now_ms() - 3'600'000, a.cat});
    EXPECT_EQ(a.call("POST", "/api/messages/" + m3 + "/report", a.cat, R"({"reason":"spam"})").status, 201);
}

TEST(ChatApi, ModerationAndTheQueue) {
    Api a;
    auto rx = a.t.state().bus.subscribe();
    const std::string mid = a.team_msg(a.bob, "questionable");
    a.call("POST", "/api/messages/" + mid + "/report", a.cat, R"({"reason":"spam","detail":"ads"})");
    Api::drain(rx);
    const std::string mod = "/api/admin/messages/" + mid + "/moderate";
    EXPECT_EQ(Api::error(a.call("GET", "/api/admin/messages/reports", a.ann)), "forbidden: server administrators only");
    EXPECT_EQ(Api::error(a.call("POST", mod, a.ann, R"({"action":"hide"})")), "forbidden: server administrators only");
    // Ann is no administrator, yet gets 422 instead of 403 because the unreadable body is noticed
    // before the role is checked.
    EXPECT_EQ(a.call("POST", mod, a.ann, R"({"nothing":1})").status, 422);  // the body is read first
    EXPECT_EQ(Api::error(a.call("POST", mod, a.admin, R"({"action":"Hide"})")),
              "bad_request: action must be hide, unhide, delete or dismiss");
    EXPECT_EQ(Api::error(a.call("POST", mod, a.admin, json{{"action", "hide"}, {"reason", std::string(501, 'r')}}.dump())),
              "bad_request: text longer than 500 characters");
    EXPECT_EQ(a.call("POST", "/api/admin/messages/none/moderate", a.admin, R"({"action":"hide"})").status, 404);

    auto hidden = a.call("POST", mod, a.admin, R"({"action":"hide","reason":"  ads\nagain "})");
    ASSERT_EQ(hidden.status, 200);
    EXPECT_EQ(Api::body(hidden)["hidden"], true);
    EXPECT_EQ(Api::body(hidden)["body"], "");
    EXPECT_EQ(Api::drain(rx).size(), 1u);
    // The reason is trimmed and its line feed is removed without a blank in its place, so "ads"
    // and "again" run together.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'message.moderate' AND detail = 'hide: adsagain'"), 1);

    // Hiding also closed the report, so the open queue is empty and the closed one shows up only
    // with all=true.
    EXPECT_EQ(Api::body(a.call("GET", "/api/admin/messages/reports", a.admin)).size(), 0u);
    auto all = Api::body(a.call("GET", "/api/admin/messages/reports?all=true", a.admin));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["message"]["body"], "questionable");  // the stored text, while hidden
    EXPECT_EQ(all[0]["message"]["hidden"], true);
    EXPECT_EQ(all[0]["reporter"], "cat");
    EXPECT_EQ(all[0]["detail"], "ads");
    EXPECT_EQ(all[0]["resolution"], "hide");
    EXPECT_EQ(all[0]["resolved"], true);

    auto unhidden = a.call("POST", mod, a.admin, R"(["unhide", ""])");
    // Hiding kept the stored text, so it can be brought back; an empty reason is accepted here.
    EXPECT_EQ(Api::body(unhidden)["body"], "questionable");
    auto dismissed = a.call("POST", mod, a.admin, R"({"action":"dismiss"})");
    EXPECT_EQ(dismissed.status, 200);
    EXPECT_EQ(Api::drain(rx).size(), 2u);  // dismiss publishes too
    // Without a reason the detail is the bare action, with no colon after it.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'message.moderate' AND detail = 'dismiss'"), 1);
    EXPECT_EQ(Api::body(a.call("POST", mod, a.admin, R"({"action":"delete"})"))["deleted"], true);
    auto after = Api::body(a.call("GET", "/api/admin/messages/reports?all=true", a.admin));
    // After deletion the queue no longer shows the text either, unlike the hidden state above.
    EXPECT_EQ(after[0]["message"]["body"], "");
    EXPECT_EQ(after[0]["resolution"], "hide");  // the first resolution stays
}

TEST(ChatApi, Mutes) {
    Api a;
    const std::string path = "/api/admin/users/" + a.bob + "/mute";
    EXPECT_EQ(Api::error(a.call("POST", path, a.ann, R"({"muted":false})")), "forbidden: server administrators only");
    // The required "muted" field is missing, and this is reported before the missing administrator
    // role.
    EXPECT_EQ(a.call("POST", path, a.ann, R"({"minutes":5})").status, 422);
    EXPECT_EQ(Api::error(a.call("POST", path, a.admin, R"({"muted":true,"minutes":0})")),
              "bad_request: minutes must be positive");
    // Minutes are ignored when unmuting. The call is accepted although bob is not muted, and it
    // writes the first of the two "unmuted" audit rows counted below.
    EXPECT_EQ(a.call("POST", path, a.admin, R"({"muted":false,"minutes":-5})").status, 204);
    auto none = a.call("POST", "/api/admin/users/nobody/mute", a.admin, R"({"muted":true})");
    EXPECT_EQ(none.status, 404);
    // A mute of an unknown user must not leave an audit row behind.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'admin.mute' AND target = 'nobody'"), 0);

    EXPECT_EQ(a.call("POST", path, a.admin, R"({"muted":true,"minutes":null,"reason":" spam\nbot "})").status, 204);
    // Null minutes mean a mute without an end, stored as the fixed far-off value and not as NULL,
    // which stands for not muted.
    EXPECT_EQ(a.count("SELECT muted_until FROM users WHERE id = ?1", {a.bob}), routes::chat::kMutedForever);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'admin.mute' AND detail = 'muted spambot'"), 1);
    auto refused = a.call("POST", "/api/teams/" + a.team + "/chat", a.bob, R"({"body":"hello?"})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Api::error(refused), "muted: you are muted by a moderator");

    EXPECT_EQ(a.call("POST", path, a.admin, R"([true, 1])").status, 204);  // the array form without a reason
    const auto until = a.count("SELECT muted_until FROM users WHERE id = ?1", {a.bob});
    // The clock moves on between the request and this check, so one minute is compared with five
    // seconds of tolerance.
    EXPECT_NEAR(static_cast<double>(until - db::now_ms()), 60000.0, 5000.0);
    // A timed mute ends by itself.
    a.sql("UPDATE users SET muted_until = ?1 WHERE id = ?2", {db::now_ms(), a.bob});
    EXPECT_EQ(a.call("POST", "/api/teams/" + a.team + "/chat", a.bob, R"({"body":"back"})").status, 201);
    EXPECT_EQ(a.call("POST", path, a.admin, R"({"muted":false})").status, 204);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM users WHERE id = ?1 AND muted_until IS NULL", {a.bob}), 1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'admin.mute' AND detail = 'unmuted'"), 2);
    // The largest 64-bit number of minutes must be stored as the saturated maximum; a wrapped
    // negative value would mean no mute at all.
    EXPECT_EQ(a.call("POST", path, a.admin, R"({"muted":true,"minutes":9223372036854775807})").status, 204);
    EXPECT_EQ(a.count("SELECT muted_until FROM users WHERE id = ?1", {a.bob}), std::numeric_limits<std::int64_t>::max());
}

// The reasons of mutes and moderation and the detail of reports have a default: they may be left
// out, at the end of the array form too, but null is a value of the wrong type.
TEST(ChatApi, DefaultedTextsMayBeLeftOutButNotNull) {
    Api a;
    const std::string mid = a.team_msg(a.bob, "noise");
    const std::string mute = "/api/admin/users/" + a.bob + "/mute";
    const std::string report = "/api/messages/" + mid + "/report";
    const std::string mod = "/api/admin/messages/" + mid + "/moderate";
    struct Case {
        std::string path, uid, body;
        int status;
        std::string refusal;  // after the extraction's own prefix
    };
    // Columns count from 1 and point at the last character read: in the first body null covers
    // columns 24 to 27, hence 27. For a short array it is the closing bracket, so "[true]" gives
    // 6. That array is refused because the minutes have no default in the array form, although an
    // object may leave them out. The accepted rows change data, and cat's last report would be a
    // conflict if a refused one had been stored.
    const std::vector<Case> cases = {
        {mute, a.admin, R"({"muted":true,"reason":null})", 422,
         "reason: invalid type: null, expected a string at line 1 column 27"},
        {mute, a.admin, R"([true,5,null])", 422, "[2]: invalid type: null, expected a string at line 1 column 12"},
        {mute, a.admin, R"([true])", 422, "invalid length 1, expected struct MuteReq with 3 elements at line 1 column 6"},
        {mute, a.admin, R"([true,5])", 204, ""},
        {mute, a.admin, R"({"muted":false})", 204, ""},
        {report, a.cat, R"({"reason":"spam","detail":null})", 422,
         "detail: invalid type: null, expected a string at line 1 column 30"},
        {report, a.cat, R"(["spam",null])", 422, "[1]: invalid type: null, expected a string at line 1 column 12"},
        {report, a.cat, R"([])", 422, "invalid length 0, expected struct ReportReq with 2 elements at line 1 column 2"},
        {report, a.cat, R"(["spam"])", 201, ""},
        {mod, a.admin, R"({"action":"dismiss","reason":null})", 422,
         "reason: invalid type: null, expected a string at line 1 column 33"},
        {mod, a.admin, R"(["dismiss"])", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = a.call("POST", c.path, c.uid, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Extraction errors are plain text, so the whole body is compared, with the shared prefix
        // in front.
        if (c.status == 422) EXPECT_EQ(r.body, std::string(http::kJsonData) + ": " + c.refusal);
    }
    // The refused bodies left no trace.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'admin.mute'"), 2);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_reports WHERE message_id = ?1 AND detail = ''", {mid}), 1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit WHERE action = 'message.moderate' AND detail = 'dismiss'"), 1);
}

}  // namespace
}  // namespace zd
