// Writing answers at the client's pace: what the socket takes at once goes at once, the rest from
// memory, from the cached texts the answer shares, or from a temporary file, or, for an answer
// read while it is sent, a piece at a time out of the budget's share for such answers; each write
// bounded by the write timeout and large answers by the rate floor.
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "blocking.hpp"
#include "http/server_impl.hpp"
#include "log.hpp"
#include "memory_budget.hpp"
#include "temp_file.hpp"

namespace zd::http::detail {

namespace {

// A part of an answer still to be sent: bytes in memory, or a range of the answer's file.
struct Part {
    std::string_view bytes;
    bool in_file = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Sends what the socket takes at once of `parts`, at most `most` bytes, without waiting. The bytes
// sent; none when the connection failed.
std::optional<std::uint64_t> send_now(int fd, const std::vector<std::string_view>& parts, std::uint64_t most) {
    std::uint64_t sent = 0;
    std::size_t first = 0;
    std::size_t skip = 0;  // bytes of parts[first] already sent
    while (first < parts.size() && sent < most) {
        std::array<iovec, 64> iov{};
        std::size_t n = 0;
        std::uint64_t room = most - sent;
        for (std::size_t i = first; i < parts.size() && n < iov.size() && room > 0; ++i) {
            std::string_view p = parts[i];
            if (i == first) p.remove_prefix(skip);
            if (p.empty()) continue;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), room));
            iov[n++] = iovec{const_cast<char*>(p.data()), take};
            room -= take;
        }
        if (n == 0) break;
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::nullopt;
        }
        sent += static_cast<std::uint64_t>(w);
        // Moves past what went out.
        std::uint64_t left = static_cast<std::uint64_t>(w);
        while (first < parts.size()) {
            const std::uint64_t rest = parts[first].size() - skip;
            if (left < rest) {
                skip += static_cast<std::size_t>(left);
                break;
            }
            left -= rest;
            ++first;
            skip = 0;
        }
    }
    return sent;
}

bool no_length_status(int status) { return status < 200 || status == 204 || status == 304; }

