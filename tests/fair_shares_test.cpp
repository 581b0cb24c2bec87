// Fair shares of connections on real sockets: one client address that holds connections in every
// way it can (idle, sending its head slowly, large heads, requests at work) keeps to its share of
// the open connections and of the large-head allowance, so another address and the health check
// are still answered; refusals beyond a share are 503 and logged once an interval; behind a
// trusted proxy the share follows the forwarded address. A handful of addresses filling the cap
// (idle, between requests, in long polls, with websockets) still leave room for another address:
// the one holding the most ends one of its connections for it. The cap and the shares are shrunk
// through the options. Loopback only: a socket bound to 127.0.0.2 is "another address".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "auth.hpp"
#include "http/server.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "routes/auth.hpp"
#include "routes/projects.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection from a loopback address of its own choosing.
class Sock {
public:
    Sock(std::uint16_t port, const char* from) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    }
    ~Sock() { ::close(fd_); }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // What arrives within `wait` (until the server closes, or as soon as `until` is in it).
    // `closed`: the server ended the connection.
    std::string read(std::chrono::milliseconds wait, bool& closed, std::string_view until = {}) {
        std::string out;
        closed = false;
        const auto end = Clock::now() + wait;
        while (!closed && Clock::now() < end && (until.empty() || out.find(until) == std::string::npos)) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
            char buf[16384];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) closed = true;
            else out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True when the connection is still open and nothing came within `wait`.
    bool held(std::chrono::milliseconds wait = 100ms) {
        bool closed = false;
        return read(wait, closed).empty() && !closed;
    }

private:
    int fd_ = -1;
};

// With `expect`, the server's "100 Continue" tells that the request is at work: its connection
// was counted and its handler reads the body.
std::string busy_body(const std::string& from, bool expect = false) {
    std::string head = "POST /api/auth/login HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n";
    if (!from.empty()) head += "x-forwarded-for: " + from + "\r\n";
    if (expect) head += "expect: 100-continue\r\n";
    // Announced, never sent: the request stays at work on its body.
    return head + "content-length: 1000\r\n\r\n{";
}
constexpr std::string_view kAtWork = "HTTP/1.1 100 Continue\r\n\r\n";

std::string health(const std::string& from = {}) {
    std::string head = "GET /api/health HTTP/1.1\r\nhost: x\r\n";
    if (!from.empty()) head += "x-forwarded-for: " + from + "\r\n";
    return head + "\r\n";
}

constexpr const char* kShareBody = R"({"error":"unavailable","message":"too many open connections from your address, try again"})";
constexpr const char* kCapBody = R"({"error":"unavailable","message":"too many open connections, try again"})";
constexpr const char* kLargeShareBody =
    R"({"error":"unavailable","message":"too many large request heads from your address at once, try again"})";

testing::AssertionResult refused_with(const std::string& got, const char* body) {
    if (!got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) return testing::AssertionFailure() << got.substr(0, 300);
    if (got.find("\r\nretry-after: 5\r\n") == std::string::npos) return testing::AssertionFailure() << "no retry-after: " << got;
    if (!got.ends_with(body)) return testing::AssertionFailure() << got;
    return testing::AssertionSuccess();
}

// The warnings of the server's HTTP log, kept while the fixture lives.
class Warnings : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Those containing `text`.
    std::vector<std::string> with(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::warn) lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Adds `sink` to the HTTP log for its lifetime.
