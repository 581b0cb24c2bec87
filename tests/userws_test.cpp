#include "routes/userws.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "db.hpp"
#include "error.hpp"
#include "events.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "support/inprocess.hpp"
#include "support/poll.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "support/ws_client.hpp"

namespace zd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(UserWsMessages, ParsingTable) {
    using routes::userws::ClientMsg;
    auto kind = [](std::string_view text) -> std::string {
        auto m = ClientMsg::parse(text);
        if (!m) return "-";
        const char* names[] = {"send", "typing", "subscribe", "unsubscribe", "ping"};
        return names[m->msg.index()];
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"ping"})", "ping"},
        {R"({"type":"Ping"})", "-"},
        {R"({"type":"ping"} x)", "-"},
        {R"({"type":"ping","type":"ping"})", "-"},
        {R"(["ping"])", "ping"},
        {R"(["ping", 1])", "-"},
        {R"({"type":"send","scope":"team","scope_id":"t","body":"hi"})", "send"},
        {R"({"body":"hi","scope_id":"t","scope":"team","type":"send","nonce":null,"reply_to":null,"anchor":null,"x":1})", "send"},
        {R"({"type":"send","scope":"team","scope_id":"t"})", "-"},
        {R"({"type":"send","scope":"team","scope_id":"t","body":5})", "-"},
        {R"({"type":"send","scope":"team","scope_id":"t","body":"hi","nonce":7})", "-"},
        {R"(["send", "n1", "team", "t", "hi", null, null])", "send"},
        {R"(["send", "n1", "team", "t", "hi"])", "-"},
        {R"({"type":"typing","scope":"team","scope_id":"t"})", "typing"},
        {R"(["subscribe", "item", "i"])", "subscribe"},
        {R"({"type":"unsubscribe","scope":"item"})", "-"},
        {R"({"type":"unsubscribe","scope":"item","scope_id":"i"})", "unsubscribe"},
        {"not json", "-"},
        {R"("ping")", "-"},
        {R"({"type":1})", "-"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(kind(text), want) << text;
    auto send = ClientMsg::parse(R"(["send", null, "project", "p", "body", "r", "clip:1"])");
    ASSERT_TRUE(send);
    const auto& s = std::get<ClientMsg::Send>(send->msg);
    EXPECT_FALSE(s.nonce);
    EXPECT_EQ(s.reply_to, "r");
    EXPECT_EQ(s.anchor, "clip:1");
}

TEST(UserWsMessages, ErrorFrames) {
    using routes::userws::err_json;
    EXPECT_EQ(err_json(std::nullopt, ApiError::bad("malformed message")),
              R"({"error":"bad_request","message":"malformed message","nonce":null,"type":"error"})");
    EXPECT_EQ(err_json("n1", ApiError::rate_limited(4)),
              R"({"error":"rate_limited","message":"too many requests","nonce":"n1","retry_after_s":4,"type":"error"})");
    EXPECT_EQ(err_json("n2", ApiError::coded("muted", "you are muted by a moderator")),
              R"({"error":"muted","message":"you are muted by a moderator","nonce":"n2","type":"error"})");
    EXPECT_EQ(err_json(std::nullopt, ApiError::internal("db: secret detail")),
              R"({"error":"internal","message":"internal error","nonce":null,"type":"error"})");
}

TEST(UserWsMessages, ApiDescription) {
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    EXPECT_EQ(doc["paths"]["/api/ws"]["get"].dump(),
              R"({"tags":["chat"],"operationId":"socket","parameters":[{"name":"ticket","in":"query","required":true,"schema":{"type":"string"}}],)"
              R"("responses":{"101":{"description":"WebSocket upgrade: the user socket"},"401":{"description":"","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorBody"}}}}}})");
}

// ---------------------------------------------------------------------------------------------
using Client = test::WsClient;

// ---------------------------------------------------------------------------------------------
// Against the real server