// The status line and header block of an answer, ready to send. `length` is the
// Content-Length to announce (none: the handler's own, if any, stands). The connection
// token follows the keep-alive decision for the protocol version.
std::string head_text(const Response& resp, unsigned version, std::optional<std::uint64_t> length,
                             bool keep_alive) {
    const bool final_answer = resp.status >= 200;
    const bool drop_length = length.has_value() || no_length_status(resp.status);
    std::size_t size = 64;
    for (const auto& [k, v] : resp.headers.items()) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += std::to_string(resp.status);
    out += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [k, v] : resp.headers.items()) {
        if (drop_length && iequals(k, "content-length")) continue;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (length) {
        out += "Content-Length: ";
        out += std::to_string(*length);
        out += "\r\n";
    }
    if (final_answer) {
        if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
        if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
}

// Writes one answer at the client's pace: each write must make progress within the write
// timeout, and with a floor, the bytes the client took (what was handed to the socket less
// what still waits in the kernel's queue) must keep above it. Handed bytes alone move in
// bursts, as the kernel wakes a writer only once much of a large queue has drained, and would
// make a slow but steady reader look stalled. One timer looks at the answer now and then for
// its whole write and cancels the pending write when it falls short.
class Delivery {
public:
    Delivery(beast::tcp_stream& stream, const ConnectionLimits& limits, bool floor, std::uint64_t handed)
        : stream_(stream),
          limits_(limits),
          floor_(floor ? limits.min_rate_bytes : 0, limits.min_rate_window),
          started_(std::chrono::steady_clock::now()),
          last_progress_(started_),
          handed_(handed),
          timer_(stream.get_executor()) {
        tick_ = std::clamp<std::chrono::nanoseconds>(
            std::min<std::chrono::nanoseconds>(limits.min_rate_window / 8, limits.write_timeout / 4),
            std::chrono::milliseconds(20), std::chrono::seconds(1));
        arm();
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
        *alive_ = false;
        timer_.cancel();
    }

    awaitable<bool> write(std::string_view bytes) {
        while (!bytes.empty()) {
            // A bounded piece per write: a large answer takes turns with the loop's other
            // connections instead of holding it for the copy of megabytes into the socket.
            const std::size_t piece = std::min(bytes.size(), kWritePiece);
            auto [we, wn] = co_await stream_.socket().async_write_some(asio::buffer(bytes.data(), piece),
                                                                       asio::as_tuple(asio::use_awaitable));
            handed_ += wn;
            if (we || failed_) co_return false;
            if (!sample()) co_return false;
            bytes.remove_prefix(wn);
        }
        co_return true;
    }

    // `length` bytes of `fd` from `offset`, from the page cache to the socket without a copy
    // through here.
    awaitable<bool> send_file(int fd, std::uint64_t offset, std::uint64_t length) {
        auto& sock = stream_.socket();
        off_t at = static_cast<off_t>(offset);
        while (length > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFilePiece));
            const ssize_t n = ::sendfile(sock.native_handle(), fd, &at, want);
            if (n > 0) {
                handed_ += static_cast<std::uint64_t>(n);
                length -= static_cast<std::uint64_t>(n);
                if (!sample()) co_return false;
                continue;
            }
            if (n == 0) co_return false;  // the file is shorter than it was
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
            auto [e] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (e || failed_) co_return false;
        }
        co_return true;
    }

    bool too_slow() const { return too_slow_; }
    // Whether the answer was ended for its client's pace (its writes and waits then fail).
    bool failed() const { return failed_; }
    // The bytes the client has taken, looked at now.
    std::uint64_t taken_now() {
        sample();
        return taken_;
    }
    std::uint64_t handed() const { return handed_; }
    std::uint64_t taken() const { return taken_; }
    std::chrono::nanoseconds active() const { return std::chrono::steady_clock::now() - started_; }

private:
    // Brings the figures up to date; false once the answer is under the floor or made no
    // progress for the write timeout.
    bool sample() {
        const auto now = std::chrono::steady_clock::now();
        int queued = 0;
        if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        const std::uint64_t taken = handed_ - std::min<std::uint64_t>(handed_, static_cast<std::uint64_t>(queued));
        const auto active = now - started_;
        if (taken > taken_) {
            taken_ = taken;
            last_progress_ = now;
        }
        floor_.record(active, taken_);
        if (floor_.allowance(active) == std::chrono::nanoseconds::zero()) {
            too_slow_ = true;
            return false;
        }
        return now - last_progress_ < limits_.write_timeout;
    }

    void arm() {
        timer_.expires_after(tick_);
        timer_.async_wait([this, alive = alive_](boost::system::error_code te) {
            if (te || !*alive) return;
            if (!sample()) {
                failed_ = true;
                boost::system::error_code ignored;
                stream_.socket().cancel(ignored);
                return;
            }
            arm();
        });
    }

    beast::tcp_stream& stream_;
    const ConnectionLimits& limits_;
    RateFloor floor_;
    const std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_progress_;
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    bool too_slow_ = false;
    bool failed_ = false;
    std::chrono::nanoseconds tick_{};
    asio::steady_timer timer_;
    // A tick still queued when the answer is done finds this false.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

