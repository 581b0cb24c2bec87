/*
 * Runs the built executable as a child process and talks to it over loopback sockets, as an
 * outside client would. TestServer sends the child's output to files and polls one of them for the
 * announced address to learn the port. Requests go through RawConn, which keeps bytes received
 * beyond one response for the next read. Once the child is reaped its status is stored, and later
 * calls answer from that instead of signalling or waiting for a pid that is gone.
 */
#include "support/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zd::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts are needed because std::tolower is undefined for negative values, which bytes
    // above 127 are where char is signed.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take only part of the bytes, so the next round goes on from what it
        // accepted. MSG_NOSIGNAL makes a write to a closed connection fail here instead of raising
        // SIGPIPE.
        auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<std::size_t>(n);
    }
}

// Appends what arrives until EOF, an error or the deadline; false on timeout.
bool read_some(int fd, std::string& out, std::chrono::steady_clock::time_point deadline, bool& eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // An error such as a reset counts as the end too: what arrived before it stays in `out` for
    // the caller to judge.
    if (n <= 0) {
        eof = true;
        return true;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The timeout covers the whole read, not each piece. Running into it is no error: the caller gets
// what has arrived and is not told that the connection was still open.
std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool eof = false;
    while (!eof && read_some(fd, out, deadline, eof)) {
    }
    return out;
}

int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Output goes to files rather than pipes, so the child cannot block on output that nobody reads
// while the parent waits. `env` is added to the inherited environment. A child that cannot open
// its files or execute the program ends with 127.
pid_t spawn(const std::vector<std::string>& args, const HeaderList& env, const std::filesystem::path& out,
            const std::filesystem::path& err, std::string exe = ZD_REVEV_EXE) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) ::_exit(127);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::unsetenv("ZD_REVEV_CONFIG");
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

// Gives the first match in the order received; all() is for names that may repeat.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HttpResponse::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) out.push_back(v);
    return out;
}

// Splits at the first blank line and takes everything after it as the body, unchanged: a chunked
// body keeps its chunk framing.
HttpResponse parse_response(const std::string& raw) {
    HttpResponse r;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("incomplete response: [" + raw + "]");
    std::string head = raw.substr(0, head_end);
    r.body = raw.substr(head_end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // In "HTTP/1.1 404 Not Found" the code is the three characters from index 9, hence at least
    // 12.
    if (line.size() < 12) throw std::runtime_error("bad status line: " + line);
    r.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
        // getline splits at the line feed only, so the carriage return is still there, except on
        // the last line, where the head was cut before it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

TempDir::TempDir(const std::filesystem::path& base) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = base / ("zd-test-" + std::to_string(rd()) + std::to_string(::getpid()));
        // False means that the directory exists already: it is never shared, another random name
        // is tried instead. Other failures throw.
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestServer::TestServer(ServerOptions options) {
    // A test's client may write to a connection the server has just closed (a refused or ended
    // request): as in the server itself, that is an error for the write, not a signal that ends
    // the whole test binary.
    static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    data_dir_ = dir_.path() / "data";
    err_path_ = dir_.path() / "stderr.txt";
    auto out_path = dir_.path() / "stdout.txt";
    HeaderList env{{"ZD_REVEV_BIND", options.bind}, {"ZD_REVEV_DATA_DIR", data_dir_.string()}};
    // Added after the two defaults, and spawn sets them in order, overwriting: a test can replace
    // the bind address or data directory.
    for (auto& kv : options.env) env.push_back(kv);
    std::vector<std::string> args;
    if (options.config_toml) {
        auto cfg = dir_.path() / "config.toml";
        std::ofstream(cfg) << *options.config_toml;
        args = {"--config", cfg.string()};
    }
    pid_ = spawn(args, env, out_path, err_path_, options.exe ? options.exe->string() : std::string(ZD_REVEV_EXE));

    const std::string prefix = "zd-cloud listening on http://";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = read_file(out_path);
        auto at = text.find(prefix);
        auto nl = at == std::string::npos ? std::string::npos : text.find('\n', at);
        // The line counts only once its newline is there. A read may catch it half written, and
        // "80" would pass for the port 8080.
        if (nl != std::string::npos) {
            auto addr = text.substr(at + prefix.size(), nl - at - prefix.size());
            port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
            return;
        }
        int ws = 0;
        // A server that ends during its start is reported at once with its error output, not after
        // the 30 seconds.
        if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
            status_ = status_of(ws);
            throw std::runtime_error("server exited with " + std::to_string(*status_) + ": " + stderr_text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A constructor that throws runs no destructor, so the child has to be killed and reaped here.
    stop(SIGKILL);
    throw std::runtime_error("server did not announce its address: " + stderr_text());
}

TestServer::~TestServer() {
    // Waiting after the kill leaves no zombie, and the process is gone before the members, the
    // temporary directory among them, are destroyed.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
    }
}

std::string TestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestServer::raw(const std::string& bytes) const {
    RawConn c(port_);
    c.send(bytes);
    return c.read_all();
}

HttpResponse TestServer::request(const std::string& method, const std::string& target, const HeaderList& headers,
                                 const std::string& body) const {
    return http_request(port_, method, target, headers, body);
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const HeaderList& headers, const std::string& body) {
    // Asking the server to close the connection lets read_all return at the end of the response
    // rather than at its timeout.
    std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nconnection: close\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
        if (iequal(k, "content-length")) has_length = true;
        req += k + ": " + v + "\r\n";
    }
    // A length given by the caller is kept, so a test can announce one that differs from its body.
    if (!body.empty() && !has_length) req += "content-length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    RawConn c(port);
    c.send(req);
    return parse_response(c.read_all());
}

int TestServer::stop(int signal_number) {
    // After the reaping the pid may belong to another process, so a repeated call must not signal
    // it.
    if (status_) return *status_;
    ::kill(pid_, signal_number);
    int ws = 0;
    // Polling gives the wait a limit, which a blocking waitpid lacks. A server that outlasts it is
    // killed and reported as 128 + 9 = 137.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, &ws, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &ws, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = status_of(ws);
    // The status alone is ambiguous: an exit with 143 and an end by SIGTERM (15) both give 143.
    if (WIFSIGNALED(ws)) end_signal_ = WTERMSIG(ws);
    return *status_;
}

bool TestServer::running() {
    if (status_) return false;
    int ws = 0;
    // Noticing the end also reaps the child, so the status must be kept here for a later stop() to
    // return.
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        status_ = status_of(ws);
        if (WIFSIGNALED(ws)) end_signal_ = WTERMSIG(ws);
        return false;
    }
    return true;
}

