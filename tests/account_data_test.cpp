// Personal data export, account deletion and the administrator's account tools, through the real
// server; the row reader and the tombstone names also directly on a database.
#include "routes/account_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "disk_space.hpp"
#include "lib.hpp"
#include "memory_budget.hpp"
#include "openapi.hpp"
#include "ops.hpp"
#include "routes/admin_accounts.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "routes/projects.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"
#include "temp_file.hpp"
#include "tokens.hpp"

namespace zd {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using test::bearer;
using test::bearer_json;
using test::HttpResponse;
using test::TestServer;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One password serves sign_up, the second login in admin and the default argument of delete_me, so
// a test that wants a refusal has to pass a different one explicitly. The array-form deletion
// request sends this constant as well.
constexpr const char* kPassword = "correct horse battery";

// Settings shared by each World. The rate limits are raised because one test sends many requests
// from the same loopback address within a minute. The public URL is what the export's "server"
// member and the account links are compared with, so changing it here means changing those
// expectations too.
test::ServerOptions options() {
    test::ServerOptions o;
    o.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"},
             {"ZD_REVEV_RATE_API_PER_MIN", "100000"},
             {"ZD_REVEV_PUBLIC_URL", "https://sync.example.org"}};
    return o;
}

// Compares the whole body, not just the code. nlohmann::json sorts object keys, so the expected
// text is the compact form with "error" before "message", and an additional member, different
// spacing or changed wording fails the check. `what` only labels the failure in loops and repeated
// calls.
void expect_error(const HttpResponse& r, int status, const std::string& code, const std::string& message,
                  const std::string& what = {}) {
    EXPECT_EQ(r.status, status) << what << " " << r.body;
    EXPECT_EQ(r.body, json({{"error", code}, {"message", message}}).dump()) << what;
}

// A signed-up account.
struct Account {
    std::string id;
    std::string name;
    // The token from the latest sign-in the helpers made. It stays here after the account is
    // deleted, which lets the deletion test show that the old token is answered with 401.
    std::string token;
    std::string personal_team;
};

// The server with a second connection to its database for arranging and inspecting rows.
struct World {
    // The server has to be declared before the database connection: members are built in this
    // order and `db` opens a file in the server's data directory. On destruction the order
    // reverses, so the connection closes before the server goes away.
    TestServer srv{options()};
    Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");

    // Registers through the API, so the account gets whatever rows the real registration writes,
    // then looks up the personal team on the second connection, since the test takes only the user
    // id and the access token from the response.
    Account sign_up(const std::string& name) {
        auto r = srv.request("POST", "/api/auth/register", {{"content-type", "application/json"}},
                             json({{"username", name}, {"password", kPassword}}).dump());
        EXPECT_EQ(r.status, 201) << r.body;
        const auto b = json::parse(r.body);
        // The initialisers follow the field order of Account: id, name, token, personal_team. The
        // last one starts empty and is filled by the query below, which needs the id just read.
        Account a{b["user"]["id"], name, b["access_token"], ""};
        a.personal_team = text("SELECT t.id FROM teams t JOIN members m ON m.team_id = t.id "
                               "WHERE m.user_id = ?1 AND t.personal = 1",
                               {a.id});
        return a;
    }
    // Promotes the account with a direct update. The returned Account carries the token of the
    // second login; the session made at sign-up remains in the database, so an administrator made
    // here has two session rows.
    Account admin(const std::string& name) {
        Account a = sign_up(name);
        exec("UPDATE users SET is_admin = 1 WHERE id = ?1", {a.id});
        // The flag is read with the session, so sign in again.
        auto r = srv.request("POST", "/api/auth/login", {{"content-type", "application/json"}},
                             json({{"username", name}, {"password", kPassword}}).dump());
        EXPECT_EQ(r.status, 200) << r.body;
        a.token = json::parse(r.body)["access_token"];
        return a;
    }
    // Runs each statement in a transaction of its own and waits for it, so rows arranged by a test
    // are in place before its next request to the server.
    void exec(const std::string& sql, const Params& p = {}) {
        db.run_sync([&](Tx& tx) { tx.exec(sql, p); });
    }
    std::int64_t count(const std::string& sql, const Params& p = {}) { return test::count(db, sql, p); }
    // Gives the first column of the first row. A query without a row records a test failure but
    // returns an empty string, so the test goes on and later comparisons show what else is wrong.
    std::string text(const std::string& sql, const Params& p = {}) {
        auto v = db.run_sync([&](Tx& tx) { return tx.row(sql, p, [](const Row& r) { return r.text(0); }); });
        EXPECT_TRUE(v.has_value()) << sql;
        return v.value_or("");
    }
    std::optional<std::string> opt_text(const std::string& sql, const Params& p = {}) {
        auto v = db.run_sync([&](Tx& tx) { return tx.row(sql, p, [](const Row& r) { return r.opt_text(0); }); });
        return v ? *v : std::nullopt;
    }

    // A team of `owner` with further members.
    std::string team(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
        // The id is derived from the name so that tests can write it into expected text: "band"
        // becomes "team-band". Names must therefore differ within one World. The fixed 0 and 1 for
        // personal and created_at also reappear in the export's expected team entry.
        const std::string id = "team-" + name;
        exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, ?2, 0, 1)", {id, name});
        // Members are inserted directly, bypassing the API's rules on roles. This makes unusual
        // teams possible, such as one whose single member is an editor and which has no owner at
        // all.
        for (const auto& [uid, role] : members)
            exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3)", {id, uid, role});
        return id;
    }
    // A project created and pushed through the API: its id.
    std::string project(const Account& a, const std::string& team, const std::string& name, int pushes = 1) {
        // Creates the project with an empty snapshot and then makes `pushes` separate pushes. Push
        // i is based on revision i and sets key "k<i>" to i, so three pushes leave the project at
        // revision 3 with k0=0, k1=1 and k2=2. With pushes = 0 the project stays at its initial
        // state.
        auto r = srv.request("POST", "/api/teams/" + team + "/projects", bearer_json(a.token),
                             json({{"name", name}, {"snapshot", json::object()}}).dump());
        EXPECT_EQ(r.status, 201) << r.body;
        const std::string pid = json::parse(r.body)["id"];
        for (int i = 0; i < pushes; ++i) {
            // The outer json::array keeps this a list of one operation, and the braces around the
            // key make the path a one-element array, so the request carries "path":["k0"] rather
            // than a bare string.
            json ops = json::array({{{"op", "set"}, {"path", {"k" + std::to_string(i)}}, {"value", i}}});
            auto p = srv.request("POST", "/api/projects/" + pid + "/ops", bearer_json(a.token),
                                 json({{"client_id", "c1"}, {"base_rev", i}, {"ops", ops}}).dump());
            EXPECT_EQ(p.status, 200) << p.body;
        }
        return pid;
    }
    // Sends the named JSON form of the deletion request. The confirmation comes before the
    // password in the parameter list, so that most calls can leave the password at its correct
    // default and vary only the confirmation.
    HttpResponse delete_me(const Account& a, const std::string& confirm, const std::string& password = kPassword) {
        return srv.request("DELETE", "/api/me", bearer_json(a.token),
                           json({{"password", password}, {"confirm_username", confirm}}).dump());
    }
};

// A blocking project websocket client that gives up after a few seconds.
class Socket {
public:
    // The TCP connect blocks, while the websocket handshake is started asynchronously so that
    // run() can limit its duration. The result of run() is not needed here: on a timeout it closes
    // the socket, the handshake handler then completes with an error, and `ec` leaves open_ false.
    Socket(std::uint16_t port, const std::string& target) : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // Preset to an error so that the handshake counts as failed unless its handler has run and
        // stored success.
        beast::error_code ec = asio::error::timed_out;
        ws_.async_handshake("127.0.0.1", target, [&](beast::error_code e) { ec = e; });
        run();
        open_ = !ec;
    }
    bool open() const { return open_; }
    // Returns one message, or nothing when the read fails or takes longer than the limit in run().
    // The reason for an empty result is kept in end_, which closed_by_server() examines
    // afterwards.
    std::optional<std::string> next() {
        beast::flat_buffer b;
        beast::error_code ec = asio::error::timed_out;
        ws_.async_read(b, [&](beast::error_code e, std::size_t) { ec = e; });
        // After a timeout run() has closed the socket itself, so the read handler has already
        // overwritten `ec` with the resulting abort error. Setting it back to timed_out records
        // the real cause and keeps a silent server from looking like one that ended the
        // connection.
        if (!run()) ec = asio::error::timed_out;
        if (ec) {
            end_ = ec;
            return std::nullopt;
        }
        return beast::buffers_to_string(b.data());
    }
    // Reads until the connection ends; true when the server closed it.
    bool closed_by_server() {
        // Throws away messages still queued before the close. Each read has its own time limit, so
        // the loop ends either with the connection or with the first quiet period of five seconds.
        while (next()) {
        }
        // Beast reports this particular error after a websocket closing handshake. A timeout or a
        // connection that simply breaks off gives another error and therefore false, so the tests
        // using this demand an orderly close and not just a dead socket.
        return end_ == websocket::error::closed;
    }

private:
    // Drives the one operation started by the caller. True means its handler has completed, with
    // success or an error; false means the time ran out and the socket was closed. Once false has
    // been returned the connection cannot be used again.
    bool run() {
        // An io_context that has run out of work stays stopped, and further runs return at once
        // until it is restarted. Without this the second read on a Socket would not be processed.
        ioc_.restart();
        ioc_.run_for(std::chrono::seconds(5));
        // run_for returns both when the work is finished and when the time is up. Only in the
        // first case is the context stopped, which is how the two are told apart.
        if (ioc_.stopped()) return true;
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
        ioc_.restart();
        // Closing the socket cancels the pending operation, but its handler still has to run. It
        // refers to local variables of the caller, such as the buffer and error code in next(), so
        // it must finish before this function returns and those variables disappear.
        ioc_.run();
        return false;
    }
    // Declared before the stream because the stream is constructed with it and must also be
    // destroyed before it.
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    bool open_ = false;
    beast::error_code end_;
};