awaitable<bool> Server::write_answer(beast::tcp_stream& stream, Request& req, Response& resp, unsigned version,
                                     bool keep_alive, bool is_head) {
    if (resp.file) {
        req.charge.release();
        co_return co_await write_file(stream, resp, version, keep_alive, is_head);
    }
    if (resp.stream) co_return co_await write_streamed(stream, req, resp, version, keep_alive, is_head);
    if (resp.headers.has("connection")) {
        req.charge.release();
        co_return co_await write_with_beast(stream, resp, version, keep_alive, is_head);
    }
    // The length always describes the body sent; only a HEAD answer may announce another one
    // (the length of what GET would send).
    std::optional<std::uint64_t> length;
    if (!no_length_status(resp.status) && (!is_head || !resp.headers.has("content-length")))
        length = resp.body_size();
    const bool with_body = !is_head && !no_length_status(resp.status);
    std::string head = head_text(resp, version, length, keep_alive);

    // Every part in order, and whose it is: -1 the answer's own, else the index of a shared piece.
    std::vector<std::string_view> parts{head};
    std::vector<int> owners{-1};
    if (with_body) {
        parts.push_back(resp.body);
        owners.push_back(-1);
        for (std::size_t i = 0; i < resp.more.size(); ++i) {
            parts.push_back(resp.more[i].bytes());
            owners.push_back(resp.more[i].owner ? static_cast<int>(i) : -1);
        }
    }
    auto& sock = stream.socket();
    const auto sent = send_now(sock.native_handle(), parts, kWritePiece);
    if (!sent) {
        req.charge.release();
        co_return false;
    }
    std::uint64_t skip = *sent;
    std::uint64_t own_rest = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint64_t size = parts[i].size();
        const std::uint64_t done = std::min(skip, size);
        skip -= done;
        if (done < size) {
            parts[i].remove_prefix(static_cast<std::size_t>(done));
            if (owners[i] < 0) own_rest += parts[i].size();
        } else {
            parts[i] = {};
        }
        total += parts[i].size();
    }
    if (total == 0) {
        req.charge.release();
        co_return true;
    }

    // What stays in memory and what goes to the file.
    const bool watched = resp.body_size() >= kWatchedAnswer;
    PinSet pins(pins_);
    const bool own_to_file = own_rest > kAnswerInMemory;
    std::vector<Part> rest;
    std::vector<std::string_view> to_file;
    std::vector<bool> filed(parts.size(), false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        bool keep = owners[i] < 0 ? !own_to_file : false;
        if (owners[i] >= 0) {
            const BodyPiece& piece = resp.more[static_cast<std::size_t>(owners[i])];
            keep = pins.pin(piece.owner.get(), piece.shared.size());
        }
        if (keep) {
            rest.push_back(Part{parts[i]});
        } else {
            rest.push_back(Part{{}, true, 0, parts[i].size()});
            to_file.push_back(parts[i]);
            filed[i] = true;
        }
    }
    const bool any_file = !to_file.empty();
    std::optional<TempFile> file;
    if (any_file) {
        std::uint64_t spilled = 0;
        for (auto p : to_file) spilled += p.size();
        // The file counts against the client's share of the disk, as its bodies do.
        const AppState& state = service_->state();
        auto spill = [blobs = state.blobs, client = budget_client(req, state.config->trust_proxy), spilled, &to_file]() {
            TempFile f(blobs.tmp_dir(), blobs.space().hold(client, spilled));
            for (auto p : to_file) f.append(p);
            return f;
        };
        try {
            file.emplace(co_await run_blocking(std::move(spill)));
        } catch (const std::exception& e) {
            // No room on disk for it: the rest stays in memory, counted with the texts kept for
            // slow readers, never with the working memory others wait for. Beyond that bound
            // the answer is dropped and the connection reset, a write's as well as a read's:
            // the write is committed, and its client learns the outcome by reading again.
            if (!pins.pin(&rest, spilled)) {
                tracer()->warn("answer dropped: no room for its rest on disk nor in memory: {} method={} path={}",
                               e.what(), req.method, req.path);
                req.charge.release();
                boost::system::error_code ignored;
                sock.set_option(asio::socket_base::linger(true, 0), ignored);
                co_return false;
            }
            tracer()->warn("answer kept in memory: its temporary file failed: {} method={} path={}", e.what(), req.method,
                           req.path);
            for (std::size_t i = 0, k = 0; i < rest.size(); ++i)
                if (rest[i].in_file) rest[i] = Part{to_file[k++]};
        }
        if (file) {
            std::uint64_t offset = 0;
            for (auto& p : rest) {
                if (!p.in_file) continue;
                p.offset = offset;
                offset += p.length;
            }
            // What went to the file is no longer needed here: the answer's own texts, and
            // the cached texts it could not pin, which their cache may now let go.
            if (filed[0]) std::string().swap(head);
            if (filed.size() > 1 && filed[1]) std::string().swap(resp.body);
            for (std::size_t i = 2; i < parts.size(); ++i) {
                if (!filed[i]) continue;
                BodyPiece& piece = resp.more[i - 2];
                piece.owner.reset();
                piece.shared = {};
                std::string().swap(piece.own);
            }
        }
    }
    std::vector<std::string_view>().swap(to_file);
    req.charge.release();

    // At the client's pace. Small answers keep only the write timeout.
    Delivery out(stream, limits_, watched, *sent);
    bool ok = true;
    for (const Part& p : rest) {
        ok = p.in_file ? co_await out.send_file(file->fd(), p.offset, p.length) : co_await out.write(p.bytes);
        if (!ok) break;
    }
    req.charge.release();
    if (!ok && out.too_slow()) warn_ended(req, "answer read too slowly", out.taken(), out.active());
    co_return ok;
}

