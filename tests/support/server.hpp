// Test fixture: runs the built zd-revev executable on 127.0.0.1 with a port the system picks and
// a fresh data directory, and talks plain HTTP/1.1 to it.
//
//   zd::test::TestServer srv;                                    // default configuration
//   zd::test::TestServer srv({.env = {{"ZD_REVEV_HSTS", "1"}}}); // with overrides
//   auto r = srv.get("/api/health");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.header("content-type"), "application/json");
//   EXPECT_EQ(srv.stop(), 0);                                    // SIGTERM, exit status
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zd::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Request headers carrying an access token, and the same for a request with a JSON body.
inline HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
inline HeaderList bearer_json(const std::string& token) {
    return {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
}

struct HttpResponse {
    int status = 0;
    HeaderList headers;  // in received order, names as sent
    std::string body;

    // First value of a header (case-insensitive name); none when absent.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of a header.
    std::vector<std::string> all(std::string_view name) const;
    bool has(std::string_view name) const { return header(name).has_value(); }
};

// Parses one complete response text (status line, headers, body as the rest).
HttpResponse parse_response(const std::string& raw);

// One request on a new connection to 127.0.0.1:`port` ("connection: close"); a body gets its
// content-length.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const HeaderList& headers = {}, const std::string& body = {});

// A temporary directory removed with its content on destruction, made under `base`.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ServerOptions {
    // Extra environment (applied after the defaults, so they can be overridden).
    HeaderList env{};
    // Contents of a configuration file passed with --config; none for no file.
    std::optional<std::string> config_toml = std::nullopt;
    // Bind address; "127.0.0.1:0" lets the system choose the port.
    std::string bind = "127.0.0.1:0";
    // The executable to start; the built one when none.
    std::optional<std::filesystem::path> exe = std::nullopt;
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:PORT"
    std::string address() const;
    const std::filesystem::path& data_dir() const { return data_dir_; }
    pid_t pid() const { return pid_; }

    // One request on a new connection ("connection: close"); a body gets its content-length.
    HttpResponse request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                         const std::string& body = {}) const;
    HttpResponse get(const std::string& target, const HeaderList& headers = {}) const {
        return request("GET", target, headers);
    }
    // Sends raw bytes on a new connection and returns everything read until the server closes.
    std::string raw(const std::string& bytes) const;

    // Sends a signal and waits for the exit; returns the exit status (or 128 + signal when
    // killed by one). Idempotent.
    int stop(int signal_number = 15);
    // True while the process runs.
    bool running();
    // The signal that ended the process; none while it runs or when it exited by itself (stop()
    // reports both as one number, 128 + 2 alike for SIGINT and for an exit with 130).
    std::optional<int> end_signal() const { return end_signal_; }
    // Standard error written so far.
    std::string stderr_text() const;

private:
    TempDir dir_;
    std::filesystem::path data_dir_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::optional<int> status_;
    std::optional<int> end_signal_;
};

// A client connection held open, for requests sent in pieces.
class RawConn {
public:
    explicit RawConn(std::uint16_t port);
    ~RawConn();
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    void send(const std::string& bytes);
    // Reads until the server closes the connection (or the timeout passes).
    std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one response with a content-length (keeps the connection usable).
    HttpResponse read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads the answer to a HEAD request: its content-length announces no body.
    HttpResponse read_head_response(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    HttpResponse read_one(bool head, std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string pending_;
};

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs the executable with arguments and extra environment to its end (killed after `timeout`).
CommandResult run_command(const std::vector<std::string>& args, const HeaderList& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zd::test
