/*
 * Drives the team library routes from request to database and checks both the answer and the rows
 * left behind. Most tests build their own Fixture, which seeds users, teams and blobs and then
 * creates session tokens; requests go through its call and publish helpers, while direct SQL reads
 * results or puts the data into states the routes would not produce. Seeding has to come first,
 * because tokens and memberships are made from the new user ids. The last two groups step outside
 * the fixture: one talks to a running server over HTTP, the other compares the generated API
 * description with fixed text.
 */
#include "routes/library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "support/async.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

using test::count;
using json = nlohmann::ordered_json;

// Returns the new user's id, not the username. Membership rows, tokens and audit checks need that
// id, while the library's answers show the username.
std::string add_user(Db& db, const std::string& username, bool admin = false) {
    return db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, username, username, std::nullopt, "x", admin); });
}

// Builds a value with the length of a hex SHA-256 without hashing anything. The letter picks the
// case: 'a' to 'c' are seeded by the fixture, 'd' and 'e' are not, and 'A' gives an upper-case
// value that must be refused.
std::string hex64(char c) { return std::string(64, c); }

// A shared team "lib" with one member of each role, a stranger and a server administrator who
// is no member; blobs "a…a" and "b…b" are uploaded to the team, "c…c" only to another team.
struct Fixture {
    // Must stay declared before service, which is constructed from t.state(). Members are
    // destroyed in reverse order, so the service also goes away before the state it was built on.
    test::TestState t;
    http::Service service{t.state(), routes::api_router(1 << 20)};
    std::string tid = "lib", other = "other";
    // User ids, filled in by the constructor. The audit check compares against these, whereas
    // answers carry names such as "edna".
    std::string owner, admin, editor, viewer, stranger, root;
    std::string owner_tok, admin_tok, editor_tok, viewer_tok, stranger_tok, root_tok;

    Fixture() {
        owner = add_user(db(), "olga");
        admin = add_user(db(), "adam");
        editor = add_user(db(), "edna");
        viewer = add_user(db(), "vic");
        stranger = add_user(db(), "eve");
        root = add_user(db(), "root", true);
        db().run_sync([&](Tx& tx) {
            // The literal ids have to match tid and the default argument of base() and publish(),
            // since the request paths are built from them.
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('lib', 'Library', 0, 1), ('other', 'Other', 0, 1)");
            const std::vector<std::pair<std::string, std::string>> roles = {
                {owner, "owner"}, {admin, "admin"}, {editor, "editor"}, {viewer, "viewer"}};
            for (const auto& [uid, role] : roles)
                tx.exec("INSERT INTO members (team_id, user_id, role) VALUES ('lib', ?1, ?2)", Params{uid, role});
            // The stranger owns another team, so a 404 on "lib" comes from lacking membership
            // there and not from having no team or role at all. It also lets publish() create
            // items in "other".
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES ('other', ?1, 'owner')", Params{stranger});
            // All three blobs exist on the server; only the team_blobs rows below differ. That
            // separates "exists somewhere" from "uploaded to this team", which BlobChecks depends
            // on for 'c'.
            for (char c : {'a', 'b', 'c'})
                tx.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES (?1, 1, 'image/png', 1)", Params{hex64(c)});
            tx.exec("INSERT INTO team_blobs (team_id, sha256, created_at, created_by) VALUES ('lib', ?1, 1, 'x'), ('lib', ?2, 1, 'x'), "
                    "('other', ?3, 1, 'x')",
                    Params{hex64('a'), hex64('b'), hex64('c')});
        });
        owner_tok = tok(owner);
        admin_tok = tok(admin);
        editor_tok = tok(editor);
        viewer_tok = tok(viewer);
        stranger_tok = tok(stranger);
        root_tok = tok(root);
    }
    Db& db() { return t.state().db; }
    std::string tok(const std::string& uid) { return test::session_token(t.state(), uid); }

    // The token decides who is calling. The role matrix passes an empty one for its anonymous
    // caller and expects 401.
    http::Response call(const std::string& method, const std::string& target, const std::string& token,
                        std::optional<std::string> body = std::nullopt) {
        return test::call(service, method, target, token, std::move(body));
    }
    std::string base(const std::string& team = "lib") { return "/api/teams/" + team + "/library"; }
    // Publishes as the editor and returns the new item's id.
    std::string publish(const std::string& body, const std::string& team = "lib") {
        // For a team other than "lib" the caller becomes the stranger, who owns "other". The
        // editor has no membership there and could not publish.
        auto r = call("POST", base(team), team == "lib" ? editor_tok : stranger_tok, body);
        // ASSERT_EQ cannot be used in a function that returns a value, so execution goes on after
        // a failure. An error body has no string "id", and the conversion below then throws and
        // ends the test.
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body)["id"];
    }
    // Counts across all teams and targets, so a publish to "other" in the same test would be
    // included.
    std::int64_t audit_count(const std::string& action) {
        return count(db(), "SELECT COUNT(*) FROM audit WHERE action = ?1", {action});
    }
};