namespace {
// The size of the pieces an answer read while it is sent hands out: about what its client took in
// the last second or two, so that a slow client's kernel queue holds a small piece (tens of KiB at
// 12 KiB/s) while a fast one grows to the largest within a few pieces.
class PiecePace {
public:
    static constexpr std::uint64_t kLeast = 32 * 1024;

    std::uint64_t next(std::uint64_t taken) {
        const auto now = std::chrono::steady_clock::now();
        if (now - recent_.at >= kWindow) {
            older_ = recent_;
            recent_ = Mark{now, taken};
        }
        // A short span counts as a tenth of a second: the first pieces, taken at once into the
        // kernel's buffers, tell little of the pace yet.
        const double span = std::max(std::chrono::duration<double>(now - older_.at).count(), 0.1);
        const double rate = static_cast<double>(taken - std::min(taken, older_.taken)) / span;
        const auto per_window = static_cast<std::uint64_t>(rate * std::chrono::duration<double>(kWindow).count());
        return std::clamp<std::uint64_t>(per_window, kLeast, BodyStream::kLargestPiece);
    }

private:
    static constexpr std::chrono::seconds kWindow{1};
    struct Mark {
        std::chrono::steady_clock::time_point at;
        std::uint64_t taken = 0;
    };
    Mark older_{std::chrono::steady_clock::now(), 0};
    Mark recent_ = older_;
};

// What the kernel may queue of an answer read while it is sent: about the piece being written
// waiting to be sent (the queue's low mark: the kernel takes more only while less waits, and counts
// the connection writable once less than half of it does), in a buffer twice that. Left to itself
// the kernel takes megabytes for a connection on loopback, so that a client that reads slowly, or
// not at all, would have its answer made far ahead of its pace, and its pieces measured by what
// the kernel took, not by what the client did. The socket's own settings come back at the end.
class KernelQueue {
public:
    explicit KernelQueue(tcp::socket& sock) : fd_(sock.native_handle()) {
        socklen_t len = sizeof was_;
        if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &was_, &len) != 0) was_ = 0;
        len = sizeof was_lowat_;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &was_lowat_, &len) != 0) was_lowat_ = -1;
    }
    KernelQueue(const KernelQueue&) = delete;
    KernelQueue& operator=(const KernelQueue&) = delete;
    ~KernelQueue() {
        // The kernel reports twice what was set.
        if (set_ && was_ > 0) {
            const int size = was_ / 2;
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        if (set_ && was_lowat_ != -1) ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &was_lowat_, sizeof was_lowat_);
    }
    void bound(std::uint64_t piece) {
        const int want = static_cast<int>(std::min<std::uint64_t>(piece, BodyStream::kLargestPiece));
        if (want == set_) return;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &want, sizeof want);
        set_ = want;
    }
    // Bytes handed to the kernel and not yet sent to the client.
    std::uint64_t unsent() const { return read(SIOCOUTQNSD); }
    // What the kernel's queue may take of a write of up to `piece` bytes now: what the low mark
    // leaves of it, and half the buffer's free room as the kernel counts it (each byte with what it
    // spends beside it: a queue of a client's small windows spends much), the share of the buffer
    // set for the bytes themselves.
    std::uint64_t room(std::uint64_t piece) const {
        const std::uint64_t waiting = unsent();
        return std::min(piece - std::min(piece, waiting), buffer_room());
    }

