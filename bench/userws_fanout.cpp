// User websocket benchmark client (built and run by bench/userws_fanout.sh).
//
//   userws_fanout HOST PORT SERVER_PID MEMBERS SOCKETS POSTS
//
// Registers MEMBERS users in one team (the first creates it and posts), opens one user socket per
// member, reads the server's resident memory (VmRSS of SERVER_PID), opens further user sockets of
// outsiders (64 each, the most one account may hold) up to SOCKETS in all and reads it again: the difference per added socket is the
// memory of an idle user socket. Then POSTS times: one team chat post, and the time from the
// post's HTTP answer until every member socket has the "message" event (zero when all arrived
// before the answer). Prints the figures as "key value" lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ws_bench_client.hpp"

using namespace bench;

namespace {

// Arrival bookkeeping of the post being measured.
struct Round {
    std::mutex mu;
    std::condition_variable cv;
    std::string marker;
    int arrived = 0;
    Clock::time_point last{};
};

asio::awaitable<void> reader(std::shared_ptr<WsConn> c, std::string target, std::atomic<int>* greeted, Round* round) {
    co_await connect_ws(c, std::move(target));
    for (;;) {
        c->buf.consume(c->buf.size());
        auto [ec, n] = co_await c->ws.async_read(c->buf, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto text = beast::buffers_to_string(c->buf.data());
        if (text.find("\"type\":\"hello\"") != std::string::npos) {
            greeted->fetch_add(1);
            continue;
        }
        if (text.find("\"type\":\"message\"") == std::string::npos) continue;
        const auto now = Clock::now();
        std::lock_guard lock(round->mu);
        if (!round->marker.empty() && text.find(round->marker) != std::string::npos) {
            ++round->arrived;
            round->last = std::max(round->last, now);
            round->cv.notify_all();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: userws_fanout HOST PORT SERVER_PID MEMBERS SOCKETS POSTS\n";
        return 2;
    }
    g_host = argv[1];
    g_port = static_cast<unsigned short>(std::stoi(argv[2]));
    const int server_pid = std::stoi(argv[3]);
    const int members = std::max(1, std::stoi(argv[4]));
    const int sockets = std::max(members, std::stoi(argv[5]));
    const int posts = std::stoi(argv[6]);

    Conn http(g_host, g_port);
    auto reg = [&](const std::string& name) {
        auto [s, b] = http.call("POST", "/api/auth/register", "",
                                R"({"username":")" + name + R"(","password":"benchmark password"})");
        if (s != 201) {
            std::cerr << "register: " << s << " " << b << "\n";
            std::exit(1);
        }
        return member(b, "access_token");
    };
    std::vector<std::string> tokens{reg("bench")};
    auto [cs, cb] = http.call("POST", "/api/teams", tokens[0], R"({"name":"Bench"})");
    const std::string tid = member(cb, "id");
    for (int i = 1; i < members; ++i) {
        const std::string name = "member" + std::to_string(i);
        tokens.push_back(reg(name));
        auto [s, b] = http.call("PUT", "/api/teams/" + tid + "/members", tokens[0],
                                R"({"username":")" + name + R"(","role":"editor"})");
        if (s != 200) {
            std::cerr << "member: " << s << " " << b << "\n";
            return 1;
        }
    }
    // Outsiders hold the sockets beyond the members', each at most the 64 websockets one account
    // may open.
    constexpr int kPerUser = 64;
    std::vector<std::string> outsiders;
    for (int i = 0; i < (sockets - members + kPerUser - 1) / kPerUser; ++i) outsiders.push_back(reg("outsider" + std::to_string(i)));

    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    std::atomic<int> greeted{0};
    Round round;
    std::vector<std::shared_ptr<WsConn>> conns;

    auto open = [&](const std::string& token, int upto) {
        while (static_cast<int>(conns.size()) < upto) {
            auto [s, b] = http.call("POST", "/api/ws-ticket", token);
            if (s != 200) {
                std::cerr << "ticket: " << s << " " << b << "\n";
                std::exit(1);
            }
            auto c = std::make_shared<WsConn>(ioc);
            conns.push_back(c);
            asio::co_spawn(c->ws.get_executor(), reader(c, "/api/ws?ticket=" + member(b, "ticket"), &greeted, &round),
                           asio::detached);
        }
        await_greetings(greeted, upto);
    };

    for (int i = 0; i < members; ++i) open(tokens[i], i + 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = rss_kib(server_pid);
    for (std::size_t i = 0; i < outsiders.size(); ++i)
        open(outsiders[i], std::min(sockets, members + static_cast<int>(i + 1) * kPerUser));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = rss_kib(server_pid);
    const int added = sockets - members;
    std::printf("sockets %d\nmembers %d\nrss_before_kib %ld\nrss_after_kib %ld\nper_socket_bytes %.0f\n", sockets, members,
                before, after, added > 0 ? (after - before) * 1024.0 / added : 0.0);

    std::vector<double> ms;
    for (int i = 1; i <= posts; ++i) {
        const std::string marker = "bench post " + std::to_string(i) + ".";
        {
            std::lock_guard lock(round.mu);
            round.marker = marker;
            round.arrived = 0;
            round.last = {};
        }
        auto [s, b] = http.call("POST", "/api/teams/" + tid + "/chat", tokens[0], R"({"body":")" + marker + R"("})");
        const auto answered = Clock::now();
        if (s != 201) {
            std::cerr << "post: " << s << " " << b << "\n";
            return 1;
        }
        std::unique_lock lock(round.mu);
        if (!round.cv.wait_for(lock, std::chrono::seconds(30), [&] { return round.arrived == members; })) {
            std::cerr << "post " << i << ": only " << round.arrived << " members got it\n";
            return 1;
        }
        const auto took = round.last > answered ? round.last - answered : Clock::duration::zero();
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    std::printf("posts %d\ndelivery_p50_ms %.2f\ndelivery_p99_ms %.2f\ndelivery_max_ms %.2f\n", posts, pct(0.50),
                pct(0.99), ms.back());
    std::fflush(stdout);
    std::_Exit(0);
    return 0;
}
