// The `admin` command: administrator creation and bootstrap, the account list, invitations and
// the verification and reset links, working directly on the data directory (a server may be
// running on it; SQLite's locking and busy timeout keep the two apart).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "lib.hpp"
#include "routes/account.hpp"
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
    // Padding counts code points, not bytes: a name of 5 letters that takes 7 bytes in UTF-8 still
    // gets 19 spaces in a 24-wide column, plus the separator.
    line += text;
    for (std::size_t n = unicode::count_code_points(text); n < width; ++n) line.push_back(' ');
    line.push_back(' ');
}

// Builds the header and the account rows alike, so one set of widths keeps them aligned. The
// status comes last and is not padded.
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

// Formats each row inside the transaction, so what leaves it is finished text. COALESCE turns a
// missing email into empty text, because column 2 is read with text() rather than opt_text().
std::vector<std::string> list_rows(AppState& state) {
    return state.db.run_sync([](Tx& tx) {
        return tx.rows(
            "SELECT username, display_name, COALESCE(email, ''), email_verified_at IS NOT NULL, is_admin, disabled, "
            "deleted_at IS NOT NULL FROM users ORDER BY username",
            Params{}, [](const Row& r) {
                // Deletion wins over disabling: an account with both marks is listed as "deleted".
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
    // An int, not a char: EOF must stay distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(stdin)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    // End of input without a newline keeps what was read, and end of input at once gives an empty
    // string; a read error is what gives none here.
    if (std::ferror(stdin)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!unicode::is_valid_utf8(line)) return std::nullopt;
    return line;
}

// A signed 64-bit decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Accumulated negatively so that the smallest value fits.
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Checked before multiplying, since signed overflow is undefined. The division rounds
        // toward zero, which gives the exact bound: at v = -922337203685477580 a next digit 8
        // passes and yields the minimum, while 9 moves the bound to -922337203685477579 and is
        // refused.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart: 9223372036854775808 is refused without a minus
        // sign and returned with one.
        if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        v = -v;
    }
    return v;
}

// The UTC calendar date of a millisecond time, as YYYY-MM-DD.
std::string utc_date(std::int64_t ms) {
    using namespace std::chrono;
    // floor rounds toward the past, so times before 1970 land on the right day: -1 ms is
    // 1969-12-31, where truncation would give 1970-01-01.
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
    const year_month_day ymd(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// Holds references to the options in admin(), which must outlive the call to run().
struct InviteOpts {
    const Opt& email;
    const Opt& team;
    const Opt& role;
    const Opt& hours;
    const Opt& note;
};

// Fills the request from the options that were given and leaves the other fields at their
// defaults. Role and hours are parsed before the transaction starts, so a malformed value ends as
// a usage error with no invitation written.
int invite(AppState& state, const InviteOpts& o) {
    routes::account::InviteReq req;
    if (o.role.present()) {
        req.role = Role::parse(o.role.value);
        if (!req.role) return usage_error();
    }
    if (o.hours.present()) {
        req.expires_in_h = parse_i64(o.hours.value);
        if (!req.expires_in_h) return usage_error();
    }
    if (o.email.present()) req.email = o.email.value;
    if (o.team.present()) req.team_id = o.team.value;
    if (o.note.present()) req.note = o.note.value;
    const auto made = state.db.run_sync([&](Tx& tx) {
        return routes::account::create_invite_tx(tx, state, req, std::nullopt, "cli");
    });
    print("invite " + made.invite.id + " (expires " + utc_date(made.invite.expires_at) + ")\n" + made.url + "\n");
    return kOk;
}

// Looks up the account and makes its link in one transaction, so the id cannot go stale in
// between. The name is folded as validate_username folds it, ASCII letters only, so that typing
// Anna finds the account anna.
int link(AppState& state, std::string_view user, bool reset) {
    std::string name(user);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    const auto made = state.db.run_sync([&](Tx& tx) {
        auto id = tx.row("SELECT id FROM users WHERE username = ?1", Params{name}, [](const Row& r) { return r.text(0); });
        if (!id) throw ApiError::not_found();
        return routes::account::admin_link_tx(tx, state, *id, reset, std::nullopt, "cli");
    });
    print(made.url + "\n");
    return kOk;
}

// Relies on admin() having checked the words: words[1] is read without a size test for the
// commands that take a user, and whatever is left at the end is taken as list.
int run(AppState& state, const std::vector<std::string>& words, const InviteOpts& opts) {
    const Opt& email = opts.email;
    const std::string& sub = words[0];
    if (sub == "create") {
        const std::string& user = words[1];
        // The environment password comes first and the prompt is used when there is none. If the
        // prompt gives none either, the command fails before create_admin is called.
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
    if (sub == "invite") return invite(state, opts);
    if (sub == "verify-link") return link(state, words[1], false);
    if (sub == "reset-link") return link(state, words[1], true);
    // list
    const auto rows = list_rows(state);
    std::string out = list_line("USERNAME", "DISPLAY NAME", "EMAIL", "VERIFIED", "ROLE", "STATUS");
    for (const auto& r : rows) out += r;
    print(out);
    return kOk;
}

}  // namespace

// Works in three stages: take the options out, check the shape of what remains, then open the
// state and run. A wrong shape is reported before the data directory is opened.
int admin(const std::optional<std::string>& config, std::vector<std::string> args) {
    Opt email = take_opt(args, "--email");
    Opt team = take_opt(args, "--team");
    Opt role = take_opt(args, "--role");
    Opt hours = take_opt(args, "--hours");
    Opt note = take_opt(args, "--note");
    for (const Opt* o : {&email, &team, &role, &hours, &note})
        if (o->missing_value()) return usage_error();

    // The options must be out of args by now, because the size counts the remaining words: "invite
    // --hours 48" passes as the single word invite.
    const bool one_word = args.size() == 1 && (args[0] == "list" || args[0] == "invite");
    const bool with_user = args.size() == 2 && (args[0] == "create" || args[0] == "bootstrap" ||
                                                args[0] == "verify-link" || args[0] == "reset-link");
    if (!one_word && !with_user) return usage_error();

    // An optional, so that opening can sit in its own try block while the state lives on for
    // run().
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
        return run(*state, args, InviteOpts{email, team, role, hours, note});
    } catch (const ApiError& e) {
        e.log_if_internal();
        return fail(e.message());
    } catch (const std::exception& e) {
        return fail(e);
    }
}

}  // namespace zd::cli