private:
    std::uint64_t buffer_room() const {
        std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0) return 0;
        const std::uint64_t buffer = info[SK_MEMINFO_SNDBUF];
        const std::uint64_t queued = info[SK_MEMINFO_WMEM_QUEUED];
        return buffer > queued ? (buffer - queued) / 2 : 0;
    }
    std::uint64_t read(unsigned long request) const {
        int n = 0;
        if (::ioctl(fd_, request, &n) != 0 || n < 0) return 0;
        return static_cast<std::uint64_t>(n);
    }
    int fd_;
    int was_ = 0;
    int was_lowat_ = -1;
    int set_ = 0;
};

constexpr std::string_view kWaitEnded = "its wait for memory ended";

// A piece of the streams' share of about `most` bytes, at least `least`, waited for in turn with the
// other answers; none when the wait was ended (by the stop).
awaitable<std::optional<Charge>> wait_piece(const MemoryBudget& budget, std::uint64_t least, std::uint64_t most) {
    try {
        co_return co_await budget.piece(least, most);
    } catch (const boost::system::system_error&) {
        co_return std::nullopt;
    }
}

// One call's pieces of a streamed body written in turn; false when the connection failed or the
// body went past `length`.
awaitable<bool> write_pieces(Delivery& out, std::vector<BodyPiece> pieces, std::uint64_t& made, std::uint64_t length) {
    for (const BodyPiece& p : pieces) {
        made += p.size();
        if (made > length) co_return false;
        const bool ok = p.in_file() ? co_await out.send_file(p.fd, p.offset, p.length) : co_await out.write(p.bytes());
        if (!ok) co_return false;
    }
    co_return true;
}

// The stream's next pieces, or why they could not be made.
struct Made {
    std::vector<BodyPiece> pieces;
    std::optional<std::string> failure;
};
awaitable<Made> make_next(BodyStream& stream, std::uint64_t most) {
    Made out;
    try {
        out.pieces = co_await stream.next(most);
    } catch (const ApiError& e) {
        // Its detail, for the log: the client never sees it.
        out.failure = e.detail().empty() ? std::string(e.what()) : e.detail();
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    co_return out;
}

// Waits, holding nothing, until the client's connection can take about `piece` bytes at once; the room
// then, 0 when the connection failed or fell under the floor.
awaitable<std::uint64_t> room_for(beast::tcp_stream& stream, Delivery& out, const KernelQueue& queue,
                                  std::uint64_t piece) {
    // The connection is writable once less than half a piece waits to be sent (the queue's low
    // mark); when the kernel's count of the buffer still leaves less room than that, the queue is
    // looked at again a moment later.
    asio::steady_timer pause(stream.get_executor());
    for (;;) {
        const std::uint64_t room = queue.room(piece);
        if (room >= piece / 2) co_return room;
        auto [e] = co_await stream.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (e || out.failed()) co_return 0;
        if (queue.room(piece) < piece / 2) {
            pause.expires_after(std::chrono::milliseconds(5));
            auto [pe] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (pe || out.failed()) co_return 0;
        }
    }
}

}  // namespace

