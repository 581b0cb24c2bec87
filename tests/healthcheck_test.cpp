// `healthcheck` against a tiny fake server that answers canned bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using zd::test::ProcessResult;
using zd::test::run_process;

// Listens on 127.0.0.1 with a free port; answers one connection with `reply` and closes it.
class FakeServer {
public:
    // With `hold`, the connection stays open after the reply until the client closes it.
    explicit FakeServer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
        // SOCK_CLOEXEC closes the descriptor in a program executed from this process, so the
        // command under test cannot inherit the listening socket.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 makes the kernel choose a free port; getsockname reads the choice back below, and
        // tests learn it through port() or address().
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
            throw std::runtime_error("fake server cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses fd_, reply_ and hold_. The socket already listens
        // by now, so a client that connects before the thread reaches accept4 waits in the backlog
        // and is not refused.
        thread_ = std::thread([this] { serve_one(); });
    }
    // The shutdown wakes a thread still blocked in accept4, which then fails and lets serve_one
    // return. Without it the join would hang in a test whose command never connected.
    ~FakeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // What the client sent, up to its empty line; read after the command ended.
    const std::string& request() const { return request_; }

private:
    void serve_one() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[1024];
        // The empty line may arrive split over two reads, so the whole text gathered so far is
        // searched, not just the newest piece. The size bound ends the loop for a client that
        // sends no empty line.
        while (request_.find("\r\n\r\n") == std::string::npos && request_.size() < 65536) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request_.append(buf, static_cast<std::size_t>(n));
        }
        // send may take part of the buffer, so `sent` marks where the next call goes on. With an
        // empty reply the loop is skipped and the client sees a close without one byte.
        std::size_t sent = 0;
        while (sent < reply_.size()) {
            // MSG_NOSIGNAL turns a write to a connection the client has closed into an error
            // return; a SIGPIPE would end the whole test process.
            ssize_t n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Blocks until recv reports the client's close (0) or an error; the connection is then
        // closed on this side too.
        while (hold_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }

    std::string reply_;
    bool hold_ = false;
    std::string request_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Puts the subcommand first and `args` after it. Tests that need an option before the subcommand
// call run_process themselves.
ProcessResult healthcheck(const std::vector<std::string>& args) {
    std::vector<std::string> all{"healthcheck"};
    all.insert(all.end(), args.begin(), args.end());
    return run_process(ZD_REVEV_EXE, all);
}

// The content-length is the exact size of the JSON line, 52 bytes. Success hangs on the fragment
// `"ok":true` in it, spelled without a space.
const std::string kHealthy =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 52\r\n\r\n"
    R"({"ok":true,"version":"3.5.2","db":true,"mail":"off"})";

// The request is compared whole, so even one added header fails here. Host is the fixed word
// localhost, not the address given with --url.
TEST(Healthcheck, SendsExactlyTheHealthRequest) {
    FakeServer server(kHealthy);
    ProcessResult r = healthcheck({"--url", server.address()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.request(), "GET /api/health HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

TEST(Healthcheck, JudgesTheAnswer) {
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::string err;  // after "zd-cloud: "
    };
    // Success takes both a 200 status and the exact fragment: a 503 with the fragment fails, and
    // so does a 200 with a space after the colon. The error quotes the first line alone, whether
    // it ends in \r\n or \n, and the stray byte FF is shown as EF BF BD, the UTF-8 form of U+FFFD.
    const Case cases[] = {
        {"healthy", kHealthy, 0, ""},
        {"healthy http/1.0", "HTTP/1.0 200 OK\r\n\r\n{\"ok\":true}", 0, ""},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"ok\":false,\"db\":false}", 1,
         "unhealthy: HTTP/1.1 503 Service Unavailable\n"},
        {"503 that claims ok", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"ok\":true}", 1,
         "unhealthy: HTTP/1.1 503 Service Unavailable\n"},
        {"200 without the fragment", "HTTP/1.1 200 OK\r\n\r\n{\"ok\": true}", 1, "unhealthy: HTTP/1.1 200 OK\n"},
        {"no status line", "hello \"ok\":true\n", 1, "unhealthy: hello \"ok\":true\n"},
        {"bare line feeds", "HTTP/1.1 404 Not Found\nx: y\n\n", 1, "unhealthy: HTTP/1.1 404 Not Found\n"},
        {"closed without answer", "", 1, "unhealthy: no response\n"},
        {"invalid utf-8", "HTTP/1.1 500 \xFF\r\n\r\n", 1, "unhealthy: HTTP/1.1 500 \xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) {
        // A new server for each case, since one FakeServer answers a single connection.
        FakeServer server(c.reply);
        ProcessResult r = healthcheck({"--url", server.address()});
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(r.out, "ok\n") << c.name;
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, "zd-cloud: " + c.err) << c.name;
        }
    }
}

TEST(Healthcheck, ReadsAtMost64KiB) {
    // The fragment lies beyond the first 65536 bytes, so it is never seen.
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(70000, ' ') + "{\"ok\":true}";
    // The head is 19 bytes, so the fragment starts at offset 70019, past the 65536 that are read.
    // The command may hang up before the whole reply is sent; serve_one then just leaves its send
    // loop.
    FakeServer server(reply);
    ProcessResult r = healthcheck({"--url", server.address()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zd-cloud: unhealthy: HTTP/1.1 200 OK\n");
}

TEST(Healthcheck, ReadTimeOutKeepsWhatArrived) {
    // The server answers but never closes: after the 5-second read time-out the answer read so
    // far is judged as it is.
    FakeServer server("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", /*hold=*/true);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = healthcheck({"--url", server.address()});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    // The lower bound shows that the command waited for its time-out and did not stop at the
    // fragment; it sits half a second under the 5 seconds as slack. The upper bound is wide for
    // busy machines.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(Healthcheck, UrlForms) {
    {
        FakeServer server(kHealthy);
        ProcessResult r = healthcheck({"--url", "http://" + server.address() + "/"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    {
        FakeServer server(kHealthy);
        ProcessResult r = healthcheck({"extra", "--url", "http://http://" + server.address() + "///", "more"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::vector<std::string> bad{
        "https://127.0.0.1:8787",  // only http:// is removed
        "127.0.0.1:8787/api",      // no path
        "127.0.0.1",               // no port
        "127.0.0.1:http",
        "127.0.0.1:99999",
        ":8787",
        "",
    };
    for (const auto& url : bad) {
        ProcessResult r = healthcheck({"--url", url});
        EXPECT_EQ(r.status, 1) << url;
        // The expected message names the address without trailing slashes. No entry above ends in
        // one, so `shown` equals `url` for them.
        std::string shown = url;
        while (shown.ends_with('/')) shown.pop_back();
        EXPECT_EQ(r.err, "zd-cloud: bad address " + shown + "\n") << url;
    }
    // An option without its value is a usage error with status 2, which keeps it apart from the
    // status 1 of a failed check.
    ProcessResult usage = healthcheck({"--url"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(usage.err.starts_with("usage:\n"));
}

TEST(Healthcheck, RefusedConnection) {
    // A port that was just free: bind, note it, close without listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::close(fd);
    // The port is bound by nobody now, so the connect fails at once, with no time-out involved.
    // The message names the step, the address and the system's error text.
    ProcessResult r = healthcheck({"--url", address});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zd-cloud: connect " + address + ": Connection refused\n");
}

// Gives each test an empty directory named after the process id, so test processes running side by
// side do not share one. Tests within one process reuse the name, which works because TearDown
// removes the directory.
class HealthcheckConfig : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zd-healthcheck-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write_config(const std::string& bind) {
        auto path = dir_ / "zd.toml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the command can read it. Opening it truncates, so a loop may call this
        // again.
        std::ofstream(path) << "bind = \"" << bind << "\"\n";
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(HealthcheckConfig, AsksTheConfiguredAddress) {
    for (const std::string host : {"0.0.0.0", "[::]", "127.0.0.1"}) {
        FakeServer server(kHealthy);
        std::string config = write_config(host + ":" + std::to_string(server.port()));
        // Here --config stands before the subcommand, in the next test after it; both orders must
        // work.
        ProcessResult r = run_process(ZD_REVEV_EXE, {"--config", config, "healthcheck"});
        EXPECT_EQ(r.status, 0) << host << ": " << r.err;
        EXPECT_EQ(r.out, "ok\n") << host;
    }
}

TEST_F(HealthcheckConfig, BrokenConfigurationFails) {
    std::string missing = (dir_ / "none.toml").string();
    ProcessResult r = run_process(ZD_REVEV_EXE, {"healthcheck", "--config", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("zd-cloud: cannot read " + missing)) << r.err;
    // --url needs no configuration at all.
    FakeServer server(kHealthy);
    ProcessResult ok = run_process(ZD_REVEV_EXE, {"healthcheck", "--config", missing, "--url", server.address()});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
