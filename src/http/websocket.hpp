// Server side of a websocket connection, without Beast in the interface: the opening handshake
// check, the accept, whole-message reads, text writes and the bounded close.
//
// Use: one task reads (read() is never cancelled: a websocket read cut off mid-frame leaves the
// stream unusable, so a session that wants to stop closes the connection instead), and one task
// writes. close() may run while a read is pending; the read then ends with Closed or Failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/server.hpp"

namespace zd::http {

struct WsLimits {
    // Largest incoming message; a longer one fails the read and ends the connection.
    std::size_t max_message = 64 * 1024;
    // The opening handshake's answer must be written within this time.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
    // A pending write whose client takes no byte for this long (a client that is gone) is given
    // up by abort_stuck_write(): as long as an HTTP answer's write may wait.
    std::chrono::milliseconds write_timeout = ConnectionLimits{}.write_timeout;
    // A client that sends no frame at all for this long, not even the pong to the ping that goes
    // out halfway through, is cut off. Zero: never. Counted from the start of the latest read
    // (frames are taken only while one is pending, which the sessions keep).
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // The socket's send buffer, fixed (the kernel doubles it for its bookkeeping); zero keeps the
    // kernel's own, which grows to megabytes. With the session's one frame at a time, it is what a
    // client that stops reading costs: the events it misses meanwhile wait in the bus's ring.
    std::size_t send_buffer = 128 * 1024;
    // Longest wait for the client's answer to our close frame.
    std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
};

// Refuses a request that is not a websocket opening handshake, with a plain-text Rejection:
// 405 for a method other than GET, 400 for missing or wrong "connection", "upgrade",
// "sec-websocket-version" or "sec-websocket-key" headers.
void require_websocket_upgrade(const Request& req);

struct WsMessage {
    enum class Kind {
        Text,
        Binary,
        Closed,  // the close handshake happened (either side began it)
        Failed,  // end of stream, a network error, a protocol error or an oversized message
    };
    Kind kind = Kind::Failed;
    // The message for Text and Binary; the error text for Failed.
    std::string data;
};

class WebSocket {
public:
    // Answers the opening handshake with 101 (plus the connection's extra headers). None when
    // the handshake fails; the connection is closed then.
    static boost::asio::awaitable<std::shared_ptr<WebSocket>> accept(std::unique_ptr<UpgradeSocket> socket,
                                                                     WsLimits limits = {});

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next whole message. Ping and pong frames are answered and skipped inside.
    boost::asio::awaitable<WsMessage> read();
    // One text frame. False when the write failed (abort_stuck_write() ends one whose client took
    // nothing for too long); the connection is closed then. `text` must stay alive until the call
    // completes.
    boost::asio::awaitable<bool> write_text(std::string_view text);
    // Closes the connection when a write is pending and its client has taken no byte of what
    // waits for it for write_timeout (a client that is gone; one that only reads slowly keeps
    // its connection). The owner calls it now and then; no timer is armed per write for this, so
    // a stuck write is found between write_timeout and write_timeout plus the owner's interval.
    // Returns true when it closed the connection.
    bool abort_stuck_write();
    // Sends a close frame (with the code, or with no status at all), waits at most close_timeout
    // for the client's answer, and closes the connection in every case. Never fails.
    boost::asio::awaitable<void> close(std::optional<std::uint16_t> code = std::nullopt);
    // Closes the connection at once; a pending read or write ends with an error.
    void abort();

    // The connection's strand: every call above must be made on it.
    boost::asio::any_io_executor executor() const;

    struct Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The `Response.upgrade` hook of a websocket handler: accepts the handshake with these limits,
// then runs `session` with the socket (nothing runs when the handshake fails).
using WsSession = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;
std::function<boost::asio::awaitable<void>(std::unique_ptr<UpgradeSocket>)> websocket_upgrade(WsLimits limits,
                                                                                               WsSession session);

}  // namespace zd::http