// Throws when the body is not JSON. Answers from the body reader are plain text, so tests of those
// look at r.body instead.
json body_of(const http::Response& r) { return json::parse(r.body); }

// ---------------------------------------------------------------------------------------------
// Publishing

TEST(LibraryPublish, AnswersVersionOneAndWritesBothRowsAndTheAudit) {
    Fixture f;
    // The list is b, a, b on purpose: the answer must return it in the same order with the repeat
    // still in place. The request also has spaces around the name and an unknown field "extra",
    // which must be trimmed and ignored respectively.
    const std::string blobs = "[\"" + hex64('b') + "\",\"" + hex64('a') + "\",\"" + hex64('b') + "\"]";
    auto r = f.call("POST", f.base(), f.editor_tok,
                    R"({"kind":"rig","name":"  Arm  ","data":{"b":1,"a":{"z":0,"y":[{"d":1,"c":2}]}},"blobs":)" + blobs +
                        R"(,"extra":{"x":1}})");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto item = body_of(r);
    const std::string id = item["id"];
    EXPECT_EQ(id.size(), 36u);
    // The clock is not fixed, so the timestamp is read back from the row and put into the expected
    // body. count() serves here as a reader of one integer.
    const auto at = count(f.db(), "SELECT updated_at FROM library_items WHERE id = ?1", {id});
    // Comparing the raw text pins the key order, the absence of "data" and the use of the username
    // for updated_by, none of which a field-by-field check would cover together.
    EXPECT_EQ(r.body, R"({"id":")" + id + R"(","team_id":"lib","kind":"rig","name":"Arm","version":1,"updated_at":)" +
                          std::to_string(at) + R"(,"updated_by":"edna","blobs":)" + blobs + "}");
    // The item and its first version must carry the same timestamp.
    EXPECT_EQ(count(f.db(), "SELECT created_at FROM library_versions WHERE item_id = ?1 AND version = 1", {id}), at);

    // The document comes back with its keys sorted at every depth.
    auto full = f.call("GET", f.base() + "/" + id, f.viewer_tok);
    ASSERT_EQ(full.status, 200);
    // The json alias is ordered_json, which keeps keys as received. With plain nlohmann::json the
    // keys would be sorted while parsing and this check would pass whatever the server sent.
    EXPECT_EQ(body_of(full)["data"].dump(), R"({"a":{"y":[{"c":2,"d":1}],"z":0},"b":1})");
    std::vector<std::string> keys;
    const auto full_json = body_of(full);
    for (auto& [k, v] : full_json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "team_id", "kind", "name", "version", "updated_at", "updated_by", "blobs", "data"}));

    auto audit = f.db().run_sync([&](Tx& tx) {
        return tx.row("SELECT user_id, team_id, target, detail FROM audit WHERE action = 'library.publish'", Params{},
                      [](const Row& row) {
                          return std::vector<std::string>{row.text(0), row.text(1), row.text(2), row.text(3)};
                      });
    });
    ASSERT_TRUE(audit);
    // The audit row holds the user's id, and its detail is the kind, a space and the trimmed name.
    EXPECT_EQ(*audit, (std::vector<std::string>{f.editor, "lib", id, "rig Arm"}));
}

TEST(LibraryPublish, ArrayFormsAndLenientReading) {
    Fixture f;
    // In array form the fields go by position: kind, name, data, then an optional fourth element
    // for blobs. Three elements leave the blob list empty.
    const auto id = f.publish(R"(["palette","Warm",{"k":1}])");
    EXPECT_EQ(body_of(f.call("GET", f.base() + "/" + id, f.owner_tok))["blobs"].dump(), "[]");
    const auto id4 = f.publish("[\"pattern\",\"P\",{},[\"" + hex64('a') + "\"]]");
    EXPECT_EQ(body_of(f.call("GET", f.base() + "/" + id4, f.owner_tok))["blobs"].size(), 1u);
    // A key repeated inside the document keeps its last value.
    const auto dup = f.publish(R"({"kind":"rig","name":"D","data":{"x":1,"x":2}})");
    // This leniency applies inside the document only; a repeated top-level field such as "data" is
    // refused with 422 in ReaderRefusals.
    EXPECT_EQ(body_of(f.call("GET", f.base() + "/" + dup, f.owner_tok))["data"].dump(), R"({"x":2})");
}