// Fetches a ticket with the account's bearer token and puts it in the websocket URL; the handshake
// itself carries no authorization header. The greeting is read here, so a test that receives the
// socket knows that the server has accepted it, and its later reads start after the "hello"
// message.
std::unique_ptr<Socket> open_socket(World& w, const Account& a, const std::string& pid) {
    auto t = w.srv.request("POST", "/api/projects/" + pid + "/ws-ticket", bearer(a.token));
    EXPECT_EQ(t.status, 200) << t.body;
    auto s = std::make_unique<Socket>(w.srv.port(),
                                      "/api/projects/" + pid + "/ws?ticket=" + json::parse(t.body)["ticket"].get<std::string>());
    EXPECT_TRUE(s->open());
    // The fallback "{}" turns a missing greeting into an object without a type, so the comparison
    // fails with a readable message instead of the parser throwing on empty text.
    EXPECT_EQ(json::parse(s->next().value_or("{}"))["type"], "hello");
    return s;
}

// Takes ordered_json because that type keeps the members in the order of the received text. Plain
// json would sort them and hide a wrong order, for instance in the link response, where "url"
// comes before "token" and "expires_at".
std::vector<std::string> keys_of(const ordered& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

// Today's date for the expected attachment name. The buffer has room to spare: a date such as
// 2024-02-29 takes ten characters and the terminator.
std::string utc_date() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// ---- export ---------------------------------------------------------------------------------

TEST(Export, EveryTableOfTheUserKeyByKey) {
    World w;
    Account erin = w.sign_up("erin");
    Account finn = w.sign_up("finn");
    // A shared team tests both sides of the rule: Erin's membership belongs in her export, with
    // her role, while the projects of that team do not.
    const std::string shared = w.team("band", {{erin.id, "owner"}, {finn.id, "editor"}});
    // "Song" gets three pushes, so its exported state has to be rebuilt from stored operations and
    // not just copied from the empty starting snapshot. "Gone" is deleted through the API right
    // away and must be absent from the project list.
    const std::string song = w.project(erin, erin.personal_team, "Song", 3);
    const std::string gone = w.project(erin, erin.personal_team, "Gone", 0);
    ASSERT_EQ(w.srv.request("DELETE", "/api/projects/" + gone, bearer(erin.token)).status, 204);
    w.project(erin, shared, "Band song", 1);  // a shared team's project: not exported

    w.exec("INSERT INTO user_settings (user_id, email_digest, locale) VALUES (?1, 'off', 'cs')", {erin.id});
    w.exec("INSERT INTO community_authors (user_id, bio, updated_at) VALUES (?1, 'I sing', 5)", {erin.id});
    // Item it1 has tags that parse as JSON and it2 has tags that do not, to cover both
    // conversions. The item "other" is Finn's: it must not appear among Erin's items, but her like
    // and her report refer to it.
    w.exec("INSERT INTO community_items (id, kind, author_id, name, summary, description, license, tags, version, "
           "status, likes, downloads, created_at, updated_at) VALUES "
           "('it1', 'palette', ?1, 'Warm', 's', 'd', 'cc-by-4.0', '[\"red\",\"warm\"]', 2, 'public', 1, 7, 10, 20), "
           "('it2', 'pattern', ?1, 'Odd', '', '', 'cc0-1.0', 'not json', 1, 'hidden', 0, 0, 30, 30), "
           "('other', 'palette', ?2, 'Theirs', '', '', 'cc0-1.0', '[]', 1, 'public', 0, 0, 5, 5)",
           {erin.id, finn.id});
    // Version 2 is inserted before version 1, so the ascending order expected later cannot come
    // from insertion order. The data of version 1 is a lone brace, which is not valid JSON and has
    // to be exported as plain text, while version 2 is exported as an object.
    w.exec("INSERT INTO community_versions (item_id, version, name, changelog, data, blobs, size, sha256, created_at) "
           "VALUES ('it1', 2, 'Warm', 'more', '{\"colors\":[1,2]}', '[\"b1\"]', 3, 'h2', 21), "
           "('it1', 1, 'Warm', '', '{', '[]', 1, 'h1', 11), "
           "('other', 1, 'Theirs', '', '{}', '[]', 1, 'h3', 5)");
    w.exec("INSERT INTO community_likes (item_id, user_id, created_at) VALUES ('other', ?1, 40)", {erin.id});
    w.exec("INSERT INTO community_reports (id, item_id, reporter_id, reason, detail, created_at) "
           "VALUES ('r1', 'other', ?1, 'spam', 'ads', 41)",
           {erin.id});
    // m2 is deleted and hidden but is still Erin's own text, so it is expected in full with both
    // flags. Its anchor holds JSON text that must stay a string. m3 is Finn's and must not be
    // listed, although a report and a notification of Erin's point to it.
    w.exec("INSERT INTO messages (id, scope, scope_id, team_id, author_id, body, anchor, reply_to, created_at, "
           "edited_at, deleted, hidden) VALUES "
           "('m1', 'team', ?2, ?2, ?1, 'hello', NULL, NULL, 50, NULL, 0, 0), "
           "('m2', 'project', ?3, ?2, ?1, 'gone text', '{\"x\":1}', 'm1', 51, 52, 1, 1), "
           "('m3', 'team', ?2, ?2, ?4, 'theirs', NULL, NULL, 53, NULL, 0, 0)",
           {erin.id, shared, song, finn.id});
    w.exec("INSERT INTO message_reports (id, message_id, reporter_id, reason, detail, created_at) "
           "VALUES ('mr1', 'm3', ?1, 'abuse', '', 54)",
           {erin.id});
    // The title looks like a JSON array but is expected back as the string "[1]", because title is
    // not among the columns whose text is parsed. The actor is stored here too, and the expected
    // entry below does not contain it.
    w.exec("INSERT INTO notifications (id, user_id, kind, actor_id, scope, scope_id, message_id, title, excerpt, "
           "created_at, read_at) VALUES ('n1', ?1, 'mention', ?2, 'team', ?3, 'm3', '[1]', 'theirs', 60, 61)",
           {erin.id, finn.id, shared});
    w.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES ('aa11', 3, 'application/json', 1)");
    // The same blob is recorded for two teams, both times as created by Erin. The export is
    // expected to list its hash once, not once per team.
    w.exec("INSERT INTO team_blobs (team_id, sha256, created_at, created_by) VALUES (?1, 'aa11', 1, ?3), "
           "(?2, 'aa11', 2, ?3)",
           {erin.personal_team, shared, erin.id});

    auto r = w.srv.get("/api/me/export", bearer(erin.token));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"zendrofax-export-erin-" + utc_date() + ".json\"");
    const ordered doc = ordered::parse(r.body);
    // Two-space indentation, keys sorted at every depth, no newline at the end.
    EXPECT_EQ(r.body, json::parse(r.body).dump(2));
    // These names are in alphabetical order because the export sorts its keys. A new section in
    // the export has to be added at its sorted place here, and the comparison also fails for a
    // section that disappears.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"account", "audit", "community_items", "community_versions",
                                                      "exported_at", "format", "format_version", "likes", "messages",
                                                      "notifications", "profile", "projects", "reports", "server",
                                                      "sessions", "settings", "teams", "uploaded_blobs"}));
    EXPECT_EQ(doc["format"], "zendrofax-cloud-export");
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["server"], "https://sync.example.org");
    // A rough lower bound that also checks the unit: a time in seconds would be about a thousand
    // times smaller than this number of milliseconds.
    EXPECT_GT(doc["exported_at"].get<std::int64_t>(), 1700000000000);

    // The account section must say the same as GET /api/me. Converting to plain json here and in
    // the comparisons below removes the member order from the question, as that order was already
    // checked on the raw text.
    EXPECT_EQ(json(doc["account"]), json::parse(w.srv.get("/api/me", bearer(erin.token)).body));
    EXPECT_EQ(doc["profile"]["username"], "erin");
    EXPECT_EQ(doc["profile"]["bio"], "I sing");
    EXPECT_EQ(json(doc["settings"]), json({{"email_digest", "off"}, {"locale", "cs"}}));

    // The order of the teams is not part of what is tested, so a copy is sorted by the personal
    // flag: index 0 is then the shared team with personal = 0, and index 1 is Erin's personal
    // team.
    json teams = doc["teams"];
    std::sort(teams.begin(), teams.end(), [](const json& a, const json& b) { return a["personal"] < b["personal"]; });
    ASSERT_EQ(teams.size(), 2u);
    EXPECT_EQ(teams[0], json::parse(R"({"created_at":1,"id":"team-band","name":"band","personal":0,"role":"owner"})"));
    EXPECT_EQ(teams[1]["id"], erin.personal_team);
    EXPECT_EQ(teams[1]["personal"], 1);
    EXPECT_EQ(teams[1]["role"], "owner");

    // Signing up created the single session. The exact key list shows which columns may leave the
    // server: times, address and the revoked flag, but no token or hash. The exported
    // refresh_expires_at is the database column refresh_exp.
    ASSERT_EQ(doc["sessions"].size(), 1u);
    EXPECT_EQ(keys_of(doc["sessions"][0]), (std::vector<std::string>{"created_at", "ip", "refresh_expires_at", "revoked"}));
    EXPECT_EQ(doc["sessions"][0]["revoked"], 0);
    EXPECT_EQ(doc["sessions"][0]["refresh_expires_at"],
              w.count("SELECT refresh_exp FROM sessions WHERE user_id = ?1", {erin.id}));

    // One entry is left from three projects: the deleted one and the one in the shared team are
    // both excluded.
    ASSERT_EQ(doc["projects"].size(), 1u) << doc["projects"].dump();
    const auto& p = doc["projects"][0];
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"created_at", "id", "name", "rev", "snapshot", "updated_at"}));
    EXPECT_EQ(p["id"], song);
    EXPECT_EQ(p["name"], "Song");
    EXPECT_EQ(p["rev"], 3);
    // The exported state is compared with what the state endpoint returns for the same revision,
    // so both ways of rebuilding revision 3 from snapshot and operations must agree. The k2 check
    // then makes sure the last of the three pushes is really included.
    EXPECT_EQ(json(p["snapshot"]),
              json::parse(w.srv.get("/api/projects/" + song + "/state?rev=3", bearer(erin.token)).body)["snapshot"]);
    EXPECT_EQ(p["snapshot"]["k2"], 2);

    // The raw string is interrupted to insert the id of the project, which is generated at run
    // time: the first part ends just inside the opening quote of scope_id and the second begins
    // with the closing one. Messages are expected oldest first.
    EXPECT_EQ(json(doc["messages"]), json::parse(R"([
        {"anchor":null,"body":"hello","created_at":50,"deleted":0,"edited_at":null,"hidden":0,"id":"m1",
         "reply_to":null,"scope":"team","scope_id":"team-band"},
        {"anchor":"{\"x\":1}","body":"gone text","created_at":51,"deleted":1,"edited_at":52,"hidden":1,"id":"m2",
         "reply_to":"m1","scope":"project","scope_id":")" + song + R"("}])"));
    EXPECT_EQ(json(doc["notifications"]), json::parse(R"([{"created_at":60,"excerpt":"theirs","id":"n1",
        "kind":"mention","message_id":"m3","read_at":61,"scope":"team","scope_id":"team-band","title":"[1]"}])"));
    // Tags appear as an array for it1 and as the original string for it2, so a column that fails
    // to parse loses nothing and does not make the export fail.
    EXPECT_EQ(json(doc["community_items"]), json::parse(R"([
        {"created_at":10,"description":"d","downloads":7,"id":"it1","kind":"palette","license":"cc-by-4.0","likes":1,
         "name":"Warm","status":"public","summary":"s","tags":["red","warm"],"updated_at":20,"version":2},
        {"created_at":30,"description":"","downloads":0,"id":"it2","kind":"pattern","license":"cc0-1.0","likes":0,
         "name":"Odd","status":"hidden","summary":"","tags":"not json","updated_at":30,"version":1}])"));
    EXPECT_EQ(json(doc["community_versions"]), json::parse(R"([
        {"blobs":[],"changelog":"","created_at":11,"data":"{","item_id":"it1","name":"Warm","sha256":"h1","version":1},
        {"blobs":["b1"],"changelog":"more","created_at":21,"data":{"colors":[1,2]},"item_id":"it1","name":"Warm",
         "sha256":"h2","version":2}])"));
    EXPECT_EQ(json(doc["likes"]), json::parse(R"([{"created_at":40,"item_id":"other"}])"));
    // Reports on items and on messages come from two tables and are joined into one list, where
    // target_type tells them apart and target_id holds the item or message id.
    EXPECT_EQ(json(doc["reports"]), json::parse(R"([
        {"created_at":41,"detail":"ads","reason":"spam","target_id":"other","target_type":"item"},
        {"created_at":54,"detail":"","reason":"abuse","target_id":"m3","target_type":"message"}])"));
    EXPECT_EQ(json(doc["uploaded_blobs"]), json::parse(R"(["aa11"])"));
    // Registration, project work, newest first; the export's own row comes after the document.
    ASSERT_FALSE(doc["audit"].empty());
    EXPECT_EQ(keys_of(doc["audit"][0]), (std::vector<std::string>{"action", "at", "detail", "ip", "target"}));
    // Newest first puts the registration, Erin's earliest action, at the end. The next check
    // confirms that the export being read does not mention itself.
    EXPECT_EQ(doc["audit"].back()["action"], "auth.register");
    for (const auto& a : doc["audit"]) EXPECT_NE(a["action"], "account.export");
    const auto audit_rows = w.count("SELECT COUNT(*) FROM audit WHERE user_id = ?1", {erin.id});
    // The count is taken after the request, when the export has added its own audit row. A
    // document with six audit entries therefore goes with seven rows in the table.
    EXPECT_EQ(static_cast<std::int64_t>(doc["audit"].size()) + 1, audit_rows);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE user_id = ?1 AND action = 'account.export' "
                      "AND ip = '127.0.0.1' AND team_id IS NULL AND target IS NULL AND detail IS NULL",
                      {erin.id}),
              1);

    // The second export shows the first one's audit row at the front, which confirms both that the
    // row was stored and that the newest entry comes first.
    auto again = w.srv.get("/api/me/export", bearer(erin.token));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body)["audit"][0]["action"], "account.export");
    // Nothing secret leaves the server.
    for (const char* secret : {"pw_hash", "argon2", "refresh_hash", "access_hash"})
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;

    EXPECT_EQ(w.srv.get("/api/me/export").status, 401);
}