class Listening {
public:
    explicit Listening(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
        log::get("zd_revev::http")->sinks().push_back(sink_);
    }
    ~Listening() { std::erase(log::get("zd_revev::http")->sinks(), sink_); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

class FairShares : public ::testing::Test {
protected:
    static constexpr std::size_t kShare = 6;
    static constexpr std::size_t kCap = 24;
    // What one large head holds of the allowance with the usual 64 KiB head limit.
    static constexpr std::uint64_t kLargeHead = 3 * (64 * 1024 + 8 * 1024);

    std::shared_ptr<Warnings> warnings = std::make_shared<Warnings>();
    Listening listening{warnings};
    std::optional<test::TestState> t;
    test::InProcessHttp server;
    std::uint16_t port = 0;

    void start(bool trust_proxy = false, std::chrono::milliseconds log_interval = std::chrono::seconds(60)) {
        t.emplace([&](Config& c) {
            c.rate_auth_per_min = 100000;
            c.rate_api_per_min = 100000;
            c.trust_proxy = trust_proxy;
        });
        serve(log_interval);
    }
    void serve(std::chrono::milliseconds log_interval = std::chrono::seconds(60)) {
        port = server.start(zd::app(t->state()), {.large_heads = 4 * kLargeHead,
                                                  .max_connections = kCap,
                                                  .connections_per_address = kShare,
                                                  .large_heads_per_address = 2 * kLargeHead,
                                                  .refusal_log_interval = log_interval});
    }

    void TearDown() override { server.stop(); }

    // A cap of two, filled by 127.0.0.1's own requests at work (behind a proxy forwarded for
    // another address), so that every further connection from this machine would be refused and
    // may only go to the health check's room of `reserve` places. The connections holding the cap.
    std::vector<std::unique_ptr<Sock>> fill_cap_for_room(bool trust_proxy, std::size_t reserve,
                                                         std::chrono::milliseconds head_timeout) {
        server.stop();
        t.emplace([&](Config& c) {
            c.rate_auth_per_min = 100000;
            c.rate_api_per_min = 100000;
            c.trust_proxy = trust_proxy;
        });
        port = server.start(zd::app(t->state()), {.max_connections = 2,
                                                  .connections_per_address = kShare,
                                                  .health_reserve = reserve,
                                                  .health_head_timeout = head_timeout});
        std::vector<std::unique_ptr<Sock>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
            held.back()->send(busy_body(trust_proxy ? "203.0.113.7" : "", true));
            bool closed = false;
            if (held.back()->read(10s, closed, kAtWork) != kAtWork) ADD_FAILURE() << "request " << i << " not at work";
        }
        return held;
    }

    // A health request on a new connection from this machine is answered 200 (within the health
    // check command's own bound) and its connection closed.
    void expect_health_answered() {
        Sock check(port, "127.0.0.1");
        check.send(health());
        bool closed = false;
        const std::string got = check.read(5s, closed);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
        EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << got.substr(0, 300);
        EXPECT_TRUE(closed);
    }

    // Requests of another address and the health check command: each answered at once.
    void expect_others_served(const char* from = "127.0.0.1") {
        for (int i = 0; i < 20; ++i) {
            Sock c(port, from);
            const auto sent = Clock::now();
            c.send(health());
            bool closed = false;
            const std::string got = c.read(2s, closed, "\"ok\":true");
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
            EXPECT_LT(Clock::now() - sent, 1s);
        }
        const auto check = test::run_command({"healthcheck", "--url", "127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out, "ok\n");
    }
};

TEST_F(FairShares, OneAddressHoldingConnectionsLeavesRoomForOthers) {
    start();
    struct Case {
        const char* what;
        std::string sends;
        // True: beyond the share the oldest connection is closed to make room; false: the new
        // connection is refused.
        bool idle;
    };
    // A connection is idle from its accept on, in the order of the accepts; one at work is so
    // once its "100 Continue" has come, which each is waited for.
    const std::vector<Case> cases = {
        {"idle", "", true},
        {"a head sent slowly", "GET /api/health HTTP/1.1\r\nhost: x\r\nx-slow: ", true},
        {"a body that never comes", busy_body("", true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // As many as the whole cap, one after the other.
        std::vector<std::unique_ptr<Sock>> held;
        for (std::size_t i = 0; i < kCap; ++i) {
            held.push_back(std::make_unique<Sock>(port, "127.0.0.2"));
            if (!c.sends.empty()) held.back()->send(c.sends);
            if (!c.idle && i < kShare) {
                bool closed = false;
                ASSERT_EQ(held.back()->read(10s, closed, kAtWork), kAtWork) << i;
            }
            std::this_thread::sleep_for(5ms);
        }
        for (std::size_t i = 0; i < kCap; ++i) {
            const bool kept = c.idle ? i >= kCap - kShare : i < kShare;
            bool closed = false;
            const std::string got = held[i]->read(kept ? 100ms : 5s, closed);
            if (kept) {
                EXPECT_TRUE(got.empty() && !closed) << "kept: " << i << " " << got;
            } else if (c.idle) {
                EXPECT_TRUE(got.empty() && closed) << "the oldest make room: " << i << " " << got;
            } else {
                EXPECT_TRUE(refused_with(got, kShareBody)) << i;
                EXPECT_TRUE(closed);
            }
        }
        expect_others_served();
        held.clear();
        // Once they have gone, the address has its whole share again.
        std::this_thread::sleep_for(100ms);
    }
}

// Several addresses holding every connection of the cap, each in one way: a new connection of
// another address is answered at once, because the address holding the most ends one of its
// connections for it, and its client sees that connection end in the way due to its kind.
TEST_F(FairShares, AddressesFillingTheCapMakeRoomForAnother) {
    start();
    AppState& st = t->state();
    zd::auth::AuthUser owner;
    owner.username = "owner";
    owner.user_id =
        st.db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, "owner", "owner", std::nullopt, "x", false); });
    const std::string token = test::session_token(st, owner.user_id);
    const std::string tid = st.db.run_sync([&](Tx& tx) {
        std::string id = zd::auth::new_id();
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, owner.user_id});
        return id;
    });
    const auto project =
        st.db.run_sync([&](Tx& tx) { return routes::projects::create_in(tx, tid, owner, "Doc", "{}"); });
    const std::string pull = "GET /api/projects/" + project.id + "/ops?since=" + std::to_string(project.rev);
    const std::string authorized = " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n\r\n";
    // What a long poll answers when its wait runs out: what a pull that does not wait answers.
    std::string on_timeout;
    {
        Sock c(port, "127.0.0.1");
        c.send(pull + authorized);
        bool closed = false;
        const std::string got = c.read(5s, closed, "\"more\":false}");
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        on_timeout = got.substr(got.find("\r\n\r\n") + 4);
    }
    const std::vector<std::string> crowd = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    ASSERT_EQ(crowd.size() * kShare, kCap);

