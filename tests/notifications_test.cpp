/*
 * Checks the notification list and mark-as-read routes, the API document's notification and chat
 * entries, and the path from a project comment to notifications and a websocket event. The route
 * tests call the service in-process through a fixture that writes rows straight into the test
 * database, so creation times and read state are chosen exactly. The document tests parse one JSON
 * text and compare it with literal fragments. The last test starts a real server and drives it by
 * HTTP requests plus a small websocket client with time limits. Its steps build on each other's
 * database state and on the order of socket events, so they cannot be rearranged freely.
 */
#include "routes/notifications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "db.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

using json = nlohmann::json;

// Gives each test its own database state with two users, ann and bob, and a session token for
// both. The helpers take a username and look up its id or token with at(), so any other name
// throws, apart from the empty name that call() accepts for a request without a token.
struct Api {
    Api() : service(t.state(), routes::api_router(1 << 20)) {
        for (const char* name : {"ann", "bob"}) {
            // The display name is the username plus " X", which is where the "bob X" expected in
            // the actor object comes from.
            std::string id = t.state().db.run_sync(
                [&](Tx& tx) { return routes::auth::insert_user(tx, name, std::string(name) + " X", std::nullopt, "x", false); });
            ids[name] = id;
            tokens[name] = test::session_token(t.state(), id);
        }
    }
    // A notification for `who` at `at`, by `actor` (empty for none).
    std::string add(const std::string& who, std::int64_t at, const std::string& actor = "", bool read = false) {
        // The row is inserted with SQL instead of through a route, so the test picks the creation
        // time and may name an actor id that belongs to no user. A row added as read gets read_at
        // one unit after its creation: at 1001 gives 1002.
        std::string id = zd::auth::new_id();
        t.state().db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO notifications (id, user_id, kind, actor_id, title, excerpt, created_at, read_at) VALUES "
                    "(?1, ?2, 'mention', ?3, 'T', 'E', ?4, ?5)",
                    Params{id, ids.at(who), actor.empty() ? SqlValue() : SqlValue(actor), at,
                           read ? SqlValue(at + 1) : SqlValue()});
        });
        return id;
    }
    http::Response call(const std::string& method, const std::string& target, const std::string& who,
                        std::optional<std::string> body = std::nullopt) {
        return test::call(service, method, target, who.empty() ? std::string() : tokens.at(who), std::move(body));
    }
    // The status check does not stop the test, so a failed request is reported with its body
    // before the parse. A body that is not JSON then makes the parse throw.
    json list(const std::string& query, const std::string& who = "ann") {
        auto r = call("GET", "/api/notifications" + query, who);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    // "<status> <error message or unread count>"
    std::string read(const std::string& body, const std::string& who = "ann") {
        // Parsing runs with exceptions off, so a reply that is not JSON becomes just its status.
        // That is why the 422 cases expect a bare "422" while the 400 cases expect a message after
        // the number.
        auto r = call("POST", "/api/notifications/read", who, body);
        auto j = json::parse(r.body, nullptr, false);
        if (j.is_discarded()) return std::to_string(r.status);
        if (j.contains("unread")) return std::to_string(r.status) + " " + j["unread"].dump();
        return std::to_string(r.status) + " " + j["message"].get<std::string>();
    }
    // The id must exist, because the row result is dereferenced unchecked. The optional that comes
    // back describes the column: empty means the notification is still unread.
    std::optional<std::int64_t> read_at(const std::string& id) {
        return t.state().db.run_sync([&](Tx& tx) {
            return *tx.row("SELECT read_at FROM notifications WHERE id = ?1", Params{id},
                           [](const Row& r) { return r.opt_i64(0); });
        });
    }

    // Declared before the service, which is built from this state. Members are initialized in
    // declaration order, so swapping the two would hand the service an unconstructed state.
    test::TestState t;
    http::Service service;
    std::map<std::string, std::string> ids, tokens;
};

