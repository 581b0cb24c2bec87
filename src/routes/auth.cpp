/*
 * Registers accounts, signs users in, renews and ends sessions, and changes passwords. Password
 * hashing and verification run between database jobs, not inside them, so no transaction stays
 * open during that slow work. What was read before a hash may be outdated after it, so
 * registration settles its invite and address questions in its last transaction. That transaction
 * also writes the account, the audit row and the session together, and notifications are published
 * once it has finished. Refusals that must leave a trace in the database are returned from the job
 * and turned into an error afterwards.
 */
#include "routes/auth.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../auth.hpp"
#include "audit.hpp"
#include "config.hpp"
#include "error.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "notify.hpp"
#include "routes/account.hpp"
#include "routes/caller.hpp"
#include "routes/clean.hpp"
#include "tokens.hpp"
#include "unicode.hpp"

namespace zd::routes::auth {

using http::Ctx;
using http::Response;

// Calls that pass values with destructors into a coroutine are named before their co_await
// (GCC 12 may destroy such temporaries of a co_await expression twice).

namespace {

constexpr std::size_t kDisplayNameMax = 64;

// Trimmed of White_Space; none when nothing remains (blank optional fields count as absent).
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = unicode::trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Changes A to Z and nothing else, whatever the locale. The bytes of multi-byte UTF-8 characters
// lie outside that range and pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test comes first because the loop indexes both strings with the same i. Non-ASCII
// letters must match byte for byte.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The sign-in name: trimmed, ASCII letters lowercased, otherwise as typed.
std::string login_name(std::string_view typed) {
    // The lookup compares user names exactly, so " Alice " has to become "alice" here. Nothing is
    // rejected: a malformed name simply finds no account and fails like any other.
    std::string out(unicode::trim_white_space(typed));
    for (char& c : out) c = ascii_lower(c);
    return out;
}

Response auth_answer(int status, const AuthResponse& r) {
    nlohmann::ordered_json body = r;
    return Response::json(status, body);
}

// Carries the results out of the transaction: the answer for the client, and the notifications
// that may be published once the job is done.
struct Registered {
    AuthResponse response;
    std::vector<Pending> pending;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registration

boost::asio::awaitable<AuthResponse> register_inner(http::Ctx& ctx, std::string ip, RegisterReq req) {
    AppState& state = ctx.state;
    const Config& config = *state.config;
    // A blank invite counts as none, so sending spaces while registration is closed gives the 403
    // below. Any other text gets past this point and is checked against the database later.
    std::optional<std::string> invite = non_blank(req.invite);
    if (!invite && !config.allow_registration)
        throw ApiError::forbidden("registration is closed; ask an administrator");
    std::string username = zd::auth::validate_username(req.username);
    zd::auth::validate_password(req.password);
    // The validated user name serves as the display name unless a non-blank one was given, and
    // that one is cleaned first.
    std::string display_name = username;
    if (auto given = non_blank(req.display_name)) display_name = clean_name(*given, kDisplayNameMax);
    std::optional<std::string> email;
    if (auto given = non_blank(req.email)) email = account::normalize_email(*given);

    if (invite) {
        // Advisory: refuses a dead link before paying for a hash. The consumption below decides.
        auto check = [token = *invite](Tx& tx) {
            // A token of another kind, a password reset for example, is refused just like one that
            // is not found.
            auto row = tokens::peek(tx, token);
            return row && row->kind == tokens::TokenKind::Invite;
        };
        const bool usable = co_await state.db.run(std::move(check));
        if (!usable) throw ApiError::expired();
    }

    // The password is moved into the hashing call, so req.password must not be used from here on.
    auto hashing = hash_blocking(ctx, std::move(req.password));
    std::string pw_hash = co_await std::move(hashing);

    // config and state are captured by reference, which holds because this coroutine waits for the
    // job to finish. The strings are moved in, so their outer names are spent.
    auto work = [&config, &state, invite = std::move(invite), username = std::move(username),
                 display_name = std::move(display_name), email = std::move(email), pw_hash = std::move(pw_hash),
                 ip](Tx& tx) {
        std::optional<tokens::TokenRow> inv;
        // Using up the invite shares the transaction with creating the account. If a later step
        // throws, such as the address conflict below, the rollback gives the invite back.
        if (invite) inv = tokens::consume(tx, *invite, tokens::TokenKind::Invite, std::nullopt);

        std::optional<std::string> address = email;
        // An invite sent to an address vouches for that address and no other. With no address
        // typed, the invited one is taken and counts as verified. The same address typed in
        // different letter case is verified too. A different address is kept as typed but stays
        // unverified, and a verification is sent for it further down.
        bool verified = false;
        if (inv && inv->email) {
            if (!address) {
                address = inv->email;
                verified = true;
            } else {
                verified = ascii_iequal(*address, *inv->email);
            }
        }
        if (address) {
            // Just a live account that has confirmed the address blocks it here; an unconfirmed or
            // deleted holder does not. The test also applies when the new account's own address is
            // still unverified.
            const bool held = tx.row("SELECT 1 FROM users WHERE lower(email) = lower(?1) AND email_verified_at IS "
                                     "NOT NULL AND deleted_at IS NULL",
                                     Params{*address}, [](const Row&) { return true; })
                                  .has_value();
            if (held) throw ApiError::conflict("this email belongs to another account");
        }

        // The view refers to `address`, which has to stay unchanged until insert_user returns.
        std::optional<std::string_view> address_view;
        if (address) address_view = *address;
        const std::string user_id = insert_user(tx, username, display_name, address_view, pw_hash, false);
        // insert_user is not told about the verification, so the timestamp is written separately,
        // within the same transaction.
        if (verified)
            tx.exec("UPDATE users SET email_verified_at = ?1 WHERE id = ?2", Params{db::now_ms(), user_id});

        std::vector<Pending> pending;
        if (inv) {
            // Records who used the invite. This has to wait until the account exists, because its
            // id is not known before.
            tx.exec("UPDATE email_tokens SET used_by = ?1 WHERE id = ?2", Params{user_id, inv->id});
            // An invite joins a team if it names both a team and a role; with either one absent it
            // serves for registration alone.
            if (inv->team_id && inv->role) {
                const std::string& team_id = *inv->team_id;
                // A team without members is a deleted account's, whose rows are being removed.
                const bool exists = tx.row("SELECT 1 FROM members WHERE team_id = ?1 LIMIT 1", Params{team_id},
                                           [](const Row&) { return true; })
                                        .has_value();
                // A team deleted since the invitation was issued: the account is still made.
                if (exists) {
                    // OR IGNORE leaves an existing membership row, and its role, as it is instead
                    // of failing the registration.
                    tx.exec("INSERT OR IGNORE INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3)",
                            Params{team_id, user_id, *inv->role});
                    const std::string name =
                        tx.row("SELECT name FROM teams WHERE id = ?1", Params{team_id},
                               [](const Row& r) { return r.text(0); })
                            .value_or(std::string());
                    NewNotification n;
                    n.user_id = user_id;
                    n.kind = "team_added";
                    n.scope = "team";
                    n.scope_id = team_id;
                    n.title = name;
                    n.excerpt = "";
                    // The notification is inserted inside the transaction, but the returned
                    // Pending is kept back, because live listeners must not hear of an account
                    // that could still be rolled back.
                    pending.push_back(notify::insert(tx, n));
                }
            }
        }

        audit::AuditEvent ev;
        ev.user_id = user_id;
        ev.action = "auth.register";
        ev.target = username;
        ev.ip = ip;
        // The audit detail names the invite by its row id, so the token text itself stays out of
        // the log.
        if (inv) ev.detail = "invite " + inv->id;
        audit::log(tx, ev);

        // This needs the user row written above. Its return value is dropped on purpose: the
        // registration does not depend on it, though an exception would still undo the whole
        // transaction.
        if (address && !verified) (void)account::send_verification(tx, state, user_id);

        // The session is created last and in the same transaction, so a failure here leaves no
        // account without its answer.
        Registered out{zd::auth::create_session(tx, config, user_id, ip), std::move(pending)};
        return out;
    };
    Registered done = co_await state.db.run_small(std::move(work));
    // Reached after the job has completed; if it throws, nothing is published.
    notify::publish(state.bus, std::move(done.pending));
    co_return std::move(done.response);
}

boost::asio::awaitable<Response> register_account(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    RegisterReq req = co_await ctx.json_body<RegisterReq>();
    auto registering = register_inner(ctx, std::move(ip), std::move(req));
    AuthResponse r = co_await std::move(registering);
    co_return auth_answer(201, r);
}

// ---------------------------------------------------------------------------------------------
// Sign-in

boost::asio::awaitable<Response> login(Ctx& ctx) {
    struct Account {
        std::string id;
        std::string pw_hash;
        bool disabled = false;
    };
    std::string ip = ctx.client_ip();
    LoginReq req = co_await ctx.json_body<LoginReq>();
    std::string name = login_name(req.username);

    // The disabled flag is fetched here but not acted on yet, so a disabled account goes through
    // the same password verification as an enabled one.
    auto lookup = [name](Tx& tx) {
        return tx.row("SELECT id, pw_hash, disabled FROM users WHERE username = ?1", Params{name},
                      [](const Row& r) { return Account{r.text(0), r.text(1), r.i64(2) != 0}; });
    };
    std::optional<Account> account = co_await ctx.state.db.run(std::move(lookup));

    // An unknown name pays the same verification as a known one, so timing tells nothing.
    std::string phc = account ? account->pw_hash : zd::auth::dummy_hash();
    auto verifying = verify_blocking(ctx, std::move(req.password), std::move(phc));
    const bool matched = co_await std::move(verifying);
    // All three conditions are needed. A match against the dummy hash is worthless without an
    // account, and the right password for a disabled account gives matched = true but success =
    // false.
    const bool success = matched && account && !account->disabled;

    // Set whenever the name is known, even if the password was wrong, so a failed attempt can be
    // audited against the account it was aimed at.
    std::optional<std::string> user_id;
    if (account) user_id = account->id;
    const Config& config = *ctx.state.config;
    auto outcome = [&config, success, user_id = std::move(user_id), name = std::move(name),
                    ip = std::move(ip)](Tx& tx) -> std::optional<AuthResponse> {
        std::optional<std::string_view> uid;
        if (user_id) uid = *user_id;
        if (!success) {
            audit::login_failed(tx, uid, name, ip);
            return std::nullopt;
        }
        audit::AuditEvent ev;
        ev.user_id = uid;
        ev.action = "auth.login";
        ev.target = name;
        ev.ip = ip;
        audit::log(tx, ev);
        // user_id has a value on this path, because success requires an account.
        return zd::auth::create_session(tx, config, *user_id, ip);
    };
    // Committed either way: a refused attempt keeps its audit row.
    std::optional<AuthResponse> r = co_await ctx.state.db.run_small(std::move(outcome));
    // An unknown name, a wrong password and a disabled account end in the same 401, so the answer
    // does not reveal which it was.
    if (!r) throw ApiError::unauthorized();
    co_return auth_answer(200, *r);
}

// ---------------------------------------------------------------------------------------------
// Sessions

boost::asio::awaitable<Response> refresh(Ctx& ctx) {
    RefreshReq req = co_await ctx.json_body<RefreshReq>();
    const Config& config = *ctx.state.config;
    // A refusal is returned, not thrown, so that the revocation of a replayed token commits; an
    // internal failure after the rotation was written throws and rolls the rotation back.
    auto work = [&config, token = std::move(req.refresh_token)](Tx& tx) {
        return zd::auth::refresh_session(tx, config, token);
    };
    RefreshResult result = co_await ctx.state.db.run_small(std::move(work));
    // The status and the payload are both tested before the payload is dereferenced. The client
    // gets a plain 401 without the reason for the refusal.
    if (!result.ok() || !result.response) throw ApiError::unauthorized();
    co_return auth_answer(200, *result.response);
}

// Revokes the session the request was made with and leaves the user's other sessions running. The
// row count is ignored, since the answer is 204 either way.
boost::asio::awaitable<Response> logout(Ctx& ctx) {
    zd::auth::AuthUser caller = co_await require_user(ctx);
    auto work = [sid = std::move(caller.session_id)](Tx& tx) {
        return tx.exec("UPDATE sessions SET revoked = 1 WHERE id = ?1", Params{sid});
    };
    (void)co_await ctx.state.db.run_small(std::move(work));
    co_return Response::empty(204);
}

boost::asio::awaitable<Response> me(Ctx& ctx) {
    zd::auth::AuthUser caller = co_await require_user(ctx);
    auto work = [uid = std::move(caller.user_id)](Tx& tx) { return zd::auth::load_user(tx, uid); };
    std::optional<User> user = co_await ctx.state.db.read(std::move(work));
    // The account can vanish between the caller check and this read; the caller is then treated as
    // not signed in.
    if (!user) throw ApiError::unauthorized();
    nlohmann::ordered_json body = *user;
    co_return Response::json(200, body);
}

boost::asio::awaitable<Response> change_password(Ctx& ctx) {
    zd::auth::AuthUser caller = co_await require_user(ctx);
    PasswordReq req = co_await ctx.json_body<PasswordReq>();
    // The cheap check on the new password runs first, so an unacceptable one is refused before any
    // hash is computed.
    zd::auth::validate_password(req.new_password);

    auto read = [uid = caller.user_id](Tx& tx) {
        return tx.row("SELECT pw_hash FROM users WHERE id = ?1", Params{uid}, [](const Row& r) { return r.text(0); });
    };
    std::optional<std::string> stored = co_await ctx.state.db.run(std::move(read));
    if (!stored) throw ApiError::unauthorized();
    auto verifying = verify_blocking(ctx, std::move(req.old_password), std::move(*stored));
    const bool matched = co_await std::move(verifying);
    // Thrown before the write job starts, so a wrong old password changes neither the stored hash
    // nor any session.
    if (!matched) throw ApiError::unauthorized();
    auto hashing = hash_blocking(ctx, std::move(req.new_password));
    std::string pw_hash = co_await std::move(hashing);

    // This is the last use of `caller`, so it can be moved in whole; the job needs its user id,
    // session id and address.
    auto write = [pw_hash = std::move(pw_hash), caller = std::move(caller)](Tx& tx) {
        tx.exec("UPDATE users SET pw_hash = ?1 WHERE id = ?2", Params{pw_hash, caller.user_id});
        // Signs out the user's other devices in the same transaction as the new hash. With three
        // sessions open, the two others are revoked and the one making this request goes on.
        tx.exec("UPDATE sessions SET revoked = 1 WHERE user_id = ?1 AND id <> ?2",
                Params{caller.user_id, caller.session_id});
        audit::AuditEvent ev;
        ev.user_id = caller.user_id;
        ev.action = "auth.password";
        ev.ip = caller.ip;
        audit::log(tx, ev);
    };
    co_await ctx.state.db.run_small(std::move(write));
    co_return Response::empty(204);
}

// ---------------------------------------------------------------------------------------------
// API description

openapi::Schema RegisterReq::compose() {
    // Optional fields may be left out or be null. Registration also treats blank text in them as
    // absent.
    return openapi::object()
        .req("username", openapi::str())
        .req("password", openapi::str())
        .opt("email", openapi::str_or_null())
        .opt("display_name", openapi::str_or_null())
        .opt("invite", openapi::str_or_null().desc(
                           "Invite token (ROVER-ozudi §11.2): allows registration while it is closed, pre-verifies "
                           "the invited email and\njoins the invite's team."));
}

openapi::Schema LoginReq::compose() {
    return openapi::object().req("username", openapi::str()).req("password", openapi::str());
}

openapi::Schema RefreshReq::compose() { return openapi::object().req("refresh_token", openapi::str()); }

openapi::Schema PasswordReq::compose() {
    return openapi::object().req("old_password", openapi::str()).req("new_password", openapi::str());
}

// Registered under the name "User" by user_schemas; auth_response_schema refers to that exact
// name, so the two must change together.
openapi::Schema user_schema() {
    return openapi::object()
        .req("id", openapi::str())
        .req("username", openapi::str())
        .req("display_name", openapi::str())
        .opt("email", openapi::str_or_null())
        .req("is_admin", openapi::boolean())
        .req("created_at", openapi::int64())
        .opt("email_verified", openapi::boolean().desc("The current `email` was confirmed (link or invite)."))
        .opt("avatar_url",
             openapi::str_or_null().desc("Relative URL of the avatar image (`/api/users/{username}/avatar?v=…`)."))
        .opt("muted_until", openapi::int64_or_null().desc(
                                "Posting chat/comments is blocked until this time (unix ms) when set in the future."));
}

openapi::Schema auth_response_schema() {
    return openapi::object()
        .req("access_token", openapi::str())
        .req("access_expires_at", openapi::int64())
        .req("refresh_token", openapi::str())
        .req("refresh_expires_at", openapi::int64())
        .req("user", openapi::ref("User"));
}

void user_schemas(openapi::SchemaList& out) { out.emplace_back("User", user_schema()); }

// Adds User as well, because AuthResponse refers to it and the reference would otherwise point at
// nothing.
void auth_response_schemas(openapi::SchemaList& out) {
    out.emplace_back("AuthResponse", auth_response_schema());
    user_schemas(out);
}

// There is no bearer_auth here, as the caller has no account yet. 403 stands for closed
// registration and 409 for an address held by another account.
openapi::Operation path_register::operation() {
    openapi::Operation op("register");
    op.json_body("RegisterReq")
        .respond_ref("201", "AuthResponse")
        .respond_ref("403", "ErrorBody")
        .respond_ref("409", "ErrorBody")
        .respond_ref("410", "ErrorBody");
    return op;
}
void path_register::schemas(openapi::SchemaList& out) {
    out.emplace_back("RegisterReq", RegisterReq::compose());
    auth_response_schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_login::operation() {
    openapi::Operation op("login");
    op.json_body("LoginReq")
        .respond_ref("200", "AuthResponse")
        .respond_ref("401", "ErrorBody")
        .respond_ref("429", "ErrorBody");
    return op;
}
void path_login::schemas(openapi::SchemaList& out) {
    out.emplace_back("LoginReq", LoginReq::compose());
    auth_response_schemas(out);
    ErrorBody::schemas(out);
}

// The refresh token in the body is the credential, so no bearer token is asked for; the access
// token may already have expired.
openapi::Operation path_refresh::operation() {
    openapi::Operation op("refresh");
    op.json_body("RefreshReq").respond_ref("200", "AuthResponse").respond_ref("401", "ErrorBody");
    return op;
}
void path_refresh::schemas(openapi::SchemaList& out) {
    out.emplace_back("RefreshReq", RefreshReq::compose());
    auth_response_schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_logout::operation() {
    openapi::Operation op("logout");
    op.respond("204").bearer_auth();
    return op;
}
// The logout operation names no schema, so there is nothing to add.
void path_logout::schemas(openapi::SchemaList&) {}

openapi::Operation path_me::operation() {
    openapi::Operation op("me");
    op.respond_ref("200", "User").respond_ref("401", "ErrorBody").bearer_auth();
    return op;
}
void path_me::schemas(openapi::SchemaList& out) {
    user_schemas(out);
    ErrorBody::schemas(out);
}

// Needs both the bearer token and the old password in the body; a wrong old password is answered
// with the 401 listed here.
openapi::Operation path_change_password::operation() {
    openapi::Operation op("change_password");
    op.json_body("PasswordReq").respond("204").respond_ref("401", "ErrorBody").bearer_auth();
    return op;
}
void path_change_password::schemas(openapi::SchemaList& out) {
    out.emplace_back("PasswordReq", PasswordReq::compose());
    ErrorBody::schemas(out);
}

}  // namespace zd::routes::auth
