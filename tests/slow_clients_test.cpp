// Slow and stalled clients on real sockets: a body trickled in is ended with 408 and gives its
// share of the body budget back; readers that never read do not delay another client's large
// reads and pushes, and share one charge for the cached text they all write; a slow but steady
// client still gets through. The floors are shortened through the connection limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "http/body_budget.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "ops.hpp"
#include "routes/auth.hpp"
#include "routes/projects.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTotal = 64ull << 20;

// A loopback client with a receive buffer of its own size (0: the system's).
class Client {
public:
    Client(std::uint16_t port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Sends without failing when the server has closed meanwhile.
    bool try_send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0; }

    // Reads at most `max` bytes within `wait`; empty at the end of the stream or on a timeout
    // (`closed` tells which).
    std::string read_some(std::size_t max, std::chrono::milliseconds wait, bool& closed) {
        closed = false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
        std::string buf(max, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), max, 0);
        if (n <= 0) {
            closed = true;
            return {};
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // Reads until the server closes (or `within` passes); returns what came.
    std::string read_to_close(std::chrono::milliseconds within, bool& closed) {
        std::string out;
        const auto end = Clock::now() + within;
        closed = false;
        while (!closed && Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            out += read_some(64 * 1024, std::max(left, 1ms), closed);
        }
        return out;
    }

private:
    int fd_ = -1;
};

std::string request_head(const std::string& method, const std::string& target, const std::string& token,
                         std::optional<std::uint64_t> length = std::nullopt) {
    std::string head = method + " " + target + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n";
    if (length) head += "content-type: application/json\r\ncontent-length: " + std::to_string(*length) + "\r\n";
    return head + "\r\n";
}

// The length announced by an answer's head, and where its body starts.
std::pair<std::uint64_t, std::size_t> announced(const std::string& received) {
    const auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) return {0, std::string::npos};
    const auto at = received.find("Content-Length: ");
    if (at == std::string::npos || at > end) return {0, end + 4};
    return {std::stoull(received.substr(at + 16)), end + 4};
}

class SlowClients : public ::testing::Test {
protected:
    test::TestState t;
    AppState& st = t.state();
    test::InProcessHttp server;
    std::uint16_t port = 0;
    zd::auth::AuthUser alice, bob;
    std::string alice_token, bob_token, big_pid, small_pid;
    std::int64_t small_rev = 0;
    std::size_t big_text = 0;

    zd::auth::AuthUser make_user(const std::string& name, std::string& token) {
        zd::auth::AuthUser u;
        u.user_id = st.db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", false); });
        u.username = name;
        token = test::session_token(st, u.user_id);
        return u;
    }

    std::string make_project(const zd::auth::AuthUser& owner, std::size_t strings, std::size_t each, std::int64_t& rev) {
        const std::string tid = st.db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, owner.user_id});
            return id;
        });
        const std::string pid = st.db.run_sync([&](Tx& tx) { return pj::create_in(tx, tid, owner, "Doc", "{}"); }).id;
        std::vector<Op> list;
        for (std::size_t i = 0; i < strings; ++i)
            list.push_back(Op::set({"s" + std::to_string(i)}, json(std::string(each, static_cast<char>('a' + i % 26)))));
        rev = st.db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, pid, owner, "c1", 0, list); }).rev;
        return pid;
    }

    void start(http::ConnectionLimits limits) {
        alice = make_user("alice", alice_token);
        bob = make_user("bob", bob_token);
        std::int64_t rev = 0;
        big_pid = make_project(alice, 8, 512 * 1024, rev);
        small_pid = make_project(bob, 1, 300 * 1000, small_rev);
        port = server.start(zd::app(st), limits);
        // The big document's text, written once and cached: every reader below shares it.
        test::RawConn c(port);
        c.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
        big_text = c.read_response(10s).body.size();
        ASSERT_GT(big_text, std::size_t{4} << 20);
    }

    void TearDown() override { server.stop(); }

    // Bob reads his 300 KB project and pushes a 300 KB body; each must answer 200 within `within`.
    void expect_bob_served(std::chrono::milliseconds within) {
        {
            test::RawConn c(port);
            const auto from = Clock::now();
            c.send(request_head("GET", "/api/projects/" + small_pid, bob_token));
            auto r = c.read_response(within);
            EXPECT_EQ(r.status, 200);
            EXPECT_GT(r.body.size(), std::size_t{300000});
            EXPECT_LT(Clock::now() - from, within) << "large GET";
        }
        {
            const std::string body = R"({"client_id":"b","base_rev":)" + std::to_string(small_rev) +
                                     R"(,"ops":[{"op":"set","path":["s0"],"value":")" + std::string(300 * 1000, 'q') + "\"}]}";
            test::RawConn c(port);
            const auto from = Clock::now();
            c.send(request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, body.size()) + body);
            auto r = c.read_response(within);
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
            EXPECT_LT(Clock::now() - from, within) << "large push";
            small_rev = json::parse(r.body).value("rev", small_rev);
        }
    }
};