// Body refusals of the reader: plain text, before any database work.
TEST(LibraryPublish, ReaderRefusals) {
    Fixture f;
    struct Case {
        std::string body;
        int status;
        // Searched for as a substring. An empty string is found at position 0 of any body, so such
        // a case checks the status alone.
        std::string contains;
    };
    // Well-formed JSON of the wrong shape answers 422, and the cut-off text in the last case
    // answers 400. Arrays of 2 and 5 elements lie just outside the accepted lengths of 3 and 4. A
    // null blob list is refused here, although a new version accepts one.
    const std::vector<Case> cases = {
        {R"(["rig","x"])", 422, "invalid length 2"},
        {R"(["rig","x",{},[],1])", 422, "invalid length 5"},
        {R"({"kind":"rig","name":"x","data":{},"blobs":null})", 422, "invalid type: null"},
        {R"({"kind":"rig","name":"x","data":{},"data":{}})", 422, "duplicate field `data`"},
        {R"({"kind":"rig","name":"x"})", 422, "missing field `data`"},
        {R"({"kind":5,"name":"x","data":{}})", 422, "invalid type"},
        {R"({"kind":"rig","name":"x","data":{},"blobs":[1]})", 422, "invalid type"},
        {R"("rig")", 422, "invalid type"},
        {R"({"kind":)", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The stranger would get 404 for a valid body, so seeing the reader's status proves that
        // the body is read before membership is looked up.
        auto r = f.call("POST", f.base(), f.stranger_tok, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
        // With position 0, rfind can only match at the very start, so this says the body does not
        // begin like a JSON error object.
        EXPECT_NE(r.body.rfind("{\"error\"", 0), 0u);
    }
    // Built by hand to send another content type. The caller and the body would both be accepted
    // otherwise, which leaves the content type as the only reason for the 415.
    auto req = test::api_request("POST", f.base(), f.editor_tok);
    req.headers.append("content-type", "text/plain");
    req.body_source = test::body_once(R"({"kind":"rig","name":"x","data":{}})");
    EXPECT_EQ(test::run_sync(f.service.handle(req)).status, 415);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM library_items"), 0);
}

// The handler's own checks, in their order, before membership and role.
TEST(LibraryPublish, HandlerChecks) {
    Fixture f;
    const std::string kinds = "kind must be one of pattern, picture, palette, rig, profile";
    struct Case {
        std::string body;
        std::string token_of;  // "stranger" or "editor"
        int status;
        std::string message;
    };
    // Exactly the longest allowed name. One more 'n' makes 121 characters and is refused, while a
    // space on each side makes 122 that trim back to 120 and are accepted, so the length is
    // measured after trimming.
    const std::string ok_name = std::string(120, 'n');
    // The two stranger cases show the order: a valid body answers 404, but an unknown kind answers
    // 400 before membership matters. Kinds are matched exactly, so neither "Pattern" nor " rig"
    // passes. Data of the wrong JSON type gets through the reader and is refused here with 400,
    // not 422.
    const std::vector<Case> cases = {
        {R"({"kind":"Pattern","name":"x","data":{}})", "editor", 400, kinds},
        {R"({"kind":" rig","name":"x","data":{}})", "editor", 400, kinds},
        {R"({"kind":"rig","name":"x","data":{}})", "stranger", 404, "not found"},
        {R"({"kind":"nope","name":"x","data":{}})", "stranger", 400, kinds},
        {R"({"kind":"rig","name":"x","data":[]})", "editor", 400, "data must be a JSON object"},
        {R"({"kind":"rig","name":"x","data":"t"})", "editor", 400, "data must be a JSON object"},
        {R"({"kind":"rig","name":"x","data":null})", "editor", 400, "data must be a JSON object"},
        {R"({"kind":"rig","name":"   ","data":{}})", "editor", 400, "name must be 1-120 characters"},
        {"{\"kind\":\"rig\",\"name\":\"" + ok_name + "n\",\"data\":{}}", "editor", 400, "name must be 1-120 characters"},
        {"{\"kind\":\"rig\",\"name\":\" " + ok_name + " \",\"data\":{}}", "editor", 201, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = f.call("POST", f.base(), c.token_of == "editor" ? f.editor_tok : f.stranger_tok, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.message.empty()) EXPECT_EQ(body_of(r)["message"], c.message);
    }
    // Only the last case was accepted, so one row means that the refused ones stored nothing.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM library_items"), 1);
}

TEST(LibraryPublish, BlobChecks) {
    Fixture f;
    auto publish_with = [&](const std::vector<std::string>& blobs, const std::string& tok) {
        json body = {{"kind", "rig"}, {"name", "x"}, {"data", json::object()}, {"blobs", blobs}};
        return f.call("POST", f.base(), tok, body.dump());
    };
    // The same blob 64 times is accepted, so repeats are allowed and each entry counts toward the
    // limit.
    std::vector<std::string> max(64, hex64('a'));
    EXPECT_EQ(publish_with(max, f.editor_tok).status, 201);
    // The 65th entry is also invalid in itself, yet the message is about the number, which shows
    // that the limit is checked before the entries.
    max.push_back("junk");
    auto r = publish_with(max, f.editor_tok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["message"], "at most 64 blobs per item");

    std::string upper = hex64('A');
    // Upper case, one character short, never uploaded, and uploaded only to the other team. All
    // four get the same message, so the answer does not reveal that a blob exists elsewhere.
    const std::vector<std::string> bads = {upper, std::string(63, 'a'), hex64('d'), hex64('c')};
    for (const std::string& bad : bads) {
        SCOPED_TRACE(bad);
        // The bad entry sits between a valid one and another unknown one. The message must name
        // the bad entry, so the first failure in list order is the one reported.
        r = publish_with({hex64('a'), bad, hex64('e')}, f.editor_tok);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r)["message"], "blob " + bad + " is not uploaded to this team");
    }
    // The role is checked before the blobs.
    r = publish_with({hex64('d')}, f.viewer_tok);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM library_items"), 1);
    EXPECT_EQ(f.audit_count("library.publish"), 1);
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST(LibraryRead, ListOrderKindFilterAndEmptyTeam) {
    Fixture f;
    EXPECT_EQ(f.call("GET", f.base(), f.viewer_tok).body, "[]");
    f.publish(R"({"kind":"rig","name":"apple","data":{}})");
    f.publish(R"({"kind":"rig","name":"Zebra","data":{}})");
    f.publish(R"({"kind":"palette","name":"mid","data":{}})");
    const auto gone = f.publish(R"({"kind":"palette","name":"gone","data":{}})");
    // Deleted by the admin because the editor role may publish but not delete.
    ASSERT_EQ(f.call("DELETE", f.base() + "/" + gone, f.admin_tok).status, 204);
    f.publish(R"({"kind":"rig","name":"theirs","data":{}})", "other");

    auto names = [&](const std::string& query) {
        auto r = f.call("GET", f.base() + query, f.viewer_tok);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        for (auto& i : body_of(r)) out.push_back(i["kind"].get<std::string>() + "/" + i["name"].get<std::string>());
        return out;
    };
    // Sorted by kind, then by name in byte order: 'Z' (0x5A) comes before 'a' (0x61), so "Zebra"
    // precedes "apple" although it was published later. The deleted item and the other team's item
    // must not appear.
    EXPECT_EQ(names(""), (std::vector<std::string>{"palette/mid", "rig/Zebra", "rig/apple"}));
    EXPECT_EQ(names("?kind=rig"), (std::vector<std::string>{"rig/Zebra", "rig/apple"}));
    // An unknown, wrongly cased or empty kind is a filter that matches nothing, not an error;
    // names() also checks that the status is 200. Giving the parameter twice is refused, as the
    // next line shows.
    for (const char* q : {"?kind=Rig", "?kind=nope", "?kind="}) EXPECT_TRUE(names(q).empty()) << q;
    EXPECT_EQ(f.call("GET", f.base() + "?kind=rig&kind=palette", f.viewer_tok).status, 400);
    auto item = body_of(f.call("GET", f.base(), f.viewer_tok))[0];
    EXPECT_EQ(item["team_id"], "lib");
    EXPECT_EQ(item["blobs"].dump(), "[]");
}

TEST(LibraryRead, VersionsAndOlderVersions) {
    Fixture f;
    const auto id = f.publish("{\"kind\":\"rig\",\"name\":\"one\",\"data\":{\"v\":1},\"blobs\":[\"" + hex64('a') + "\"]}");
    // Version 2 is written by the owner with a new name and no blobs. Version 3 below comes from
    // the editor and gives neither, so it takes both from version 2.
    ASSERT_EQ(f.call("POST", f.base() + "/" + id + "/versions", f.owner_tok, R"({"data":{"v":2},"name":"two","blobs":[]})").status, 200);
    ASSERT_EQ(f.call("POST", f.base() + "/" + id + "/versions", f.editor_tok, R"({"data":{"v":3}})").status, 200);

    auto versions = body_of(f.call("GET", f.base() + "/" + id + "/versions", f.viewer_tok));
    ASSERT_EQ(versions.size(), 3u);
    // Newest first, so index 1 is version 2 and index 2 is version 1.
    EXPECT_EQ(versions[0]["version"], 3);
    EXPECT_EQ(versions[1]["created_by"], "olga");
    EXPECT_EQ(versions[2]["version"], 1);
    std::vector<std::string> keys;
    for (auto& [k, v] : versions[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "created_at", "created_by"}));

    auto v2 = body_of(f.call("GET", f.base() + "/" + id + "/versions/2", f.viewer_tok));
    EXPECT_EQ(v2["version"], 2);
    EXPECT_EQ(v2["name"], "two");
    EXPECT_EQ(v2["updated_by"], "olga");
    EXPECT_EQ(v2["blobs"].dump(), "[]");
    EXPECT_EQ(v2["data"].dump(), R"({"v":2})");
    // An older version reports its own creation time and author as updated_at and updated_by, not
    // those of the current item.
    EXPECT_EQ(v2["updated_at"], versions[1]["created_at"]);
    // A leading plus sign is accepted and read as 1. The single blob shows that version 1 kept its
    // own list after version 2 emptied the current one.
    auto v1 = body_of(f.call("GET", f.base() + "/" + id + "/versions/+1", f.viewer_tok));
    EXPECT_EQ(v1["blobs"].size(), 1u);
    // These parse as integers but name no version, hence 404. The values in the next loop do not
    // fit an int64 at all, by form or by size, hence 400.
    for (const char* v : {"0", "-1", "4"})
        EXPECT_EQ(f.call("GET", f.base() + "/" + id + "/versions/" + v, f.viewer_tok).status, 404) << v;
    for (const char* v : {"abc", "1.5", "99999999999999999999"})
        EXPECT_EQ(f.call("GET", f.base() + "/" + id + "/versions/" + v, f.viewer_tok).status, 400) << v;

    // The current version keeps the name of version 2 and is by the editor.
    auto current = body_of(f.call("GET", f.base() + "/" + id, f.viewer_tok));
    EXPECT_EQ(current["version"], 3);
    EXPECT_EQ(current["name"], "two");
    EXPECT_EQ(current["updated_by"], "edna");
}

TEST(LibraryRead, AuthorsWithoutAUserRowShowAsEmpty) {
    Fixture f;
    const auto id = f.publish(R"({"kind":"rig","name":"x","data":{}})");
    // No user has the id 'ghost'. The rows must still be listed, with an empty author, instead of
    // disappearing or failing. Items and versions store their authors separately, so both tables
    // are changed.
    f.db().run_sync([&](Tx& tx) {
        tx.exec("UPDATE library_items SET updated_by = 'ghost' WHERE id = ?1", Params{id});
        tx.exec("UPDATE library_versions SET created_by = 'ghost' WHERE item_id = ?1", Params{id});
    });
    EXPECT_EQ(body_of(f.call("GET", f.base(), f.viewer_tok))[0]["updated_by"], "");
    EXPECT_EQ(body_of(f.call("GET", f.base() + "/" + id + "/versions", f.viewer_tok))[0]["created_by"], "");
}

TEST(LibraryRead, UnreadableStoredTextIsAnInternalError) {
    Fixture f;
    const auto id = f.publish(R"({"kind":"rig","name":"x","data":{}})");
    // 'nope' is not valid JSON. Only the version row is damaged, yet both the single read and the
    // list fail, so both depend on the blob list stored with the version, and one bad row fails
    // the whole list.
    f.db().run_sync([&](Tx& tx) { tx.exec("UPDATE library_versions SET blobs = 'nope' WHERE item_id = ?1", Params{id}); });
    auto r = f.call("GET", f.base() + "/" + id, f.viewer_tok);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal","message":"internal error"})");
    EXPECT_EQ(f.call("GET", f.base(), f.viewer_tok).status, 500);
}

