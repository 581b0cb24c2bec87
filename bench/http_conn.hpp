// The benchmark clients' HTTP/1.1 connection: one keep-alive socket to the server under test,
// requests written whole, answers read by their content-length. Header-only; each client is
// built with one compiler call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace bench {

struct Answer {
    int status = 0;
    std::string body;
};

// One keep-alive connection.
class Conn {
public:
    // The host has to be a numeric IPv4 address, because inet_pton does no name lookup. A
    // connection that cannot be made throws.
    Conn(const std::string& host, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        // Nagle's algorithm can hold back small writes, which would show up as latency in the
        // benchmark.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    ~Conn() { ::close(fd_); }
    // Two copies would close the same descriptor twice.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Sends one request and blocks until its whole answer has arrived, so requests never overlap
    // on the socket. It has no locking: each thread needs its own Conn.
    Answer call(const std::string& method, const std::string& target, const std::string& token = {},
                const std::string& body = {}, const std::string& content_type = "application/json") {
        std::string req = method + " " + target + " HTTP/1.1\r\nhost: bench\r\n";
        if (!token.empty()) req += "authorization: Bearer " + token + "\r\n";
        // A POST without a body still sends "content-length: 0", so the server knows that nothing
        // follows.
        if (!body.empty() || method == "POST") {
            req += "content-type: " + content_type + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
        }
        req += "\r\n" + body;
        // send may take just part of the data. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE that would kill the process.
        for (std::size_t sent = 0; sent < req.size();) {
            ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
        Answer a;
        // "HTTP/1.1 " is nine characters long, so the status digits start at index 9.
        a.status = std::atoi(buf_.c_str() + 9);
        std::string head = buf_.substr(0, head_end);
        // Header names are case-insensitive, so the search runs on a lowered copy.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        // The name and its colon take 15 characters, and strtoull skips the space after them.
        // Without the header the body counts as empty.
        if (auto p = head.find("content-length:"); p != std::string::npos) length = std::strtoull(head.c_str() + p + 15, nullptr, 10);
        buf_.erase(0, head_end + 4);
        while (buf_.size() < length) fill();
        a.body = buf_.substr(0, length);
        // Bytes past this answer stay in the buffer for the next call.
        buf_.erase(0, length);
        return a;
    }

private:
    void fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // A return of 0 means the peer closed the connection, which in the middle of an answer is
        // as fatal as an error.
        if (n <= 0) throw std::runtime_error("connection closed");
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::string buf_;
};

// Hands the answer back, so a call can be checked and parsed in one expression. The error text
// carries at most 200 bytes of the body.
Answer expect(Answer a, int status, const char* what) {
    if (a.status != status) throw std::runtime_error(std::string(what) + ": " + std::to_string(a.status) + " " + a.body.substr(0, 200));
    return a;
}

}  // namespace bench
