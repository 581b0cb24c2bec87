// Serving: the event loops and their threads, the listener, and the stop: after SIGINT or SIGTERM
// no new connections, idle ones closed (not those whose next request has begun to arrive),
// requests in progress given the grace period, then the
// rest closed and the loops ended in an order that frees nothing a loop still uses.
#include "http/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include <boost/asio.hpp>

#include "blocking.hpp"
#include "http/server_impl.hpp"
#include "log.hpp"
#include "memory_budget.hpp"
#include "stop_signal.hpp"

namespace zd::http {

namespace detail {

std::shared_ptr<spdlog::logger> tracer() {
    static auto logger = log::get("zd_revev::http");
    return logger;
}

void Server::begin_shutdown() {
    stopping_ = true;
    // A request whose bytes had arrived before the signal is in progress, whether or not its loop
    // has read its head yet (on a loaded machine it may not have for a while): closing it would
    // reset a request its client has sent.
    for_each_conn([](Conn& conn) {
        if (conn.stream && (conn.draining.load() || conn.idle_at_stop(conn.stream->socket()))) close_socket(*conn.stream);
    });
}

void Server::close_all() {
    for_each_conn([](Conn& conn) {
        if (conn.stream) close_socket(*conn.stream);
    });
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using detail::Server;
using detail::tracer;

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

// After the grace period: how long requests closed then may take to unwind while work they wait
// for is still under way on the blocking pool or the database, and how long nothing need be
// under way before the rest (waiting only for time) are dropped.
constexpr auto kUnwind = std::chrono::seconds(1);
constexpr auto kQuiet = std::chrono::milliseconds(50);

awaitable<void> pause(asio::steady_timer& tick) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs the loop like run(), but after a handler it keeps polling for a fifth of a
// millisecond before it blocks: the answer of a database unit or the next request of a busy
// connection then arrives without a thread wake-up, while an idle loop still sleeps.
void run_spinning(asio::io_context& loop) {
    constexpr auto kSpin = std::chrono::microseconds(200);
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    while (!loop.stopped()) {
        if (loop.poll() > 0) {
            last = Clock::now();
            continue;
        }
        if (Clock::now() - last < kSpin) {
            cpu_relax();
            continue;
        }
        if (loop.run_one() == 0) return;
        last = Clock::now();
    }
}

// The server's event loops, one per thread. A task of one loop may hold objects of another: the
// server's lists keep every connection (and with it its timers) until the last task that holds the
// server lets it go, which may be a task of any loop. So at the end every loop first drops the
// tasks it still holds while all the loops exist, and only then are the loops freed; freeing them
// one by one would let a later loop's tasks free objects whose loop is already gone.
class Loops {
public:
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(1));
    }
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;
    ~Loops() {
        // A task dropped by one loop may hand work to a loop already passed (a charge given back
        // wakes its next waiter there): a second pass drops that too.
        for (int pass = 0; pass < 2; ++pass)
            for (auto& l : loops_) l->shutdown();
        loops_.clear();
    }

    std::size_t size() const { return loops_.size(); }
    asio::io_context& operator[](std::size_t i) { return *loops_[i]; }

    // Leaves the loops in place for the process's end: work still under way on the blocking pool
    // or the database hands its result to a loop when it ends.
    void leave() {
        for (auto& l : loops_) (void)l.release();
        loops_.clear();
    }

private:
    struct Loop : asio::io_context {
        using asio::io_context::io_context;
        using asio::io_context::shutdown;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace

bool serve_http(std::shared_ptr<Service> service, const SocketAddr& bind,
                const std::function<void(const std::string&)>& on_bound, ConnectionLimits limits) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // One single-threaded event loop per thread: a connection lives on one loop, so its
    // completions never wake another thread and need no strand.
    // Declared first, so that everything below that belongs to a loop is gone before the loops.
    Loops loops(threads);
    std::vector<asio::any_io_executor> executors;
    for (unsigned i = 0; i < threads; ++i) executors.push_back(loops[i].get_executor());
    asio::io_context& main_loop = loops[0];