TEST(Export, NewAccountLimitsAndUnreadableStates) {
    World w;
    Account ned = w.sign_up("ned");
    auto first = json::parse(w.srv.get("/api/me/export", bearer(ned.token)).body);
    for (const char* empty : {"community_items", "community_versions", "likes", "messages", "notifications", "projects",
                              "reports", "uploaded_blobs"})
        EXPECT_EQ(first[empty], json::array()) << empty;
    // The test stores no settings for this account, so these values are the defaults the export
    // gives a user who has not chosen any.
    EXPECT_EQ(first["settings"], json({{"email_digest", "daily"}, {"locale", "en"}}));
    EXPECT_EQ(first["profile"]["stats"].is_object(), true);
    EXPECT_EQ(first["teams"].size(), 1u);
    EXPECT_EQ(first["sessions"].size(), 1u);

    // A project whose snapshots are gone exports with a null state; the audit holds the newest 5000.
    const std::string pid = w.project(ned, ned.personal_team, "Lost", 2);
    // Removes the snapshots the state is rebuilt from, while the project row and its revision
    // number stay. One unreadable project must not fail the whole export: it is listed with
    // revision 2 and a null state.
    w.exec("DELETE FROM snapshots WHERE project_id = ?1", {pid});
    // All 6000 rows go into one transaction, which is far quicker than one each. Their `at` values
    // run from 0 to 5999, much older than the real time stored at registration, yet they are
    // expected first, so the export orders by insertion and not by that column.
    w.db.run_sync([&](Tx& tx) {
        for (int i = 0; i < 6000; ++i)
            tx.exec("INSERT INTO audit (at, user_id, action, detail) VALUES (?1, ?2, 'test.fill', ?3)",
                    Params{i, ned.id, std::to_string(i)});
    });
    auto r = w.srv.get("/api/me/export", bearer(ned.token));
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = json::parse(r.body);
    ASSERT_EQ(doc["projects"].size(), 1u);
    EXPECT_TRUE(doc["projects"][0]["snapshot"].is_null());
    EXPECT_EQ(doc["projects"][0]["rev"], 2);
    // The newest 5000 rows are kept. Counting down from detail 5999 at index 0, index 4999 holds
    // 5999 - 4999 = 1000, and the fill rows 0 to 999 are cut off together with the older real
    // entries.
    ASSERT_EQ(doc["audit"].size(), 5000u);
    EXPECT_EQ(doc["audit"][0]["detail"], "5999");
    EXPECT_EQ(doc["audit"][4999]["detail"], "1000");
}

TEST(Export, TheFileHoldsTheSameTextAsTheDocumentWrittenWhole) {
    // Deep, wide and larger than the writer's pieces, with text that needs escaping.
    json doc = json::object();
    // The first push_back turns the absent "projects" member, which starts as null, into an array.
    // The names mix quotes, line breaks and a two-byte character so that escapes and multi-byte
    // text can fall anywhere in the output, including where one piece ends and the next begins.
    for (int i = 0; i < 3000; ++i)
        doc["projects"].push_back({{"name", "Sprite \"" + std::to_string(i) + "\"\n\u00e9"}, {"x", i * 0.5}, {"nested", {{"a", {{"b", {1, 2}}}}}}});
    doc["empty"] = json::object();
    doc["list"] = json::array();
    // Declared before the temporary files so that the directory is still there when they are
    // destroyed.
    const test::TempDir dir;
    TempFile file(dir.path());
    routes::account::write_export(doc, file);
    const std::string whole = routes::account::export_text(doc);
    // Comparing the size first gives a short message when bytes are missing or doubled; the full
    // comparison that follows would print both texts.
    EXPECT_EQ(file.size(), whole.size());
    EXPECT_EQ(file.read(0, file.size()), whole);
    // Text that cannot be written fails as before.
    TempFile other(dir.path());
    // The byte 0xFF cannot occur in UTF-8, and nlohmann's serializer throws its own exception for
    // such text. The test expects the writer to turn that into an ApiError, so callers have one
    // kind of failure to handle.
    EXPECT_THROW(routes::account::write_export(json{{"bad", std::string("\xff")}}, other), ApiError);
}