    struct Shape {
        const char* what;
        // What each connection of the crowd sends once open.
        std::function<std::string()> opening;
        // Waits until the crowd's connections are in the state the shape is about.
        std::function<void(std::vector<std::unique_ptr<Sock>>&)> settle;
        // What the client of a connection ended for room received, and whether it was closed.
        std::function<testing::AssertionResult(const std::string&, bool)> ended;
        // Whether the crowd's connections wait for nothing (a new request head).
        bool idle = false;
    };
    auto read_each_until = [](std::vector<std::unique_ptr<Sock>>& socks, std::string_view text) {
        for (auto& s : socks) {
            bool closed = false;
            const std::string got = s->read(10s, closed, text);
            ASSERT_NE(got.find(text), std::string::npos) << got;
        }
    };
    auto closed_quietly = [](const std::string& got, bool closed) {
        if (got.empty() && closed) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "closed " << closed << ": " << got;
    };
    const std::vector<Shape> shapes = {
        {"idle", [] { return std::string(); }, [](auto&) {}, closed_quietly, true},
        {"between requests", [] { return health(); }, [&](auto& socks) { read_each_until(socks, "\"ok\":true"); },
         closed_quietly, true},
        {"long polls", [&] { return pull + "&wait=30" + authorized; },
         [&](auto& socks) {
             const auto hub = st.hubs.get(project.id, project.rev);
             const auto until = Clock::now() + 20s;
             while (hub->rev_waiting() < socks.size() && Clock::now() < until) std::this_thread::sleep_for(10ms);
             ASSERT_EQ(hub->rev_waiting(), socks.size());
         },
         [&](const std::string& got, bool closed) {
             // Answered as on time-out, and the connection closed after it.
             if (got.starts_with("HTTP/1.1 200 OK\r\n") && got.find("\r\nConnection: close\r\n") != std::string::npos &&
                 got.ends_with("\r\n\r\n" + on_timeout) && closed)
                 return testing::AssertionSuccess();
             return testing::AssertionFailure() << "closed " << closed << ": " << got;
         }},
        {"websockets",
         [&] {
             const std::string ticket = st.tickets.issue_user(owner.user_id, owner.username).first;
             return "GET /api/ws?ticket=" + ticket +
                    " HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                    "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
         },
         [&](auto& socks) { read_each_until(socks, "\"type\":\"hello\""); },
         [](const std::string& got, bool) {
             // A close frame with 1001 (going away), unmasked from the server.
             if (got.find(std::string("\x88\x02\x03\xe9", 4)) != std::string::npos) return testing::AssertionSuccess();
             return testing::AssertionFailure() << "no going-away close: " << got;
         }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.what);
        // Each shape on a server of its own, with nothing left of the one before.
        if (&shape != &shapes.front()) {
            server.stop();
            serve();
        }
        std::vector<std::unique_ptr<Sock>> held;
        for (std::size_t i = 0; i < kCap; ++i) {
            held.push_back(std::make_unique<Sock>(port, crowd[i % crowd.size()].c_str()));
            if (auto opening = shape.opening(); !opening.empty()) held.back()->send(opening);
        }
        shape.settle(held);
        if (HasFatalFailure()) return;
        // Connections ended for room so far: what their clients received.
        std::vector<std::string> seen(held.size());
        std::vector<bool> done(held.size(), false);
        auto count_ended = [&](std::size_t expected) {
            const auto until = Clock::now() + 15s;
            std::size_t n = 0;
            do {
                n = 0;
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (!done[i]) {
                        bool closed = false;
                        seen[i] += held[i]->read(20ms, closed);
                        done[i] = closed || shape.ended(seen[i], closed);
                    }
                    if (done[i]) ++n;
                }
            } while (n < expected && Clock::now() < until);
            return n;
        };
        EXPECT_EQ(count_ended(0), 0u);
        // Another address's new connections, held open, each answered at once: the cap stays full.
        std::vector<std::unique_ptr<Sock>> others;
        for (std::size_t k = 1; k <= 3; ++k) {
            others.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
            const auto sent = Clock::now();
            others.back()->send("GET /api/me HTTP/1.1\r\nhost: x\r\n\r\n");
            bool closed = false;
            const std::string got = others.back()->read(10s, closed, "\"unauthorized\"");
            EXPECT_TRUE(got.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.substr(0, 300);
            EXPECT_LT(Clock::now() - sent, 5s);
            EXPECT_EQ(count_ended(k), k);
        }
        std::size_t ended = 3;
        // Held open, so that the cap stays full for the health check.
        std::unique_ptr<Sock> again;
        {
            // At the cap, an address of the crowd that gave up a connection holds five: more than its
            // part (24 / 5) and less than its share. Its new connection takes nothing of the others':
            // its own connection idle longest ends for it, and with none idle it is refused.
            const auto gave = static_cast<std::size_t>(std::find(done.begin(), done.end(), true) - done.begin());
            ASSERT_LT(gave, held.size());
            const std::vector<bool> before = done;
            again = std::make_unique<Sock>(port, crowd[gave % crowd.size()].c_str());
            bool closed = false;
            if (shape.idle) {
                again->send(health());
                EXPECT_TRUE(again->read(5s, closed, "\"ok\":true").starts_with("HTTP/1.1 200 OK\r\n"));
                EXPECT_EQ(count_ended(++ended), ended);
                for (std::size_t i = 0; i < held.size(); ++i)
                    if (done[i] && !before[i]) EXPECT_EQ(i % crowd.size(), gave % crowd.size()) << "not the address's own: " << i;
            } else {
                EXPECT_TRUE(refused_with(again->read(5s, closed, kCapBody), kCapBody));
                EXPECT_EQ(count_ended(ended), ended);
            }
        }
        // The health check command too, though the address holds three connections already.
        const auto check = test::run_command({"healthcheck", "--url", "127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(count_ended(++ended), ended);
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (!done[i]) continue;
            bool closed = false;
            seen[i] += held[i]->read(7s, closed);
            EXPECT_TRUE(shape.ended(seen[i], closed)) << i;
        }
        held.clear();
        others.clear();
    }
}

// At the cap, an address holding more than its part of it (24 / 6 with five other addresses)
// but less than its share: its keep-alive connections waiting for nothing make room for its new
// one, the one idle longest first, as at the share. With all of its connections at work, and
// behind a trusted proxy where every connection counts for nobody, its new connections are
// refused, but the health check still gets in on the room kept for it, which only connections
// from the server's own machine take and on which nothing else is answered.
TEST_F(FairShares, AtTheCapTheHealthCheckGetsInWhateverTheAddressesHold) {
    const std::vector<std::string> crowd = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    constexpr std::size_t kLocal = 5;  // 127.0.0.1's connections: more than its part of 4
    struct Case {
        const char* what;
        bool trust_proxy;
        // What 127.0.0.1's own connections send (none: idle keep-alive after a request).
        bool at_work;
        // Whether a new ordinary request of 127.0.0.1 is answered (else refused, at the cap).
        bool ordinary_served;
    };
    const Case cases[] = {
        {"keep-alive connections waiting for nothing", false, false, true},
        {"connections at work", false, true, false},
        {"behind a trusted proxy", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.stop();
        start(c.trust_proxy);
        std::vector<std::unique_ptr<Sock>> held;
        for (std::size_t i = 0; i < kLocal; ++i) {
            held.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
            bool closed = false;
            if (c.at_work) {
                held.back()->send(busy_body(c.trust_proxy ? "203.0.113.7" : "", true));
                ASSERT_EQ(held.back()->read(10s, closed, kAtWork), kAtWork) << i;
            } else {
                held.back()->send(health());
                ASSERT_NE(held.back()->read(2s, closed, "\"ok\":true").find("\"ok\":true"), std::string::npos) << i;
            }
            std::this_thread::sleep_for(5ms);
        }
        // The crowd fills the rest of the cap, idle.
        for (std::size_t i = kLocal; i < kCap; ++i) held.push_back(std::make_unique<Sock>(port, crowd[i % crowd.size()].c_str()));
        std::this_thread::sleep_for(100ms);
        for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->held(20ms)) << i;

        {
            Sock ordinary(port, "127.0.0.1");
            ordinary.send("GET /api/me HTTP/1.1\r\nhost: x\r\n\r\n");
            bool closed = false;
            const std::string got = ordinary.read(5s, closed, "}");
            if (c.ordinary_served) {
                EXPECT_TRUE(got.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.substr(0, 300);
                // It took the place of 127.0.0.1's connection idle longest; nobody else's.
                bool gone = false;
                EXPECT_EQ(held.front()->read(2s, gone), "");
                EXPECT_TRUE(gone) << "the one idle longest made room";
            } else {
                EXPECT_TRUE(refused_with(got, kCapBody)) << "on the health check's room, only the health check";
            }
        }
        for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i]->held(20ms)) << i;
        // The health check, over and over (each closes the place it took), and the command.
        for (int i = 0; i < 10; ++i) {
            Sock check(port, "127.0.0.1");
            check.send(health());
            bool closed = false;
            const std::string got = check.read(2s, closed, "\"ok\":true");
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
        }
        const auto check = test::run_command({"healthcheck", "--url", "127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        // The crowd's connections are all still open: nothing of theirs was ended for the check.
        for (std::size_t i = kLocal; i < held.size(); ++i) EXPECT_TRUE(held[i]->held(20ms)) << i;
    }
}

// The room kept for the health check is small and held only briefly: a connection on it that
// sends no head is refused when the short head time runs out, and a newcomer takes the place of
// the one waiting longest for its head, which is refused at once.
TEST_F(FairShares, TheHealthChecksRoomIsGivenBackByConnectionsThatSendNothing) {
    auto held = fill_cap_for_room(false, 2, 700ms);
    // Two silent connections take the room; a third takes the place of the first, which gets the
    // refusal it would have got at once.
    std::vector<std::unique_ptr<Sock>> silent;
    for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
    std::this_thread::sleep_for(100ms);
    {
        const auto t0 = Clock::now();
        silent.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
        bool closed = false;
        EXPECT_TRUE(refused_with(silent.front()->read(2s, closed, kCapBody), kCapBody));
        EXPECT_LT(Clock::now() - t0, 500ms);
        silent.erase(silent.begin());
    }
    // Their short head time runs out: each is refused as it would have been, and once their clients
    // have gone the room is back.
    for (auto& s : silent) {
        bool closed = false;
        EXPECT_TRUE(refused_with(s->read(3s, closed, kCapBody), kCapBody));
    }
    silent.clear();
    std::this_thread::sleep_for(100ms);
    Sock check(port, "127.0.0.1");
    check.send(health());
    bool closed = false;
    EXPECT_TRUE(check.read(2s, closed, "\"ok\":true").starts_with("HTTP/1.1 200 OK\r\n"));
    // A health answer on the room closes its connection.
    check.read(2s, closed);
    EXPECT_TRUE(closed);
}

// Any process on the server's machine may open connections that would be refused, and they go to
// the health check's room as the check's do. Local connections holding every place, sending
// nothing or a head that never ends, do not keep the check out however long they would wait: it
// takes the place of the one waiting longest, one that has sent part of a head before one that
// has sent nothing (which may yet be a check), and that one is refused as it would have been. The
// head time is long here, so that only giving way lets the check in.
TEST_F(FairShares, LocalConnectionsHoldingTheHealthChecksRoomGiveWayToTheCheck) {
    constexpr std::string_view kUnended = "GET /api/health HTTP/1.1\r\nhost: x\r\n";
    struct Case {
        const char* what;
        bool trust_proxy;
        // What each connection holding the room has sent, oldest first.
        std::vector<std::string_view> squatters;
        // Which of them gives its place to the health check.
        std::size_t gives_way;
    };
    const Case cases[] = {
        {"sending nothing", false, {"", ""}, 0},
        {"a health request's head that never ends", false, {kUnended, kUnended}, 0},
        {"sending nothing, behind a trusted proxy", true, {"", ""}, 0},
        {"one that has sent part of a head goes before an older one that has sent nothing", false, {"", kUnended}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto cap = fill_cap_for_room(c.trust_proxy, c.squatters.size(), 60s);
        std::vector<std::unique_ptr<Sock>> squatters;
        for (auto bytes : c.squatters) {
            squatters.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
            if (!bytes.empty()) squatters.back()->send(bytes);
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(100ms);
        for (auto& sq : squatters) EXPECT_TRUE(sq->held());
        expect_health_answered();
        for (std::size_t i = 0; i < squatters.size(); ++i) {
            bool closed = false;
            if (i == c.gives_way) {
                EXPECT_TRUE(refused_with(squatters[i]->read(5s, closed, kCapBody), kCapBody)) << i;
            } else {
                EXPECT_TRUE(squatters[i]->held()) << i;
            }
        }
        // The command as the timer runs it, and the requests holding the cap are still at work.
        const auto check = test::run_command({"healthcheck", "--url", "http://127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        for (auto& h : cap) EXPECT_TRUE(h->held(20ms));
    }
}

// On the room only GET or HEAD /api/health is answered, and its connection closed after it; any
// other request gets the refusal it would have got and gives its place back at once, not once
// its client has gone: the health check gets in right after while the refused client still holds
// its connection open.
TEST_F(FairShares, OnTheHealthChecksRoomNothingButTheHealthCheckIsAnsweredOrHoldsAPlace) {
    struct Case {
        const char* head;
        bool answered;
    };
    const Case cases[] = {
        {"GET /api/health HTTP/1.1\r\nhost: x\r\n\r\n", true},
        {"HEAD /api/health HTTP/1.1\r\nhost: x\r\n\r\n", true},
        {"GET /api/health?from=timer HTTP/1.0\r\n\r\n", true},
        {"GET http://127.0.0.1/api/health HTTP/1.1\r\nhost: x\r\n\r\n", true},
        {"GET /api/me HTTP/1.1\r\nhost: x\r\n\r\n", false},
        {"POST /api/health HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n", false},
        {"GET /api/healthz HTTP/1.1\r\nhost: x\r\n\r\n", false},
        {"OPTIONS /api/health HTTP/1.1\r\nhost: x\r\n\r\n", false},
    };
    auto cap = fill_cap_for_room(false, 1, 60s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Sock conn(port, "127.0.0.1");
        conn.send(c.head);
        bool closed = false;
        if (c.answered) {
            const std::string got = conn.read(5s, closed);
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") || got.starts_with("HTTP/1.0 200 OK\r\n")) << got.substr(0, 300);
            EXPECT_TRUE(closed);
        } else {
            EXPECT_TRUE(refused_with(conn.read(5s, closed, kCapBody), kCapBody));
            // Its client has read the refusal and not yet closed: the room's one place is free.
            expect_health_answered();
        }
    }
    for (auto& h : cap) EXPECT_TRUE(h->held(20ms));
}

TEST_F(FairShares, OneAddressGetsItsShareOfTheLargeHeadAllowance) {
    start();
    const std::string large = "GET /api/health HTTP/1.1\r\nhost: x\r\nx-padding: " + std::string(20 * 1024, 'p') + "\r\n";
    // Large heads sent slowly, as many as the whole allowance holds: two are let in, whichever the
    // server reads first (each connection has a loop of its own to be read on), the others refused.
    std::vector<std::unique_ptr<Sock>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<Sock>(port, "127.0.0.2"));
        slow.back()->send(large);
    }
    std::vector<std::size_t> kept;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < slow.size(); ++i) {
        bool closed = false;
        const std::string got = slow[i]->read(5s, closed, kLargeShareBody);
        if (got.empty() && !closed) kept.push_back(i);
        else if (refused_with(got, kLargeShareBody)) ++refused;
        else ADD_FAILURE() << i << ": " << got;
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(refused, 2u);
    // Another address's large heads still find room.
    for (int i = 0; i < 2; ++i) {
        Sock other(port, "127.0.0.1");
        other.send(large + "\r\n");
        bool closed = false;
        const std::string got = other.read(2s, closed, "\"ok\":true");
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
    }
    expect_others_served();
    // The address's own room comes back with its heads.
    slow[kept[0]]->send("\r\n");
    bool closed = false;
    EXPECT_TRUE(slow[kept[0]]->read(2s, closed, "\"ok\":true").starts_with("HTTP/1.1 200 OK\r\n"));
    // (given back once the answer has been written, a moment after its bytes arrive)
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        Sock again(port, "127.0.0.2");
        again.send(large + "\r\n");
        answered = again.read(2s, closed, "\"ok\":true").starts_with("HTTP/1.1 200 OK\r\n");
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered);
}

TEST_F(FairShares, RefusalsAreLoggedOnceAnIntervalWithTheirCount) {
    start(false, 800ms);
    std::vector<std::unique_ptr<Sock>> busy;
    for (std::size_t i = 0; i < kShare; ++i) {
        busy.push_back(std::make_unique<Sock>(port, "127.0.0.2"));
        busy.back()->send(busy_body("", true));
        bool closed = false;
        ASSERT_EQ(busy.back()->read(10s, closed, kAtWork), kAtWork) << i;
    }
    const std::string line = "too many open connections from one address: refused client=127.0.0.2 count=";
    for (int i = 0; i < 5; ++i) {
        Sock over(port, "127.0.0.2");
        bool closed = false;
        EXPECT_TRUE(refused_with(over.read(2s, closed), kShareBody));
    }
    // The first refusal at once, the others counted.
    auto logged = warnings->with(line);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].ends_with(line + "1")) << logged[0];
    std::this_thread::sleep_for(1000ms);
    logged = warnings->with(line);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[1].ends_with(line + "4")) << logged[1];
    // Nothing more while nothing is refused; then a new refusal is logged at once again.
    std::this_thread::sleep_for(1800ms);
    EXPECT_EQ(warnings->with(line).size(), 2u);
    Sock over(port, "127.0.0.2");
    bool closed = false;
    EXPECT_TRUE(refused_with(over.read(2s, closed), kShareBody));
    logged = warnings->with(line);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_TRUE(logged[2].ends_with(line + "1")) << logged[2];
}