// ---------------------------------------------------------------------------------------------
// New versions and deletion

TEST(LibraryWrite, NewVersionKeepsOrReplacesNameAndBlobs) {
    Fixture f;
    const auto id = f.publish("{\"kind\":\"rig\",\"name\":\"one\",\"data\":{},\"blobs\":[\"" + hex64('a') + "\"]}");
    auto r = f.call("POST", f.base() + "/" + id + "/versions", f.editor_tok, R"({"data":{"b":2,"a":1}})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto item = body_of(r);
    EXPECT_EQ(item["version"], 2);
    EXPECT_EQ(item["name"], "one");
    EXPECT_EQ(item["blobs"].dump(), "[\"" + hex64('a') + "\"]");
    EXPECT_FALSE(item.contains("data"));
    // The array form needs all three positions, and null means "keep the current value". A
    // two-element array is refused in NewVersionRefusals.
    r = f.call("POST", f.base() + "/" + id + "/versions", f.editor_tok, R"([{},null,null])");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["version"], 3);
    r = f.call("POST", f.base() + "/" + id + "/versions", f.editor_tok, R"({"data":{},"name":" new ","blobs":[]})");
    EXPECT_EQ(body_of(r)["name"], "new");
    // An empty list replaces the blobs, unlike a missing or null one, which keeps them.
    EXPECT_EQ(body_of(r)["blobs"].dump(), "[]");
    EXPECT_EQ(f.audit_count("library.version"), 3);
    // The item started at version 1 and three versions followed, so the last audit detail is "v4".
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM audit WHERE action = 'library.version' AND detail = 'v4' AND target = ?1", {id}), 1);
}