awaitable<bool> Server::write_streamed(beast::tcp_stream& stream, Request& req, Response& resp, unsigned version,
                                       bool keep_alive, bool is_head) {
    using namespace boost::asio::experimental::awaitable_operators;
    const MemoryBudget& budget = service_->state().budget;
    const std::uint64_t length = resp.body_size();
    // Of the request's charge only what the answer holds in memory stays: its own bytes and those
    // its stream keeps. What the handler's work took (the check of the largest text) goes back
    // before the body's first byte; the pieces the stream reads come out of the streams' share.
    std::uint64_t own = resp.body.size() + resp.stream->held;
    for (const auto& p : resp.more) own += p.size();
    req.charge.lower(is_head ? 0 : own);
    const std::string head = head_text(resp, version, length, keep_alive);
    Delivery out(stream, limits_, !is_head && length >= kWatchedAnswer, 0);
    // The stream's pieces are made only once what comes before them has gone out.
    bool ok = co_await out.write(head);
    if (is_head || !ok) {
        req.charge.release();
        co_return ok;
    }
    ok = co_await out.write(resp.body);
    for (std::size_t i = 0; ok && i < resp.more.size(); ++i) ok = co_await out.write(resp.more[i].bytes());
    std::uint64_t made = resp.body.size();
    for (const auto& p : resp.more) made += p.size();
    std::string().swap(resp.body);
    std::vector<BodyPiece>().swap(resp.more);
    std::optional<std::string> failure;
    if (ok) {
        boost::system::error_code ec;
        // Pieces in files go with sendfile, which must not block the loop.
        stream.socket().native_non_blocking(true, ec);
        ok = !ec;
    }
    if (ok) {
        BodyStream& body = *resp.stream;
        PiecePace pace;
        KernelQueue queue(stream.socket());
        // Pieces made and not yet written: in files or in memory the stream already held, never
        // any of the streams' share.
        std::vector<BodyPiece> current;
        bool ended = false;
        while (ok && !ended) {
            const std::uint64_t size = pace.next(out.taken_now());
            queue.bound(size);
            if (body.reads && !body.reads()) {
                // Nothing to take from the share: these pieces go out while the next call is made.
                auto [written, following] =
                    co_await (write_pieces(out, std::move(current), made, length) && make_next(body, size));
                ok = written;
                if (following.failure) {
                    failure = std::move(following.failure);
                    break;
                }
                current = std::move(following.pieces);
                ended = current.empty();
                continue;
            }
            // A call that reads into memory waits until what is in hand went out and the client's
            // connection can take its piece at once: its turn for the share comes then, and what it
            // reads goes straight into the kernel, never waiting in memory for the client.
            ok = co_await write_pieces(out, std::move(current), made, length);
            current.clear();
            if (!ok) break;
            const std::uint64_t room = co_await room_for(stream, out, queue, size);
            if (room == 0) {
                ok = false;
                break;
            }
            std::optional<Charge> held = co_await wait_piece(budget, std::min(PiecePace::kLeast, room), room);
            if (!held) {
                failure = std::string(kWaitEnded);
                break;
            }
            Made read = co_await make_next(body, held->bytes());
            if (read.failure) {
                failure = std::move(read.failure);
                break;
            }
            ended = read.pieces.empty();
            ok = co_await write_pieces(out, std::move(read.pieces), made, length);

        }
    }
    if (!failure && made != length && (ok || made > length))
        failure = "came out at another length than announced: " + std::to_string(made) + " of " + std::to_string(length) +
                  " bytes";
    resp.stream.reset();
    req.charge.release();
    if (failure) {
        tracer()->warn("answer cut short: its body could not be made: {} method={} path={}", *failure, req.method, req.path);
        // The client must not take what it got for the whole answer: the connection is reset.
        boost::system::error_code ignored;
        stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
        co_return false;
    }
    if (!ok && out.too_slow()) warn_ended(req, "answer read too slowly", out.taken(), out.active());
    co_return ok;
}

template <class Buffers>
awaitable<bool> Server::write_all(beast::tcp_stream& stream, const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        stream.expires_after(limits_.write_timeout);
        auto [we, wn] = co_await stream.async_write_some(beast::buffers_prefix(kWritePiece, rest),
                                                         asio::as_tuple(asio::use_awaitable));
        stream.expires_never();
        if (we) co_return false;
        rest.consume(wn);
    }
    co_return true;
}