// The writer in parts gives the bytes of the whole document written at once, wherever the
// projects stand among the members and whatever their states hold.
TEST(Export, WrittenInPartsTheSameBytesAsTheWholeDocument) {
    // Collects the values whose formatting is easiest to get wrong when a state is indented inside
    // a larger document: empty containers, which have no inner lines, nested nulls, escapes, a
    // fraction, a large exponent and a negative number.
    const json tricky = json::parse(R"({"name":"Sprite \"1\"\n\u00e9","x":0.5,"list":[],"empty":{},
        "nested":{"a":{"b":[1,{"c":null}]}},"big":1e300,"neg":-3,"flag":true})");
    // A large state: the strings alone come to 4000 times 40, or 160000 characters, so it is not
    // written in one small step.
    json many = json::array();
    for (int i = 0; i < 4000; ++i) many.push_back({{"i", i}, {"s", std::string(40, static_cast<char>('a' + i % 26))}});
    // The null snapshot marks the place where the writer inserts the state passed to it later. The
    // other members are written as they stand in the frame.
    const json entry = {{"created_at", 1}, {"id", "p"}, {"name", "Name \"q\""}, {"rev", 3}, {"snapshot", nullptr},
                        {"updated_at", 2}};
    struct Case {
        const char* what;
        json frame;                // "projects" entries with null states
        std::vector<json> states;  // in order
    };
    // The number of states has to match the number of project entries, so three entries go with
    // three states. The cases move "projects" to the front, middle and end of the sorted members,
    // because the commas and closing brackets around it differ, and a state can also be null, an
    // array or plain text.
    const std::vector<Case> cases = {
        {"no projects", {{"account", {{"id", "u"}}}, {"projects", json::array()}, {"teams", json::array()}}, {}},
        {"projects among other members",
         {{"account", {{"id", "u"}}}, {"audit", json::array({{{"at", 1}}})}, {"projects", {entry, entry, entry}},
          {"reports", json::array()}, {"settings", {{"locale", "en"}}}},
         {tricky, nullptr, many}},
        {"projects last", {{"a", 1}, {"projects", {entry}}}, {json::object()}},
        {"projects first and alone", {{"projects", {entry, entry}}}, {json::array(), "text"}},
    };
    const test::TempDir dir;
    for (const auto& c : cases) {
        // Builds the reference by placing each state in its entry of a copy of the frame, then
        // writing the result in one go.
        json whole = c.frame;
        for (std::size_t i = 0; i < c.states.size(); ++i) whole["projects"][i]["snapshot"] = c.states[i];
        routes::account::ExportWriter writer(dir.path());
        // The writer is used in a fixed order: the frame once, then one project() call per entry
        // in the frame's order, then finish(), which hands over the file.
        writer.frame(c.frame);
        for (const auto& state : c.states) writer.project(state);
        const auto file = writer.finish();
        EXPECT_EQ(file->read(0, file->size()), routes::account::export_text(whole)) << c.what;
    }
    // A state that cannot be written fails as the whole document does.
    routes::account::ExportWriter writer(dir.path());
    writer.frame({{"projects", {entry}}});
    // The frame itself is valid, so the failure is expected from the project() call that carries
    // the bad text and not earlier.
    EXPECT_THROW(writer.project(json{{"bad", std::string("\xff")}}), ApiError);
}

// In-process, so that the budget's figures are the server's own: each project's state is read,
// rebuilt and written under a charge for it alone, and the file holds the bytes of the whole
// document written at once.
TEST(Export, OneProjectStateAtATimeWithinTheBudget) {
    // Uses the application state directly, without a server thread, because the test reads and
    // replaces the budget and the disk figures that the request handler works with.
    test::TestState t;
    AppState& st = t.state();
    zd::auth::AuthUser owner;
    owner.user_id =
        st.db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, "pia", "Pia", std::nullopt, "x", false); });
    owner.username = "pia";
    // The team is inserted by hand and marked personal, which is what makes its projects part of
    // the export. Only the id is needed later, to create the projects in it.
    const std::string tid = st.db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('personal-pia', 'Pia', 1, 1)");
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES ('personal-pia', ?1, 'owner')",
                Params{owner.user_id});
        return std::string("personal-pia");
    });
    // Three projects of about a megabyte each: a snapshot and operations on top of it.
    std::vector<std::string> pids;
    // Each project starts with 4000 nodes in its snapshot. One push then adds 2000 nodes and
    // deletes one, leaving 4000 + 2000 - 1 = 5999, so its state can only be right if the
    // operations are applied. The x values depend on p, which keeps the three states different and
    // makes a mix-up visible.
    for (int p = 0; p < 3; ++p) {
        json nodes = json::object();
        for (int i = 0; i < 4000; ++i)
            nodes["n" + std::to_string(i)] = {{"x", i + p}, {"name", "Sprite \u00e9 " + std::to_string(i)}};
        const std::string pid = st.db.run_sync([&](Tx& tx) {
            const std::string text = json({{"nodes", nodes}}).dump();
            return routes::projects::create_in(tx, tid, owner, "P" + std::to_string(p), text).id;
        });
        std::vector<Op> list;
        for (int i = 0; i < 2000; ++i)
            list.push_back(Op::set({"nodes", "m" + std::to_string(i)}, json::array({i, p, "more"})));
        list.push_back(Op::del({"nodes", "n0"}));
        st.db.run_sync([&](Tx& tx) { return routes::projects::push_inner(tx, st, pid, owner, "c1", 0, list); });
        pids.push_back(pid);
    }
    std::uint64_t one = 0;
    for (const auto& pid : pids) {
        // The single push was based on revision 0, so revision 1 is the state the export has to
        // build. Text and tree are added because both are in memory while a state is rebuilt, and
        // the largest sum of the three projects is kept.
        const auto cost = st.db.run_sync([&](Tx& tx) { return routes::projects::stored_cost(tx, pid, 1); });
        one = std::max(one, cost.text + cost.tree);
    }
    // Guards the comparisons below: with states under one mebibyte, smaller unrelated charges
    // could blur the difference between holding one state and holding two.
    ASSERT_GT(one, std::uint64_t{1} << 20);
    const std::string token = test::session_token(st, owner.user_id);
    // The whole document as one transaction reads it, before the export adds its own audit row.
    json whole = st.db.run_sync([&](Tx& tx) { return routes::account::export_tx(tx, st, owner.user_id); });
    ASSERT_EQ(whole["projects"].size(), 3u);
    for (const auto& p : whole["projects"]) ASSERT_TRUE(p["snapshot"].is_object());

    // A fresh budget replaces the old one after the fixtures are built, so largest() reflects the
    // export alone. Its 16 MiB total is above the cost of one state, so the request is not refused
    // for lack of memory.
    st.budget = MemoryBudget(MemoryBudgetOptions{.total = 16 << 20, .floor = 64 << 10});
    http::Service service{st, routes::api_router(1 << 20)};  // it keeps the budget it is given
    const http::Response r = test::call(service, "GET", "/api/me/export", token);
    ASSERT_EQ(r.status, 200) << r.body;
    // The export has to arrive as a temporary file and not as a body held in memory, otherwise the
    // limits measured below would say little about the real memory use.
    ASSERT_TRUE(r.file && r.file->temp);
    const std::string body = r.file->temp->read(0, r.file->length);
    // The time of the export is the one member that must differ between the two documents, so it
    // is copied over before the byte-for-byte comparison.
    whole["exported_at"] = json::parse(body)["exported_at"];
    EXPECT_EQ(body, routes::account::export_text(whole));
    // The largest charge has to lie between one state and two. Three projects of similar size held
    // together would come to roughly three times `one`, and a state built without a charge would
    // leave the figure below it.
    EXPECT_GE(st.budget.largest(), one) << "a state is charged before it is built";
    EXPECT_LT(st.budget.largest(), 2 * one) << "never two states at once";
    // All memory charges must be returned once the response is ready, even though the response and
    // its file are still alive here.
    EXPECT_EQ(st.budget.available(), st.budget.total());

    // Its file counts against its client's share of the disk while it lives, and below the
    // reserve an export is refused like any other transfer.
    EXPECT_GE(st.blobs.space().held(), r.file->length);
    // Captured by reference in the probe below, so assigning a new value later changes what the
    // probe reports without installing another one.
    std::uint64_t free = std::uint64_t{4} << 30;
    st.blobs.space().probe_with([&free] { return std::optional<DiskFigures>(DiskFigures{std::uint64_t{4} << 30, free}); },
                                std::chrono::seconds(0));
    // One byte under the reserve for a disk of 4 GiB, the smallest shortage that must be refused.
    // The earlier request succeeded with the same user and projects, so the free space is what
    // makes the difference for the 507.
    free = DiskSpace::reserve_for(std::uint64_t{4} << 30) - 1;
    const http::Response full = test::call(service, "GET", "/api/me/export", token);
    EXPECT_EQ(full.status, 507);
    EXPECT_NE(full.body.find("no space left on the server's disk"), std::string::npos) << full.body;
}

TEST(Export, FileNameCarriesTheUtcDate) {
    using routes::account::export_file_name;
    // The time is in milliseconds. A value just before the epoch, -5, must also give 1970-01-01
    // and not the last day of 1969.
    EXPECT_EQ(export_file_name("ann", 0), "zendrofax-export-ann-1970-01-01.json");
    EXPECT_EQ(export_file_name("ann", -5), "zendrofax-export-ann-1970-01-01.json");
    // 2024-02-29 23:59:59.999 UTC, then the next millisecond.
    EXPECT_EQ(export_file_name("b.c", 1709251199999), "zendrofax-export-b.c-2024-02-29.json");
    EXPECT_EQ(export_file_name("b.c", 1709251200000), "zendrofax-export-b.c-2024-03-01.json");
}