struct Srv {
    Srv()
        : srv(test::ServerOptions{.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"},
                                          {"ZD_REVEV_RATE_API_PER_MIN", "100000"},
                                          {"ZD_REVEV_CHAT_PER_MIN", "6"}}}) {}

    std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& token,
                              const std::string& body = {}) {
        test::HeaderList h;
        if (!token.empty()) h.emplace_back("authorization", "Bearer " + token);
        if (!body.empty()) h.emplace_back("content-type", "application/json");
        auto r = srv.request(method, path, h, body);
        return {r.status, json::parse(r.body.empty() ? "null" : r.body, nullptr, false)};
    }
    // Registers a user; their token.
    std::string user(const std::string& name) {
        auto [status, j] = call("POST", "/api/auth/register", "",
                                json{{"username", name}, {"password", "correct horse battery"}}.dump());
        EXPECT_EQ(status, 201) << j.dump();
        ids[name] = j["user"]["id"];
        return j["access_token"];
    }
    std::string ticket(const std::string& token) {
        auto [status, j] = call("POST", "/api/ws-ticket", token);
        EXPECT_EQ(status, 200);
        return j["ticket"];
    }
    // An open, greeted user socket.
    std::unique_ptr<Client> open(const std::string& token, json* hello = nullptr) {
        auto c = std::make_unique<Client>(srv.port(), "/api/ws?ticket=" + ticket(token));
        EXPECT_TRUE(c->open()) << c->status();
        auto h = c->next_json();
        EXPECT_EQ(h["type"], "hello");
        if (hello) *hello = h;
        return c;
    }
    std::string post(const std::string& token, const std::string& path, const std::string& body) {
        auto [status, j] = call("POST", path, token, json{{"body", body}}.dump());
        EXPECT_EQ(status, 201) << j.dump();
        return j["id"];
    }
    void sql(const std::string& text, const Params& p = {}) {
        Db::open(srv.data_dir() / "zd-revev.sqlite3").run_sync([&](Tx& tx) { tx.exec(text, p); });
    }
    test::TestServer srv;
    std::map<std::string, std::string> ids;
};

TEST(UserWsServer, HandshakeRefusals) {
    Srv s;
    const std::string tok = s.user("olga");
    const std::string t1 = s.ticket(tok);
    // Without upgrade headers: the upgrade check refuses and the ticket survives.
    EXPECT_EQ(s.srv.get("/api/ws?ticket=" + t1).status, 400);
    EXPECT_EQ(s.srv.get("/api/ws").status, 400);
    Client ok(s.srv.port(), "/api/ws?ticket=" + t1);
    EXPECT_TRUE(ok.open());
    Client again(s.srv.port(), "/api/ws?ticket=" + t1);
    EXPECT_EQ(again.status(), 401);
    // A project ticket does not open the user socket, and is spent.
    auto [st, teams] = s.call("GET", "/api/teams", tok);
    auto [sp, project] = s.call("POST", "/api/teams/" + teams[0]["id"].get<std::string>() + "/projects", tok,
                                R"({"name":"P","snapshot":{}})");
    auto [stk, pt] = s.call("POST", "/api/projects/" + project["id"].get<std::string>() + "/ws-ticket", tok);
    Client wrong(s.srv.port(), "/api/ws?ticket=" + pt["ticket"].get<std::string>());
    EXPECT_EQ(wrong.status(), 401);
    // A disabled user is refused.
    const std::string t2 = s.ticket(tok);
    s.sql("UPDATE users SET disabled = 1 WHERE username = 'olga'");
    Client disabled(s.srv.port(), "/api/ws?ticket=" + t2);
    EXPECT_EQ(disabled.status(), 401);
}

TEST(UserWsServer, GreetingSendAckAndErrors) {
    Srv s;
    const std::string ann = s.user("ann"), bob = s.user("bob");
    auto [st, team] = s.call("POST", "/api/teams", ann, R"({"name":"Band"})");
    const std::string tid = team["id"];
    ASSERT_EQ(s.call("PUT", "/api/teams/" + tid + "/members", ann, R"({"username":"bob","role":"viewer"})").first, 200);
    json hello;
    auto b = s.open(bob, &hello);
    EXPECT_EQ(hello["unread"], 1);  // the team_added notification
    EXPECT_EQ(hello["user_id"], s.ids["bob"]);
    EXPECT_EQ(hello.size(), 4u);

    b->send(R"({"type":"ping"})");
    EXPECT_EQ(b->next(), R"({"type":"pong"})");
    b->send(R"({"type":"Ping"})");
    EXPECT_EQ(b->next(), R"({"error":"bad_request","message":"malformed message","nonce":null,"type":"error"})");
    b->send(R"({"type":"send","nonce":"n0","scope":"room","scope_id":"x","body":"hi"})");
    EXPECT_EQ(b->next(), R"({"error":"bad_request","message":"unknown scope","nonce":"n0","type":"error"})");
    b->send(R"({"type":"send","scope":"team","scope_id":")" + tid + R"(","body":"   "})");
    EXPECT_EQ(b->next_json(), json::parse(R"({"error":"bad_request","message":"message must be 1-4000 characters","nonce":null,"type":"error"})"));

    // A send is acknowledged first, then its own message event follows.
    b->send(R"({"type":"send","nonce":"n1","scope":"team","scope_id":")" + tid + R"(","body":"hello @ann"})");
    auto ack_text = b->next();
    ASSERT_TRUE(ack_text);
    auto ack = json::parse(*ack_text);
    EXPECT_EQ(ack["type"], "ack");
    EXPECT_EQ(ack["nonce"], "n1");
    EXPECT_EQ(ack_text->substr(0, 22), R"({"message":{"anchor":n)");
    auto echo = b->next_json();
    EXPECT_EQ(echo["type"], "message");
    EXPECT_EQ(echo["message"], ack["message"]);
    // The mention reached ann's notifications like any post.
    auto [sn, notes] = s.call("GET", "/api/notifications", ann);
    EXPECT_EQ(notes["items"][0]["kind"], "mention");

    // The per-minute limit (6 here) answers with retry_after_s.
    for (int i = 0; i < 5; ++i) {
        b->send(R"({"type":"send","scope":"team","scope_id":")" + tid + R"(","body":"m"})");
        EXPECT_EQ(b->next_json()["type"], "ack");
        EXPECT_EQ(b->next_json()["type"], "message");
    }
    b->send(R"(["send", "n9", "team", ")" + tid + R"(", "one too many", null, null])");
    EXPECT_EQ(b->next(), R"({"error":"rate_limited","message":"too many requests","nonce":"n9","retry_after_s":11,"type":"error"})");
    // Oversized messages end the connection.
    b->send(std::string(70000, 'x'));
    EXPECT_TRUE(b->ended()) << b->ended_with().message();
}

