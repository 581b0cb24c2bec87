// Websocket fan-out benchmark client (built and run by bench/ws_fanout.sh).
//
//   ws_fanout HOST PORT SERVER_PID SOCKETS PUSHES IDLE_SOCKETS
//
// Registers a user, creates a team with a project and registers members that hold the sockets
// (64 each, the most one account may open); opens SOCKETS project websockets on the project and
// waits for their greetings; then PUSHES times: one push, and the time from the push's HTTP answer until
// every socket has received that revision's "rev" message (zero when all arrived before the
// answer). Then opens more sockets up to IDLE_SOCKETS in all and reads the server's resident
// memory (VmRSS of SERVER_PID) before and after. Prints the figures as "key value" lines.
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

// Arrival bookkeeping of the revision being measured.
struct Round {
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t rev = -1;
    int arrived = 0;
    Clock::time_point last{};
};

asio::awaitable<void> reader(std::shared_ptr<WsConn> c, std::string target, std::atomic<int>* greeted, Round* round) {
    co_await connect_ws(c, std::move(target));
    bool counted = false;
    for (;;) {
        c->buf.consume(c->buf.size());
        auto [ec, n] = co_await c->ws.async_read(c->buf, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto text = beast::buffers_to_string(c->buf.data());
        if (!counted && text.find("\"type\":\"presence\"") != std::string::npos) {
            counted = true;
            greeted->fetch_add(1);
        }
        auto at = text.find("\"rev\":");
        if (text.find("\"type\":\"rev\"") != std::string::npos && at != std::string::npos) {
            const std::int64_t rev = std::stoll(text.substr(at + 6));
            const auto now = Clock::now();
            std::lock_guard lock(round->mu);
            if (rev == round->rev) {
                ++round->arrived;
                round->last = std::max(round->last, now);
                round->cv.notify_all();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: ws_fanout HOST PORT SERVER_PID SOCKETS PUSHES IDLE_SOCKETS\n";
        return 2;
    }
    g_host = argv[1];
    g_port = static_cast<unsigned short>(std::stoi(argv[2]));
    const int server_pid = std::stoi(argv[3]);
    const int sockets = std::stoi(argv[4]);
    const int pushes = std::stoi(argv[5]);
    const int idle = std::max(sockets, std::stoi(argv[6]));

    Conn http(g_host, g_port);
    auto [rs, rb] = http.call("POST", "/api/auth/register", "",
                              R"({"username":"bench","password":"benchmark password"})");
    if (rs != 201) {
        std::cerr << "register: " << rs << " " << rb << "\n";
        return 1;
    }
    const std::string token = member(rb, "access_token");
    auto [ts, tb] = http.call("POST", "/api/teams", token, R"({"name":"Bench"})");
    const std::string tid = member(tb, "id");
    // Members of the team hold the sockets, each at most the 64 websockets one account may open.
    constexpr int kPerUser = 64;
    std::vector<std::string> holders;
    for (int i = 0; i < (idle + kPerUser - 1) / kPerUser; ++i) {
        const std::string name = "holder" + std::to_string(i);
        auto [hs, hb] = http.call("POST", "/api/auth/register", "",
                                  R"({"username":")" + name + R"(","password":"benchmark password"})");
        auto [ms, mb] = http.call("PUT", "/api/teams/" + tid + "/members", token,
                                  R"({"username":")" + name + R"(","role":"viewer"})");
        if (hs != 201 || ms != 200) {
            std::cerr << "holder: " << hs << " " << hb << " " << ms << " " << mb << "\n";
            return 1;
        }
        holders.push_back(member(hb, "access_token"));
    }
    auto [ps, pb] = http.call("POST", "/api/teams/" + tid + "/projects", token, R"({"name":"Bench","snapshot":{}})");
    if (ps != 201) {
        std::cerr << "project: " << ps << " " << pb << "\n";
        return 1;
    }
    const std::string pid = member(pb, "id");

    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    std::atomic<int> greeted{0};
    Round round;
    std::vector<std::shared_ptr<WsConn>> conns;

    auto open = [&](int upto) {
        while (static_cast<int>(conns.size()) < upto) {
            auto [s, b] = http.call("POST", "/api/projects/" + pid + "/ws-ticket", holders[conns.size() / kPerUser]);
            if (s != 200) {
                std::cerr << "ticket: " << s << " " << b << "\n";
                std::exit(1);
            }
            auto c = std::make_shared<WsConn>(ioc);
            conns.push_back(c);
            asio::co_spawn(c->ws.get_executor(), reader(c, "/api/projects/" + pid + "/ws?ticket=" + member(b, "ticket"), &greeted, &round),
                           asio::detached);
        }
        await_greetings(greeted, upto);
    };

    // Fan-out.
    open(sockets);
    std::vector<double> ms;
    for (int i = 1; i <= pushes; ++i) {
        {
            std::lock_guard lock(round.mu);
            round.rev = i;
            round.arrived = 0;
            round.last = {};
        }
        auto body = R"({"client_id":"bench","base_rev":)" + std::to_string(i - 1) +
                    R"(,"ops":[{"op":"set","path":["n"],"value":)" + std::to_string(i) + "}]}";
        auto [s, b] = http.call("POST", "/api/projects/" + pid + "/ops", token, body);
        const auto answered = Clock::now();
        if (s != 200) {
            std::cerr << "push: " << s << " " << b << "\n";
            return 1;
        }
        std::unique_lock lock(round.mu);
        if (!round.cv.wait_for(lock, std::chrono::seconds(30), [&] { return round.arrived == sockets; })) {
            std::cerr << "push " << i << ": only " << round.arrived << " sockets got the revision\n";
            return 1;
        }
        const auto took = round.last > answered ? round.last - answered : Clock::duration::zero();
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    std::printf("fanout_sockets %d\nfanout_pushes %d\nfanout_p50_ms %.2f\nfanout_p99_ms %.2f\nfanout_max_ms %.2f\n", sockets,
                pushes, pct(0.50), pct(0.99), ms.back());

    // Idle memory: the server's resident memory before and after the sockets beyond the first
    // batch; the per-socket figure is measured on that difference.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = rss_kib(server_pid);
    open(idle);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = rss_kib(server_pid);
    const int added = idle - sockets;
    std::printf("idle_sockets %d\nrss_before_kib %ld\nrss_after_kib %ld\nper_socket_bytes %.0f\n", idle, before, after,
                added > 0 ? (after - before) * 1024.0 / added : 0.0);

    // The sockets are simply dropped with the process.
    std::fflush(stdout);
    std::_Exit(0);
    return 0;
}