template <class P>
bool eventually(P p, std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

TEST_F(SlowClients, ATrickledBodyIsEndedWith408AndGivesItsShareBack) {
    start({.min_rate_bytes = 16 * 1024, .min_rate_window = 800ms});
    auto& budget = http::body_budget();
    ASSERT_TRUE(eventually([&] { return budget.available() == kTotal; }, 5s));
    // A push announcing 4 MB: its first 300 KiB arrive at once, then a byte every 100 ms.
    Client slow(port);
    const std::uint64_t announced_bytes = 4'000'000;
    slow.send(request_head("POST", "/api/projects/" + big_pid + "/ops", alice_token, announced_bytes));
    slow.send(R"({"client_id":"t","base_rev":1,"ops":[)" + std::string(300 * 1024, ' '));
    const auto from = Clock::now();
    // Charged for what arrived (plus the step it may read next), not 8 times what it announced.
    ASSERT_TRUE(eventually([&] { return budget.client_bytes("u:" + alice.user_id) > 0; }, 2s));
    EXPECT_LE(budget.client_bytes("u:" + alice.user_id), std::uint64_t{2} << 20);
    // Another client's large requests go through meanwhile.
    expect_bob_served(1s);

    std::string got;
    bool closed = false;
    while (Clock::now() - from < 10s && got.find("\r\n\r\n") == std::string::npos && !closed) {
        slow.try_send(" ");
        got += slow.read_some(4096, 100ms, closed);
    }
    got += slow.read_to_close(3s, closed);
    const auto took = Clock::now() - from;
    ASSERT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got.substr(0, 200);
    EXPECT_NE(got.find("Failed to buffer the request body: request body arrived too slowly"), std::string::npos) << got;
    EXPECT_LT(took, 5s) << "ended by the floor, long before the 60 s per-read timeout";
    EXPECT_TRUE(eventually([&] { return budget.available() == kTotal; }, 2s)) << "its share came back";
    EXPECT_EQ(budget.client_bytes("u:" + alice.user_id), 0u);
}

TEST_F(SlowClients, HungReadersShareOneChargeAndDoNotDelayOthers) {
    start({.min_rate_bytes = 64 * 1024, .min_rate_window = 1500ms});
    auto& budget = http::body_budget();
    ASSERT_TRUE(eventually([&] { return budget.available() == kTotal; }, 5s));
    // Twenty readers of Alice's 4 MB document and four pulls from 0 of it, none of which reads.
    std::vector<std::unique_ptr<Client>> hung;
    for (int i = 0; i < 24; ++i) {
        hung.push_back(std::make_unique<Client>(port, 4096));
        const std::string target = i < 20 ? "/api/projects/" + big_pid : "/api/projects/" + big_pid + "/ops?since=0";
        hung.back()->send(request_head("GET", target, alice_token));
    }
    ASSERT_TRUE(eventually([&] { return budget.available() < kTotal; }, 3s));
    std::this_thread::sleep_for(200ms);
    // The head text and the stored operation text are charged once each, not once per reader:
    // 24 separate charges of 4 MB would take the whole budget.
    const std::uint64_t held = kTotal - budget.available();
    EXPECT_GE(held, big_text);
    EXPECT_LT(held, 2 * big_text + (std::uint64_t{1} << 20));
    expect_bob_served(1s);

    // Then the floor cuts every one of them off, and everything they held comes back.
    const auto from = Clock::now();
    for (auto& c : hung) {
        bool closed = false;
        (void)c->read_some(1, 10ms, closed);
    }
    EXPECT_TRUE(eventually([&] { return budget.available() == kTotal; }, 10s));
    EXPECT_LT(Clock::now() - from, 8s);
    for (auto& c : hung) {
        bool closed = false;
        const std::string got = c->read_to_close(5s, closed);
        EXPECT_TRUE(closed) << "the server ended the answer";
        // Reset: what was still queued for the client is dropped, so it may see nothing at all.
        const auto [length, body_at] = announced(got);
        if (body_at != std::string::npos) EXPECT_LT(got.size() - body_at, length) << "the answer was cut off, not completed";
    }
}

TEST_F(SlowClients, ASlowButSteadyClientGetsThrough) {
    // A floor of 256 KiB/s; the client reads and sends at about 1 MiB/s.
    start({.min_rate_bytes = 256 * 1024, .min_rate_window = 500ms});
    constexpr std::size_t kPiece = 16 * 1024;
    constexpr auto kPause = std::chrono::microseconds(15'600);  // 16 KiB every 15.6 ms
    {
        Client reader(port, 16 * 1024);
        reader.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
        std::string got;
        bool closed = false;
        const auto from = Clock::now();
        for (;;) {
            got += reader.read_some(kPiece, 2s, closed);
            const auto [length, body_at] = announced(got);
            if (closed || (body_at != std::string::npos && got.size() - body_at >= length) || Clock::now() - from > 30s) break;
            std::this_thread::sleep_for(kPause);
        }
        const auto [length, body_at] = announced(got);
        ASSERT_NE(body_at, std::string::npos);
        EXPECT_EQ(length, big_text);
        EXPECT_EQ(got.size() - body_at, big_text) << "the whole answer arrived";
        EXPECT_GT(Clock::now() - from, 2s) << "the client really was slow";
    }
    {
        const std::string body = R"({"client_id":"b","base_rev":)" + std::to_string(small_rev) +
                                 R"(,"ops":[{"op":"set","path":["s1"],"value":")" + std::string(3 << 20, 'w') + "\"}]}";
        Client sender(port);
        sender.send(request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, body.size()));
        const auto from = Clock::now();
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            sender.send(std::string_view(body).substr(at, kPiece));
            std::this_thread::sleep_for(kPause);
        }
        EXPECT_GT(Clock::now() - from, 2s);
        bool closed = false;
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos && !closed) got += sender.read_some(4096, 5s, closed);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
    }
}