TEST(UserWsServer, DeliveryFollowsMembershipUsersAndSubscriptions) {
    Srv s;
    const std::string ann = s.user("ann"), bob = s.user("bob"), cat = s.user("cat"), dan = s.user("dan");
    auto [st, team] = s.call("POST", "/api/teams", ann, R"({"name":"Band"})");
    const std::string tid = team["id"];
    const std::string chat = "/api/teams/" + tid + "/chat";
    auto personal = [&](const std::string& tok) {
        return "/api/teams/" + s.call("GET", "/api/teams", tok).second[0]["id"].get<std::string>() + "/chat";
    };
    ASSERT_EQ(s.call("PUT", "/api/teams/" + tid + "/members", ann, R"({"username":"bob","role":"viewer"})").first, 200);
    auto A = s.open(ann), B = s.open(bob), C = s.open(cat), D = s.open(dan);

    // Dan joins after his socket opened: the notification and the membership event refresh his teams.
    ASSERT_EQ(s.call("PUT", "/api/teams/" + tid + "/members", ann, R"({"username":"dan","role":"editor"})").first, 200);
    EXPECT_EQ(D->next_json()["type"], "notification");
    const std::string m1 = s.post(ann, chat, "first");
    for (auto* c : {A.get(), B.get(), D.get()}) EXPECT_EQ(c->next_json()["message"]["id"], m1);
    // Cat is no member: the next thing cat sees is the marker in cat's own team.
    const std::string mark_c = s.post(cat, personal(cat), "marker");
    EXPECT_EQ(C->next_json()["message"]["id"], mark_c);

    // Dan is removed: from the membership event on, the team's events stop reaching him.
    ASSERT_EQ(s.call("DELETE", "/api/teams/" + tid + "/members/" + s.ids["dan"], ann).first, 204);
    const std::string m2 = s.post(bob, chat, "second");
    const std::string mark_d = s.post(dan, personal(dan), "marker");
    EXPECT_EQ(D->next_json()["message"]["id"], mark_d);
    EXPECT_EQ(A->next_json()["message"]["id"], m2);

    // Items reach subscribers only, until they unsubscribe.
    const std::string item = "it-1";
    s.sql("INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, updated_at) "
          "VALUES (?1, 'palette', ?2, 'Warm', 'cc-by', 1, 'public', 1, 1)",
          {item, s.ids["ann"]});
    C->send(R"({"type":"subscribe","scope":"item","scope_id":")" + item + R"("})");
    C->send(R"({"type":"subscribe","scope":"team","scope_id":")" + tid + R"("})");
    EXPECT_EQ(C->next(), R"({"error":"bad_request","message":"only item scopes need a subscription","nonce":null,"type":"error"})");
    C->send(R"({"type":"subscribe","scope":"item","scope_id":"missing"})");
    EXPECT_EQ(C->next(), R"({"error":"not_found","message":"not found","nonce":null,"type":"error"})");
    const std::string c1 = s.post(bob, "/api/community/items/" + item + "/comments", "nice");
    auto got = C->next_json();
    EXPECT_EQ(got["message"]["id"], c1);
    EXPECT_EQ(got["message"]["scope"], "item");
    // Ann, the item's author, is told by a notification but sees no item event without subscribing.
    EXPECT_EQ(A->next_json()["type"], "notification");
    const std::string mark_a = s.post(ann, chat, "marker a");
    EXPECT_EQ(A->next_json()["message"]["id"], mark_a);
    C->send(R"({"type":"unsubscribe","scope":"team","scope_id":")" + item + R"("})");
    C->send(R"({"type":"ping"})");
    EXPECT_EQ(C->next(), R"({"type":"pong"})");
    s.post(bob, "/api/community/items/" + item + "/comments", "again");
    const std::string mark_c2 = s.post(cat, personal(cat), "marker 2");
    EXPECT_EQ(C->next_json()["message"]["id"], mark_c2);
}