TEST(NotificationsList, PagesNewestFirstWithTheWholeUnreadCount) {
    Api a;
    // Ann's rows get times 1001 to 1250, and the first hundred, up to 1100, are already read. That
    // leaves 150 unread, more than the default page of 50, so a count taken from the page alone
    // would be noticed. Bob's row at 5000 is newer than all of them and would come first if users
    // were mixed.
    for (int i = 1; i <= 250; ++i) a.add("ann", 1000 + i, a.ids["bob"], i <= 100);
    a.add("bob", 5000);
    auto first = a.list("");
    ASSERT_EQ(first["items"].size(), 50u);
    EXPECT_EQ(first["items"][0]["created_at"], 1250);
    EXPECT_EQ(first["items"][49]["created_at"], 1201);
    EXPECT_EQ(first["unread"], 150);
    const auto& n = first["items"][0];
    // The raw text is needed to check member order, because nlohmann::json sorts object keys when
    // it parses. The 25 characters compared next are the 17 up to the opening quote of the id plus
    // the first 8 of the id itself.
    const auto raw = a.call("GET", "/api/notifications?limit=1", "ann").body;
    EXPECT_EQ(raw.substr(0, 25), R"({"items":[{"id":")" + n["id"].get<std::string>().substr(0, 8));
    EXPECT_NE(raw.find(R"("kind":"mention","created_at":1250,"read_at":null,"actor":{"username":"bob","display_name":"bob X"},"scope":null)"),
              std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 15), R"(],"unread":150})");
    EXPECT_EQ(n["actor"], json({{"username", "bob"}, {"display_name", "bob X"}}));
    struct Case {
        std::string query;
        std::size_t count;
        std::int64_t newest;
    };
    // Limits are clamped, not refused: 0 and -3 give one item, 1000 gives 200 of the 250. The time
    // bound is exclusive, so before=1201 starts at 1200 and before=1001 finds nothing. Unread rows
    // start at 1101, so with before=1110 the unread ones are 1101 to 1109, nine in all.
    const std::vector<Case> cases = {
        {"?limit=0", 1, 1250},   {"?limit=-3", 1, 1250},         {"?limit=1000", 200, 1250},
        {"?before=1201", 50, 1200}, {"?before=1001", 0, 0},      {"?unread_only=true&before=1110&limit=200", 9, 1109},
        {"?unread_only=false&limit=5", 5, 1250},
    };
    for (const auto& c : cases) {
        auto j = a.list(c.query);
        EXPECT_EQ(j["items"].size(), c.count) << c.query;
        // An empty page has no first item, so the zero given as newest in that case is not
        // compared.
        if (c.count) EXPECT_EQ(j["items"][0]["created_at"], c.newest) << c.query;
        // The count covers the user's whole list: neither the filter, the time bound nor the limit
        // changes it.
        EXPECT_EQ(j["unread"], 150) << c.query;
    }
    // Values that cannot be read are refused, unlike numbers out of range. An empty value does not
    // count as an absent one, and a repeated parameter is an error even though both values are
    // valid.
    for (const char* bad : {"?limit=x", "?before=", "?unread_only=yes", "?limit=1&limit=2"})
        EXPECT_EQ(a.call("GET", std::string("/api/notifications") + bad, "ann").status, 400) << bad;
    // The same bad limit without a token gives 401, so the sign-in check comes before query
    // parsing.
    EXPECT_EQ(a.call("GET", "/api/notifications?limit=x", "").status, 401);
}

