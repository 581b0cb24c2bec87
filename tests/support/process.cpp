/*
 * Starts an executable with a prepared environment, collects what it prints through two pipes and
 * turns its wait status into one number. The environment is built before the fork; the child
 * redirects its descriptors and executes the program. The parent drains both pipes in one poll
 * loop and reaps the child only after both have ended. A child that cannot change directory or
 * execute the program ends with status 127.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zd::test {

ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // The inherited entry is dropped even when the option's value is nullopt, which is how a
        // variable gets removed; the loop below adds the others back with their new values.
        if (name.starts_with("ZD_REVEV_") || options.env.count(name)) continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env.push_back(name + "=" + *value);
    }

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Closed before the fork, so that no process holds the reading end and the child's writes
    // fail. The -1 keeps this pipe out of the poll below.
    if (options.stdout_closed_pipe) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
    }

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.stdout_path) {
            int fd = ::open(options.stdout_path->c_str(), O_WRONLY);
            ::dup2(fd, 1);
        } else {
            ::dup2(out_pipe[1], 1);
        }
        ::dup2(err_pipe[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(127);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_s);
    bool killed = false;
    std::vector<pollfd> fds;
    if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
    fds.push_back({err_pipe[0], POLLIN, 0});
    // Both pipes are served together: a child blocked on a full pipe that nobody reads would not
    // finish.
    while (!fds.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the kill is sent once, and the loop goes on in rounds of a second to
        // collect what is still in the pipes until they close.
        if (left.count() <= 0) {
            if (!killed) ::kill(pid, SIGKILL);
            killed = true;
            left = std::chrono::milliseconds(1000);
        }
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (std::size_t i = 0; i < fds.size();) {
            // Any event leads to a read, also a hangup without data: the read then returns 0 and
            // the entry is dropped. The index stays, as erasing moves the next entry into its
            // place.
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (fds[i].fd == err_pipe[0] ? result.err : result.out).append(buf, static_cast<std::size_t>(got));
                ++i;
            } else {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace zd::test