TEST(LibraryWrite, NewVersionRefusals) {
    Fixture f;
    const auto id = f.publish("{\"kind\":\"rig\",\"name\":\"one\",\"data\":{},\"blobs\":[\"" + hex64('b') + "\"]}");
    const auto path = f.base() + "/" + id + "/versions";
    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // The first four bodies pass the reader and fail in the handler with a JSON message. The last
    // two are refused by the reader, so their message stays empty and the body is not parsed as
    // JSON.
    const std::vector<Case> cases = {
        {R"({"data":[]})", 400, "data must be a JSON object"},
        {R"({"data":null})", 400, "data must be a JSON object"},
        {R"({"data":{},"name":""})", 400, "name must be 1-120 characters"},
        {R"({"data":{},"blobs":["x"]})", 400, "blob x is not uploaded to this team"},
        {R"({"data":{},"data":{}})", 422, ""},
        {R"([{},null])", 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = f.call("POST", path, f.editor_tok, c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.message.empty()) EXPECT_EQ(body_of(r)["message"], c.message);
    }
    // A kept blob that the team no longer holds is checked again.
    f.db().run_sync([&](Tx& tx) { tx.exec("DELETE FROM team_blobs WHERE team_id = 'lib' AND sha256 = ?1", Params{hex64('b')}); });
    auto r = f.call("POST", path, f.editor_tok, R"({"data":{}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["message"], "blob " + hex64('b') + " is not uploaded to this team");
    // An item of another team, a missing item.
    const auto theirs = f.publish(R"({"kind":"rig","name":"t","data":{}})", "other");
    // The item exists, but the path names "lib", so the lookup must match the team as well as the
    // id.
    EXPECT_EQ(f.call("POST", f.base() + "/" + theirs + "/versions", f.editor_tok, R"({"data":{}})").status, 404);
    EXPECT_EQ(f.call("POST", f.base() + "/missing/versions", f.editor_tok, R"({"data":{}})").status, 404);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM library_versions WHERE item_id = ?1", {id}), 1);
    EXPECT_EQ(f.audit_count("library.version"), 0);
}

TEST(LibraryWrite, DeleteIsSoftAndFinal) {
    Fixture f;
    const auto id = f.publish(R"({"kind":"rig","name":"x","data":{}})");
    // A second version makes sure that the deletion leaves the whole history in place, not just
    // the first row.
    ASSERT_EQ(f.call("POST", f.base() + "/" + id + "/versions", f.editor_tok, R"({"data":{}})").status, 200);
    auto r = f.call("DELETE", f.base() + "/" + id, f.admin_tok);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM library_items WHERE id = ?1 AND deleted = 1", {id}), 1);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM library_versions WHERE item_id = ?1", {id}), 2);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM audit WHERE action = 'library.delete' AND target = ?1 AND detail IS NULL", {id}), 1);
    // Sent as the owner, who passes every role check, so each 404 comes from the deletion. A
    // second DELETE answers 404 too, not 204 again.
    for (const auto& [method, suffix, body] :
         std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"DELETE", "", std::nullopt},
             {"GET", "", std::nullopt},
             {"GET", "/versions", std::nullopt},
             {"GET", "/versions/1", std::nullopt},
             {"POST", "/versions", R"({"data":{}})"},
         }) {
        SCOPED_TRACE(method + suffix);
        EXPECT_EQ(f.call(method, f.base() + "/" + id + suffix, f.owner_tok, body).status, 404);
    }
    // A deleted item with a bad blob list answers 404, not 400.
    EXPECT_EQ(f.call("POST", f.base() + "/" + id + "/versions", f.owner_tok, R"({"data":{},"blobs":["x"]})").status, 404);
}