TEST(UserWsServer, TypingNoticesAndSubscriptionLimit) {
    Srv s;
    const std::string ann = s.user("ann"), bob = s.user("bob");
    auto [st, team] = s.call("POST", "/api/teams", ann, R"({"name":"Band"})");
    const std::string tid = team["id"];
    auto A = s.open(ann), B = s.open(bob), A2 = s.open(ann);
    // Bob joins after his socket opened; his typing is published after an on-the-spot reading.
    ASSERT_EQ(s.call("PUT", "/api/teams/" + tid + "/members", ann, R"({"username":"bob","role":"viewer"})").first, 200);
    auto [sp, project] = s.call("POST", "/api/teams/" + tid + "/projects", ann, R"({"name":"P","snapshot":{}})");
    const std::string pid = project["id"];
    const std::string typing = R"({"type":"typing","scope":"team","scope_id":")" + tid + R"("})";
    B->send(typing);
    const std::string want = R"({"scope":"team","scope_id":")" + tid + R"(","type":"typing","user_id":")" +
                             s.ids["bob"] + R"(","username":"bob"})";
    EXPECT_EQ(A->next(), want);
    EXPECT_EQ(A2->next(), want);
    B->send(typing);  // within 3 seconds: dropped
    B->send(R"({"type":"typing","scope":"project","scope_id":")" + pid + R"("})");
    EXPECT_EQ(A->next(), R"({"scope":"project","scope_id":")" + pid + R"(","type":"typing","user_id":")" +
                             s.ids["bob"] + R"(","username":"bob"})");
    // The typer's own sockets never get it; Bob's next message is his own marker post.
    const std::string mark = s.post(bob, "/api/teams/" + tid + "/chat", "marker");
    auto next = B->next_json();
    if (next["type"] == "notification") next = B->next_json();
    EXPECT_EQ(next["message"]["id"], mark);
    // A notice after the third whole second passes again.
    std::this_thread::sleep_for(3100ms);
    EXPECT_EQ(A->next_json()["type"], "message");  // the marker
    B->send(typing);
    EXPECT_EQ(A->next(), want);

    // 50 subscriptions pass, the 51st distinct item is refused, a repeat is accepted.
    std::string values;
    for (int i = 0; i < 51; ++i) {
        if (!values.empty()) values += ", ";
        values += "(?" + std::to_string(i + 2) + ", 'palette', ?1, 'x', 'cc-by', 1, 'public', 1, 1)";
    }
    Params p{s.ids["ann"]};
    for (int i = 0; i < 51; ++i) p.emplace_back("item-" + std::to_string(i));
    s.sql("INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, updated_at) VALUES " +
              values,
          p);
    for (int i = 0; i < 50; ++i) B->send(R"(["subscribe", "item", "item-)" + std::to_string(i) + R"("])");
    B->send(R"(["subscribe", "item", "item-50"])");
    EXPECT_EQ(B->next(), R"({"error":"bad_request","message":"too many subscriptions","nonce":null,"type":"error"})");
    B->send(R"(["subscribe", "item", "item-7"])");
    B->send(R"(["unsubscribe", "item", "item-3"])");
    B->send(R"(["subscribe", "item", "item-50"])");
    B->send(R"({"type":"ping"})");
    EXPECT_EQ(B->next(), R"({"type":"pong"})");
}

