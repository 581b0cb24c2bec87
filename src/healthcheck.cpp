// `healthcheck`: asks a running server for /api/health over plain blocking sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "cli.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "unicode.hpp"

namespace zd::cli {

namespace {

// Applies to the wait for the connection and then to each send and receive, not to the check as a
// whole.
constexpr int kTimeoutMs = 5000;
constexpr std::size_t kMaxResponse = 65536;
// Compared byte for byte: a space after the colon in the server's JSON would make the answer
// unhealthy.
constexpr std::string_view kOkFragment = "\"ok\":true";

std::string os_error(int err) { return std::strerror(err); }

// Closes the descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// "host:port" → first resolved address; none when the text is not of that form or does not
// resolve. A bracketed host is an IPv6 literal.
std::optional<sockaddr_storage> resolve(const std::string& text, socklen_t& len) {
    // The last colon, because an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and
    // "8080", and the brackets come off below.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || port.empty()) return std::nullopt;
    std::string_view digits = port;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint16_t number = 0;
    // from_chars takes no plus sign, hence its removal above. The 16-bit target refuses 65536, and
    // the end check refuses "80x".
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(number).c_str(), &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    sockaddr_storage out{};
    // Copied out because the list that owns the address is freed before returning.
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    ::freeaddrinfo(found);
    return out;
}

// Connects with a time-out; 0 or the errno of the failure.
int connect_with_timeout(int fd, const sockaddr_storage& addr, socklen_t len) {
    // Kept so that the blocking mode can be put back once connected. On a failure it is not
    // restored; the caller then closes the socket.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        // EINPROGRESS only means that the connection is still being made; poll waits for its
        // outcome.
        if (errno != EINPROGRESS) return errno;
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, kTimeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno;
        if (n == 0) return ETIMEDOUT;
        int err = 0;
        socklen_t err_len = sizeof err;
        // A failed connection also makes the socket writable, so only SO_ERROR tells success from,
        // say, a refusal.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
        if (err != 0) return err;
    }
    // The send and receive time-outs set later need a blocking socket; otherwise the first recv
    // could return at once with nothing and end the reading.
    if (::fcntl(fd, F_SETFL, flags) < 0) return errno;
    return 0;
}

bool healthy(std::string_view text) {
    if (text.size() < 7 || !text.starts_with("HTTP/1.")) return false;
    auto first_space = text.find(' ');
    if (first_space == std::string_view::npos) return false;
    // The code is what stands between the first two spaces: "HTTP/1.1 200 OK" gives "200". The
    // fragment is then looked for in the whole text, headers included.
    auto rest = text.substr(first_space + 1);
    auto code = rest.substr(0, rest.find(' '));
    return code == "200" && text.find(kOkFragment) != std::string_view::npos;
}

std::string first_line(std::string_view text) {
    // Without a newline find gives npos, and substr then takes the whole text.
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

int healthcheck(const std::optional<std::string>& config, std::vector<std::string> args) {
    Opt url = take_opt(args, "--url");
    if (url.missing_value()) return usage_error();

    std::string address;
    // With an address given, the configuration is not loaded, so a broken one cannot fail the
    // check.
    if (url.present()) {
        std::string_view v = url.value;
        while (v.starts_with("http://")) v.remove_prefix(7);
        while (v.ends_with('/')) v.remove_suffix(1);
        address = std::string(v);
    } else {
        try {
            Config cfg = Config::load(config);
            address = cfg.bind.is_unspecified() ? "127.0.0.1:" + std::to_string(cfg.bind.port) : cfg.bind.to_string();
        } catch (const std::exception& e) {
            return fail(e);
        }
    }

    socklen_t len = 0;
    auto addr = resolve(address, len);
    if (!addr) return fail("bad address " + address);

    Fd sock{::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return fail("connect " + address + ": " + os_error(errno));
    if (int err = connect_with_timeout(sock.fd, *addr, len); err != 0) {
        return fail("connect " + address + ": " + os_error(err));
    }

    timeval tv{kTimeoutMs / 1000, 0};
    (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // HTTP/1.0 without keep-alive has the server close after its answer, which is what ends the
    // read loop below.
    std::string request = "GET /api/health HTTP/1.0\r\nHost: ";
    request.append(kLoopbackHost);
    request.append("\r\n\r\n");
    std::size_t sent = 0;
    while (sent < request.size()) {
        // A send may take only part of the request, so the loop goes on from sent. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return fail(std::string_view("failed to write whole buffer"));
        sent += static_cast<std::size_t>(n);
    }

    // Read until close, the size cap, or any read failure; what arrived is kept either way.
    std::string raw;
    char buf[4096];
    while (raw.size() < kMaxResponse) {
        // Never asks for more than the cap leaves, so raw cannot grow past 65536 bytes.
        std::size_t want = std::min(sizeof buf, kMaxResponse - raw.size());
        ssize_t n = ::recv(sock.fd, buf, want, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the server's close; a time-out lands here too, and an answer already complete by
        // then can still pass.
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }

    std::string text = unicode::to_valid_utf8(raw);
    if (healthy(text)) {
        std::fputs("ok\n", stdout);
        std::fflush(stdout);
        return kOk;
    }
    // Shows only the status line, such as "HTTP/1.1 503 Service Unavailable", to keep the message
    // to one line.
    return fail("unhealthy: " + (text.empty() ? std::string("no response") : first_line(text)));
}

}  // namespace zd::cli
