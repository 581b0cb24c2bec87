/*
 * Runs the Python mail server as a child process and talks to it through files in a temporary
 * directory. The constructor forks and returns once the child has reported its port over a pipe.
 * From then on refuse() and accept() rewrite the mode file, while messages() rereads the record
 * file from its start and wait_for() polls it. The destructor kills the child.
 */
#include "support/smtp_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zd::test {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
std::string script() { return std::string(ZD_TEST_SOURCE_DIR) + "/support/smtp_sink.py"; }
}  // namespace

bool sink_available() {
    return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

SmtpSink::SmtpSink(SinkOptions options) {
    const auto dir = dir_.path();
    std::vector<std::string> args{kPython, script(), "--out", (dir / "messages.jsonl").string(), "--mode-file",
                                  (dir / "mode").string()};
    if (options.auth) args.insert(args.end(), {"--auth", *options.auth});
    if (options.starttls) args.insert(args.end(), {"--starttls", (dir / "certs").string()});
    if (options.implicit_tls) args.insert(args.end(), {"--implicit-tls", (dir / "certs").string()});

    int out[2];
    // Close-on-exec keeps both pipe ends out of the Python process; the copy that dup2 makes as
    // descriptor 1 lacks the flag and survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(kPython, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The sink prints "PORT n" once it listens (after making its certificates).
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A read may return part of the line, so pieces gather until the newline. The loop also ends
    // at the deadline, or at end of file when the child dies, which shows only because the parent
    // has closed its own write end.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // No destructor runs for an object whose constructor throws, so the child is killed and reaped
    // here, before its error text is read.
    if (!line.starts_with("PORT ")) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::ifstream err(dir / "stderr.txt");
        std::stringstream ss;
        ss << err.rdbuf();
        throw std::runtime_error("smtp sink did not start: " + ss.str());
    }
    // For "PORT 40123" and its newline, the text after the prefix is parsed to 40123; stoi stops
    // at the newline.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

SmtpSink::~SmtpSink() {
    // Reaping the child here means it is gone before dir_ is removed, as members are destroyed
    // after this body.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string SmtpSink::ca_file() const { return (dir_.path() / "certs" / "ca.pem").string(); }

void SmtpSink::refuse(const std::string& reply) {
    std::ofstream(dir_.path() / "mode", std::ios::trunc) << reply;
}

void SmtpSink::accept() { std::ofstream(dir_.path() / "mode", std::ios::trunc) << "accept"; }

std::vector<nlohmann::json> SmtpSink::messages() const {
    std::vector<nlohmann::json> out;
    // Until the record file exists the stream reads as empty, which gives no messages.
    std::ifstream in(dir_.path() / "messages.jsonl", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    // Only complete lines: the sink may be writing the next one.
    std::size_t start = 0;
    for (std::size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
        if (nl > start) out.push_back(nlohmann::json::parse(all.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

std::vector<nlohmann::json> SmtpSink::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto msgs = messages();
        // After a timeout the result may hold fewer than n messages without an error, so callers
        // check its size.
        if (msgs.size() >= n || std::chrono::steady_clock::now() >= deadline) return msgs;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zd::test