// One account floods typing notices from many sockets for many projects while the readers of
// another team each wait for their own post, held up for a moment by a busy database (as a large
// unit of someone else's would hold them). The account's notices stay within its bound, so the
// readers are never told they lagged and lose none of their team's messages; a member of their
// team who types at the ordinary pace, on two devices, still reaches every one of them.
TEST(UserWsServer, OneAccountsTypingFloodCostsOtherReadersNothing) {
    constexpr int kProjects = 200, kFloodSockets = 12, kReaders = 4;
    static_assert(kProjects * kFloodSockets > static_cast<int>(Bus::kCapacity), "one round must be able to wrap the ring");
    Srv s;
    const std::string flo = s.user("flo"), aud = s.user("aud"), pat = s.user("pat");
    auto [sf, flood_team] = s.call("POST", "/api/teams", flo, R"({"name":"Flood"})");
    const std::string ftid = flood_team["id"];
    ASSERT_EQ(s.call("PUT", "/api/teams/" + ftid + "/members", flo, R"({"username":"aud","role":"viewer"})").first, 200);
    std::vector<std::string> notices;
    for (int i = 0; i < kProjects; ++i) {
        auto [st, p] = s.call("POST", "/api/teams/" + ftid + "/projects", flo,
                              json{{"name", "P" + std::to_string(i)}, {"snapshot", json::object()}}.dump());
        ASSERT_EQ(st, 201) << p.dump();
        notices.push_back(json{{"type", "typing"}, {"scope", "project"}, {"scope_id", p["id"]}}.dump());
    }
    auto [sr, readers_team] = s.call("POST", "/api/teams", pat, R"({"name":"Readers"})");
    const std::string rtid = readers_team["id"];
    auto [sp, song] = s.call("POST", "/api/teams/" + rtid + "/projects", pat, R"({"name":"Song","snapshot":{}})");
    const std::string rpid = song["id"];
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < kReaders; ++i) {
        const std::string name = "reader" + std::to_string(i);
        const std::string token = s.user(name);
        ASSERT_EQ(s.call("PUT", "/api/teams/" + rtid + "/members", pat, json{{"username", name}, {"role", "viewer"}}.dump()).first,
                  200);
        readers.push_back(s.open(token));
    }
    auto audience = s.open(aud);
    auto pat_desk = s.open(pat), pat_phone = s.open(pat);
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < kFloodSockets; ++i) flood.push_back(s.open(flo));

    // Every flooding socket sends a notice for every project, then a ping: its pong says that all
    // of them were handled.
    auto flood_once = [&] {
        for (auto& c : flood) {
            for (const auto& n : notices) c->send(n);
            c->send(R"({"type":"ping"})");
        }
        for (auto& c : flood) {
            std::optional<std::string> m;
            do m = c->next(30s);
            while (m && *m != R"({"type":"pong"})");
            ASSERT_TRUE(m) << c->ended_with().message();
        }
    };
    // The first round also fills each connection's project cache.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(flood_once());
    const std::string pat_team = R"({"type":"typing","scope":"team","scope_id":")" + rtid + R"("})";
    const std::string pat_song = R"({"type":"typing","scope":"project","scope_id":")" + rpid + R"("})";
    pat_desk->send(pat_team);
    pat_phone->send(pat_song);
    const auto pat_typed = std::chrono::steady_clock::now();
    // Past the 3-second gap every flooding key passes its connection's throttle again.
    std::this_thread::sleep_for(3100ms);

    // The database is held; each reader posts and waits for it while the flood comes.
    std::promise<void> held, release;
    std::thread holder([&] {
        Db::open(s.srv.data_dir() / "zd-revev.sqlite3").run_sync([&](Tx&) {
            held.set_value();
            release.get_future().wait_for(4s);  // within the server's busy wait of 5 s
        });
    });
    held.get_future().wait();
    for (int i = 0; i < kReaders; ++i)
        readers[i]->send(json{{"type", "send"}, {"scope", "team"}, {"scope_id", rtid}, {"body", "reader " + std::to_string(i)}}.dump());
    std::this_thread::sleep_for(200ms);
    flood_once();
    release.set_value();
    holder.join();
    ASSERT_FALSE(HasFatalFailure());

    // Pat types again on both devices, past the gap, and posts the last message.
    std::this_thread::sleep_until(pat_typed + 3100ms);
    pat_desk->send(pat_team);
    pat_phone->send(pat_song);
    s.post(pat, "/api/teams/" + rtid + "/chat", "last");
    for (int i = 0; i < kReaders; ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        std::set<std::string> bodies;
        int typing = 0, acks = 0;
        // Posts of different senders are published as each sender's task resumes, so on a loaded
        // machine "last" can come before another reader's post: read until every one is in.
        while (bodies.size() < static_cast<std::size_t>(kReaders + 1) || typing < 4 || acks < 1) {
            const auto m = readers[i]->next(30s);
            ASSERT_TRUE(m) << readers[i]->ended_with().message() << " with " << bodies.size() << " posts, " << typing
                           << " typing notices, " << acks << " acks";
            const json j = json::parse(*m);
            EXPECT_NE(j["type"], "lagged") << j.dump();
            if (j["type"] == "ack") ++acks;
            if (j["type"] == "typing") {
                EXPECT_EQ(j["user_id"], s.ids["pat"]);
                ++typing;
            }
            if (j["type"] == "message") bodies.insert(j["message"]["body"].get<std::string>());
        }
        EXPECT_EQ(acks, 1);
        EXPECT_EQ(typing, 4);
        EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kReaders + 1));
    }

    // What the flooding account put on the bus, as the other member of its team counts it: the
    // notices that reached it and those it was told it lost.
    const std::string end = s.post(flo, "/api/teams/" + ftid + "/chat", "end");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::uint64_t published = 0;
    for (;;) {
        auto m = audience->next(30s);
        ASSERT_TRUE(m) << audience->ended_with().message();
        const json j = json::parse(*m);
        if (j["type"] == "lagged") published += j["missed"].get<std::uint64_t>();
        if (j["type"] == "typing") ++published;
        if (j["type"] == "message" && j["message"]["id"] == end) break;
    }
    EXPECT_GE(published, static_cast<std::uint64_t>(TypingRate::kBurst));
    EXPECT_LE(published, TypingRate::kBurst + TypingRate::kPerSecond * seconds);
}

