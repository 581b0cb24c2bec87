// A push far behind large revisions, through the real server: the concurrent lists are read in
// short units and parsed for their paths outside the database connection's lock, so another
// account's requests are answered meanwhile; the answer is the one a single unit would give.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
    std::chrono::steady_clock::time_point first_at{};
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
            out.first_at = std::chrono::steady_clock::now();
            answered = true;
        }
        out.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    answered = true;
    return out;
}

// Where the data directory goes: in memory where there is room, so that the stalls of a disk other
// programs keep busy (a commit's sync can wait a second) do not show as gaps the push did not make.
std::filesystem::path memory_or_temp() {
    struct statvfs fs {};
    if (::statvfs("/dev/shm", &fs) == 0 && static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize >= (std::uint64_t{1} << 30))
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

TEST(RebaseUnits, APushBehindLargeRevisionsLetsOthersBeAnswered) {
    test::TempDir data(memory_or_temp());
    test::ServerOptions o;
    o.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"},
             {"ZD_REVEV_RATE_API_PER_MIN", "100000"},
             {"ZD_REVEV_DATA_DIR", (data.path() / "data").string()}};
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
    // The other account writes to a project of its own: its pushes need the writing connection.
    auto other_teams = srv.get("/api/teams", bearer(other));
    ASSERT_EQ(other_teams.status, 200);
    auto own = srv.request("POST", "/api/teams/" + std::string(json::parse(other_teams.body).at(0)["id"]) + "/projects",
                           bearer_json(other), json({{"name", "Own"}, {"snapshot", json::object()}}).dump());
    ASSERT_EQ(own.status, 201) << own.body;
    const std::string own_pid = json::parse(own.body)["id"];
    // Twenty-four revisions of 800 KB of small objects each (over four keys, so that the document
    // stays within its bound): far more than a unit may read.
    const std::string value = objects(100000);
    constexpr int kLarge = 24;
    for (int i = 0; i < kLarge; ++i) {
        auto r = srv.request("POST", "/api/projects/" + pid + "/ops", bearer_json(writer),
                             push_body("c1", i, "k" + std::to_string(i % 4), value));
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    }

    const std::string body = push_body("c2", 0, "small", "1");
    const std::string request = "POST /api/projects/" + pid + "/ops HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                                writer + "\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<bool> started{false};
    std::atomic<bool> answered{false};
    std::atomic<int> failed{0};
    // When each request sent after the push was answered, before the push's first byte.
    std::vector<std::chrono::steady_clock::time_point> inside;
    std::thread poller([&] {
        while (!started.load()) std::this_thread::yield();
        for (int i = 0; i < 100000 && !answered.load(); ++i) {
            auto r = srv.request("POST", "/api/projects/" + own_pid + "/ops", bearer_json(other),
                                 push_body("o1", i, "n", std::to_string(i)));
            if (r.status != 200) ++failed;
            else if (!answered.load()) inside.push_back(std::chrono::steady_clock::now());
        }
    });
    const auto sent_at = std::chrono::steady_clock::now();
    started = true;
    const Timed t = send_and_wait(srv.port(), request, answered);
    poller.join();
    ASSERT_TRUE(t.first_byte);
    const test::HttpResponse r = test::parse_response(t.raw);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(failed.load(), 0);
    // A single unit reading the lists would hold the other account's writes back for as long as
    // it reads them all; read a unit's worth at a time, they are answered throughout the push. So
    // no gap between their answers is far longer than their usual one, but for the push's last
    // unit: it reads the texts it answers with, and ends in one of the last two gaps. (Gaps against
    // gaps, not a count or a time: a loaded machine stretches both alike.)
    ASSERT_GE(inside.size(), 3u) << "the push held the other account's writes back";
    std::vector<std::chrono::steady_clock::duration> gaps{inside.front() - sent_at};
    for (std::size_t i = 1; i < inside.size(); ++i) gaps.push_back(inside[i] - inside[i - 1]);
    gaps.push_back(t.first_at - inside.back());
    const auto usual = (t.first_at - sent_at) / static_cast<long>(gaps.size());
    const std::size_t last = gaps.size() - 1;
    gaps.erase(gaps.begin() + static_cast<long>(gaps[last - 1] > gaps[last] ? last - 1 : last));
    const auto longest = *std::max_element(gaps.begin(), gaps.end());
    const auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    EXPECT_LT(longest, 15 * usual) << "no answer for " << us(longest) << " us, on average one every " << us(usual)
                                       << " us (" << inside.size() << " answered)";

    // The answer: every concurrent revision as stored, then the new one, no conflict. (Lists of
    // another client: the client's own revisions never conflict with its push.)
    const json a = json::parse(r.body);
    EXPECT_EQ(a["rev"], kLarge + 1);
    ASSERT_EQ(a["batches"].size(), static_cast<std::size_t>(kLarge + 1));
    for (int i = 0; i < kLarge; ++i) {
        EXPECT_EQ(a["batches"][i]["rev"], i + 1);
        EXPECT_EQ(a["batches"][i]["ops"][0]["path"], json::array({"k" + std::to_string(i % 4)}));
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
    EXPECT_EQ(ca["conflicts"][0]["rev"], kLarge);
}

}  // namespace
}  // namespace zd
