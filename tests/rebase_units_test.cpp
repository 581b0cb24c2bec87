// A push far behind large revisions, through the real server: the concurrent lists are read in
// short units and parsed for their paths outside the database connection's lock, so another
// account's requests are answered meanwhile; the answer is the one a single unit would give.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/server.hpp"

namespace zd {
namespace {

using json = nlohmann::json;
using test::HeaderList;
using test::TestServer;

constexpr const char* kPassword = "correct horse battery";

HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
HeaderList bearer_json(const std::string& token) {
    return {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
}

std::string sign_up(const TestServer& srv, const std::string& name) {
    auto r = srv.request("POST", "/api/auth/register", {{"content-type", "application/json"}},
                         json({{"username", name}, {"password", kPassword}}).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["access_token"];
}

// A list of many small objects: costly to parse for its paths.
std::string objects(std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += i ? ",{\"a\":1}" : "{\"a\":1}";
    return out + "]";
}

std::string push_body(const std::string& client, std::int64_t base, const std::string& key, const std::string& value_text) {
    return R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) + R"(,"ops":[{"op":"set","path":[")" + key +
           R"("],"value":)" + value_text + "}]}";
}

// Sends one request on its own connection and waits for the first byte of the answer, then reads
// the rest: the first byte comes only once every unit of the request is done.
struct Timed {
    std::string raw;
    bool first_byte = false;
};
Timed send_and_wait(std::uint16_t port, const std::string& request, std::atomic<bool>& answered) {
    Timed out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!out.first_byte) {
            out.first_byte = true;
            answered = true;
        }
        out.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    answered = true;
    return out;
}

TEST(RebaseUnits, APushBehindLargeRevisionsLetsOthersBeAnswered) {
    test::ServerOptions o;
    o.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}};
    TestServer srv(o);
    const std::string writer = sign_up(srv, "writer");
    const std::string other = sign_up(srv, "other");
    auto teams = srv.get("/api/teams", bearer(writer));
    ASSERT_EQ(teams.status, 200);
    const std::string team = json::parse(teams.body).at(0)["id"];
    auto made = srv.request("POST", "/api/teams/" + team + "/projects", bearer_json(writer),
                            json({{"name", "Large"}, {"snapshot", json::object()}}).dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string pid = json::parse(made.body)["id"];
    // Eight revisions of 800 KB of small objects each: far more than a unit may read.
    const std::string value = objects(100000);
    constexpr int kLarge = 8;
    for (int i = 0; i < kLarge; ++i) {
        auto r = srv.request("POST", "/api/projects/" + pid + "/ops", bearer_json(writer),
                             push_body("c1", i, "k" + std::to_string(i), value));
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    }

    const std::string body = push_body("c2", 0, "small", "1");
    const std::string request = "POST /api/projects/" + pid + "/ops HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                                writer + "\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<bool> started{false};
    std::atomic<bool> answered{false};
    std::atomic<int> inside{0};
    std::atomic<int> failed{0};
    std::thread poller([&] {
        while (!started.load()) std::this_thread::yield();
        // Requests sent after the push and answered before its first byte: bounded in count.
        for (int i = 0; i < 100000 && !answered.load(); ++i) {
            auto r = srv.get("/api/me", bearer(other));
            if (r.status != 200) ++failed;
            else if (!answered.load()) ++inside;
        }
    });
    started = true;
    const Timed t = send_and_wait(srv.port(), request, answered);
    poller.join();
    ASSERT_TRUE(t.first_byte);
    const test::HttpResponse r = test::parse_response(t.raw);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(failed.load(), 0);
    // A single unit reading the eight lists would hold every one of them back. (Their paths are
    // read without a tree of their values, a few milliseconds a list: fewer requests fit in now.)
    EXPECT_GE(inside.load(), 10);

    // The answer: every concurrent revision as stored, then the new one, no conflict. (Lists of
    // another client: the client's own revisions never conflict with its push.)
    const json a = json::parse(r.body);
    EXPECT_EQ(a["rev"], kLarge + 1);
    ASSERT_EQ(a["batches"].size(), static_cast<std::size_t>(kLarge + 1));
    for (int i = 0; i < kLarge; ++i) {
        EXPECT_EQ(a["batches"][i]["rev"], i + 1);
        EXPECT_EQ(a["batches"][i]["ops"][0]["path"], json::array({"k" + std::to_string(i)}));
        EXPECT_EQ(a["batches"][i]["ops"][0]["value"].size(), 100000u);
    }
    EXPECT_EQ(a["batches"][kLarge]["ops"], json::parse(R"([{"op":"set","path":["small"],"value":1}])"));
    EXPECT_TRUE(a["conflicts"].empty());

    // A conflict found on the paths learnt outside the lock is reported as before.
    const std::string clash = push_body("c2", 0, "k3", "2");
    auto c = srv.request("POST", "/api/projects/" + pid + "/ops", bearer_json(writer), clash);
    ASSERT_EQ(c.status, 200) << c.body.substr(0, 200);
    const json ca = json::parse(c.body);
    ASSERT_EQ(ca["conflicts"].size(), 1u);
    EXPECT_EQ(ca["conflicts"][0]["path"], json::array({"k3"}));
    EXPECT_EQ(ca["conflicts"][0]["rev"], 4);
}

}  // namespace
}  // namespace zd