// ---------------------------------------------------------------------------------------------
// In process, with a short membership re-check and a bus the test publishes on directly.

struct Local {
    explicit Local(routes::userws::SessionOptions options) {
        uid = t.state().db.run_sync(
            [&](Tx& tx) { return routes::auth::insert_user(tx, "vera", "Vera", std::nullopt, "x", false); });
        http::Router r;
        r.get("/api/ws", [options](http::Ctx& ctx) { return routes::userws::socket_with(ctx, options); });
        port = server.start(std::make_shared<http::Service>(t.state(), std::move(r)));
    }
    std::string ticket() { return t.state().tickets.issue_user(uid, "vera").first; }

    test::TestState t;
    std::string uid;
    test::InProcessHttp server;
    std::uint16_t port = 0;
};

TEST(UserWsLocal, DisabledUserIsClosedAtTheNextCheck) {
    Local l(routes::userws::SessionOptions{.check_interval = 300ms});
    Client c(l.port, "/api/ws?ticket=" + l.ticket());
    ASSERT_TRUE(c.open());
    EXPECT_EQ(c.next_json()["type"], "hello");
    // A membership event while disabled does not close it; the next check does.
    l.t.state().db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{l.uid}); });
    l.t.state().bus.membership_changed(l.uid);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    l.server.stop();
}

TEST(UserWsLocal, AClientThatFallsBehindGetsTheLostCount) {
    Local l(routes::userws::SessionOptions{});
    Client c(l.port, "/api/ws?ticket=" + l.ticket(), 4096);
    ASSERT_TRUE(c.open());
    EXPECT_EQ(c.next_json()["type"], "hello");
    // Far more than the bus holds, each large enough to fill the socket buffers quickly.
    const std::string pad(8000, 'p');
    constexpr int kEvents = 6000;
    for (int i = 0; i < kEvents; ++i)
        l.t.state().bus.publish(BusScope::user(l.uid), std::nullopt, std::nullopt, json{{"n", i}, {"pad", pad}});
    std::uint64_t seen = 0, missed = 0;
    int last = -1;
    bool lagged = false;
    // Each event addressed to the user costs the session a membership reading: on a loaded machine
    // the next one may take a while, which is no fault.
    while (last < kEvents - 1) {
        auto m = c.next(30s);
        ASSERT_TRUE(m) << c.ended_with().message();
        auto j = json::parse(*m);
        if (j.contains("missed")) {
            EXPECT_EQ(j["type"], "lagged");
            missed += j["missed"].get<std::uint64_t>();
            lagged = true;
            continue;
        }
        EXPECT_GT(j["n"].get<int>(), last);
        last = j["n"];
        ++seen;
    }
    EXPECT_TRUE(lagged);
    EXPECT_EQ(seen + missed, static_cast<std::uint64_t>(kEvents));
    l.server.stop();
}

