// A push far behind large revisions, through the HTTP server run in this process (so that its
// database units can be timed): the concurrent lists are read in short units and parsed for their
// paths outside the database connection's lock, so another account's requests are answered
// meanwhile; the answer is the one a single unit would give.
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "lib.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

using json = nlohmann::json;
using test::bearer;
using test::bearer_json;

constexpr const char* kPassword = "correct horse battery";

// The longest processor time a database unit took while one of these lived. Processor time, not
// time on the clock: a loaded machine keeps a thread off its core for as long as a long unit
// would hold the connection, and a unit's waits (the disk, the connection's lock) hold no core.
std::mutex units_mu;
std::chrono::nanoseconds* longest_unit = nullptr;
void record_unit(std::chrono::nanoseconds cpu) {
    const std::lock_guard lock(units_mu);
    if (longest_unit) *longest_unit = std::max(*longest_unit, cpu);
}
class LongestUnit {
public:
    LongestUnit() {
        const std::lock_guard lock(units_mu);
        longest_unit = &longest_;
        detail::set_after_unit(record_unit);
    }
    ~LongestUnit() {
        detail::set_after_unit(nullptr);
        const std::lock_guard lock(units_mu);
        longest_unit = nullptr;
    }
    LongestUnit(const LongestUnit&) = delete;
    LongestUnit& operator=(const LongestUnit&) = delete;
    std::chrono::nanoseconds get() const {
        const std::lock_guard lock(units_mu);
        return longest_;
    }

private:
    std::chrono::nanoseconds longest_{};
};

std::string sign_up(std::uint16_t port, const std::string& name) {
    auto r = test::http_request(port, "POST", "/api/auth/register", {{"content-type", "application/json"}},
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

// Sends one request on its own connection and reads the answer; `answered` is set at its first
// byte, which comes only once every unit of the request is done.
std::string send_and_wait(std::uint16_t port, const std::string& request, std::atomic<bool>& answered) {
    std::string raw;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answered = true;
            raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    answered = true;
    return raw;
}

// The processor time this thread takes to parse `text`: the median of five.
std::chrono::nanoseconds parse_time(const std::string& text) {
    std::vector<std::chrono::nanoseconds> took;
    for (int i = 0; i < 5; ++i) {
        const auto before = detail::thread_cpu();
        const json parsed = json::parse(text);
        took.push_back(detail::thread_cpu() - before);
        EXPECT_FALSE(parsed.empty());
    }
    std::sort(took.begin(), took.end());
    return took[2];
}

// Where the data directory goes: in memory where there is room, so that the test's 20 MB of
// revisions do not wait for a disk other programs keep busy.
std::filesystem::path memory_or_temp() {
    struct statvfs fs {};
    if (::statvfs("/dev/shm", &fs) == 0 && static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize >= (std::uint64_t{1} << 30))
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

TEST(RebaseUnits, APushBehindLargeRevisionsLetsOthersBeAnswered) {
    test::TestState state(
        [](Config& c) {
            c.rate_auth_per_min = 100000;
            c.rate_api_per_min = 100000;
        },
        memory_or_temp());
    test::InProcessHttp server;
    const std::uint16_t port = server.start(zd::app(state.state()));
    const std::string writer = sign_up(port, "writer");
    const std::string other = sign_up(port, "other");
    auto teams = test::http_request(port, "GET", "/api/teams", bearer(writer));
    ASSERT_EQ(teams.status, 200);
    const std::string team = json::parse(teams.body).at(0)["id"];
    auto made = test::http_request(port, "POST", "/api/teams/" + team + "/projects", bearer_json(writer),
                                   json({{"name", "Large"}, {"snapshot", json::object()}}).dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string pid = json::parse(made.body)["id"];
    // The other account writes to a project of its own: its pushes need the writing connection.
    auto other_teams = test::http_request(port, "GET", "/api/teams", bearer(other));
    ASSERT_EQ(other_teams.status, 200);
    const std::string other_team = json::parse(other_teams.body).at(0)["id"];
    auto own = test::http_request(port, "POST", "/api/teams/" + other_team + "/projects", bearer_json(other),
                                  json({{"name", "Own"}, {"snapshot", json::object()}}).dump());
    ASSERT_EQ(own.status, 201) << own.body;
    const std::string own_pid = json::parse(own.body)["id"];
    // Twenty-four revisions of 800 KB of small objects each (over four keys, so that the document
    // stays within its bound): far more than a unit may read.
    const std::string value = objects(100000);
    constexpr int kLarge = 24;
    for (int i = 0; i < kLarge; ++i) {
        auto r = test::http_request(port, "POST", "/api/projects/" + pid + "/ops", bearer_json(writer),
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
    // The other account's writes answered before the push's first byte.
    std::atomic<int> inside{0};
    std::thread poller([&] {
        while (!started.load()) std::this_thread::yield();
        for (int i = 0; i < 100000 && !answered.load(); ++i) {
            auto r = test::http_request(port, "POST", "/api/projects/" + own_pid + "/ops", bearer_json(other),
                                        push_body("o1", i, "n", std::to_string(i)));
            if (r.status != 200) ++failed;
            else if (!answered.load()) ++inside;
        }
    });
    const LongestUnit longest;
    started = true;
    const std::string raw = send_and_wait(port, request, answered);
    poller.join();
    const test::HttpResponse r = test::parse_response(raw);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(inside.load(), 3) << "the push held the other account's writes back";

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
    auto c = test::http_request(port, "POST", "/api/projects/" + pid + "/ops", bearer_json(writer), clash);
    // A unit reads about a MiB of lists at most and parses none: the paths are learnt outside. So
    // no unit of either push holds the connection for as long as parsing a MiB and a half of them
    // takes; read and parsed in one unit, the lists would hold it for as long as parsing them all.
    const auto unit_parse = parse_time(objects(196608));
    const auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    EXPECT_LT(longest.get(), unit_parse)
        << "a database unit took " << us(longest.get())
        << " us of processor time; parsing a MiB and a half of the lists takes " << us(unit_parse) << " us";
    ASSERT_EQ(c.status, 200) << c.body.substr(0, 200);
    const json ca = json::parse(c.body);
    ASSERT_EQ(ca["conflicts"].size(), 1u);
    EXPECT_EQ(ca["conflicts"][0]["path"], json::array({"k3"}));
    EXPECT_EQ(ca["conflicts"][0]["rev"], kLarge);
}

}  // namespace
}  // namespace zd
