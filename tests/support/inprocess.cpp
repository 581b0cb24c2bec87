/*
 * Runs the HTTP server on a thread of the test process and makes its start look like a plain call
 * that returns the port or throws. A promise carries the bound address, or the exception raised
 * before binding, from that thread to the waiting caller. Shutdown is a SIGTERM to the whole
 * process, after which the thread is joined.
 */
#include "support/inprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <future>

namespace zd::test {

InProcessHttp::~InProcessHttp() { stop(); }

std::uint16_t InProcessHttp::start(std::shared_ptr<http::Service> service, http::ConnectionLimits limits,
                                   SocketAddr bind) {
    stop();
    signalled_ = false;
    auto bound = std::make_shared<std::promise<std::string>>();
    // Tells whether the promise is already satisfied: setting an exception on it then would throw
    // out of the thread and end the test program.
    auto reported = std::make_shared<bool>(false);
    runner_ = std::thread([service = std::move(service), limits, bind = std::move(bind), bound, reported] {
        try {
            http::serve_http(service, bind, [&](const std::string& addr) {
                *reported = true;
                bound->set_value(addr);
            }, limits);
        } catch (...) {
            // Before binding the caller gets the error; after it the test fails here.
            if (!*reported) {
                bound->set_exception(std::current_exception());
            } else {
                try {
                    throw;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "the in-process server failed: " << e.what();
                } catch (...) {
                    ADD_FAILURE() << "the in-process server failed";
                }
            }
        }
    });
    try {
        address_ = bound->get_future().get();
    } catch (...) {
        runner_.join();
        throw;
    }
    // The last colon, since an IPv6 address has its own: "[::]:8080" gives 8080.
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
    return port_;
}

void InProcessHttp::signal_shutdown() {
    if (!running() || signalled_) return;
    signalled_ = true;
    ::kill(::getpid(), SIGTERM);
}

void InProcessHttp::join() {
    if (runner_.joinable()) runner_.join();
}

void InProcessHttp::stop() {
    signal_shutdown();
    join();
}

}  // namespace zd::test
