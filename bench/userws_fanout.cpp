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
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_host;
unsigned short g_port = 0;

// One keep-alive HTTP connection for the set-up and the pushes.
class Http {
public:
    Http() : sock_(ioc_) { sock_.connect(tcp::endpoint(asio::ip::make_address(g_host), g_port)); }
    std::pair<int, std::string> call(bhttp::verb method, const std::string& target, const std::string& token,
                                     const std::string& body = {}) {
        bhttp::request<bhttp::string_body> req{method, target, 11};
        req.set(bhttp::field::host, g_host);
        if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
        if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        bhttp::write(sock_, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(sock_, buf_, res);
        return {res.result_int(), res.body()};
    }

private:
    asio::io_context ioc_;
    tcp::socket sock_;
    beast::flat_buffer buf_;
};

// Naive extraction of a string member from a small JSON object.
std::string member(const std::string& json, const std::string& name) {
    auto k = json.find("\"" + name + "\":\"");
    if (k == std::string::npos) return {};
    k += name.size() + 4;
    return json.substr(k, json.find('"', k) - k);
}

long rss_kib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Arrival bookkeeping of the post being measured.
struct Round {
    std::mutex mu;
    std::condition_variable cv;
    std::string marker;
    int arrived = 0;
    Clock::time_point last{};
};

struct Conn {
    explicit Conn(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
};

asio::awaitable<void> reader(std::shared_ptr<Conn> c, std::string target, std::atomic<int>* greeted, Round* round) {
    co_await beast::get_lowest_layer(c->ws).async_connect(tcp::endpoint(asio::ip::make_address(g_host), g_port),
                                                         asio::use_awaitable);
    beast::get_lowest_layer(c->ws).expires_never();
    co_await c->ws.async_handshake(g_host, target, asio::use_awaitable);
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

    Http http;
    auto reg = [&](const std::string& name) {
        auto [s, b] = http.call(bhttp::verb::post, "/api/auth/register", "",
                                R"({"username":")" + name + R"(","password":"benchmark password"})");
        if (s != 201) {
            std::cerr << "register: " << s << " " << b << "\n";
            std::exit(1);
        }
        return member(b, "access_token");
    };
    std::vector<std::string> tokens{reg("bench")};
    auto [cs, cb] = http.call(bhttp::verb::post, "/api/teams", tokens[0], R"({"name":"Bench"})");
    const std::string tid = member(cb, "id");
    for (int i = 1; i < members; ++i) {
        const std::string name = "member" + std::to_string(i);
        tokens.push_back(reg(name));
        auto [s, b] = http.call(bhttp::verb::put, "/api/teams/" + tid + "/members", tokens[0],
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
    std::vector<std::shared_ptr<Conn>> conns;

    auto open = [&](const std::string& token, int upto) {
        while (static_cast<int>(conns.size()) < upto) {
            auto [s, b] = http.call(bhttp::verb::post, "/api/ws-ticket", token);
            if (s != 200) {
                std::cerr << "ticket: " << s << " " << b << "\n";
                std::exit(1);
            }
            auto c = std::make_shared<Conn>(ioc);
            conns.push_back(c);
            asio::co_spawn(c->ws.get_executor(), reader(c, "/api/ws?ticket=" + member(b, "ticket"), &greeted, &round),
                           asio::detached);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (greeted.load() < upto && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (greeted.load() < upto) {
            std::cerr << "only " << greeted.load() << " of " << upto << " sockets greeted\n";
            std::exit(1);
        }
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
        auto [s, b] = http.call(bhttp::verb::post, "/api/teams/" + tid + "/chat", tokens[0], R"({"body":")" + marker + R"("})");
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
