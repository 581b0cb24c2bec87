// The real HTTP server (http::serve_http) run on a thread of the test process, for tests that
// talk to it over sockets with RawConn while they define the routes themselves.
//
//   zd::test::InProcessHttp server;
//   const auto port = server.start(std::make_shared<zd::http::Service>(st.state(), std::move(router)));
//   ...
//   server.stop();  // or let the destructor do it
//
// The server shuts down on SIGTERM to the process, as in production, so only one may run at a
// time in a test program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "config.hpp"
#include "http/server.hpp"

namespace zd::test {

class InProcessHttp {
public:
    InProcessHttp() = default;
    ~InProcessHttp();
    InProcessHttp(const InProcessHttp&) = delete;
    InProcessHttp& operator=(const InProcessHttp&) = delete;

    // Starts serving and waits until the listener is bound; returns the bound port. Rethrows
    // what serve_http throws before that (an address that cannot be bound).
    std::uint16_t start(std::shared_ptr<http::Service> service, http::ConnectionLimits limits = {},
                        SocketAddr bind = {"127.0.0.1", 0});

    // The bound address as the server reported it ("127.0.0.1:PORT", "[::]:PORT").
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    // True from start until join.
    bool running() const { return runner_.joinable(); }

    // Sends SIGTERM to the process, which the server takes as the request to shut down gracefully;
    // once per start, so that a signal never arrives after the server's handler is gone.
    void signal_shutdown();
    // Waits for serve_http to return.
    void join();
    // signal_shutdown() and join() when running.
    void stop();

private:
    std::thread runner_;
    std::string address_;
    std::uint16_t port_ = 0;
    bool signalled_ = false;
};

}  // namespace zd::test