TEST(NotificationsList, EqualTimesAcrossAPageAndVanishedActors) {
    Api a;
    // Three rows share the time 2000 and the page size is two, so the page boundary falls between
    // rows that a time alone cannot tell apart.
    for (int i = 0; i < 3; ++i) a.add("ann", 2000);
    a.add("ann", 1000);
    auto page = a.list("?limit=2");
    ASSERT_EQ(page["items"].size(), 2u);
    // The next page, asked with that time as `before`, skips the third of the equal times.
    auto next = a.list("?before=2000");
    ASSERT_EQ(next["items"].size(), 1u);
    EXPECT_EQ(next["items"][0]["created_at"], 1000);

    // A second fixture has its own database, so the rows above do not show up here. One row names
    // bob, whose account is marked deleted after the insert, and the other names an id that no
    // user has.
    Api b;
    b.add("ann", 10, b.ids["bob"]);
    b.add("ann", 20, "gone-user");
    b.t.state().db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET deleted_at = 5 WHERE id = ?1", Params{b.ids["bob"]}); });
    for (const auto& n : b.list("")["items"]) EXPECT_TRUE(n["actor"].is_null());
}

TEST(NotificationsRead, ValidationAndMarking) {
    Api a;
    const std::string n1 = a.add("ann", 100);
    const std::string n2 = a.add("ann", 200);
    a.add("ann", 300);
    const std::string theirs = a.add("bob", 100);
    std::vector<std::string> many(500, "unknown");
    // Built before the 501st entry is pushed, so the pair sits on both sides of the limit: 500 ids
    // are accepted and 501 are not. The longer body also sets all to true, which shows that the
    // size limit applies even then.
    const std::string ids500 = json{{"ids", many}}.dump();
    many.push_back("one more");
    const std::string ids501 = json{{"ids", many}, {"all", true}}.dump();
    struct Case {
        std::string body, want;
    };
    // The counts are cumulative, starting from ann's three unread rows. Unknown ids and bob's id
    // are accepted but change nothing, so the count stays 3. Naming n1 twice lowers it once, to 2.
    // The array body is read by position, ids first and then all, and marks n2, which leaves 1.
    // Bodies with wrong types get 422, while well-formed ones that select nothing get 400.
    const std::vector<Case> cases = {
        {"{}", "400 give ids or all: true"},
        {R"({"ids":[]})", "400 give ids or all: true"},
        {R"({"all":false,"ids":null})", "400 give ids or all: true"},
        {ids501, "400 at most 500 ids"},
        {ids500, "200 3"},
        {R"({"ids":["nope"]})", "200 3"},
        {R"({"ids":[")" + theirs + R"("]})", "200 3"},
        {R"({"ids":[")" + n1 + R"(",")" + n1 + R"("]})", "200 2"},
        {R"([[")" + n2 + R"("], null])", "200 1"},
        {R"({"ids":"x"})", "422"},
        {R"({"all":1})", "422"},
        {R"([true])", "422"},
    };
    // Must run in the listed order, because each successful call changes the unread count the next
    // one expects.
    for (const auto& c : cases) EXPECT_EQ(a.read(c.body), c.want) << c.body;
    EXPECT_FALSE(a.read_at(theirs));
    const auto first = a.read_at(n1);
    ASSERT_TRUE(first);
    // Replaces the stored time with a recognizable 7, so that the following mark-all call would be
    // caught if it wrote a new time over it.
    a.t.state().db.run_sync([&](Tx& tx) { tx.exec("UPDATE notifications SET read_at = 7 WHERE id = ?1", Params{n1}); });
    EXPECT_EQ(a.read(R"({"all":true})"), "200 0");
    EXPECT_EQ(a.read_at(n1), 7);  // an already read notification keeps its time
    // Marking all is confined to the caller's rows: bob's notification is still unread.
    EXPECT_FALSE(a.read_at(theirs));
    // A malformed body without a token still gives 401, so authentication is settled before the
    // body is parsed.
    EXPECT_EQ(a.call("POST", "/api/notifications/read", "", "not json").status, 401);
}

