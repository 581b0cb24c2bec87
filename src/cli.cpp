#include "cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "openapi.hpp"

namespace zd::cli {

namespace {

void write_all(std::FILE* f, std::string_view text) {
    // Write failures are deliberately ignored: the exit status never depends on them.
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

// Whether the command line runs the server ("serve", the default, with or without --config).
bool runs_server(int argc, char** argv) {
    std::vector<std::string_view> words;
    for (int i = 1; i < argc; ++i) {
        std::string_view w(argv[i]);
        if (w == "--config" && i + 1 < argc) {
            ++i;
            continue;
        }
        words.push_back(w);
    }
    return words.empty() || (words.size() == 1 && words[0] == "serve");
}

// The path to start this executable again by. The kernel names a process after the file it
// executes, and "/proc/self/exe" would name it "exe" in ps, top, ss and the journal: the path it
// was started by (argv[0] with a slash, as systemd gives it) keeps even a symbolic link's name,
// else the file's own path. None when neither is this file any more (replaced or removed since
// the start): starting again would run another program, or none.
std::optional<std::string> own_executable(const char* argv0) {
    struct stat self {};
    if (::stat("/proc/self/exe", &self) != 0) return std::nullopt;
    auto same_file = [&self](const std::string& path) {
        struct stat st {};
        return !path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
    };
    if (argv0 && std::string_view(argv0).find('/') != std::string_view::npos && same_file(argv0)) return argv0;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (!same_file(target)) return std::nullopt;
    return target;
}

// The server starts again once with its allocator asking for transparent huge pages for the
// large buffers it maps (request bodies, documents, rows). Where the kernel gives them only on
// request, every 4 KiB of a fresh buffer otherwise costs a page fault: on a virtual machine
// that is most of the time of writing or reading a 150 MB row, taken while every other request
// waits for the database. The allocator reads the setting only as the process starts.
void ask_for_huge_pages(char** argv) {
    static constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string before = tunables ? tunables : "";
    if (before.find(kTunable) != std::string::npos) return;  // set by the operator or by the start before
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string mode((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (mode.find("[madvise]") == std::string::npos) return;  // always on, or off: nothing to ask
    std::string wanted = before;
    if (!wanted.empty()) wanted.push_back(':');
    wanted.append(kTunable).append("=1");
    const std::optional<std::string> self = own_executable(argv[0]);
    if (!self) return;
    if (::setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
    ::execv(self->c_str(), argv);
    // Not started again: the server runs as it is.
    if (tunables) ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace

Opt take_opt(std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) continue;
        if (i + 1 == args.size()) return Opt{Opt::State::MissingValue, {}};
        Opt out{Opt::State::Present, std::move(args[i + 1])};
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + 2));
        return out;
    }
    return Opt{};
}

int fail(std::string_view text) {
    std::string line = "zd-cloud: ";
    line.append(text);
    line.push_back('\n');
    write_all(stderr, line);
    return kFailed;
}

int fail(const std::exception& error) { return fail(std::string_view(error.what())); }

int usage_error() {
    std::string text(kUsage);
    text.push_back('\n');
    write_all(stderr, text);
    return kUsageError;
}

int dispatch(std::vector<std::string> args) {
    Opt config = take_opt(args, "--config");
    if (config.missing_value()) return usage_error();
    std::optional<std::string> config_path;
    if (config.present()) config_path = std::move(config.value);

    auto rest = [&args] { return std::vector<std::string>(args.begin() + 1, args.end()); };

    if (args.empty()) return serve(config_path);
    const std::string& first = args[0];
    if (args.size() == 1 && first == "serve") return serve(config_path);
    if (first == "admin") return admin(config_path, rest());
    if (first == "backup" && args.size() >= 2 && args[1] == "verify") {
        if (args.size() != 3) return usage_error();
        return backup_verify(args[2]);
    }
    if (first == "backup") return backup(config_path, rest());
    if (args.size() == 1 && first == "openapi") {
        std::string text = openapi::spec_json();
        text.push_back('\n');
        write_all(stdout, text);
        return kOk;
    }
    if (first == "restore") return restore(config_path, rest());
    if (first == "healthcheck") return healthcheck(config_path, rest());
    return usage_error();
}

int main(int argc, char** argv) {
    if (runs_server(argc, argv)) ask_for_huge_pages(argv);
    // A closed standard output or socket must surface as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    log::init_from_env();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // A command that lets an error escape still ends with the failure line and status 1 rather
    // than an abort.
    try {
        return dispatch(std::move(args));
    } catch (const std::exception& e) {
        return fail(e);
    }
}

}  // namespace zd::cli