TEST_F(FairShares, BehindATrustedProxyTheShareFollowsTheForwardedAddress) {
    start(true);
    // Every connection comes from the proxy (127.0.0.1). One forwarded address's requests at work
    // fill its share; its next one is refused once its head has been read.
    std::vector<std::unique_ptr<Sock>> held;
    for (std::size_t i = 0; i < kShare; ++i) {
        held.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
        held.back()->send(busy_body("203.0.113.7", true));
        bool closed = false;
        ASSERT_EQ(held.back()->read(10s, closed, kAtWork), kAtWork) << i;
    }
    {
        Sock over(port, "127.0.0.1");
        over.send(busy_body("203.0.113.7"));
        bool closed = false;
        EXPECT_TRUE(refused_with(over.read(2s, closed), kShareBody));
    }
    // The proxy's own requests (no forwarded address) are never refused as one address.
    for (std::size_t i = 0; i < 2 * kShare; ++i) {
        held.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
        held.back()->send(busy_body(""));
    }
    for (std::size_t i = kShare; i < held.size(); ++i) EXPECT_TRUE(held[i]->held()) << i;
    // Other forwarded addresses, and the health check, are answered.
    expect_others_served();
    {
        Sock other(port, "127.0.0.1");
        other.send(health("198.51.100.1"));
        bool closed = false;
        EXPECT_TRUE(other.read(2s, closed, "\"ok\":true").starts_with("HTTP/1.1 200 OK\r\n"));
    }
    // Keep-alive connections idle after a request of an address are the first to make room for it.
    held.clear();
    std::vector<std::unique_ptr<Sock>> idle;
    for (std::size_t i = 0; i <= kShare; ++i) {
        idle.push_back(std::make_unique<Sock>(port, "127.0.0.1"));
        idle.back()->send(health("198.51.100.9"));
        bool closed = false;
        EXPECT_TRUE(idle.back()->read(2s, closed, "\"ok\":true").starts_with("HTTP/1.1 200 OK\r\n")) << i;
        std::this_thread::sleep_for(5ms);
    }
    bool closed = false;
    EXPECT_EQ(idle.front()->read(2s, closed), "");
    EXPECT_TRUE(closed) << "the one idle longest made room";
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->held()) << i;
}

}  // namespace
}  // namespace zd
