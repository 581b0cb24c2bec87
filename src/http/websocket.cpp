#include "http/websocket.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "http/upgrade.hpp"

namespace zd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// True when the comma-separated header value lists `token` (case-insensitive).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool any_has_token(const Headers& h, std::string_view name, std::string_view token) {
    for (auto v : h.all(name))
        if (has_token(v, token)) return true;
    return false;
}

}  // namespace

void require_websocket_upgrade(const Request& req) {
    if (req.method != "GET") throw Rejection(405, "Request method must be `GET`");
    if (!any_has_token(req.headers, "connection", "upgrade"))
        throw Rejection(400, "Connection header did not include 'upgrade'");
    auto upgrade = req.headers.get("upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket")) throw Rejection(400, "`Upgrade` header did not include 'websocket'");
    auto version = req.headers.get("sec-websocket-version");
    if (!version || *version != "13") throw Rejection(400, "`Sec-WebSocket-Version` header did not include '13'");
    auto key = req.headers.get("sec-websocket-key");
    if (!key || key->empty()) throw Rejection(400, "`Sec-WebSocket-Key` header missing");
}

// Bytes asked for by one step of a message read.
constexpr std::size_t kReadStep = 256;

namespace {

// The TCP stream's rate policy, used only to count the bytes handed to the socket: with those and
// the kernel's count of bytes not sent yet, the owner's check knows whether a pending write's
// client has taken anything since the last look.
class HandedCount {
public:
    std::uint64_t handed() const noexcept { return handed_; }

private:
    friend class beast::rate_policy_access;
    static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
    std::size_t available_read_bytes() const noexcept { return kAll; }
    std::size_t available_write_bytes() const noexcept { return kAll; }
    void transfer_read_bytes(std::size_t) const noexcept {}
    void transfer_write_bytes(std::size_t n) noexcept { handed_ += n; }
    void on_timer() const noexcept {}

    std::uint64_t handed_ = 0;
};

using CountedStream = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, HandedCount>;

}  // namespace

struct WebSocket::Impl {
    Impl(CountedStream&& stream, WsLimits l) : ws(std::move(stream)), limits(l) {}

    websocket::stream<CountedStream> ws;
    beast::flat_buffer buffer;
    WsLimits limits;
    // While a write is pending: when its client last took a byte (the write's start to begin
    // with), and the bytes the kernel had sent by then.
    bool writing = false;
    std::chrono::steady_clock::time_point progress_at;
    std::uint64_t sent_seen = 0;

    std::uint64_t handed() const { return beast::get_lowest_layer(ws).rate_policy().handed(); }

    std::size_t unsent() {
        // Not yet sent rather than not yet acknowledged (SIOCOUTQ): a segment on its way to a
        // client that reads counts as taken.
        const int fd = beast::get_lowest_layer(ws).socket().native_handle();
        int n = 0;
        if (fd < 0 || (::ioctl(fd, SIOCOUTQNSD, &n) != 0 && ::ioctl(fd, SIOCOUTQ, &n) != 0) || n < 0) return 0;
        return static_cast<std::size_t>(n);
    }

    // Bytes of those handed to the socket that the kernel has sent: the client's window took them.
    std::uint64_t sent() { return handed() - unsent(); }

    // Set once a close began: one close at a time, and the session's own close leaves a
    // "going away" close under way to end by itself.
    bool closing = false;

    // Sends a close frame (with the code, or with no status at all), waits at most close_timeout
    // for the client's answer, and closes the connection in every case.
    static asio::awaitable<void> close_with(std::shared_ptr<Impl> impl, std::optional<std::uint16_t> code);

    void abort() {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
    }
};