TEST(JsonRows, StorageClassesAndParsingNames) {
    test::TempDb t;
    // Two rows with the same names show that the conversion depends on the stored type and the
    // column name. Reals and integers stay numbers, infinity becomes null because JSON has no such
    // value, and blobs become hexadecimal text. Text is parsed only under "tags", "data" and names
    // ending in "_json".
    auto rows = t.db.run_sync([](Tx& tx) {
        return routes::account::json_rows(
            tx,
            "SELECT 1.5, 9e999, x'00ff', NULL, '[1]', '[1]', ' {\"a\":2} ', '{', 42, '7' WHERE ?1 = 'u' "
            "UNION ALL SELECT -0.25, 1, x'', 'x', 'null', 'plain', '3', '4', 5, '6' WHERE ?1 = 'u'",
            "u", {"real", "inf", "blob", "nothing", "tags", "title", "preview_json", "data", "int", "x_json"});
    });
    ASSERT_EQ(rows.size(), 2u);
    // "tags" and "title" both hold the text [1], but only the first becomes an array. A "data"
    // value of a lone brace does not parse and stays text, and the text 7 under x_json becomes a
    // number.
    EXPECT_EQ(rows[0], json::parse(R"({"blob":"00ff","data":"{","inf":null,"int":42,"nothing":null,
        "preview_json":{"a":2},"real":1.5,"tags":[1],"title":"[1]","x_json":7})"));
    // Parsing accepts any JSON value, not just objects and arrays: the text null under "tags"
    // becomes a real null, and 3, 4 and 6 become numbers.
    EXPECT_EQ(rows[1], json::parse(R"({"blob":"","data":4,"inf":1,"int":5,"nothing":"x","preview_json":3,
        "real":-0.25,"tags":null,"title":"plain","x_json":6})"));
    // More names than columns: an internal failure, not a partial list.
    try {
        t.db.run_sync([](Tx& tx) { return routes::account::json_rows(tx, "SELECT ?1", "u", {"a", "b"}); });
        // Reached only if nothing was thrown; without it a call that returned a partial row would
        // pass the test unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 500);
    }
}

// ---- deletion -------------------------------------------------------------------------------

TEST(Deletion, TeamsProjectsAndLiveSockets) {
    // The teams below cover each outcome of a deletion: removed because the user is alone, kept
    // because another owner exists, kept because she is not an owner, and blocking because she is
    // the only owner among others.
    World w;
    Account dora = w.sign_up("dora");
    Account eli = w.sign_up("eli");
    Account fay = w.sign_up("fay");
    const std::string solo = w.team("solo", {{dora.id, "editor"}});           // only member: removed
    const std::string co = w.team("co", {{dora.id, "owner"}, {eli.id, "owner"}});  // another owner: stays
    const std::string guest = w.team("guest", {{eli.id, "owner"}, {dora.id, "editor"}});
    const std::string blocked = w.team("first", {{dora.id, "owner"}, {fay.id, "viewer"}});
    // An admin is not an owner, so Eli's role here does not help and the team blocks the deletion
    // until he is made an owner.
    const std::string blocked2 = w.team("second", {{dora.id, "owner"}, {eli.id, "admin"}});
    // Dora is a member of Gus's personal team: it stays without her.
    const std::string personal_eli = w.sign_up("gus").personal_team;
    w.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'viewer')", {personal_eli, dora.id});

    const std::string p_personal = w.project(dora, dora.personal_team, "Mine", 2);
    const std::string p_solo = w.project(dora, solo, "Solo", 1);
    const std::string p_solo_gone = w.project(dora, solo, "Solo gone", 0);
    // Marked deleted by a direct update, which leaves the row and its snapshots in place. They
    // have to disappear with the team all the same.
    w.exec("UPDATE projects SET deleted = 1 WHERE id = ?1", {p_solo_gone});
    const std::string p_co = w.project(dora, co, "Shared", 1);
    // s1 is written by Eli in a team that will be removed and goes with it. c1 and c2 are in a
    // team that stays, where only Dora's message may change.
    w.exec("INSERT INTO messages (id, scope, scope_id, team_id, author_id, body, created_at) VALUES "
           "('s1', 'team', ?1, ?1, ?2, 'in solo by eli', 1), ('c1', 'team', ?3, ?3, ?4, 'dora in co', 2), "
           "('c2', 'team', ?3, ?3, ?2, 'eli in co', 3)",
           {solo, eli.id, co, dora.id});
    w.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES ('bb', 1, 'x', 1)");
    w.exec("INSERT INTO team_blobs (team_id, sha256, created_at, created_by) VALUES (?1, 'bb', 1, ?2)", {solo, dora.id});
    w.exec("INSERT INTO shares (id, team_id, sha256, file_name, size, expires_at, created_at, created_by) "
           "VALUES ('sh', ?1, 'bb', 'f', 1, 9999999999999, 1, ?2)",
           {solo, dora.id});
    w.exec("INSERT INTO library_items (id, team_id, kind, name, version, updated_at, updated_by) "
           "VALUES ('li', ?1, 'palette', 'L', 1, 1, ?2)",
           {solo, dora.id});

    // Opened before the deletion so that the connections are live when their projects vanish; they
    // are checked for an orderly close afterwards.
    auto s_personal = open_socket(w, dora, p_personal);
    auto s_solo = open_socket(w, dora, p_solo);

    // Refusals first: they change nothing.
    expect_error(w.delete_me(dora, "dora2"), 400, "bad_request", "confirm_username does not match");
    expect_error(w.delete_me(dora, ""), 400, "bad_request", "confirm_username does not match");
    // Here the confirmation is right and the password wrong, the reverse of the requests above.
    // The answer is the general 401, the same for a wrong and for an empty password.
    expect_error(w.delete_me(dora, "dora", "wrong password!"), 401, "unauthorized", "authentication required");
    expect_error(w.delete_me(dora, "dora", ""), 401, "unauthorized", "authentication required");
    {
        // Surrounding white space and letter case are ignored in the confirmation: this one gets
        // past the check and reaches the ownership conflict, which is why a 409 and not a 400
        // comes back.
        auto r = w.delete_me(dora, " DoRa\t");
        // Both teams in one message, in the order the database reads them.
        const std::string a = "transfer ownership of these teams first: ";
        EXPECT_TRUE(r.body == json({{"error", "conflict"}, {"message", a + "first, second"}}).dump() ||
                    r.body == json({{"error", "conflict"}, {"message", a + "second, first"}}).dump())
            << r.body;
        EXPECT_EQ(r.status, 409);
    }
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM users WHERE id = ?1 AND deleted_at IS NULL", {dora.id}), 1);
    // Dora's seven memberships are her personal team, solo, co, guest, first, second and Gus's
    // personal team. If a refused deletion had already removed some of them, this count would be
    // lower.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM members WHERE user_id = ?1", {dora.id}), 7);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE action = 'account.delete'"), 0);

    // Hand the blocking teams over: one gains a second owner, the other loses its other member.
    w.exec("UPDATE members SET role = 'owner' WHERE team_id = ?1 AND user_id = ?2", {blocked2, eli.id});
    // This leaves Dora alone in "first", so the team no longer blocks and is now one of those
    // removed with her.
    w.exec("DELETE FROM members WHERE team_id = ?1 AND user_id = ?2", {blocked, fay.id});

    // A body in the array form, with the confirmation spaced and in capitals.
    auto r = w.srv.request("DELETE", "/api/me", bearer_json(dora.token), json::array({kPassword, "  DORA "}).dump());
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");

    // Sockets of removed projects end; the surviving team's project stays.
    EXPECT_TRUE(s_personal->closed_by_server());
    EXPECT_TRUE(s_solo->closed_by_server());
    // Eli can still open the project in the team he co-owns, so removal follows the team and not
    // the person who created the project.
    EXPECT_EQ(w.srv.get("/api/projects/" + p_co, bearer(eli.token)).status, 200);

    // Solo teams (personal, the shared one, and the team left with Dora alone) are gone with their
    // projects, messages by anyone, blobs links, shares and library.
    for (const auto& t : {dora.personal_team, solo, blocked})
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM teams WHERE id = ?1", {t}), 0) << t;
    // Includes the project that was already marked deleted. Revisions and snapshots are counted on
    // their own because they are separate tables that could be left behind when the project row
    // goes.
    for (const auto& p : {p_personal, p_solo, p_solo_gone}) {
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM projects WHERE id = ?1", {p}), 0);
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM revisions WHERE project_id = ?1", {p}), 0);
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM snapshots WHERE project_id = ?1", {p}), 0);
    }
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM messages WHERE id = 's1'"), 0);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM shares"), 0);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM library_items"), 0);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM team_blobs"), 0);
    // Only the team's link to the blob is removed. The blob's own row is still expected after the
    // deletion.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM blobs"), 1);
    // Teams with other members stay, without Dora.
    for (const auto& t : {co, guest, blocked2, personal_eli}) {
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM teams WHERE id = ?1", {t}), 1) << t;
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM members WHERE team_id = ?1 AND user_id = ?2", {t, dora.id}), 0) << t;
    }
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM projects WHERE id = ?1", {p_co}), 1);
    // Her message in a surviving team stays as an emptied, deleted row; Eli's is untouched.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM messages WHERE id = 'c1' AND body = '' AND deleted = 1"), 1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM messages WHERE id = 'c2' AND body = 'eli in co' AND deleted = 0"), 1);

    // The tombstone, and nothing left to sign in with.
    EXPECT_EQ(w.text("SELECT username FROM users WHERE id = ?1", {dora.id}), "deleted-" + dora.id.substr(0, 8));
    // The user row is kept and emptied, so references to its id, such as Dora's message in the
    // surviving team, still lead to a row. The address is cleared, and the account is disabled and
    // loses any administrator right.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM users WHERE id = ?1 AND display_name = 'Deleted user' AND email IS NULL "
                      "AND pw_hash = '!' AND disabled = 1 AND is_admin = 0 AND deleted_at IS NOT NULL",
                      {dora.id}),
              1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM sessions WHERE user_id = ?1", {dora.id}), 0);
    EXPECT_EQ(w.srv.get("/api/me", bearer(dora.token)).status, 401);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE action = 'account.delete' AND user_id = ?1 AND target = ?1 "
                      "AND ip = '' AND team_id IS NULL AND detail IS NULL",
                      {dora.id}),
              1);
    // Addresses are also wiped from Dora's older audit rows. The next check makes sure that the
    // rows themselves remain, so the history keeps what happened but not from where.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE user_id = ?1 AND ip IS NOT NULL AND ip <> ''", {dora.id}), 0);
    EXPECT_GT(w.count("SELECT COUNT(*) FROM audit WHERE user_id = ?1 AND action = 'auth.register'", {dora.id}), 0);
    // The name is free again.
    Account again = w.sign_up("dora");
    EXPECT_NE(again.id, dora.id);
}

