// The `admin` command: administrator creation and bootstrap and the account list, working
// directly on the data directory (a server may be running on it; SQLite's locking and busy
// timeout keep the two apart).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "lib.hpp"
#include "routes/admin.hpp"
#include "routes/admin_accounts.hpp"
#include "unicode.hpp"

namespace zd::cli {

namespace {

void print(std::string_view text) {
    // A failed write does not change the exit status.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

// Left-aligned to `width` characters, then one space; longer values are kept whole.
void cell(std::string& line, std::string_view text, std::size_t width) {
    line += text;
    for (std::size_t n = unicode::count_code_points(text); n < width; ++n) line.push_back(' ');
    line.push_back(' ');
}

std::string list_line(std::string_view name, std::string_view display, std::string_view email,
                      std::string_view verified, std::string_view role, std::string_view status) {
    std::string line;
    cell(line, name, 24);
    cell(line, display, 24);
    cell(line, email, 32);
    cell(line, verified, 8);
    cell(line, role, 6);
    line += status;
    line.push_back('\n');
    return line;
}

std::vector<std::string> list_rows(AppState& state) {
    return state.db.run_sync([](Tx& tx) {
        return tx.rows(
            "SELECT username, display_name, COALESCE(email, ''), email_verified_at IS NOT NULL, is_admin, disabled, "
            "deleted_at IS NOT NULL FROM users ORDER BY username",
            Params{}, [](const Row& r) {
                const char* status = r.i64(6) != 0 ? "deleted" : r.i64(5) != 0 ? "disabled" : "active";
                return list_line(r.text(0), r.text(1), r.text(2), r.i64(3) != 0 ? "verified" : "-",
                                 r.i64(4) != 0 ? "admin" : "", status);
            });
    });
}

// Prompts on standard error and reads one line; trailing CR and LF removed. None on a read
// error or text that is not UTF-8.
std::optional<std::string> read_password_stdin() {
    const std::string prompt = "password (10-256 characters), then Enter:\n";
    (void)std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    (void)std::fflush(stderr);
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (std::ferror(stdin)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!unicode::is_valid_utf8(line)) return std::nullopt;
    return line;
}

int run(AppState& state, const std::vector<std::string>& words, const Opt& email) {
    const std::string& sub = words[0];
    if (sub == "create") {
        const std::string& user = words[1];
        std::optional<std::string> password = routes::admin::env_password();
        if (!password) password = read_password_stdin();
        if (!password) return kFailed;
        const bool created = routes::admin::create_admin(state, user, *password);
        print(created ? "administrator " + user + " created\n"
                      : "existing user " + user + " promoted to administrator (password reset)\n");
        return kOk;
    }
    if (sub == "bootstrap") {
        const std::string& user = words[1];
        std::optional<std::string_view> address;
        if (email.present()) address = email.value;
        const auto outcome = routes::admin::bootstrap_cli(state, user, address);
        using Kind = routes::admin::BootstrapOutcome::Kind;
        switch (outcome.kind) {
            case Kind::AlreadyAdmin: print("administrator " + user + " already exists: nothing to do\n"); break;
            case Kind::CreatedFromEnv:
                print("administrator " + user + " created (password from ZD_REVEV_ADMIN_PASSWORD)\n");
                break;
            case Kind::CreatedGenerated:
                print("administrator " + user + " created\npassword: " + outcome.password + "\n");
                break;
        }
        return kOk;
    }
    if (sub == "verify-link" || sub == "reset-link") {
        const std::string& user = words[1];
        const bool reset = sub == "reset-link";
        const auto link = state.db.run_sync([&](Tx& tx) {
            auto id = tx.row("SELECT id FROM users WHERE username = ?1", Params{user},
                             [](const Row& r) { return r.text(0); });
            if (!id) throw ApiError::not_found();
            return routes::account::admin_link_tx(tx, state, *id, reset, std::nullopt, "cli");
        });
        print(link.url + "\n");
        return kOk;
    }
    // list
    const auto rows = list_rows(state);
    std::string out = list_line("USERNAME", "DISPLAY NAME", "EMAIL", "VERIFIED", "ROLE", "STATUS");
    for (const auto& r : rows) out += r;
    print(out);
    return kOk;
}

}  // namespace

int admin(const std::optional<std::string>& config, std::vector<std::string> args) {
    Opt email = take_opt(args, "--email");
    Opt team = take_opt(args, "--team");
    Opt role = take_opt(args, "--role");
    Opt hours = take_opt(args, "--hours");
    Opt note = take_opt(args, "--note");
    for (const Opt* o : {&email, &team, &role, &hours, &note})
        if (o->missing_value()) return usage_error();

    const bool one_word = args.size() == 1 && (args[0] == "list" || args[0] == "invite");
    const bool with_user = args.size() == 2 && (args[0] == "create" || args[0] == "bootstrap" ||
                                                args[0] == "verify-link" || args[0] == "reset-link");
    if (!one_word && !with_user) return usage_error();
    // Invitations come with the account self-service work.
    if (args[0] == "invite") return fail(std::string_view("command not available yet"));

    std::optional<AppState> state;
    try {
        state.emplace(open(config));
    } catch (const ConfigError& e) {
        return fail(e.text());
    } catch (const ApiError& e) {
        return fail(failure_text(e));
    } catch (const std::exception& e) {
        return fail(e);
    }
    try {
        return run(*state, args, email);
    } catch (const ApiError& e) {
        e.log_if_internal();
        return fail(e.message());
    } catch (const std::exception& e) {
        return fail(e);
    }
}

}  // namespace zd::cli