TEST(NotificationsDoc, EntriesAndSchemas) {
    // The ordered JSON type keeps members as they appear in the text. The dump comparisons below
    // therefore pin member order as well as content, which the sorting type would hide.
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    const auto& schemas = doc["components"]["schemas"];
    auto ref = [](const std::string& name) { return json{{"$ref", "#/components/schemas/" + name}}; };

    const auto& list = paths["/api/notifications"]["get"];
    EXPECT_EQ(list["tags"], json::array({"notifications"}));
    std::vector<std::string> names;
    for (const auto& p : list["parameters"]) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"unread_only", "before", "limit"}));
    EXPECT_EQ(list["parameters"][0].dump(), R"({"name":"unread_only","in":"query","required":false,"schema":{"type":["boolean","null"]}})");
    EXPECT_TRUE(list["responses"].contains("401"));
    EXPECT_FALSE(list["responses"].contains("400"));
    const auto& mark = paths["/api/notifications/read"]["post"];
    EXPECT_TRUE(mark["responses"].contains("400"));
    EXPECT_FALSE(mark["responses"].contains("401"));
    EXPECT_EQ(mark["security"], json::parse(R"([{"bearer":[]}])"));

    EXPECT_EQ(schemas["NotificationPage"]["properties"]["items"].dump(),
              R"({"type":"array","items":{"$ref":"#/components/schemas/Notification"},"description":"Newest first."})");
    // Neither field is required, which agrees with the route test where an empty object passes the
    // type check and is refused with 400 instead of 422.
    EXPECT_FALSE(schemas["ReadReq"].contains("required"));
    EXPECT_EQ(schemas["ReadReq"]["properties"]["ids"]["type"], json::array({"array", "null"}));
    const auto& n = schemas["Notification"];
    EXPECT_EQ(n["required"], json::array({"id", "kind", "created_at", "title", "excerpt"}));
    std::vector<std::string> props;
    // Iteration follows document order, so this checks that the properties are written
    // alphabetically. The required list above has its own order.
    for (const auto& [k, v] : n["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, (std::vector<std::string>{"actor", "created_at", "excerpt", "id", "kind", "message_id", "read_at",
                                               "scope", "scope_id", "title"}));
    // The null alternative matches what the list route returns for a notification without a usable
    // actor.
    EXPECT_EQ(n["properties"]["actor"], json({{"oneOf", json::array({json{{"type", "null"}}, ref("Actor")})}}));
    EXPECT_EQ(schemas["Actor"]["required"], json::array({"username", "display_name"}));
    EXPECT_EQ(schemas["UnreadResp"]["properties"]["unread"].dump(), R"({"type":"integer","format":"int64"})");
}