awaitable<bool> Server::write_small(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive) {
    resp.join_body();
    std::optional<std::uint64_t> length;
    if (!no_length_status(resp.status)) length = resp.body.size();
    const std::string head = head_text(resp, version, length, keep_alive);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(resp.body)};
    co_return co_await write_all(stream, bufs);
}

awaitable<bool> Server::write_with_beast(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive,
                                         bool is_head) {
    resp.join_body();
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(resp.status), version};
    for (const auto& [k, v] : resp.headers.items()) msg.insert(k, v);
    if (!no_length_status(resp.status) && (!is_head || !resp.headers.has("content-length")))
        msg.content_length(resp.body.size());
    if (no_length_status(resp.status)) msg.erase(bhttp::field::content_length);
    if (!is_head && !no_length_status(resp.status)) msg.body() = std::move(resp.body);
    if (resp.status >= 200) msg.keep_alive(keep_alive);
    bhttp::serializer<false, bhttp::string_body> sr{msg};
    if (is_head || no_length_status(resp.status)) sr.split(true);
    while (is_head || no_length_status(resp.status) ? !sr.is_header_done() : !sr.is_done()) {
        stream.expires_after(limits_.write_timeout);
        auto [we, wn] = co_await bhttp::async_write_some(stream, sr, asio::as_tuple(asio::use_awaitable));
        stream.expires_never();
        if (we) co_return false;
    }
    co_return true;
}

awaitable<bool> Server::write_file(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive,
                                   bool is_head) {
    beast::file file;
    boost::system::error_code ec;
    if (!is_head && !resp.file->temp) {
        file.open(resp.file->path.c_str(), beast::file_mode::read, ec);
        if (ec) {
            // The file vanished between the handler's check and now.
            Response err = Response::error(ApiError::io(ec.message()));
            co_return co_await write_small(stream, err, version, false);
        }
    }
    const std::string head = head_text(resp, version, resp.file->length, keep_alive);
    if (is_head || resp.file->length == 0) {
        std::array<asio::const_buffer, 1> only{asio::buffer(head)};
        co_return co_await write_all(stream, only);
    }
    {
        std::array<asio::const_buffer, 1> only{asio::buffer(head)};
        if (!co_await write_all(stream, only)) co_return false;
    }
    // Then the file goes from the page cache to the socket without a copy through here.
    auto& sock = stream.socket();
    sock.native_non_blocking(true, ec);
    if (ec) co_return false;
    const int fd = resp.file->temp ? resp.file->temp->fd() : file.native_handle();
    off_t offset = 0;
    std::uint64_t left = resp.file->length;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece));
        const ssize_t n = ::sendfile(sock.native_handle(), fd, &offset, want);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        // Shorter than announced: the answer cannot be completed, so the connection ends.
        if (n == 0) co_return false;
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;  // no sendfile for this file
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        if (!co_await wait_writable(stream)) co_return false;
    }
    if (left == 0) co_return true;
    // Read and write it piece by piece instead.
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece)));
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        const ssize_t n = ::pread(fd, piece.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return false;
        offset += n;
        left -= static_cast<std::uint64_t>(n);
        std::array<asio::const_buffer, 1> bufs{asio::buffer(piece.data(), static_cast<std::size_t>(n))};
        if (!co_await write_all(stream, bufs)) co_return false;
    }
    co_return true;
}

awaitable<bool> Server::wait_writable(beast::tcp_stream& stream) {
    asio::steady_timer timer(stream.get_executor(), limits_.write_timeout);
    auto guard = cancel_on_expiry(timer, stream.socket());
    auto [e] = co_await stream.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    guard->done = true;
    timer.cancel();
    co_return !e && !guard->timed_out;
}

}  // namespace zd::http::detail