namespace {

// Closes the connection when an operation takes longer than its limit. The timer holds the
// connection weakly and is disarmed when the guard goes out of scope, so a late expiry that
// was already queued does nothing.
class Deadline {
public:
    Deadline(const std::shared_ptr<WebSocket::Impl>& impl, std::chrono::milliseconds limit)
        : timer_(impl->ws.get_executor(), limit), done_(std::make_shared<bool>(false)) {
        auto on_expiry = [weak = std::weak_ptr<WebSocket::Impl>(impl), done = done_](const beast::error_code& ec) {
            if (ec || *done) return;
            if (auto impl = weak.lock()) impl->abort();
        };
        timer_.async_wait(std::move(on_expiry));
    }
    ~Deadline() {
        *done_ = true;
        timer_.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> done_;
};

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
    if (impl_ && !impl_->closing) impl_->abort();
}

asio::awaitable<std::shared_ptr<WebSocket>> WebSocket::accept(std::unique_ptr<UpgradeSocket> socket, WsLimits limits) {
    // The websocket keeps its own time limits; the TCP stream's must not cut into them.
    socket->stream.expires_never();
    auto impl = std::make_shared<Impl>(CountedStream(socket->stream.release_socket()), limits);
    if (limits.send_buffer > 0) {
        // A fixed send buffer also turns off the kernel's growing of it, which would otherwise let
        // a client that stops reading hold megabytes of kernel memory for as long as it is allowed.
        beast::error_code ignored;
        beast::get_lowest_layer(impl->ws).socket().set_option(
            asio::socket_base::send_buffer_size(static_cast<int>(limits.send_buffer)), ignored);
    }
    auto& ws = impl->ws;
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = limits.handshake_timeout;
    // Beast's own keep-alive: a ping when half the idle time has passed without a frame from the
    // client, the connection closed when the other half passes too.
    if (limits.idle_timeout > std::chrono::milliseconds::zero()) {
        opt.idle_timeout = limits.idle_timeout;
        opt.keep_alive_pings = true;
    } else {
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
    }
    ws.set_option(opt);
    ws.read_message_max(limits.max_message);
    ws.auto_fragment(false);
    Headers extra = std::move(socket->headers);
    auto decorate = [extra = std::move(extra)](websocket::response_type& res) {
        res.erase(beast::http::field::server);
        for (const auto& [name, value] : extra.items()) res.insert(name, value);
    };
    ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
    auto head = std::move(socket->head);
    auto [ec] = co_await ws.async_accept(head, asio::as_tuple(asio::use_awaitable));
    // The decorator is needed for the handshake only; its header copies would stay for the
    // connection's life.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    if (ec) {
        impl->abort();
        co_return nullptr;
    }
    if (socket->room) {
        // Asked to make room for another address's connection: a close frame with "going away".
        socket->room->socket([weak = std::weak_ptr<Impl>(impl)] {
            auto live = weak.lock();
            if (!live || live->closing) return;
            const auto going_away = static_cast<std::uint16_t>(websocket::close_code::going_away);
            asio::co_spawn(live->ws.get_executor(), Impl::close_with(live, going_away), asio::detached);
        });
    }
    co_return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<WsMessage> WebSocket::read() {
    auto impl = impl_;
    impl->buffer.consume(impl->buffer.size());
    // A large message once must not keep its buffer for the rest of an idle connection.
    if (impl->buffer.capacity() > 8192) impl->buffer.shrink_to_fit();
    // Frame by frame with a small first step: an idle connection's pending read then holds a
    // small buffer rather than the default 1.5 KB.
    do {
        const std::size_t step = impl->buffer.size() == 0 ? kReadStep : 0;  // 0: Beast's own choice
        auto [ec, n] = co_await impl->ws.async_read_some(impl->buffer, step, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec == websocket::error::closed) co_return WsMessage{WsMessage::Kind::Closed, {}};
        if (ec) co_return WsMessage{WsMessage::Kind::Failed, ec.message()};
    } while (!impl->ws.is_message_done());
    WsMessage m;
    m.kind = impl->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.consume(impl->buffer.size());
    co_return m;
}

asio::awaitable<bool> WebSocket::write_text(std::string_view text) {
    auto impl = impl_;
    impl->ws.text(true);
    impl->writing = true;
    impl->progress_at = std::chrono::steady_clock::now();
    impl->sent_seen = impl->sent();
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    impl->writing = false;
    if (ec) {
        impl->abort();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> WebSocket::close(std::optional<std::uint16_t> code) { return Impl::close_with(impl_, code); }

asio::awaitable<void> WebSocket::Impl::close_with(std::shared_ptr<Impl> impl, std::optional<std::uint16_t> code) {
    if (impl->closing) co_return;
    impl->closing = true;
    {
        // The websocket's own close-handshake limit, and a hard one for a peer that does not
        // even take the close frame.
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = impl->limits.close_timeout;
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
        impl->ws.set_option(opt);
        Deadline deadline(impl, impl->limits.close_timeout + std::chrono::milliseconds(500));
        websocket::close_reason reason;
        if (code) reason.code = *code;
        auto [ec] = co_await impl->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    impl->abort();
}

namespace {

asio::awaitable<void> accept_and_run(std::unique_ptr<UpgradeSocket> up, WsLimits limits, WsSession session) {
    auto socket = co_await WebSocket::accept(std::move(up), limits);
    if (!socket) co_return;
    co_await session(std::move(socket));
}

}  // namespace

std::function<asio::awaitable<void>(std::unique_ptr<UpgradeSocket>)> websocket_upgrade(WsLimits limits, WsSession session) {
    return [limits, session = std::move(session)](std::unique_ptr<UpgradeSocket> up) {
        return accept_and_run(std::move(up), limits, session);
    };
}

void WebSocket::abort() { impl_->abort(); }

bool WebSocket::abort_stuck_write() {
    auto& impl = *impl_;
    if (!impl.writing) return false;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t sent = impl.sent();
    if (sent != impl.sent_seen) {
        impl.sent_seen = sent;
        impl.progress_at = now;
    }
    if (now - impl.progress_at < impl.limits.write_timeout) return false;
    impl.abort();
    return true;
}

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

}  // namespace zd::http
