/*
 * Renders the HTML pages for confirming an email, resetting a password and accepting an
 * invitation, in English or Czech. Each GET handler looks its token up through token_user and
 * shows a form that carries the token and language in hidden fields. The matching POST handler
 * reads them back, hands the change to the account or auth code, and answers with a success page,
 * the form again with an error, or the 410 page. All responses go through page(), which inserts
 * the body as raw HTML, so text from users, tokens or configuration has to pass through esc()
 * before it gets there.
 */
#include "routes/pages.hpp"

#include <exception>

#include "config.hpp"
#include "lib.hpp"
#include "routes/account.hpp"
#include "routes/auth.hpp"

namespace zd::routes::pages {

using http::Ctx;
using http::Response;

namespace {

// Every visible text of the pages, English then Czech.
struct Text {
    std::string_view en;
    std::string_view cs;
    // Picks the language, true meaning Czech. The views point at string literals, so a result can
    // be kept for as long as the program runs.
    std::string_view operator()(bool cz) const { return cz ? cs : en; }
};

constexpr Text kExpiredTitle{"Link expired", "Odkaz vypršel"};
constexpr Text kExpiredHeading{"This link is no longer valid", "Tento odkaz už neplatí"};
constexpr Text kExpiredText{
    "It was already used, replaced by a newer one, or it expired. Ask for a new link in the app, or ask the server "
    "administrator.",
    "Byl už použit, nahrazen novějším, nebo vypršel. Požádejte o nový odkaz v aplikaci nebo u správce serveru."};
// The range 10 to 256 is also written into the minlength and maxlength attributes in
// password_inputs, and the minimum into the labels kResetPw1 and kInvitePw1. Change them together.
constexpr Text kPasswordRule{"The password must have 10–256 characters.", "Heslo musí mít 10–256 znaků."};
constexpr Text kUsernameRule{"User name: 3–32 characters a–z, 0–9, _ . -", "Uživatelské jméno: 3–32 znaků a–z, 0–9, _ . -"};
constexpr Text kUsernameTaken{"This user name is taken.", "Toto uživatelské jméno je obsazené."};
constexpr Text kTooMany{"Too many attempts, try again in a minute.", "Příliš mnoho pokusů, zkuste to za minutu."};
constexpr Text kLinkInvalid{"The link is no longer valid.", "Odkaz už neplatí."};
constexpr Text kPasswordsDiffer{"The passwords do not match.", "Hesla se neshodují."};
constexpr Text kResetTitle{"Reset password", "Obnovení hesla"};
constexpr Text kResetHeading{"Set a new password", "Nastavte nové heslo"};
constexpr Text kResetAccount{"Account:", "Účet:"};
constexpr Text kResetPw1{"New password (at least 10 characters)", "Nové heslo (alespoň 10 znaků)"};
constexpr Text kResetPw2{"New password again", "Nové heslo znovu"};
constexpr Text kResetButton{"Save password", "Uložit heslo"};
constexpr Text kResetNote{"Every signed-in device will be signed out.", "Všechna přihlášená zařízení budou odhlášena."};
constexpr Text kResetDone{"Password changed", "Heslo změněno"};
constexpr Text kResetDoneText{"Sign in again in Zendrofax as", "Přihlaste se znovu v Zendrofax jako"};
constexpr Text kVerifyTitle{"Confirm email", "Potvrzení e-mailu"};
constexpr Text kVerifyHeading{"Confirm your email", "Potvrďte svůj e-mail"};
constexpr Text kVerifyAddress{"Address:", "Adresa:"};
constexpr Text kVerifyButton{"Confirm", "Potvrdit"};
constexpr Text kVerifyDone{"Email confirmed", "E-mail potvrzen"};
// The confirmed address and the user name are appended right after this piece, so in both
// languages it has to end where the address belongs.
constexpr Text kVerifyDone1{"Thank you. The address", "Děkujeme. Adresa"};
constexpr Text kVerifyDone2{"You can close this page and go back to Zendrofax.",
                            "Stránku můžete zavřít a vrátit se do Zendrofax."};
constexpr Text kInviteTitle{"Invitation", "Pozvánka"};
constexpr Text kInviteHeading{"Create your account", "Založte si účet"};
constexpr Text kInviteIntro{"You were invited to Zendrofax Revev.", "Dostali jste pozvánku do Zendrofax Revev."};
constexpr Text kInviteUser{"User name", "Uživatelské jméno"};
constexpr Text kInviteDisplay{"Display name (optional)", "Zobrazované jméno (nepovinné)"};
constexpr Text kInviteEmail{"Email (optional)", "E-mail (nepovinný)"};
constexpr Text kInvitePw1{"Password (at least 10 characters)", "Heslo (alespoň 10 znaků)"};
constexpr Text kInvitePw2{"Password again", "Heslo znovu"};
constexpr Text kInviteButton{"Create account", "Založit účet"};
// The two links follow this text directly, so the wording has to read on into kInviteTerms and
// kInvitePrivacy.
constexpr Text kInviteLead{"By creating an account you accept the", "Založením účtu souhlasíte s"};
constexpr Text kInviteTerms{"terms", "podmínkami"};
constexpr Text kInvitePrivacy{"privacy policy", "zásadami ochrany soukromí"};
constexpr Text kWelcomeTitle{"Welcome", "Vítejte"};
constexpr Text kWelcomeHeading{"Your account is ready", "Váš účet je připraven"};
constexpr Text kWelcomeText{"Sign in to Zendrofax Studio or the Launcher as",
                            "Přihlaste se v Zendrofax Studiu nebo Launcheru jako"};

constexpr std::string_view kErrorTitle = "Error";
constexpr std::string_view kServerLabel = "Server:";

// With default-src 'none' a script, font or external stylesheet is refused by the browser.
// 'unsafe-inline' for styles is what lets the style block in page() and the style attributes on
// the invitation links work, and form-action 'self' lets the forms post back to this server.
constexpr std::string_view kCsp =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

// Inserted into a style element unescaped, because HTML entities are not decoded there.
constexpr std::string_view kStyle =
    "\n"
    ":root{color-scheme:dark;--bg:#0b0d12;--card:#141821;--line:#262c3a;--text:#e8ecf4;--muted:#9aa4b8;--accent:#ff4fa3;"
    "--ok:#3ddc97;--err:#ff6b6b}\n"
    "*{box-sizing:border-box}body{margin:0;min-height:100vh;display:grid;place-items:center;background:radial-gradient("
    "1200px 600px at 20% -10%,#2a1030 0,transparent 60%),var(--bg);color:var(--text);font:16px/1.5 system-ui,"
    "-apple-system,\"Segoe UI\",Roboto,sans-serif;padding:16px}\n"
    "main{width:100%;max-width:420px;background:var(--card);border:1px solid var(--line);border-radius:16px;"
    "padding:28px}\n"
    "h1{font-size:1.35rem;margin:0 0 12px}p{color:var(--muted);margin:0 0 16px}.brand{font-size:.8rem;letter-spacing:"
    ".12em;text-transform:uppercase;color:var(--accent);margin-bottom:8px}\n"
    "label{display:block;font-size:.9rem;margin:12px 0 4px}input{width:100%;padding:10px 12px;border-radius:10px;"
    "border:1px solid var(--line);background:#0e1118;color:var(--text);font:inherit}\n"
    "input:focus-visible,button:focus-visible{outline:2px solid var(--accent);outline-offset:2px}\n"
    "button{margin-top:20px;width:100%;padding:12px;border:0;border-radius:10px;background:var(--accent);color:#16060f;"
    "font-weight:700;font:inherit;font-weight:700;cursor:pointer}\n"
    ".ok{color:var(--ok)}.err{color:var(--err)}small{color:var(--muted)}\n";

// The two password inputs, the same in both forms.
std::string password_inputs(std::string_view label1, std::string_view label2) {
    // Shared tail of both input tags, including the closing bracket. These limits act only in the
    // browser, and a request made without the form bypasses them.
    constexpr std::string_view attrs =
        "type=\"password\" autocomplete=\"new-password\" minlength=\"10\" maxlength=\"256\" required>";
    std::string out;
    out += "\n<label for=\"pw\">";
    out += label1;
    out += "</label><input id=\"pw\" name=\"password\" ";
    out += attrs;
    out += "\n<label for=\"pw2\">";
    out += label2;
    out += "</label><input id=\"pw2\" name=\"password2\" ";
    out += attrs;
    return out;
}

// Gives an empty string when there is no error, so the form builders can append the result
// unconditionally. The text is escaped because it may be an ApiError message passed through by
// error_text.
std::string error_paragraph(std::optional<std::string_view> error) {
    if (!error) return {};
    return "<p class=\"err\" role=\"alert\">" + esc(*error) + "</p>";
}

// An empty string passes. A byte of 0x80 or above fails, so any UTF-8 text beyond ASCII is
// refused: é is 0xC3 0xA9, both over 0x7E.
bool is_visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// The wire forms of the records: every field may be absent.
struct QueryWire {
    std::optional<std::string> token;
    std::optional<std::string> lang;
    static auto fields() {
        return std::tuple{jsonutil::field("token", &QueryWire::token), jsonutil::field("lang", &QueryWire::lang)};
    }
};

// One record serves all three forms. The confirmation form sends just token and lang, and the
// reset form has no user name, display name or email, so those fields stay empty there.
struct FormWire {
    std::optional<std::string> token;
    std::optional<std::string> lang;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> password;
    std::optional<std::string> password2;
    static auto fields() {
        return std::tuple{jsonutil::field("token", &FormWire::token),
                          jsonutil::field("lang", &FormWire::lang),
                          jsonutil::field("username", &FormWire::username),
                          jsonutil::field("display_name", &FormWire::display_name),
                          jsonutil::field("email", &FormWire::email),
                          jsonutil::field("password", &FormWire::password),
                          jsonutil::field("password2", &FormWire::password2)};
    }
};

// Only tests for blankness and does not trim: three spaces give nullopt, while " Ann " comes back
// with its spaces. Empty text also gives nullopt.
std::optional<std::string> non_blank(const std::string& text) {
    for (unsigned char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return text;
    return std::nullopt;
}

}  // namespace

// A missing token becomes an empty string and goes through the same lookup as a wrong one. The
// language stays optional, because is_cs treats an absent value differently from an empty one.
PageQuery read_query(const Ctx& ctx) {
    QueryWire w = ctx.query<QueryWire>();
    return PageQuery{std::move(w.token).value_or(""), std::move(w.lang)};
}

// Missing text fields become empty strings, so after this step an absent field and an empty one
// look the same. Only lang keeps the difference.
boost::asio::awaitable<PageForm> read_form(Ctx& ctx) {
    FormWire w = co_await ctx.form_body<FormWire>();
    PageForm f;
    f.token = std::move(w.token).value_or("");
    f.lang = std::move(w.lang);
    f.username = std::move(w.username).value_or("");
    f.display_name = std::move(w.display_name).value_or("");
    f.email = std::move(w.email).value_or("");
    f.password = std::move(w.password).value_or("");
    f.password2 = std::move(w.password2).value_or("");
    co_return f;
}

// An explicit language wins over the header, even when it is not Czech: lang=en gives English to a
// browser that prefers Czech, and so does an empty lang. Only the first two characters count, so
// "cs-CZ" and "cz" both select Czech.
bool is_cs(const std::optional<std::string>& lang, const http::Headers& headers) {
    if (lang) {
        const std::string_view l = *lang;
        return l.size() >= 2 && (l.substr(0, 2) == "cs" || l.substr(0, 2) == "cz");
    }
    const auto value = headers.get("accept-language");
    // No header, or one with bytes outside printable ASCII and tab, falls back to English.
    if (!value || !is_visible_ascii_or_tab(*value)) return false;
    // Only the first entry is considered and q weights are not read. "cs-CZ,cs;q=0.9,en" yields
    // "cs-CZ" and so Czech, while "en-US,cs;q=0.9" is English. Without a comma, find returns npos
    // and the whole value is taken.
    std::string_view first = value->substr(0, value->find(','));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
    if (first.size() < 2) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(first[0]) == 'c' && lower(first[1]) == 's';
}

// Covers element text and attribute values in either kind of quote. It is a single pass over the
// input, so the ampersands it writes are not escaped again: a<b&c becomes a&lt;b&amp;c. Calling it
// twice on the same text would show the entities to the reader. Multi-byte UTF-8 passes through
// unchanged, since its bytes never equal these ASCII characters.
std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The title is escaped here but the body is not; callers must escape the variable parts of the
// body themselves.
Response page(int status, bool cs, std::string_view title, std::string_view body) {
    std::string doc;
    doc.reserve(2048 + body.size());
    doc += "<!doctype html><html lang=\"";
    doc += cs ? "cs" : "en";
    doc += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
           "<meta name=\"robots\" content=\"noindex\"><title>";
    doc += esc(title);
    doc += " · Zendrofax Revev</title><style>";
    doc += kStyle;
    doc += "</style></head><body><main><div class=\"brand\">Zendrofax Revev</div>";
    doc += body;
    doc += "</main></body></html>";
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/html; charset=utf-8");
    r.headers.set("content-security-policy", kCsp);
    // The forms contain a token and account details, so no-store tells browsers and proxies not to
    // keep a copy.
    r.headers.set("cache-control", "no-store");
    r.body = std::move(doc);
    return r;
}

// Carrying the language as a form field makes the POST answer in the language of the form, because
// is_cs prefers it to the Accept-Language header. The token is escaped because it comes straight
// from the request.
std::string hidden(std::string_view token, bool cs) {
    return "<input type=\"hidden\" name=\"token\" value=\"" + esc(token) + "\"><input type=\"hidden\" name=\"lang\" value=\"" +
           (cs ? "cs" : "en") + "\">";
}

// Shared answer for a token that is unknown, of the wrong kind or expired, and for a failed
// lookup, so the visitor cannot tell these cases apart. Status 410 means Gone.
Response invalid(bool cs) {
    std::string body = "<h1>";
    body += kExpiredHeading(cs);
    body += "</h1><p>";
    body += kExpiredText(cs);
    body += "</p>";
    return page(410, cs, kExpiredTitle(cs), body);
}

// Turns an API error into text for the page. Known cases are recognised by a word inside the
// English message, so rewording a message elsewhere can lose its translation; whatever is not
// recognised is shown as it came, in either language.
std::string error_text(const ApiError& error, bool cs) {
    const std::string& msg = error.message();
    switch (error.kind()) {
        case ApiError::Kind::BadRequest:
            // Tested before the user name, so a message that mentions both gives the password
            // rule. The search is case-sensitive.
            if (msg.find("password") != std::string::npos) return std::string(kPasswordRule(cs));
            if (msg.find("username") != std::string::npos) return std::string(kUsernameRule(cs));
            return msg;
        case ApiError::Kind::Conflict:
            if (msg.find("username") != std::string::npos) return std::string(kUsernameTaken(cs));
            return msg;
        case ApiError::Kind::RateLimited: return std::string(kTooMany(cs));
        case ApiError::Kind::Expired: return std::string(kLinkInvalid(cs));
        default: return msg;
    }
}

// Builds only the body; page() adds the frame. The passwords are not filled in again after an
// error, so both must be retyped.
std::string reset_form(std::string_view token, bool cs, std::optional<std::string_view> error,
                       std::string_view username) {
    std::string out = "<h1>";
    out += kResetHeading(cs);
    out += "</h1><p>";
    out += kResetAccount(cs);
    out += " <strong>" + esc(username) + "</strong></p>";
    out += error_paragraph(error);
    out += "<form method=\"post\" action=\"/account/reset\">";
    out += hidden(token, cs);
    out += password_inputs(kResetPw1(cs), kResetPw2(cs));
    out += "\n<button type=\"submit\">";
    out += kResetButton(cs);
    out += "</button></form><p><small>";
    out += kResetNote(cs);
    out += "</small></p>";
    return out;
}

// A null form means the first display, where the email field starts with the address of the
// invitation. After a failed POST the visitor's own entries are put back instead, so an email they
// cleared stays cleared.
std::string invite_form(const AppState& state, std::string_view token, bool cs,
                        std::optional<std::string_view> error, const PageForm* form, std::string_view invite_email) {
    // Escaped once here and then joined into the value attributes as they are; escaping again
    // below would turn & into a visible &amp;.
    const std::string username = form ? esc(form->username) : std::string();
    const std::string display = form ? esc(form->display_name) : std::string();
    const std::string email = form ? esc(form->email) : esc(invite_email);
    std::string out = "<h1>";
    out += kInviteHeading(cs);
    out += "</h1><p>";
    out += kInviteIntro(cs);
    out += "</p>";
    out += error_paragraph(error);
    out += "<form method=\"post\" action=\"/account/invite\">";
    out += hidden(token, cs);
    out += "\n<label for=\"u\">";
    out += kInviteUser(cs);
    out += "</label><input id=\"u\" name=\"username\" autocomplete=\"username\" pattern=\"[a-zA-Z0-9_.\\-]{3,32}\" "
           "required value=\"" + username + "\">";
    out += "\n<label for=\"d\">";
    out += kInviteDisplay(cs);
    out += "</label><input id=\"d\" name=\"display_name\" autocomplete=\"name\" maxlength=\"64\" value=\"" + display + "\">";
    out += "\n<label for=\"e\">";
    out += kInviteEmail(cs);
    out += "</label><input id=\"e\" name=\"email\" type=\"email\" autocomplete=\"email\" value=\"" + email + "\">";
    out += password_inputs(kInvitePw1(cs), kInvitePw2(cs));
    out += "\n<button type=\"submit\">";
    out += kInviteButton(cs);
    out += "</button></form>";
    const Config& config = *state.config;
    // The sentence names both documents, so it appears only when both addresses are configured.
    if (config.privacy_url && config.terms_url) {
        out += "<p><small>";
        out += kInviteLead(cs);
        out += " <a href=\"" + esc(*config.terms_url) + "\" style=\"color:inherit\">";
        out += kInviteTerms(cs);
        out += "</a> · <a href=\"" + esc(*config.privacy_url) + "\" style=\"color:inherit\">";
        out += kInvitePrivacy(cs);
        out += "</a></small></p>";
    }
    return out;
}

// Finds the row for a token of the expected kind, with the name of its user. The token is taken by
// value so that the coroutine owns it across suspension, while state is a reference and must
// outlive the call. Failures are not thrown on to the handlers; they end as nullopt.
boost::asio::awaitable<std::optional<std::pair<tokens::TokenRow, std::string>>> token_user(AppState& state,
                                                                                           std::string token,
                                                                                           tokens::TokenKind kind) {
    using Found = std::optional<std::pair<tokens::TokenRow, std::string>>;
    auto work = [token = std::move(token), kind](Tx& tx) -> Found {
        auto row = tokens::peek(tx, token);
        // The kind check keeps a token on its own page: a Verify token opened under the reset
        // address is treated as not found.
        if (!row || row->kind != kind) return std::nullopt;
        std::string name;
        // A row without a user id, or one whose user no longer exists, still counts as found and
        // gives an empty name.
        if (row->user_id)
            name = tx.row("SELECT username FROM users WHERE id = ?1", Params{*row->user_id},
                          [](const Row& r) { return r.text(0); })
                       .value_or(std::string());
        return std::make_pair(std::move(*row), std::move(name));
    };
    Found found;
    try {
        found = co_await state.db.run(std::move(work));
    } catch (const ApiError& e) {
        // A database fault reads as an unusable link; the detail still reaches the log.
        e.log_if_internal();
        found.reset();
    } catch (const std::exception&) {
        found.reset();
    }
    co_return found;
}

// ---- e-mail verification ----

boost::asio::awaitable<Response> verify_get(Ctx& ctx) {
    const PageQuery q = read_query(ctx);
    const bool cs = is_cs(q.lang, ctx.req.headers);
    auto lookup = token_user(ctx.state, q.token, tokens::TokenKind::Verify);
    // An Asio awaitable can be moved but not copied, so a named one has to be moved into co_await.
    auto found = co_await std::move(lookup);
    if (!found) co_return invalid(cs);
    std::string body = "<h1>";
    body += kVerifyHeading(cs);
    body += "</h1><p>";
    body += kVerifyAddress(cs);
    body += " <strong>" + esc(found->first.email.value_or("")) + "</strong></p>";
    // Opening the link only shows this button; the confirmation itself runs in verify_post.
    body += "<form method=\"post\" action=\"/account/verify\">" + hidden(q.token, cs) + "<button type=\"submit\">";
    body += kVerifyButton(cs);
    body += "</button></form>";
    co_return page(200, cs, kVerifyTitle(cs), body);
}

// Unlike the other two POST handlers this one makes no token_user lookup first. It relies on
// verify_tx to reject a dead token with Expired, which becomes the 410 page.
boost::asio::awaitable<Response> verify_post(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    const PageForm form = co_await read_form(ctx);
    const bool cs = is_cs(form.lang, ctx.req.headers);
    auto work = [token = form.token, ip = std::move(ip)](Tx& tx) { return account::verify_tx(tx, token, ip); };
    std::optional<account::VerifiedResp> done;
    // The error is copied out of the catch block and handled after it. Other exception types are
    // not caught, so past the failure branch done always holds a value.
    std::optional<ApiError> failed;
    try {
        done = co_await ctx.state.db.run(std::move(work));
    } catch (const ApiError& e) {
        failed = e;
    }
    if (failed) {
        if (failed->kind() == ApiError::Kind::Expired) co_return invalid(cs);
        failed->log_if_internal();
        // Every failure other than Expired is sent with status 400, whatever its kind. There is
        // nothing to correct on this page, so the message stands alone without a form.
        co_return page(400, cs, kErrorTitle, "<h1 class=\"err\">" + esc(error_text(*failed, cs)) + "</h1>");
    }
    std::string body = "<h1 class=\"ok\">";
    body += kVerifyDone(cs);
    body += "</h1><p>";
    body += kVerifyDone1(cs);
    body += " <strong>" + esc(done->email) + "</strong> (" + esc(done->username) + ").</p><p>";
    body += kVerifyDone2(cs);
    body += "</p>";
    co_return page(200, cs, kVerifyDone(cs), body);
}

// ---- password reset ----

boost::asio::awaitable<Response> reset_get(Ctx& ctx) {
    const PageQuery q = read_query(ctx);
    const bool cs = is_cs(q.lang, ctx.req.headers);
    auto lookup = token_user(ctx.state, q.token, tokens::TokenKind::Reset);
    auto found = co_await std::move(lookup);
    if (!found) co_return invalid(cs);
    co_return page(200, cs, kResetTitle(cs), reset_form(q.token, cs, std::nullopt, found->second));
}

// The early lookup supplies the user name for showing the form again. It does not settle that the
// token is usable: it can be spent between the two calls, and Expired from reset_password then
// leads to the same 410 page.
boost::asio::awaitable<Response> reset_post(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    const PageForm form = co_await read_form(ctx);
    const bool cs = is_cs(form.lang, ctx.req.headers);
    auto lookup = token_user(ctx.state, form.token, tokens::TokenKind::Reset);
    auto found = co_await std::move(lookup);
    if (!found) co_return invalid(cs);
    const std::string& username = found->second;
    // Compared before reset_password is called, so a typing mistake never reaches it and the form
    // can be sent again with the same token.
    if (form.password != form.password2)
        co_return page(400, cs, kResetTitle(cs), reset_form(form.token, cs, kPasswordsDiffer(cs), username));

    std::optional<std::string> name;
    std::optional<ApiError> failed;
    try {
        auto resetting = account::reset_password(ctx, form.token, form.password, std::move(ip));
        name = co_await std::move(resetting);
    } catch (const ApiError& e) {
        failed = e;
    }
    if (failed) {
        if (failed->kind() == ApiError::Kind::Expired) co_return invalid(cs);
        failed->log_if_internal();
        const std::string message = error_text(*failed, cs);
        co_return page(400, cs, kResetTitle(cs), reset_form(form.token, cs, message, username));
    }
    std::string body = "<h1 class=\"ok\">";
    body += kResetDone(cs);
    body += "</h1><p>";
    body += kResetDoneText(cs);
    // The name comes from reset_password, not from the earlier lookup.
    body += " <strong>" + esc(*name) + "</strong>.</p>";
    co_return page(200, cs, kResetDone(cs), body);
}

// ---- invitation ----

boost::asio::awaitable<Response> invite_get(Ctx& ctx) {
    const PageQuery q = read_query(ctx);
    const bool cs = is_cs(q.lang, ctx.req.headers);
    auto lookup = token_user(ctx.state, q.token, tokens::TokenKind::Invite);
    auto found = co_await std::move(lookup);
    if (!found) co_return invalid(cs);
    // An invitation without an address leaves the email field empty.
    const std::string address = found->first.email.value_or("");
    co_return page(200, cs, kInviteTitle(cs), invite_form(ctx.state, q.token, cs, std::nullopt, nullptr, address));
}

boost::asio::awaitable<Response> invite_post(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    const PageForm form = co_await read_form(ctx);
    const bool cs = is_cs(form.lang, ctx.req.headers);
    auto lookup = token_user(ctx.state, form.token, tokens::TokenKind::Invite);
    auto found = co_await std::move(lookup);
    if (!found) co_return invalid(cs);
    // Needed only if the form is shown again, and even then invite_form prefers what was typed.
    // Registration below takes the email from the form, not from the invitation.
    const std::string address = found->first.email.value_or("");
    if (form.password != form.password2)
        co_return page(400, cs, kInviteTitle(cs),
                       invite_form(ctx.state, form.token, cs, kPasswordsDiffer(cs), &form, address));

    // The fields are copied, not moved, because form is needed again if registration fails. Blank
    // optional fields are sent as absent rather than as empty strings.
    routes::auth::RegisterReq req;
    req.username = form.username;
    req.password = form.password;
    req.email = non_blank(form.email);
    req.display_name = non_blank(form.display_name);
    req.invite = form.token;

    std::optional<std::string> username;
    std::optional<ApiError> failed;
    try {
        auto registering = routes::auth::register_inner(ctx, std::move(ip), std::move(req));
        // The session the registration made is not handed to the browser.
        auto made = co_await std::move(registering);
        username = made.user.username;
    } catch (const ApiError& e) {
        failed = e;
    }
    if (failed) {
        if (failed->kind() == ApiError::Kind::Expired) co_return invalid(cs);
        failed->log_if_internal();
        const std::string message = error_text(*failed, cs);
        // For a Conflict whose message contains "username", the visitor gets the form back with
        // their entries and the text of kUsernameTaken, under status 400.
        co_return page(400, cs, kInviteTitle(cs), invite_form(ctx.state, form.token, cs, message, &form, address));
    }
    std::string body = "<h1 class=\"ok\">";
    body += kWelcomeHeading(cs);
    body += "</h1><p>";
    body += kWelcomeText(cs);
    // Shows the name stored by the registration, which is taken from its result and not from the
    // form.
    body += " <strong>" + esc(*username) + "</strong>. ";
    body += kServerLabel;
    body += "</p><p><small>" + esc(ctx.state.config->public_url) + "</small></p>";
    co_return page(201, cs, kWelcomeTitle(cs), body);
}

}  // namespace zd::routes::pages
