// Runs the built executable as a child process and captures what it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zd::test {

struct ProcessResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables set (or, with nullopt, removed) on top of the parent's environment, from which
    // every ZD_REVEV_* variable is removed first.
    std::map<std::string, std::optional<std::string>> env;
    // When set, standard output goes to this file (for example /dev/full) instead of a pipe.
    std::optional<std::string> stdout_path;
    // When true, standard output is a pipe whose reading end is already closed.
    bool stdout_closed_pipe = false;
    std::optional<std::string> cwd;
    int timeout_s = 30;  // the child is killed after this long
};

// Runs `exe` with `args` (program name excluded).
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace zd::test