TEST(ChatDoc, EntriesAndSchemas) {
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    const auto& schemas = doc["components"]["schemas"];
    const std::string bearer = R"([{"bearer":[]}])";
    // Readable without signing in: no security member on the item history only.
    EXPECT_FALSE(paths["/api/community/items/{id}/comments"]["get"].contains("security"));
    EXPECT_EQ(paths["/api/community/items/{id}/comments"]["post"]["security"].dump(), bearer);
    EXPECT_EQ(paths["/api/teams/{tid}/chat"]["get"]["security"].dump(), bearer);
    const auto& th = paths["/api/teams/{tid}/chat"]["get"];
    // Comparing the whole dump fixes parameter order, descriptions and types together, so
    // rewording a description in the document means changing this text too.
    EXPECT_EQ(th["parameters"].dump(),
              R"([{"name":"tid","in":"path","required":true,"schema":{"type":"string"}},)"
              R"({"name":"before","in":"query","description":"Messages created before this time (unix ms), newest page first. Default: now.","required":false,"schema":{"type":["integer","null"],"format":"int64"}},)"
              R"({"name":"after","in":"query","description":"Messages created after this time (catch-up after a reconnect). Takes precedence over `before`.","required":false,"schema":{"type":["integer","null"],"format":"int64"}},)"
              R"({"name":"limit","in":"query","description":"1..200, default 50.","required":false,"schema":{"type":["integer","null"],"format":"int64"}}])");
    // The full response table is compared, so a status added to this entry fails the test just as
    // a removed one does.
    EXPECT_EQ(paths["/api/projects/{pid}/comments"]["post"]["responses"].dump(),
              R"({"201":{"description":"","content":{"application/json":{"schema":{"$ref":"#/components/schemas/Message"}}}},)"
              R"("403":{"description":"","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorBody"}}}},)"
              R"("429":{"description":"","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorBody"}}}}})");
    // A response without a body has only an empty description and no content member.
    EXPECT_EQ(paths["/api/messages/{mid}"]["delete"]["responses"]["204"].dump(), R"({"description":""})");
    EXPECT_EQ(paths["/api/messages/{mid}/report"]["post"]["responses"]["201"].dump(), R"({"description":""})");
    EXPECT_EQ(paths["/api/admin/users/{uid}/mute"]["post"]["tags"], json::array({"admin"}));
    EXPECT_EQ(paths["/api/messages/{mid}"]["patch"]["operationId"], "edit");
    EXPECT_EQ(paths["/api/admin/messages/reports"]["get"]["responses"]["200"]["content"]["application/json"]["schema"].dump(),
              R"({"type":"array","items":{"$ref":"#/components/schemas/MessageReport"}})");
    EXPECT_EQ(paths["/api/admin/messages/reports"]["get"]["parameters"].dump(),
              R"([{"name":"all","in":"query","description":"Include resolved reports.","required":false,"schema":{"type":["boolean","null"]}}])");

    const auto& m = schemas["Message"];
    EXPECT_EQ(m["required"], json::array({"id", "scope", "scope_id", "body", "created_at", "deleted", "hidden"}));
    EXPECT_EQ(m["properties"]["author"].dump(),
              R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/MessageAuthor","description":"`null` for deleted accounts."}]})");
    std::vector<std::string> props;
    for (const auto& [k, v] : m["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, (std::vector<std::string>{"anchor", "author", "body", "created_at", "deleted", "edited_at", "hidden",
                                               "id", "reply_to", "scope", "scope_id"}));
    EXPECT_EQ(schemas["MessagePage"]["properties"]["messages"]["description"], "Oldest first.");
    EXPECT_EQ(schemas["PostReq"]["properties"]["anchor"]["description"],
              "Project comments only: what the comment is about (`clip:<id>`, `track:<id>`, `t:<ms>`).");
    EXPECT_EQ(schemas["MessageReport"]["properties"]["message"].dump(),
              R"({"$ref":"#/components/schemas/Message","description":"The reported message with its body (administrators see hidden bodies here)."})");
    EXPECT_EQ(schemas["MessageReport"]["required"],
              json::array({"id", "message", "reporter", "reason", "detail", "created_at", "resolved"}));
    EXPECT_EQ(schemas["ReportReq"].dump(),
              R"({"type":"object","required":["reason"],"properties":{"detail":{"type":"string"},"reason":{"type":"string"}}})");
    EXPECT_EQ(schemas["ModerateReq"]["properties"]["action"]["description"], "`hide`, `unhide`, `delete` or `dismiss`.");
    EXPECT_EQ(schemas["MuteReq"]["properties"]["minutes"].dump(),
              R"({"type":["integer","null"],"format":"int64","description":"Duration; absent = until unmuted."})");
}

// ---------------------------------------------------------------------------------------------
// Through the real server: notification ranks, the read endpoints, an administrator promoted in
// the database, and a project comment arriving on the project websocket.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Turns asynchronous websocket operations into blocking calls with a time limit. Each call starts
// one operation whose handler writes to local variables by reference, then uses run() to make sure
// the handler has finished before those locals go away.
class WsClient {
public:
    WsClient(std::uint16_t port, const std::string& target) : ws_(ioc_) {
        ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // Preset to an error so that a handler that never reports success leaves the connection
        // counted as not open. The result of run() can then be ignored here.
        beast::error_code ec = asio::error::timed_out;
        ws_.async_handshake("127.0.0.1", target, [&](beast::error_code e) { ec = e; });
        run();
        open_ = !ec;
    }
    bool open() const { return open_; }
    // The greeting; the server subscribes the socket to the project's events before sending it, so
    // an event published after it cannot be missed.
    bool hello() {
        beast::flat_buffer b;
        beast::error_code ec = asio::error::timed_out;
        ws_.async_read(b, [&](beast::error_code e, std::size_t) { ec = e; });
        if (!run() || ec) return false;
        return json::parse(beast::buffers_to_string(b.data()))["type"] == "hello";
    }
    // The next message that is not a presence list; empty when none came in time.
    json next_event() {
        for (;;) {
            // A fresh buffer for each message, since reading into a used one would append to the
            // previous text. The time limit also starts anew with every message, so skipped
            // presence lists can stretch the total wait beyond five seconds.
            beast::flat_buffer b;
            beast::error_code ec = asio::error::timed_out;
            ws_.async_read(b, [&](beast::error_code e, std::size_t) { ec = e; });
            // A null value lets a caller index the result and fail its comparison. After a timeout
            // the socket has been closed by run(), so later reads fail as well.
            if (!run() || ec) return json();
            auto j = json::parse(beast::buffers_to_string(b.data()));
            if (j["type"] != "presence" && j["type"] != "hello") return j;
        }
    }

private:
    bool run() {
        // The context stays stopped after an earlier run has used up its work, and without a
        // restart run_for would return at once.
        ioc_.restart();
        ioc_.run_for(std::chrono::seconds(5));
        // Stopped means the work ran out before the deadline, so the handler has been called, with
        // success or with an error. Callers still have to look at their error code.
        if (ioc_.stopped()) return true;
        beast::error_code ignored;
        // Closing the socket cancels the pending operation, and the second run delivers its
        // handler. Returning without that would leave a handler holding references to the caller's
        // dead locals.
        ws_.next_layer().close(ignored);
        ioc_.restart();
        ioc_.run();
        return false;
    }
    // Declared before the stream, which is constructed from it and has to be destroyed first.
    asio::io_context ioc_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    bool open_ = false;
};

TEST(ChatServer, RanksReadMarksModerationAndTheProjectSocket) {
    test::TestServer srv(test::ServerOptions{.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}}});
    // An empty token sends no authorization header and an empty body no content type. An empty
    // reply is parsed as null, so statuses without content can use the same helper, and other text
    // that is not JSON gives a discarded value instead of throwing.
    auto send = [&](const std::string& method, const std::string& path, const std::string& token, const std::string& body = {}) {
        test::HeaderList h;
        if (!token.empty()) h.emplace_back("authorization", "Bearer " + token);
        if (!body.empty()) h.emplace_back("content-type", "application/json");
        auto r = srv.request(method, path, h, body);
        return std::make_pair(r.status, json::parse(r.body.empty() ? "null" : r.body, nullptr, false));
    };
    auto reg = [&](const std::string& name) {
        auto [status, j] = send("POST", "/api/auth/register", "", json{{"username", name}, {"password", "correct horse battery"}}.dump());
        EXPECT_EQ(status, 201) << j.dump();
        return j["access_token"].get<std::string>();
    };
    const std::string olga = reg("olga"), pete = reg("pete");
    auto [s1, team] = send("POST", "/api/teams", olga, R"({"name":"Band"})");
    ASSERT_EQ(s1, 201);
    const std::string tid = team["id"];
    // Membership, even as a viewer, is enough for pete to comment on the project below. It also
    // produces the team_added notification that he sees later.
    ASSERT_EQ(send("PUT", "/api/teams/" + tid + "/members", olga, R"({"username":"pete","role":"viewer"})").first, 200);
    auto [s2, project] = send("POST", "/api/teams/" + tid + "/projects", olga, R"({"name":"Song","snapshot":{}})");
    ASSERT_EQ(s2, 201);
    const std::string pid = project["id"];
    // The client's handshake sets no authorization header, so the socket is admitted by a ticket
    // in the query string, obtained with olga's token.
    auto [s3, ticket] = send("POST", "/api/projects/" + pid + "/ws-ticket", olga);
    ASSERT_EQ(s3, 200);
    WsClient ws(srv.port(), "/api/projects/" + pid + "/ws?ticket=" + ticket["ticket"].get<std::string>());
    ASSERT_TRUE(ws.open());
    ASSERT_TRUE(ws.hello());

    // A mention outranks the project-comment notification of a team member.
    auto [s4, comment] = send("POST", "/api/projects/" + pid + "/comments", pete, R"({"body":"listen @olga","anchor":"t:1500"})");
    ASSERT_EQ(s4, 201) << comment.dump();
    auto live = ws.next_event();
    EXPECT_EQ(live["type"], "message");
    // The event carries the same message object that the post returned to its author.
    EXPECT_EQ(live["message"], comment);
    auto [s5, mine] = send("GET", "/api/notifications", olga);
    ASSERT_EQ(s5, 200);
    // Olga qualifies both as a team member and by being mentioned, yet one comment gives her a
    // single entry.
    ASSERT_EQ(mine["items"].size(), 1u);
    EXPECT_EQ(mine["items"][0]["kind"], "mention");
    EXPECT_EQ(mine["items"][0]["actor"]["username"], "pete");
    EXPECT_EQ(mine["items"][0]["title"], "Song");
    EXPECT_EQ(mine["items"][0]["excerpt"], "listen @olga");
    EXPECT_EQ(mine["unread"], 1);

    // A reply outranks it too; pete sees it above the team_added notification.
    auto [s6, reply] = send("POST", "/api/projects/" + pid + "/comments", olga,
                            json{{"body", "nice"}, {"reply_to", comment["id"]}}.dump());
    ASSERT_EQ(s6, 201);
    auto [s7, his] = send("GET", "/api/notifications", pete);
    ASSERT_EQ(his["items"].size(), 2u);
    EXPECT_EQ(his["items"][0]["kind"], "reply");
    EXPECT_EQ(his["items"][1]["kind"], "team_added");
    EXPECT_EQ(his["unread"], 2);
    EXPECT_EQ(send("POST", "/api/notifications/read", pete, R"({"all":true})").second, json({{"unread", 0}}));
    // Olga's own reply is also sent to her socket. It has to be read here, or the later check for
    // the moderation update would receive this event instead.
    EXPECT_EQ(ws.next_event()["message"]["id"], reply["id"]);

    // Pete becomes an administrator directly in the database and hides olga's reply.
    EXPECT_EQ(send("POST", "/api/admin/messages/" + reply["id"].get<std::string>() + "/moderate", pete,
                   R"({"action":"hide"})").first, 403);
    // Opens the running server's database file separately. Pete keeps the token he got at
    // registration, so the next call also shows that the flag takes effect without signing in
    // again.
    Db::open(srv.data_dir() / "zd-revev.sqlite3").run_sync([](Tx& tx) {
        tx.exec("UPDATE users SET is_admin = 1 WHERE username = 'pete'");
    });
    auto [s8, hidden] = send("POST", "/api/admin/messages/" + reply["id"].get<std::string>() + "/moderate", pete,
                             R"({"action":"hide","reason":"test"})");
    ASSERT_EQ(s8, 200) << hidden.dump();
    EXPECT_EQ(hidden["hidden"], true);
    auto update = ws.next_event();
    EXPECT_EQ(update["type"], "message_update");
    // Hiding blanks the text in the broadcast, so members who are connected receive the update
    // without the body.
    EXPECT_EQ(update["message"]["body"], "");
    auto [s9, history] = send("GET", "/api/projects/" + pid + "/comments", pete);
    ASSERT_EQ(s9, 200);
    // The hidden message keeps its place in the history and is only flagged. The list runs oldest
    // first, so the reply is at index 1.
    EXPECT_EQ(history["messages"].size(), 2u);
    EXPECT_EQ(history["messages"][1]["hidden"], true);
    // The client has not closed its websocket at this point, so the server has to stop with result
    // 0 without waiting for it to do so.
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace zd