std::string TestServer::stderr_text() const { return read_file(err_path_); }

RawConn::RawConn(std::uint16_t port) : fd_(connect_to(port)) {}
RawConn::~RawConn() {
    if (fd_ >= 0) ::close(fd_);
}
void RawConn::send(const std::string& bytes) { send_all(fd_, bytes); }
std::string RawConn::read_all(std::chrono::milliseconds timeout) {
    // Bytes that read_one received past its response come first, as they arrived first.
    auto out = pending_ + read_until_close(fd_, timeout);
    pending_.clear();
    return out;
}

HttpResponse RawConn::read_response(std::chrono::milliseconds timeout) { return read_one(false, timeout); }
HttpResponse RawConn::read_head_response(std::chrono::milliseconds timeout) { return read_one(true, timeout); }

// Takes exactly one response out of pending_ and leaves the rest. With the blank line at 60 and a
// content-length of 10, it needs 60 + 4 + 10 = 74 bytes; of 80 pending, 6 stay for the next call.
HttpResponse RawConn::read_one(bool head, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool eof = false;
    for (;;) {
        auto head_end = pending_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto parsed = parse_response(pending_.substr(0, head_end + 4));
            std::size_t len = 0;
            // A response to HEAD may state the length of a body that is not sent, and waiting for
            // it would end in an error. Without a content-length the body is taken as empty.
            if (auto cl = parsed.header("content-length"); cl && !head) len = std::stoul(*cl);
            if (pending_.size() >= head_end + 4 + len) {
                auto r = parse_response(pending_.substr(0, head_end + 4 + len));
                pending_.erase(0, head_end + 4 + len);
                return r;
            }
        }
        // After the end nothing can complete the response. Without the eof test, read_some would
        // report that same end over and over until the deadline.
        if (eof || !read_some(fd_, pending_, deadline, eof)) throw std::runtime_error("no complete response: [" + pending_ + "]");
    }
}

CommandResult run_command(const std::vector<std::string>& args, const HeaderList& env, std::chrono::milliseconds timeout) {
    TempDir dir;
    auto out = dir.path() / "out", err = dir.path() / "err";
    pid_t pid = spawn(args, env, out, err);
    int ws = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::waitpid(pid, &ws, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The files are read into the result before the destructor of `dir` removes them.
    return CommandResult{status_of(ws), read_file(out), read_file(err)};
}

}  // namespace zd::test