// The role matrix: every route against every kind of caller.
TEST(LibraryRoles, Matrix) {
    Fixture f;
    struct Caller {
        const char* name;
        std::string token;
    };
    // The position in this list is the index into each route's want, so adding or moving a caller
    // means changing every row below.
    const std::vector<Caller> callers = {{"viewer", f.viewer_tok}, {"editor", f.editor_tok}, {"admin", f.admin_tok},
                                         {"owner", f.owner_tok},   {"stranger", f.stranger_tok}, {"server admin", f.root_tok},
                                         {"anonymous", ""}};
    // Expected status per caller, in the order above.
    struct Route {
        std::string method, suffix;
        std::optional<std::string> body;
        std::vector<int> want;
    };
    // Non-members get 404 and not 403, so they cannot tell that the team exists. The server
    // administrator is treated like any other non-member, and a missing token gives 401.
    const std::vector<Route> routes = {
        {"GET", "", std::nullopt, {200, 200, 200, 200, 404, 404, 401}},
        {"GET", "/ITEM", std::nullopt, {200, 200, 200, 200, 404, 404, 401}},
        {"GET", "/ITEM/versions", std::nullopt, {200, 200, 200, 200, 404, 404, 401}},
        {"GET", "/ITEM/versions/1", std::nullopt, {200, 200, 200, 200, 404, 404, 401}},
        {"POST", "", R"({"kind":"rig","name":"n","data":{}})", {403, 201, 201, 201, 404, 404, 401}},
        {"POST", "/ITEM/versions", R"({"data":{}})", {403, 200, 200, 200, 404, 404, 401}},
        {"DELETE", "/FRESH", std::nullopt, {403, 403, 204, 204, 404, 404, 401}},
    };
    for (const auto& route : routes) {
        for (std::size_t i = 0; i < callers.size(); ++i) {
            // A new item for each pair, because the admin's successful DELETE would otherwise
            // leave the owner with a 404 instead of 204.
            const auto item = f.publish(R"({"kind":"rig","name":"m","data":{}})");
            std::string suffix = route.suffix;
            // Both marks are replaced by the same new item's id. They are plain placeholders and
            // do not select different behaviour.
            for (const char* mark : {"ITEM", "FRESH"})
                if (auto at = suffix.find(mark); at != std::string::npos) suffix.replace(at, std::string(mark).size(), item);
            SCOPED_TRACE(route.method + " " + route.suffix + " as " + callers[i].name);
            auto r = f.call(route.method, f.base() + suffix, callers[i].token, route.body);
            EXPECT_EQ(r.status, route.want[i]) << r.body;
            if (r.status == 403)
                EXPECT_EQ(body_of(r)["message"],
                          route.method == "DELETE" ? "requires the admin role" : "requires the editor role");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Against the real server

TEST(LibraryLive, PublishAndReadOverHttp) {
    test::TestServer srv;
    std::string tok, tid;
    {
        // Opens the running server's own database file to add a user and a session directly. The
        // block ends before the first request, so this handle is gone by then.
        Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
        const auto uid = add_user(db, "liv");
        // No membership is inserted here: the test relies on insert_user also giving the new user
        // a team, whose id is read back for the paths.
        tid = *db.run_sync([&](Tx& tx) {
            return tx.row("SELECT team_id FROM members WHERE user_id = ?1", Params{uid}, [](const Row& r) { return r.text(0); });
        });
        tok = db.run_sync([&](Tx& tx) { return auth::create_session(tx, Config::defaults(), uid, "127.0.0.1"); }).access_token;
    }
    const test::HeaderList headers{{"authorization", "Bearer " + tok}, {"content-type", "application/json"}};
    auto up = srv.request("POST", "/api/teams/" + tid + "/library", headers, R"({"kind":"profile","name":"P","data":{"b":1,"a":2}})");
    ASSERT_EQ(up.status, 201) << up.body;
    const std::string id = nlohmann::json::parse(up.body)["id"];
    auto got = srv.get("/api/teams/" + tid + "/library/" + id, headers);
    ASSERT_EQ(got.status, 200);
    // Sent as b, a and returned as a, b, so the sorting of the document is confirmed over a real
    // connection as well.
    EXPECT_EQ(json::parse(got.body)["data"].dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(srv.request("DELETE", "/api/teams/" + tid + "/library/" + id, headers).status, 204);
    EXPECT_EQ(srv.get("/api/teams/" + tid + "/library/" + id, headers).status, 404);
}

// ---------------------------------------------------------------------------------------------
// API description

TEST(LibraryDoc, OperationsAndSchemas) {
    const auto doc = json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    // Gives "method:operationId" pairs in document order. The path must be present, since
    // operator[] on a const json requires an existing key.
    auto methods = [&](const std::string& p) {
        std::vector<std::string> out;
        for (auto& [m, op] : paths[p].items()) out.push_back(m + ":" + op["operationId"].get<std::string>());
        return out;
    };
    EXPECT_EQ(methods("/api/teams/{tid}/library"), (std::vector<std::string>{"get:list", "post:publish"}));
    EXPECT_EQ(methods("/api/teams/{tid}/library/{iid}"), (std::vector<std::string>{"get:get_item", "delete:delete_item"}));
    EXPECT_EQ(methods("/api/teams/{tid}/library/{iid}/versions"), (std::vector<std::string>{"get:versions", "post:new_version"}));
    EXPECT_EQ(methods("/api/teams/{tid}/library/{iid}/versions/{v}"), (std::vector<std::string>{"get:get_version"}));
    for (auto& p : {"/api/teams/{tid}/library", "/api/teams/{tid}/library/{iid}", "/api/teams/{tid}/library/{iid}/versions",
                    "/api/teams/{tid}/library/{iid}/versions/{v}"})
        for (auto& [m, op] : paths[p].items()) {
            EXPECT_EQ(op["tags"].dump(), R"(["library"])");
            EXPECT_EQ(op["security"].dump(), R"([{"bearer":[]}])");
        }
    const auto& list = paths["/api/teams/{tid}/library"]["get"];
    // An optional query parameter is described twice over: not required, and with a type that
    // allows null.
    EXPECT_EQ(list["parameters"][1].dump(), R"({"name":"kind","in":"query","required":false,"schema":{"type":["string","null"]}})");
    const auto& publish = paths["/api/teams/{tid}/library"]["post"];
    std::vector<std::string> statuses;
    for (auto& [k, v] : publish["responses"].items()) statuses.push_back(k);
    EXPECT_EQ(statuses, (std::vector<std::string>{"201", "400"}));
    // The int64 format agrees with the reads above, where a number too large for it answers 400.
    EXPECT_EQ(paths["/api/teams/{tid}/library/{iid}/versions/{v}"]["get"]["parameters"][2].dump(),
              R"({"name":"v","in":"path","required":true,"schema":{"type":"integer","format":"int64"}})");
    EXPECT_EQ(paths["/api/teams/{tid}/library/{iid}"]["delete"]["responses"].dump(), R"({"204":{"description":""}})");

    const auto& schemas = doc["components"]["schemas"];
    const auto& item = schemas["LibraryItem"];
    std::vector<std::string> props;
    for (auto& [k, v] : item["properties"].items()) props.push_back(k);
    // Properties are listed alphabetically, while "required" keeps the order in which the keys
    // appear in an actual answer.
    EXPECT_EQ(props, (std::vector<std::string>{"blobs", "id", "kind", "name", "team_id", "updated_at", "updated_by", "version"}));
    EXPECT_EQ(item["required"].dump(), R"(["id","team_id","kind","name","version","updated_at","updated_by","blobs"])");
    EXPECT_EQ(schemas["LibraryItemFull"].dump(),
              R"({"allOf":[{"$ref":"#/components/schemas/LibraryItem"},{"type":"object","required":["data"],"properties":{"data":{"type":"object"}}}]})");
    // The library's bodies have names of their own, distinct from the catalogue's.
    const std::string pub_ref = publish["requestBody"]["content"]["application/json"]["schema"]["$ref"];
    // The name is taken from the reference itself, as the part after the last slash, so the test
    // does not depend on what the schema is called.
    const auto pub = schemas[pub_ref.substr(pub_ref.rfind('/') + 1)];
    std::vector<std::string> pub_props;
    for (auto& [k, v] : pub["properties"].items()) pub_props.push_back(k);
    EXPECT_EQ(pub_props, (std::vector<std::string>{"blobs", "data", "kind", "name"}));
    EXPECT_EQ(pub["required"].dump(), R"(["kind","name","data"])");
    const std::string nv_ref =
        paths["/api/teams/{tid}/library/{iid}/versions"]["post"]["requestBody"]["content"]["application/json"]["schema"]["$ref"];
    const auto nv = schemas[nv_ref.substr(nv_ref.rfind('/') + 1)];
    // Name and blobs may be left out of a new version, and blobs may also be null, matching the
    // "keep" behaviour tested in NewVersionKeepsOrReplacesNameAndBlobs.
    EXPECT_EQ(nv["required"].dump(), R"(["data"])");
    EXPECT_EQ(nv["properties"]["blobs"]["type"].dump(), R"(["array","null"])");
}

}  // namespace
}  // namespace zd