// A frame far larger than the socket's buffers, read by a client that takes a few KiB at a time:
// its one write stays pending for several write timeouts, and the session keeps it, since the
// client keeps taking bytes.
TEST(UserWsLocal, AClientThatReadsSlowlyKeepsItsConnectionThroughALongWrite) {
    Local l(routes::userws::SessionOptions{.check_interval = 50ms, .write_timeout = 2s, .idle_timeout = 0ms,
                                           .send_buffer = 4096});
    // The handshake by hand on a raw socket, so that the client can read a frame piece by piece.
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(4096));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.port));
    // A read that waits 30 s for a byte fails the test instead of holding it up for good.
    const timeval wait{30, 0};
    ASSERT_EQ(::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    asio::write(sock, asio::buffer("GET /api/ws?ticket=" + l.ticket() +
                                   " HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                                   "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n"));
    std::string got;
    auto read_some = [&](std::size_t most) {
        std::string piece(most, '\0');
        const std::size_t n = sock.read_some(asio::buffer(piece));
        got.append(piece, 0, n);
    };
    while (got.find("\r\n\r\n") == std::string::npos) read_some(4096);
    ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
    got.erase(0, got.find("\r\n\r\n") + 4);
    // The greeting, then an event of 600 KB; each is a server frame (never masked).
    const std::string pad(600'000, 'p');
    auto frame_size = [&](std::size_t at) -> std::optional<std::size_t> {
        if (got.size() < at + 2) return std::nullopt;
        const std::size_t n = static_cast<unsigned char>(got[at + 1]) & 0x7f;
        if (n < 126) return 2 + n;
        if (n == 126) return got.size() < at + 4 ? std::nullopt : std::optional<std::size_t>(4 + (std::uint8_t(got[at + 2]) << 8 | std::uint8_t(got[at + 3])));
        if (got.size() < at + 10) return std::nullopt;
        std::size_t len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(got[at + i]);
        return 10 + len;
    };
    // The session takes events from its greeting on (it subscribes after the handshake): the
    // event is published once the greeting is in.
    std::optional<std::size_t> hello, event;
    while (!(hello = frame_size(0)) || got.size() < *hello) read_some(4096);
    l.t.state().bus.publish(BusScope::user(l.uid), std::nullopt, std::nullopt, json{{"pad", pad}});
    // At most 4 KiB every 40 ms: about 100 KB a second, so the event's one write lasts about six
    // seconds, three write timeouts.
    const auto t0 = std::chrono::steady_clock::now();
    while (!event || got.size() < *hello + *event) {
        read_some(4096);
        if (!hello) hello = frame_size(0);
        if (hello && !event) event = frame_size(*hello);
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 2 * 2s) << "the write was not long enough to show anything";
    EXPECT_EQ(json::parse(got.substr(*hello + 10, *event - 10))["pad"], pad);

    // Still open: a ping (a masked client frame) is answered.
    const std::string ping = R"({"type":"ping"})";
    std::string frame{char(0x81), char(0x80 | ping.size()), 0, 0, 0, 0};
    frame += ping;  // a zero mask leaves the text as it is
    asio::write(sock, asio::buffer(frame));
    got.erase(0, *hello + *event);
    while (got.size() < 2 + 15) read_some(4096);
    EXPECT_EQ(got.substr(2), R"({"type":"pong"})");
}

// ---------------------------------------------------------------------------------------------
// In process with the whole API beside the user socket: Bob posts to the team he shares with
// Vera, whose sockets have the test's session options.

using test::eventually;

struct Studio {
    explicit Studio(routes::userws::SessionOptions options)
        : t([](Config& c) {
              c.chat_per_min = 1'000'000;
              c.chat_per_hour = 1'000'000;
              c.rate_api_per_min = 1'000'000;
          }),
          api(t.state(), routes::api_router(1 << 20)) {
        auto& db = t.state().db;
        vera = db.run_sync([](Tx& tx) { return routes::auth::insert_user(tx, "vera", "Vera", std::nullopt, "x", false); });
        const std::string bob =
            db.run_sync([](Tx& tx) { return routes::auth::insert_user(tx, "bob", "Bob", std::nullopt, "x", false); });
        bob_token = test::session_token(t.state(), bob);
        auto team = call("POST", "/api/teams", R"({"name":"Band"})");
        tid = team["id"];
        call("PUT", "/api/teams/" + tid + "/members", R"({"username":"vera","role":"viewer"})");
        pid = call("POST", "/api/teams/" + tid + "/projects", R"({"name":"Song","snapshot":{}})")["id"];
        http::Router r;
        r.get("/api/ws", [options](http::Ctx& ctx) { return routes::userws::socket_with(ctx, options); });
        port = server.start(std::make_shared<http::Service>(t.state(), std::move(r)));
    }
    json call(const std::string& method, const std::string& target, const std::string& body) {
        const http::Response r = test::call(api, method, target, bob_token, body);
        EXPECT_LT(r.status, 300) << method << " " << target << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // A greeted socket of Vera's.
    std::unique_ptr<Client> open(int receive_buffer = 0) {
        auto c = std::make_unique<Client>(port, "/api/ws?ticket=" + t.state().tickets.issue_user(vera, "vera").first,
                                          receive_buffer);
        EXPECT_TRUE(c->open());
        EXPECT_EQ(c->next_json()["type"], "hello");
        return c;
    }
    std::size_t sockets() { return t.state().sockets.held(vera); }

    test::TestState t;
    http::Service api;
    std::string vera, bob_token, tid, pid;
    test::InProcessHttp server;
    std::uint16_t port = 0;
};

TEST(UserWsPaused, AClientThatStopsReadingIsToldWhatItLostAndGoesOnWithTheNewest) {
    // Nothing but the lag may end this: the pause lasts as long as the posting takes.
    Studio st(routes::userws::SessionOptions{.write_timeout = 10min, .idle_timeout = 0ms});
    auto c = st.open(4096);

    // Every event Bob's posts publish, in their order (all of them are Vera's to see: the team's
    // messages, the comments and her notifications of the comments).
    BusReceiver all = st.t.state().bus.subscribe();
    std::vector<std::string> published;
    const std::string body(2000, 'b');
    for (int i = 0; published.size() < Bus::kCapacity + 400; ++i) {
        const bool comment = i % 20 == 0;
        st.call("POST", comment ? "/api/projects/" + st.pid + "/comments" : "/api/teams/" + st.tid + "/chat",
                json{{"body", std::to_string(i) + body}}.dump());
        while (auto r = all.try_recv()) {
            ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const BusEvent>>(*r));
            const BusEvent& e = *std::get<std::shared_ptr<const BusEvent>>(*r);
            ASSERT_TRUE(e.scope.kind == BusScopeKind::Team || e.scope.id == st.vera) << e.payload;
            published.push_back(e.payload);
        }
    }

    // Now it reads: what went out before the pause, then the count of the lost, then the events
    // the bus still holds, which are the newest.
    std::vector<std::string> before;
    std::optional<std::uint64_t> missed;
    std::vector<std::string> after;
    while (after.size() < Bus::kCapacity) {
        auto m = c->next(20s);
        ASSERT_TRUE(m) << "ended after " << before.size() << " and " << after.size() << ": " << c->ended_with().message();
        const json j = json::parse(*m);
        if (j.value("type", "") == "lagged") {
            ASSERT_FALSE(missed) << "told twice";
            EXPECT_EQ(j.size(), 2u) << *m;
            missed = j["missed"].get<std::uint64_t>();
            EXPECT_EQ(*m, R"({"missed":)" + std::to_string(*missed) + R"(,"type":"lagged"})");
            continue;
        }
        (missed ? after : before).push_back(*m);
    }
    ASSERT_TRUE(missed);
    ASSERT_LT(before.size(), published.size());
    EXPECT_EQ(before, std::vector<std::string>(published.begin(), published.begin() + before.size()));
    EXPECT_EQ(*missed, published.size() - before.size() - Bus::kCapacity);
    EXPECT_EQ(after, std::vector<std::string>(published.end() - Bus::kCapacity, published.end()));

    // Still open, and nothing else was waiting.
    c->send(R"({"type":"ping"})");
    EXPECT_EQ(c->next(), R"({"type":"pong"})");
    st.server.stop();
}

TEST(UserWsPaused, AClientThatIsGoneIsClosed) {
    struct Case {
        const char* what;
        routes::userws::SessionOptions options;
    };
    const Case cases[] = {
        {"it answers no ping", {.check_interval = 100ms, .write_timeout = 10min, .idle_timeout = 2s}},
        {"it takes no write", {.check_interval = 100ms, .write_timeout = 600ms, .idle_timeout = 0ms}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Studio st(k.options);
        // Both read their greeting; the gone one never reads again, the other reads everything
        // that comes (and with it the server's pings, which its websocket layer answers).
        auto gone = st.open(4096);
        auto lively = st.open();
        ASSERT_EQ(st.sockets(), 2u);
        const std::string body(3000, 'g');
        bool closed = false;
        for (int i = 0; i < 400 && !closed; ++i) {
            st.call("POST", "/api/teams/" + st.tid + "/chat", json{{"body", std::to_string(i) + body}}.dump());
            auto m = lively->next(20s);
            ASSERT_TRUE(m) << lively->ended_with().message();
            EXPECT_EQ(json::parse(*m)["type"], "message");
            closed = st.sockets() == 1;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(closed || eventually([&] { return st.sockets() == 1; }, 20s)) << "the gone client is still held";
        EXPECT_TRUE(gone->ended()) << "its connection ends too";
        lively->send(R"({"type":"ping"})");
        std::optional<std::string> pong;
        for (int i = 0; i < 500 && pong != R"({"type":"pong"})"; ++i) pong = lively->next(20s);
        EXPECT_EQ(pong, R"({"type":"pong"})") << "the client that reads stays";
        st.server.stop();
    }
}

}  // namespace
}  // namespace zd
