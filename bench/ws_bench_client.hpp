// The websocket benchmark clients' common part (ws_fanout.cpp, userws_fanout.cpp): the server's
// address, websocket connections and their greetings, and reading members of small JSON answers.
// Their set-up and measured requests go through the benchmarks' HTTP connection (http_conn.hpp).
// Header-only; each client is built with one compiler call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http_conn.hpp"
#include "measure.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

inline std::string g_host;
inline unsigned short g_port = 0;

// Naive extraction of a string member from a small JSON object.
inline std::string member(const std::string& json, const std::string& name) {
    auto k = json.find("\"" + name + "\":\"");
    if (k == std::string::npos) return {};
    k += name.size() + 4;
    return json.substr(k, json.find('"', k) - k);
}

struct WsConn {
    explicit WsConn(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
};

// Connects and upgrades to the websocket at `target` (a path with its ticket); the socket then
// stays without a timeout.
inline asio::awaitable<void> connect_ws(std::shared_ptr<WsConn> c, std::string target) {
    co_await beast::get_lowest_layer(c->ws).async_connect(tcp::endpoint(asio::ip::make_address(g_host), g_port),
                                                         asio::use_awaitable);
    beast::get_lowest_layer(c->ws).expires_never();
    co_await c->ws.async_handshake(g_host, target, asio::use_awaitable);
}

// Waits until `upto` sockets were greeted; a run with fewer after two minutes is given up.
inline void await_greetings(const std::atomic<int>& greeted, int upto) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (greeted.load() < upto && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (greeted.load() < upto) {
        std::cerr << "only " << greeted.load() << " of " << upto << " sockets greeted\n";
        std::exit(1);
    }
}

}  // namespace bench
