// The command-line dispatcher, run as the real executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "openapi.hpp"
#include "support/process.hpp"

namespace {

using zd::test::ProcessOptions;
using zd::test::ProcessResult;
using zd::test::run_process;

// The usage constant has no final line feed, and the program adds one when printing. The wording
// itself is pinned by the first test, since this string follows any change to the constant.
const std::string kUsageErr = std::string(zd::cli::kUsage) + "\n";

// Starts the executable anew for each call. ZD_REVEV_EXE is a macro that must expand to its path.
ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {}) {
    return run_process(ZD_REVEV_EXE, args, options);
}

// Only builds a path. No test here creates the directory, so opening the file fails.
std::string missing_file() {
    return (std::filesystem::temp_directory_path() / "zd-cli-test-missing" / "none.toml").string();
}

TEST(Cli, UsageTextIsTenLinesWithoutFinalLineFeed) {
    std::string_view u = zd::cli::kUsage;
    // Nine line feeds make ten lines because the last line is not terminated.
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 9);
    EXPECT_TRUE(u.starts_with("usage:\n  zd-cloud [serve] [--config FILE]\n"));
    EXPECT_TRUE(u.ends_with("\n  zd-cloud healthcheck [--url URL]\n  zd-cloud openapi"));
}

TEST(Cli, UsageErrors) {
    // Commands and options match case-sensitively, and "--config=a.toml" is not an accepted
    // spelling. A second --config pair stays behind as surplus arguments. An empty string is an
    // argument too, so it is refused although no arguments at all means serve.
    const std::vector<std::vector<std::string>> cases{
        {"--config"},
        {"serve", "extra"},
        {"Serve"},
        {"--help"},
        {"-h"},
        {""},
        {"openapi", "x"},
        {"x", "openapi"},
        {"OPENAPI"},
        {"backup", "verify"},
        {"backup", "verify", "a", "b"},
        {"--config=a.toml", "serve"},
        {"--config", "a", "--config", "b", "serve"},
        {"serve", "--config"},
        {"unknown"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // Brackets make an empty argument visible in a failure message, as "[]".
        for (const auto& a : args) shown += "[" + a + "]";
        ProcessResult r = run(args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, kUsageErr) << shown;
    }
}

TEST(Cli, OpenapiPrintsTheDocumentAndOneLineFeed) {
    ProcessResult r = run({"openapi"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, zd::openapi::spec_json() + "\n");
    // Guards the index below: with fewer than two bytes, size() - 2 would wrap around.
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_NE(r.out[r.out.size() - 2], '\n');
    // The compact answer of the HTTP endpoint is the same value.
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(zd::openapi::serve_body().body));
}

TEST(Cli, OpenapiReadsNoConfiguration) {
    // Neither a missing --config file nor a missing ZD_REVEV_CONFIG file matters, and nothing
    // is created in the working directory.
    auto dir = std::filesystem::temp_directory_path() / ("zd-cli-test-" + std::to_string(::getpid()));
    // The process id in the name keeps concurrent test runs from sharing a directory, which would
    // disturb the emptiness check.
    std::filesystem::create_directories(dir);
    ProcessOptions o;
    o.cwd = dir.string();
    o.env["ZD_REVEV_CONFIG"] = missing_file();
    // The option is tried on both sides of the command, since its position must not matter.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"openapi"}, {"--config", missing_file(), "openapi"}, {"openapi", "--config", missing_file()}}) {
        ProcessResult r = run(args, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, zd::openapi::spec_json() + "\n");
    }
    // Must come before the removal. EXPECT does not stop the test, so the directory is removed
    // even when this fails.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

TEST(Cli, OpenapiIgnoresWriteFailures) {
    ProcessOptions full;
    // On Linux each write to /dev/full fails with "no space left on device".
    full.stdout_path = "/dev/full";
    EXPECT_EQ(run({"openapi"}, full).status, 0);
    ProcessOptions closed;
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process; exit
    // status 0 rules that out.
    closed.stdout_closed_pipe = true;
    ProcessResult r = run({"openapi"}, closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Cli, UnparsableLogFilterFallsBackSilently) {
    ProcessOptions o;
    // The filter holds an empty entry and a bare equals sign. Empty standard error shows that no
    // warning is printed about it.
    o.env["ZD_REVEV_LOG"] = "zd_revev=loud,,=";
    ProcessResult r = run({"openapi"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// With a configuration file that cannot be read, serve fails at once: this shows which command
// ran and which configuration path it was handed, without starting a server.
TEST(Cli, ServeGetsTheConfigurationPath) {
    const std::string path = missing_file();
    // Compared as a prefix, so whatever follows the path in the message is left open.
    const std::string prefix = "zd-cloud: cannot read " + path;
    const std::vector<std::vector<std::string>> cases{
        {"--config", path},
        {"serve", "--config", path},
        {"--config", path, "serve"},
    };
    for (const auto& args : cases) {
        ProcessResult r = run(args);
        // Status 1 marks a failure while running a command, as opposed to 2 for a usage error.
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
        EXPECT_EQ(r.out.find("listening"), std::string::npos);
    }
    // No arguments at all: serve with the file named by ZD_REVEV_CONFIG.
    ProcessOptions o;
    o.env["ZD_REVEV_CONFIG"] = path;
    ProcessResult r = run({}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
}

TEST(Cli, InviteAndLinkCommandsAreDispatched) {
    // They open the configuration first: a missing file is that failure, not a usage error.
    const std::string path = missing_file();
    // The --config pair stands before or after the other arguments, so it has to be taken out
    // before the subcommand is read.
    const std::vector<std::vector<std::string>> cases{
        {"admin", "--config", path, "invite"},
        {"admin", "verify-link", "bob", "--config", path},
        {"admin", "reset-link", "bob", "--email", "x", "--config", path},
    };
    for (const auto& args : cases) {
        ProcessResult r = run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_TRUE(r.err.starts_with("zd-cloud: cannot read " + path)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Calls the parser directly instead of starting a process. take_opt removes the first matching
// pair from the vector it is given and reports what it found.
TEST(Cli, TakeOpt) {
    using zd::cli::Opt;
    struct Case {
        std::vector<std::string> args;
        Opt::State state;
        std::string value;
        std::vector<std::string> left;
    };
    // The token after the option is its value even when it starts with a dash, as "-x" does. A
    // missing value leaves the vector unchanged. Of two pairs only the first is taken, leaving
    // {"--config", "b"} for the caller to refuse.
    const Case cases[] = {
        {{}, Opt::State::Absent, "", {}},
        {{"serve"}, Opt::State::Absent, "", {"serve"}},
        {{"--config"}, Opt::State::MissingValue, "", {"--config"}},
        {{"serve", "--config"}, Opt::State::MissingValue, "", {"serve", "--config"}},
        {{"--config", "a.toml", "serve"}, Opt::State::Present, "a.toml", {"serve"}},
        {{"serve", "--config", "a.toml"}, Opt::State::Present, "a.toml", {"serve"}},
        {{"--config", "-x"}, Opt::State::Present, "-x", {}},
        {{"--config", "a", "--config", "b"}, Opt::State::Present, "a", {"--config", "b"}},
        {{"--config=a"}, Opt::State::Absent, "", {"--config=a"}},
        {{"--CONFIG", "a"}, Opt::State::Absent, "", {"--CONFIG", "a"}},
    };
    for (const auto& c : cases) {
        // A copy, because take_opt edits the vector and the case is const.
        auto args = c.args;
        Opt o = zd::cli::take_opt(args, "--config");
        EXPECT_EQ(o.state, c.state) << c.args.size();
        EXPECT_EQ(o.value, c.value);
        EXPECT_EQ(args, c.left);
    }
}

}  // namespace
