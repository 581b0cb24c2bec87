// Command line: dispatch, option removal, the usage text and the failure exit.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::cli {

// Printed (with a line feed) to standard error on every usage error.
inline constexpr std::string_view kUsage =
    "usage:\n"
    "  zd-cloud [serve] [--config FILE]\n"
    "  zd-cloud admin create USER | bootstrap USER [--email E] | list\n"
    "  zd-cloud admin invite [--email E] [--team TID] [--role viewer|editor|admin] [--hours N] [--note TEXT]\n"
    "  zd-cloud admin verify-link USER | reset-link USER\n"
    "  zd-cloud backup --out DIR [--keep-daily 14] [--keep-weekly 8]\n"
    "  zd-cloud backup verify SNAPSHOT_DIR\n"
    "  zd-cloud restore --from SNAPSHOT_DIR [--force] [--dry-run]\n"
    "  zd-cloud healthcheck [--url URL]\n"
    "  zd-cloud openapi";

// Exit statuses of every command.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsageError = 2;

// Result of take_opt.
struct Opt {
    enum class State { Absent, Present, MissingValue };
    State state = State::Absent;
    std::string value;  // only for Present

    bool absent() const { return state == State::Absent; }
    bool present() const { return state == State::Present; }
    bool missing_value() const { return state == State::MissingValue; }
};

// Removes the first "name VALUE" pair from `args` and returns VALUE (taken as is, even when it
// begins with a hyphen). `args` is unchanged when the option is absent or is the last element.
// Only exact, whole-element matches count ("--config=x" is not the option).
Opt take_opt(std::vector<std::string>& args, std::string_view name);

// Prints "zd-cloud: " + text and a line feed to standard error; returns 1.
int fail(std::string_view text);
int fail(const std::exception& error);

// Prints the usage text and a line feed to standard error; returns 2.
int usage_error();

// Dispatches the arguments after the program name; returns the exit status.
int dispatch(std::vector<std::string> args);

// Process entry: logging, then dispatch.
int main(int argc, char** argv);

}  // namespace zd::cli