TEST(Deletion, PrivateRowsAndCommunityContent) {
    World w;
    Account kim = w.sign_up("kim");
    Account lea = w.sign_up("lea");
    w.exec("INSERT INTO user_settings (user_id, email_digest, locale) VALUES (?1, 'off', 'cs')", {kim.id});
    w.exec("INSERT INTO community_authors (user_id, bio, updated_at) VALUES (?1, 'bio', 1)", {kim.id});
    // The counters are chosen for the check on returned likes: l1 starts at 2 and l0 at 0,
    // although Kim's like of l0 is stored below. k1 has a preview and a pending version so that
    // clearing them can be seen.
    w.exec("INSERT INTO community_items (id, kind, author_id, name, summary, description, license, tags, version, "
           "status, likes, created_at, updated_at, preview_sha, pending_version) VALUES "
           "('k1', 'palette', ?1, 'Mine', 'sum', 'desc', 'cc0-1.0', '[\"t\"]', 1, 'public', 3, 1, 1, 'ps', 2), "
           "('l1', 'palette', ?2, 'Liked', '', '', 'cc0-1.0', '[]', 1, 'public', 2, 1, 1, NULL, NULL), "
           "('l0', 'palette', ?2, 'Zero', '', '', 'cc0-1.0', '[]', 1, 'public', 0, 1, 1, NULL, NULL)",
           {kim.id, lea.id});
    // The search index is a table of its own, linked to the items by rowid. Rows inserted directly
    // do not reach it here, so the test fills it before it can check that one entry is removed.
    w.exec("INSERT INTO community_fts (rowid, name, summary, description, tags, author) "
           "SELECT rowid, name, summary, description, tags, 'x' FROM community_items");
    w.exec("INSERT INTO community_versions (item_id, version, name, changelog, data, blobs, size, sha256, created_at, "
           "preview_json) VALUES ('k1', 1, 'Mine', 'log', '{\"a\":1}', '[\"bb\"]', 1, 'h', 1, '{}'), "
           "('l1', 1, 'Liked', 'log', '{}', '[]', 1, 'h', 1, NULL)");
    w.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES ('bb', 1, 'x', 1)");
    w.exec("INSERT INTO community_blobs (sha256, item_id, version) VALUES ('bb', 'k1', 1)");
    w.exec("INSERT INTO community_tags (item_id, tag) VALUES ('k1', 't'), ('l1', 't')");
    w.exec("INSERT INTO community_likes (item_id, user_id, created_at) VALUES ('l1', ?1, 1), ('l0', ?1, 1), "
           "('k1', ?2, 1)",
           {kim.id, lea.id});
    w.exec("INSERT INTO messages (id, scope, scope_id, author_id, body, created_at) VALUES "
           "('km', 'item', 'l1', ?1, 'kim says', 1), ('lm', 'item', 'l1', ?2, 'lea says', 2)",
           {kim.id, lea.id});
    // One report is made by Kim and one is about Kim's item. Only the first counts as Kim's
    // private data and is removed.
    w.exec("INSERT INTO community_reports (id, item_id, reporter_id, reason, created_at) VALUES "
           "('cr1', 'l1', ?1, 'spam', 1), ('cr2', 'k1', ?2, 'spam', 1)",
           {kim.id, lea.id});
    w.exec("INSERT INTO message_reports (id, message_id, reporter_id, reason, created_at) VALUES "
           "('mr1', 'lm', ?1, 'spam', 1)",
           {kim.id});
    // The same division for notifications: n1 is addressed to Kim and goes, while n2 is addressed
    // to Lea and only names Kim as its cause, so it stays.
    w.exec("INSERT INTO notifications (id, user_id, kind, actor_id, created_at) VALUES "
           "('n1', ?1, 'mention', ?2, 1), ('n2', ?2, 'mention', ?1, 1)",
           {kim.id, lea.id});
    w.exec("INSERT INTO email_tokens (id, hash, kind, user_id, created_at, expires_at) VALUES "
           "('e1', 'hh', 'verify', ?1, 1, 2)",
           {kim.id});
    w.exec("INSERT INTO mail_outbox (kind, user_id, to_addr, subject, body_text, created_at, next_at) "
           "VALUES ('verify', ?1, 'k@example.org', 's', 'b', 1, 1)",
           {kim.id});

    // An administrator deletes Kim.
    Account root = w.admin("root");
    expect_error(w.srv.request("DELETE", "/api/admin/users/" + kim.id, bearer(lea.token)), 403, "forbidden",
                 "server administrators only");
    // An administrator cannot use this route for their own account and is sent to the ordinary
    // deletion, which asks for the password and the confirmation.
    expect_error(w.srv.request("DELETE", "/api/admin/users/" + root.id, bearer(root.token)), 400, "bad_request",
                 "delete your own account from the account settings");
    expect_error(w.srv.request("DELETE", "/api/admin/users/nobody", bearer(root.token)), 404, "not_found", "not found");
    auto r = w.srv.request("DELETE", "/api/admin/users/" + kim.id, bearer(root.token));
    ASSERT_EQ(r.status, 204) << r.body;
    expect_error(w.srv.request("DELETE", "/api/admin/users/" + kim.id, bearer(root.token)), 404, "not_found",
                 "not found", "a second deletion");
    // Exactly one row: neither the three refusals before the deletion nor the repeated one after
    // it may be recorded as a deletion.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE action = 'account.delete'"), 1);
    // Here the acting administrator is the user and Kim is the target, and the address is kept.
    // When users delete themselves, both ids are the same and the address is empty.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE action = 'account.delete' AND user_id = ?1 AND target = ?2 "
                      "AND ip = '127.0.0.1'",
                      {root.id, kim.id}),
              1);

    // Each query takes the same single parameter, so one loop covers the tables holding Kim's
    // private rows, and the query text names the table in a failure message.
    for (const char* sql : {"SELECT COUNT(*) FROM user_settings WHERE user_id = ?1",
                            "SELECT COUNT(*) FROM community_authors WHERE user_id = ?1",
                            "SELECT COUNT(*) FROM community_likes WHERE user_id = ?1",
                            "SELECT COUNT(*) FROM community_reports WHERE reporter_id = ?1",
                            "SELECT COUNT(*) FROM message_reports WHERE reporter_id = ?1",
                            "SELECT COUNT(*) FROM notifications WHERE user_id = ?1",
                            "SELECT COUNT(*) FROM email_tokens WHERE user_id = ?1",
                            "SELECT COUNT(*) FROM sessions WHERE user_id = ?1"})
        EXPECT_EQ(w.count(sql, {kim.id}), 0) << sql;
    // Left alone: mail already queued, notifications Kim caused, reports by others about Kim.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM mail_outbox WHERE user_id = ?1", {kim.id}), 1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM notifications WHERE id = 'n2'"), 1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_reports WHERE id = 'cr2'"), 1);
    // Likes taken back, never below zero; Lea's like of Kim's item stays.
    EXPECT_EQ(w.count("SELECT likes FROM community_items WHERE id = 'l1'"), 1);
    // Kim's like was stored while the counter was already 0. Taking it back without a limit would
    // give -1, so the subtraction has to stop at zero; l1 goes from 2 to 1 as usual.
    EXPECT_EQ(w.count("SELECT likes FROM community_items WHERE id = 'l0'"), 0);
    // Kim's item blanked and out of the search index; Lea's untouched.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_items WHERE id = 'k1' AND status = 'deleted' AND "
                      "status_reason = 'account deleted' AND name = '(deleted)' AND summary = '' AND description = '' "
                      "AND tags = '[]' AND preview_sha IS NULL AND preview_json IS NULL AND pending_version IS NULL "
                      "AND likes = 3"),
              1);
    // The version row stays, with its name, data, blob list and changelog replaced by empty
    // values, so the item keeps a version without keeping any of its content.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_versions WHERE item_id = 'k1' AND name = '(deleted)' AND "
                      "data = '{}' AND blobs = '[]' AND changelog = '' AND preview_json IS NULL"),
              1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_versions WHERE item_id = 'l1' AND changelog = 'log'"), 1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_blobs"), 0);
    // Both items carried the tag "t", so one remaining row means that only the tag of Kim's item
    // was removed.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_tags"), 1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_fts WHERE rowid = (SELECT rowid FROM community_items "
                      "WHERE id = 'k1')"),
              0);
    // Three items were indexed and one was deleted. The total of two shows that the entries of
    // Lea's items survived.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM community_fts"), 2);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM messages WHERE id = 'km' AND body = '' AND deleted = 1"), 1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM messages WHERE id = 'lm' AND body = 'lea says'"), 1);
    // The deleted account is gone for the administrator's tools too.
    for (const char* tool : {"verify-link", "reset-link", "enable"})
        expect_error(w.srv.request("POST", "/api/admin/users/" + kim.id + "/" + tool, bearer(root.token)), 404,
                     "not_found", "not found", tool);
}

TEST(Deletion, TombstoneNameTakenGetsALongerSuffix) {
    World w;
    Account a = w.sign_up("ada");
    // Repeats how the tombstone name is formed: the hyphens are dropped from the id before its
    // first digits are taken. Ids are generated, so the expected names have to be computed at run
    // time.
    const std::string hex = [&] {
        std::string h;
        for (char c : a.id)
            if (c != '-') h.push_back(c);
        return h;
    }();
    // Someone chose the usual tombstone name; an earlier tombstone holds the next one.
    Account squatter = w.sign_up("deleted-" + hex.substr(0, 8));
    // With the eight-digit and the nine-digit names both taken, the first free one has ten digits,
    // which is what the deletion is expected to choose. A taken name must lengthen the suffix and
    // not make the deletion fail.
    test::add_user(w.db, "older-tombstone", "deleted-" + hex.substr(0, 9), "Deleted user");
    ASSERT_EQ(w.delete_me(a, "ada").status, 204);
    EXPECT_EQ(w.text("SELECT username FROM users WHERE id = ?1", {a.id}), "deleted-" + hex.substr(0, 10));
    EXPECT_EQ(w.text("SELECT username FROM users WHERE id = ?1", {squatter.id}), "deleted-" + hex.substr(0, 8));
    // The squatter, deleted in turn, does not collide either.
    ASSERT_EQ(w.delete_me(squatter, squatter.name).status, 204);
    // Only the prefix is checked, because this suffix comes from the squatter's own generated id.
    EXPECT_EQ(w.text("SELECT username FROM users WHERE id = ?1", {squatter.id}).rfind("deleted-", 0), 0u);
}