    tcp::endpoint ep(asio::ip::make_address(bind.ip), bind.port);
    tcp::acceptor acceptor(main_loop);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Installed before the address is announced, so a signal sent by whoever reads the
    // announcement always takes the graceful path. The first signal ends the wait of the stop
    // below on the main loop; the handling outlives this function, so that a second one at any
    // later moment of the stop is taken too (see stop_signal.hpp). Declared after the loops, so
    // that no signal is handed to a loop already gone.
    bool signalled = false;
    asio::steady_timer stop_wait(main_loop, asio::steady_timer::time_point::max());
    stop_signal::Serving serving([&main_loop, &signalled, &stop_wait] {
        asio::post(main_loop, [&signalled, &stop_wait] {
            signalled = true;
            stop_wait.cancel();
        });
    });
    on_bound(endpoint_text(acceptor.local_endpoint()));

    // Each connection may hold a descriptor or two beside its socket (a body or an answer in a
    // temporary file): the cap must fit the process's limit, raised as far as it may be.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        const std::uint64_t fits = files.rlim_cur > 256 ? (files.rlim_cur - 256) / 3 : 1;
        if (fits < limits.max_connections) {
            tracer()->warn("open files limited to {}: at most {} connections instead of {}", files.rlim_cur, fits,
                           limits.max_connections);
            limits.max_connections = static_cast<std::size_t>(fits);
        }
    }
    auto server = std::make_shared<Server>(service, executors, limits);

    // A loop without connections must keep running until shutdown.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (std::size_t i = 0; i < loops.size(); ++i) keep.push_back(asio::make_work_guard(loops[i]));

    // The acceptor is touched only on the main loop: by the accept loop and by the close at shutdown.
    // Work handed to the blocking pool or the database thread, whose result is still to come back
    // to a loop.
    const Db& db = service->state().db;
    auto work_in_flight = [&db] { return blocking_in_flight() > 0 || db.units_in_flight() > 0; };

    asio::co_spawn(main_loop, server->accept_loop(acceptor), asio::detached);
    asio::co_spawn(main_loop, server->log_refusals(), asio::detached);
    asio::co_spawn(
        main_loop,
        [&]() -> awaitable<void> {
            while (!signalled) co_await stop_wait.async_wait(asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ec;
            acceptor.close(ec);
            server->begin_shutdown();
            // Requests in progress may finish within the grace period; then whatever is left
            // (a slow client, a long poll, work waiting for its turn) is closed.
            using Clock = std::chrono::steady_clock;
            const auto deadline = Clock::now() + limits.shutdown_grace;
            asio::steady_timer tick(main_loop);
            while (server->active() > 0 && Clock::now() < deadline) co_await pause(tick);
            if (server->active() > 0) {
                tracer()->warn("shutdown: closing {} requests still in progress after {} ms", server->active(),
                               limits.shutdown_grace.count());
                // Their connections are closed and their waits for memory ended, so that they
                // unwind. Those waiting for the blocking pool or the database get a moment for
                // it to come back; those waiting only for time (a long poll) are dropped with the
                // loops, once nothing is under way.
                server->close_all();
                if (const auto ended = service->state().budget.cancel_waiting())
                    tracer()->info("shutdown: {} requests waiting for memory cancelled by the stop", ended);
                const auto unwound = Clock::now() + kUnwind;
                auto quiet_since = Clock::now();
                while (server->active() > 0 && Clock::now() < unwound) {
                    if (work_in_flight()) quiet_since = Clock::now();
                    else if (Clock::now() - quiet_since >= kQuiet) break;
                    co_await pause(tick);
                }
            }
            // Websocket sessions and background tasks are dropped with the runtime.
            for (std::size_t i = 0; i < loops.size(); ++i) loops[i].stop();
        },
        asio::detached);

    // A fault that escapes a handler of the runtime is logged and the thread goes on serving:
    // single connections never end the server.
    auto run = [](asio::io_context& loop) {
        for (;;) {
            try {
                run_spinning(loop);
                return;
            } catch (const std::exception& e) {
                tracer()->error("task failed: {}", e.what());
            } catch (...) {
                tracer()->error("task failed");
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run, std::ref(loops[i]));
    run(main_loop);
    for (auto& t : pool) t.join();
    if (!work_in_flight()) {
        // Requests that waited for memory were dropped with their loops' tasks; their places in
        // the budget's queues go too, since the budget outlives the loops.
        service->state().budget.cancel_waiting();
        return true;
    }
    // Work still under way (a large text being built, a transaction) hands its result to a loop
    // when it ends: the loops, and the tasks waiting in them, are left for the process's end
    // instead of being freed under it.
    tracer()->warn("shutdown: {} tasks of the blocking pool and {} of the database still under way", blocking_in_flight(),
                   db.units_in_flight());
    loops.leave();
    return false;
}

}  // namespace zd::http