TEST_F(SlowClients, ABodyStalledWhileAnotherClientWaitsForItsMemoryIsEnded) {
    // The floor alone would wait a whole window; the budget ends a stalled body sooner once
    // another client has waited a second for the memory it holds.
    start({.min_rate_bytes = 8 * 1024, .min_rate_window = std::chrono::seconds(30)});
    auto& budget = http::body_budget();
    ASSERT_TRUE(eventually([&] { return budget.available() == kTotal; }, 5s));
    const auto preempted_before = budget.preemptions();
    // Alice announces a 16 MB push, sends 3 MiB of it at once and then nothing.
    Client stalled(port);
    stalled.send(request_head("POST", "/api/projects/" + big_pid + "/ops", alice_token, 16'000'000));
    stalled.send(R"({"client_id":"t","base_rev":1,"ops":[)" + std::string(3 << 20, ' '));
    ASSERT_TRUE(eventually([&] { return budget.client_bytes("u:" + alice.user_id) >= (std::uint64_t{3} << 20); }, 3s));
    // Bob's 9 MiB push may come to need the whole budget, so it cannot start beside Alice's.
    const std::string body = R"({"client_id":"b","base_rev":)" + std::to_string(small_rev) +
                             R"(,"ops":[{"op":"set","path":["s0"],"value":")" + std::string(9 << 20, 'q') + "\"}]}";
    Client bob_conn(port);
    const auto from = Clock::now();
    std::thread sender([&] { bob_conn.send(request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, body.size()) + body); });
    std::string got;
    bool closed = false;
    // The whole answer: it holds its share of the budget until written.
    for (;;) {
        const auto [length, body_at] = announced(got);
        if (closed || Clock::now() - from > 20s || (body_at != std::string::npos && got.size() - body_at >= length)) break;
        got += bob_conn.read_some(1 << 20, 200ms, closed);
    }
    sender.join();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
    EXPECT_LT(Clock::now() - from, 12s) << "within the stall time and a second, not the floor's window";
    EXPECT_EQ(budget.preemptions(), preempted_before + 1);
    const std::string ended = stalled.read_to_close(5s, closed);
    EXPECT_TRUE(ended.starts_with("HTTP/1.1 408 ")) << ended.substr(0, 200);
    EXPECT_NE(ended.find("request body stalled while others waited for memory"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return budget.available() == kTotal; }, 3s))
        << budget.available() << " alice " << budget.client_bytes("u:" + alice.user_id) << " bob " << budget.client_bytes("u:" + bob.user_id);
}

}  // namespace
}  // namespace zd