TEST(Tombstone, NamesSkipHyphensAndEndAtTheWholeId) {
    test::TempDb t;
    const std::string id = "abcdef12-3456-4789-8abc-def012345678";
    t.add_user(id, "target", "T");
    // Asks for the name afresh on each call without storing it, so the same id can be tried
    // against different sets of taken names.
    auto name = [&] { return t.db.run_sync([&](Tx& tx) { return routes::account::tombstone_name(tx, id); }); };
    EXPECT_EQ(name(), "deleted-abcdef12");
    t.add_user("x1", "deleted-abcdef12", "X");
    t.add_user("x2", "deleted-abcdef123", "X");
    // Lengths 8 and 9 are taken, so ten digits are used. The ninth and tenth, 3 and 4, stand after
    // the first hyphen of the id, which shows that the hyphen is skipped and not counted.
    EXPECT_EQ(name(), "deleted-abcdef1234");
    // Every shorter name taken: the whole id without hyphens.
    const std::string whole = "abcdef12345647898abcdef012345678";
    // x1 and x2 hold the names with 8 and 9 digits, and this loop takes lengths 10 to 31. Only the
    // full 32 digits are left, the longest name there is for this id.
    for (std::size_t n = 10; n < whole.size(); ++n) t.add_user("y" + std::to_string(n), "deleted-" + whole.substr(0, n), "Y");
    EXPECT_EQ(name(), "deleted-" + whole);
    // Its own name never counts as taken.
    t.db.run_sync([&](Tx& tx) {
        // Frees the shortest name and gives it to the target itself. Asking again must return that
        // same name and not a longer one, so the search has to leave out the user's own row.
        tx.exec("DELETE FROM users WHERE id = 'x1'");
        tx.exec("UPDATE users SET username = 'deleted-abcdef12' WHERE id = ?1", Params{id});
    });
    EXPECT_EQ(name(), "deleted-abcdef12");
}

// ---- administrator tools ----------------------------------------------------------------------

TEST(AdminTools, LinksEnableAndRefusals) {
    World w;
    Account root = w.admin("root");
    Account mia = w.sign_up("mia");
    // Each tool goes through the same three refusals: no token, a token without administrator
    // rights, and an administrator naming an unknown user.
    for (const std::string path : {"/verify-link", "/reset-link", "/enable"}) {
        expect_error(w.srv.request("POST", "/api/admin/users/" + mia.id + path), 401, "unauthorized",
                     "authentication required", path);
        expect_error(w.srv.request("POST", "/api/admin/users/" + mia.id + path, bearer(mia.token)), 403, "forbidden",
                     "server administrators only", path);
        expect_error(w.srv.request("POST", "/api/admin/users/unknown" + path, bearer(root.token)), 404, "not_found",
                     "not found", path);
    }
    expect_error(w.srv.request("POST", "/api/admin/users/" + mia.id + "/verify-link", bearer(root.token)), 400,
                 "bad_request", "the user has no email address");
    // None of the refused requests may leave a token behind, including the one that failed only
    // because the user has no address.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM email_tokens"), 0);

    // A reset link needs no address; 24 hours.
    auto r = w.srv.request("POST", "/api/admin/users/" + mia.id + "/reset-link", bearer(root.token));
    ASSERT_EQ(r.status, 200) << r.body;
    auto link = ordered::parse(r.body);
    EXPECT_EQ(keys_of(link), (std::vector<std::string>{"url", "token", "expires_at"}));
    const std::string token = link["token"];
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(link["url"], "https://sync.example.org/account/reset?token=" + token);
    // The token records the administrator as created_by and has no address because Mia has none
    // yet. The 86400000 milliseconds are 24 times 3600 times 1000, and the stored expiry must
    // equal the one in the response.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM email_tokens WHERE kind = 'reset' AND user_id = ?1 AND email IS NULL AND "
                      "created_by = ?2 AND note = '' AND team_id IS NULL AND expires_at - created_at = 86400000 "
                      "AND expires_at = ?3",
                      {mia.id, root.id, link["expires_at"].get<std::int64_t>()}),
              1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE action = 'admin.reset_link' AND user_id = ?1 AND target = ?2 "
                      "AND ip = '127.0.0.1' AND detail IS NULL",
                      {root.id, mia.id}),
              1);

    // Verify links: 48 hours, the current address; a second one supersedes the first, and
    // neither touches the reset token.
    w.exec("UPDATE users SET email = 'mia@example.org', disabled = 1 WHERE id = ?1", {mia.id});
    // Asked for first so that there is an older link to be replaced. Its token is kept to show
    // below that it no longer works.
    auto v1 = json::parse(w.srv.request("POST", "/api/admin/users/" + mia.id + "/verify-link", bearer(root.token)).body);
    auto v2r = w.srv.request("POST", "/api/admin/users/" + mia.id + "/verify-link", bearer(root.token));
    ASSERT_EQ(v2r.status, 200) << v2r.body;
    auto v2 = json::parse(v2r.body);
    EXPECT_EQ(v2["url"], "https://sync.example.org/account/verify?token=" + v2["token"].get<std::string>());
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM email_tokens WHERE kind = 'verify' AND used_by = 'superseded'"), 1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM email_tokens WHERE kind = 'verify' AND used_at IS NULL AND "
                      "email = 'mia@example.org' AND expires_at - created_at = 172800000"),
              1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM email_tokens WHERE kind = 'reset' AND used_at IS NULL"), 1);
    // The replaced verify token is not found any more and the new one is. Consuming the reset
    // token last proves that it still works after two verify links were issued for the same user.
    w.db.run_sync([&](Tx& tx) {
        EXPECT_FALSE(tokens::peek(tx, v1["token"].get<std::string>()).has_value());
        EXPECT_TRUE(tokens::peek(tx, v2["token"].get<std::string>()).has_value());
        EXPECT_EQ(tokens::consume(tx, token, tokens::TokenKind::Reset, std::nullopt).user_id, mia.id);
    });
    // The disabled account stays disabled through link issue.
    EXPECT_EQ(w.count("SELECT disabled FROM users WHERE id = ?1", {mia.id}), 1);

    // Enabling clears only the flag: the mute and revoked sessions stay.
    w.exec("UPDATE users SET muted_until = 99999999999999 WHERE id = ?1", {mia.id});
    w.exec("UPDATE sessions SET revoked = 1 WHERE user_id = ?1", {mia.id});
    auto e = w.srv.request("POST", "/api/admin/users/" + mia.id + "/enable", bearer(root.token));
    EXPECT_EQ(e.status, 204) << e.body;
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM users WHERE id = ?1 AND disabled = 0 AND muted_until = 99999999999999",
                      {mia.id}),
              1);
    // Enabling an account does not bring its revoked sessions back, so Mia has to sign in again.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM sessions WHERE user_id = ?1 AND revoked = 0", {mia.id}), 0);
    // An account that is not disabled: still 204 with its audit row.
    EXPECT_EQ(w.srv.request("POST", "/api/admin/users/" + mia.id + "/enable", bearer(root.token)).status, 204);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE action = 'admin.enable_user' AND user_id = ?1 AND target = ?2 "
                      "AND ip = '127.0.0.1'",
                      {root.id, mia.id}),
              2);
}

TEST(AdminTools, CommandLineLinks) {
    // The command runs as a separate process on the data directory of a server that is still
    // running, so both work on the same database at once.
    World w;
    Account ola = w.sign_up("ola");
    w.exec("UPDATE users SET email = 'ola@example.org' WHERE id = ?1", {ola.id});
    test::ProcessOptions o;
    // The process gets no settings from the test server, so the directory and the public URL have
    // to be passed here; the URL must match the prefix expected below.
    o.env["ZD_REVEV_DATA_DIR"] = w.srv.data_dir().string();
    o.env["ZD_REVEV_PUBLIC_URL"] = "https://sync.example.org";
    // For an unknown name the message goes to the error stream and the normal output stays empty,
    // so a script that captures the link does not pick up an error text instead.
    auto unknown = test::run_process(ZD_REVEV_EXE, {"admin", "reset-link", "nobody"}, o);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "zd-cloud: not found\n");
    EXPECT_EQ(unknown.out, "");
    for (const std::string kind : {"verify", "reset"}) {
        auto r = test::run_process(ZD_REVEV_EXE, {"admin", kind + "-link", "ola"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string prefix = "https://sync.example.org/account/" + kind + "?token=";
        ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
        // The output is exactly the URL, a token of 43 characters and one line feed, with nothing
        // else that would have to be stripped before use.
        EXPECT_EQ(r.out.size(), prefix.size() + 43 + 1) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n"));
        const std::string token = r.out.substr(prefix.size(), 43);
        w.db.run_sync([&](Tx& tx) {
            auto row = tokens::peek(tx, token);
            // A failed ASSERT leaves only this lambda, not the whole test. It still keeps the
            // lines after it from reading an empty row.
            ASSERT_TRUE(row.has_value()) << kind;
            EXPECT_EQ(row->user_id, ola.id);
            EXPECT_EQ(row->email, "ola@example.org");
            EXPECT_EQ(row->expires_at - row->created_at, kind == "verify" ? 172800000 : 86400000);
        });
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM email_tokens WHERE kind = ?1 AND created_by IS NULL", {kind}), 1);
        // No signed-in user stands behind a command, so the audit row has no user and the text
        // "cli" in place of an address. The token has no creator for the same reason.
        EXPECT_EQ(w.count("SELECT COUNT(*) FROM audit WHERE action = ?1 AND user_id IS NULL AND target = ?2 "
                          "AND ip = 'cli'",
                          {"admin." + kind + "_link", ola.id}),
                  1);
    }
}

TEST(AdminTools, Statistics) {
    World w;
    Account root = w.admin("root");
    Account ivy = w.sign_up("ivy");
    expect_error(w.srv.get("/api/admin/stats"), 401, "unauthorized", "authentication required");
    expect_error(w.srv.get("/api/admin/stats", bearer(ivy.token)), 403, "forbidden", "server administrators only");

    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Thirty days in milliseconds: 30 times 86400000.
    constexpr std::int64_t k30d = 2592000000;
    // Registration and sign-in set last_seen_at of root and ivy (both active).
    test::add_user(w.db, "old", "old", "Old");        // seen 30 days and a minute ago: not active
    test::add_user(w.db, "edge", "edge", "Edge");     // within the window by a minute: active
    test::add_user(w.db, "never", "never", "Never");  // never seen
    test::add_user(w.db, "off", "off", "Off");        // disabled, seen recently: counted
    test::add_user(w.db, "gone", "gone-user", "G");   // deleted, seen recently: not counted
    // The minute on either side of the limit leaves room for the time that passes between reading
    // the clock here and the server's own calculation, so neither user can change sides during the
    // test.
    w.exec("UPDATE users SET last_seen_at = ?1 WHERE id = 'old'", {now - k30d - 60000});
    w.exec("UPDATE users SET last_seen_at = ?1 WHERE id = 'edge'", {now - k30d + 60000});
    w.exec("UPDATE users SET last_seen_at = ?1, disabled = 1 WHERE id = 'off'", {now});
    w.exec("UPDATE users SET last_seen_at = ?1, deleted_at = 1, disabled = 1 WHERE id = 'gone'", {now});
    w.project(root, root.personal_team, "Live", 0);
    const std::string dead = w.project(root, root.personal_team, "Dead", 0);
    w.exec("UPDATE projects SET deleted = 1 WHERE id = ?1", {dead});
    // The sizes give a recognisable sum, 100 + 23 = 123. b1 is linked to two teams and b2 to none,
    // so the expected figures hold only if each stored blob is counted once, however many links it
    // has.
    w.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES ('b1', 100, 'x', 1), ('b2', 23, 'x', 1)");
    w.exec("INSERT INTO team_blobs (team_id, sha256, created_at, created_by) VALUES (?1, 'b1', 1, 'x'), "
           "(?2, 'b1', 1, 'x')",
           {root.personal_team, ivy.personal_team});
    int n = 0;
    // Creates i0 to i3, one item per status. Three are expected in the statistics, so pending and
    // hidden items count and the deleted one does not.
    for (const char* status : {"public", "pending", "hidden", "deleted"})
        w.exec("INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, "
               "updated_at) VALUES (?1, 'palette', ?2, 'n', 'cc0-1.0', 1, ?3, 1, 1)",
               {"i" + std::to_string(n++), ivy.id, status});
    // The hidden message m2 is counted and the deleted m3 is not, which gives 2.
    w.exec("INSERT INTO messages (id, scope, scope_id, author_id, body, created_at, deleted, hidden) VALUES "
           "('m1', 'item', 'i0', ?1, 'a', 1, 0, 0), ('m2', 'item', 'i0', ?1, 'b', 2, 0, 1), "
           "('m3', 'item', 'i0', ?1, '', 3, 1, 0)",
           {ivy.id});
    // Three mails: unsent after 7 attempts, unsent after 8, and already sent. Only the first is
    // expected as pending, so a mail stops counting as pending at its eighth attempt.
    w.exec("INSERT INTO mail_outbox (kind, to_addr, subject, body_text, created_at, next_at, attempts, sent_at) VALUES "
           "('k', 'a@b.cz', 's', 'b', 1, 1, 7, NULL), ('k', 'a@b.cz', 's', 'b', 1, 1, 8, NULL), "
           "('k', 'a@b.cz', 's', 'b', 1, 1, 0, 5)");

    auto r = w.srv.get("/api/admin/stats", bearer(root.token));
    ASSERT_EQ(r.status, 200) << r.body;
    auto s = ordered::parse(r.body);
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"users", "active_users_30d", "teams", "projects", "blobs",
                                                    "blob_bytes", "community_items", "messages", "outbox_pending",
                                                    "db_bytes"}));
    EXPECT_EQ(s["users"], 6);             // root, ivy, old, edge, never, off
    EXPECT_EQ(s["active_users_30d"], 4);  // root, ivy, edge, off
    EXPECT_EQ(s["teams"], 2);             // the two personal teams
    EXPECT_EQ(s["projects"], 1);
    EXPECT_EQ(s["blobs"], 2);
    EXPECT_EQ(s["blob_bytes"], 123);
    EXPECT_EQ(s["community_items"], 3);
    EXPECT_EQ(s["messages"], 2);
    EXPECT_EQ(s["outbox_pending"], 1);
    EXPECT_GT(s["db_bytes"].get<std::int64_t>(), 0);
}

TEST(AdminTools, StatisticsOfAnEmptyDatabase) {
    test::TempDb t;
    // With no rows at all, a sum in SQL is NULL, so the zero expected for blob_bytes shows that
    // this case is handled. The 4096 passed in comes back as db_bytes, and the comparison on text
    // also fixes the order of the members.
    const auto s = t.db.run_sync([](Tx& tx) { return routes::account::stats_tx(tx, 4096, 0); });
    EXPECT_EQ(nlohmann::ordered_json(s).dump(),
              R"({"users":0,"active_users_30d":0,"teams":0,"projects":0,"blobs":0,"blob_bytes":0,)"
              R"("community_items":0,"messages":0,"outbox_pending":0,"db_bytes":4096})");
}


TEST(AccountApiDoc, EntriesAndSchemas) {
    // Writing the document out and parsing it again gives plain json with sorted keys, so the
    // comparisons below do not depend on the order in which the entries were registered.
    const json doc = json::parse(openapi::api_doc().to_json().dump());
    // Builds the content part shared by bodies and responses, a JSON media type whose schema
    // refers to a named component. The error, link and statistics entries below all use it.
    auto content = [](const std::string& component) {
        return json{{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + component}}}}}};
    };
    const json err = {{"content", content("ErrorBody")}, {"description", ""}};
    const json none = {{"description", ""}};
    const json bearer_req = json::array({{{"bearer", json::array()}}});
    const json uid = json::array({{{"in", "path"}, {"name", "uid"}, {"required", true}, {"schema", {{"type", "string"}}}}});
    // The routes for a single user differ only in operation id and responses; the path parameter,
    // the bearer requirement and the tag are the same and are filled in here.
    auto admin_op = [&](const std::string& id, json responses) {
        return json{{"operationId", id}, {"parameters", uid}, {"responses", responses}, {"security", bearer_req},
                    {"tags", {"admin"}}};
    };
    const json link = {{"200", {{"content", content("LinkResp")}, {"description", ""}}}, {"403", err}};
    struct Case {
        std::string path, method;
        json entry;
    };
    const std::vector<Case> cases{
        {"/api/me/export", "get",
         {{"operationId", "export"},
          {"responses", {{"200", {{"description", "JSON attachment with every personal datum (GDPR art. 15/20)"}}}}},
          {"security", bearer_req},
          {"tags", {"account"}}}},
        {"/api/me", "delete",
         {{"operationId", "delete_me"},
          {"requestBody", {{"content", content("DeleteMeReq")}, {"required", true}}},
          {"responses", {{"204", none}, {"401", err}, {"409", err}}},
          {"security", bearer_req},
          {"tags", {"account"}}}},
        {"/api/admin/users/{uid}", "delete", admin_op("admin_delete_user", {{"204", none}, {"403", err}, {"409", err}})},
        {"/api/admin/users/{uid}/verify-link", "post", admin_op("admin_verify_link", link)},
        {"/api/admin/users/{uid}/reset-link", "post", admin_op("admin_reset_link", link)},
        {"/api/admin/users/{uid}/enable", "post", admin_op("admin_enable", {{"204", none}, {"403", err}})},
        {"/api/admin/stats", "get",
         {{"operationId", "stats"},
          {"responses", {{"200", {{"content", content("Stats")}, {"description", ""}}}, {"403", err}}},
          {"security", bearer_req},
          {"tags", {"admin"}}}},
    };
    // Entire entries are compared, so an undocumented response or a changed operation id fails
    // here as well as a missing one.
    for (const auto& c : cases) EXPECT_EQ(doc["paths"][c.path][c.method], c.entry) << c.path << " " << c.method;

    const auto& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas["DeleteMeReq"], json::parse(R"({"type":"object","required":["password","confirm_username"],
        "properties":{"confirm_username":{"type":"string"},"password":{"type":"string"}}})"));
    const json i64 = {{"type", "integer"}, {"format", "int64"}};
    EXPECT_EQ(schemas["LinkResp"], json({{"type", "object"},
                                         {"required", {"url", "token", "expires_at"}},
                                         {"properties", {{"expires_at", i64}, {"token", {{"type", "string"}}}, {"url", {{"type", "string"}}}}}}));
    const std::vector<std::string> members{"users", "active_users_30d", "teams", "projects", "blobs", "blob_bytes",
                                           "community_items", "messages", "outbox_pending", "db_bytes"};
    // The order of the required list is checked too and is the same as the order of the members in
    // the real response.
    EXPECT_EQ(schemas["Stats"]["required"], json(members));
    for (const auto& m : members) EXPECT_EQ(schemas["Stats"]["properties"][m], i64) << m;
    // The loop above only looks at known names. The count catches a property added to the schema
    // but not to this list.
    EXPECT_EQ(schemas["Stats"]["properties"].size(), members.size());
}

}  // namespace
}  // namespace zd
