/*
 * Lets team editors turn an uploaded zip into a signed public link, and serves that link to people
 * who are not signed in. Creating runs from validation through password hashing to one transaction
 * that stores the row and writes an audit entry; the URL is not stored but signed again from the
 * row on each load. Public requests look the row up by id, then test signature, revocation, expiry
 * and limit before anything is answered. A download is counted only after the password and the
 * file have passed. The last part describes the routes for the API document.
 */
#include "routes/shares.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "audit.hpp"
#include "../auth.hpp"
#include "blobstore.hpp"
#include "blocking.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "routes/auth.hpp"
#include "routes/blobs.hpp"
#include "routes/caller.hpp"
#include "unicode.hpp"

namespace zd::routes::shares {

using http::Ctx;
using http::Response;

namespace {

// With ?2 null this lists the whole team, otherwise the one share. The password hash is reduced to
// a yes or no, and the LEFT JOIN keeps shares whose creator has no user row, with an empty name.
constexpr std::string_view kLoadSql =
    "SELECT s.id, s.sha256, s.file_name, s.size, s.expires_at, s.pw_hash IS NOT NULL, s.downloads, "
    "s.max_downloads, s.revoked, s.created_at, COALESCE(u.username, '') FROM shares s "
    "LEFT JOIN users u ON u.id = s.created_by WHERE s.team_id = ?1 AND (?2 IS NULL OR s.id = ?2) "
    "ORDER BY s.created_at DESC";

// Looks up by id alone, since a public caller names no team. The columns stand in the order in
// which `check` fills a ShareRow, so the two must change together.
constexpr std::string_view kLookupSql =
    "SELECT team_id, sha256, file_name, size, expires_at, pw_hash, max_downloads, downloads, revoked "
    "FROM shares WHERE id = ?1";

// Repeats the revocation and limit tests, so concurrent downloads never pass the limit.
constexpr std::string_view kCountSql =
    "UPDATE shares SET downloads = downloads + 1 WHERE id = ?1 AND revoked = 0 "
    "AND (max_downloads IS NULL OR downloads < max_downloads)";

// Must stay lower-case: clean_file_name compares it with a lower-cased name.
constexpr std::string_view kSuffix = ".zdshow";

// Exactly 64 characters, with upper-case digits refused, because the hash is later matched as text
// against stored rows.
bool is_lower_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Slashes are not listed: clean_file_name has already cut the name after the last one.
bool is_reserved_name_char(char32_t c) {
    return c == '"' || c == '<' || c == '>' || c == '|' || c == ':' || c == '*' || c == '?';
}

// Touches A to Z only, so the bytes of multi-byte UTF-8 characters pass unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Leading dots and white space, alternately, until neither starts the text.
std::string_view strip_leading_dots(std::string_view s) {
    for (;;) {
        // The loop ends only after a pass that removes nothing. ". .a" becomes ".a" in the first
        // pass and "a" in the second; the third finds no change and returns it.
        const std::size_t before = s.size();
        while (!s.empty() && s.front() == '.') s.remove_prefix(1);
        while (!s.empty()) {
            const auto d = unicode::decode(s, 0);
            if (!unicode::is_white_space(d.cp)) break;
            s.remove_prefix(d.len);
        }
        if (s.size() == before) return s;
    }
}

}  // namespace

// ---- signing ----

crypto::Digest mac(const SecretKey& key, std::string_view sid, std::int64_t expires_at, std::string_view sha256) {
    // The signed text is "zdshare:v1:", the id, the expiry and the hash, joined by colons. Any
    // change to this form makes every link already handed out fail its check.
    std::string message;
    // 11 is the length of the prefix; 22 covers two colons and the longest 64-bit number, 20
    // characters with its sign.
    message.reserve(11 + sid.size() + 22 + sha256.size());
    message += "zdshare:v1:";
    message += sid;
    message += ':';
    message += std::to_string(expires_at);
    message += ':';
    message += sha256;
    return crypto::hmac_sha256(std::span<const std::uint8_t>(key), message);
}

// Only id, expiry and hash are signed. File name, password and limit are read from the row at each
// request, so they need no place in the link.
std::string share_url(const SecretKey& key, std::string_view public_url, std::string_view sid,
                      std::int64_t expires_at, std::string_view sha256) {
    const auto tag = mac(key, sid, expires_at, sha256);
    std::string out(public_url);
    out += "/s/";
    out += sid;
    out += "?e=";
    out += std::to_string(expires_at);
    out += "&sig=";
    out += crypto::hex(std::span<const std::uint8_t>(tag));
    return out;
}

std::string share_url(const AppState& state, std::string_view sid, std::int64_t expires_at, std::string_view sha256) {
    return share_url(*state.secret, state.config->public_url, sid, expires_at, sha256);
}

// False for text that is not hex as well as for a wrong tag, so callers need not tell a malformed
// signature from a false one.
bool verify_sig(const SecretKey& key, std::string_view sid, std::int64_t expires_at, std::string_view sha256,
                std::string_view sig) {
    const auto decoded = crypto::hex_decode(sig);
    if (!decoded) return false;
    // The tag is computed whatever the decoded length, so the time spent does not tell it.
    const auto tag = mac(key, sid, expires_at, sha256);
    // Unequal lengths end here, so the comparison below gets two texts of the same size.
    if (decoded->size() != tag.size()) return false;
    return crypto::constant_time_equal(*decoded, crypto::as_chars(std::span<const std::uint8_t>(tag)));
}

// Works byte by byte: "a b" gives "a%20b", and a two-byte character gives two escapes.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The worst case, three characters for each byte, so the text never grows while it is written.
    out.reserve(text.size() * 3);
    // Unsigned, because a byte of 0x80 or more held in a signed char would give a negative index
    // into kHex.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// The URL is encoded whole, so its own "?", "&" and "=" cannot be taken for parts of the outer
// query. The hash goes in as it is: validate admits only hex digits.
std::string qr_payload(std::string_view url, std::string_view sha256) {
    return "zendrofax://show?u=" + percent_encode(url) + "&sha=" + std::string(sha256);
}

// ---- file names and headers ----

std::string clean_file_name(std::string_view requested) {
    // 1. The last path component only.
    const auto slash = requested.find_last_of("/\\");
    // "a/b\c.zip" leaves "c.zip". A name that ends in a slash leaves nothing and is refused
    // further down.
    std::string_view last = slash == std::string_view::npos ? requested : requested.substr(slash + 1);
    // 2. Controls and reserved characters dropped, cut to the limit (before trimming).
    std::string kept;
    // Counts kept code points, not bytes; dropped characters do not use up the limit. The suffix
    // is added afterwards, so a result can be seven characters longer than kFileNameMax.
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < last.size() && count < kFileNameMax;) {
        const auto d = unicode::decode(last, pos);
        // Advanced before the test, or a dropped character would be read again without end.
        pos += d.len;
        if (unicode::is_control(d.cp) || is_reserved_name_char(d.cp)) continue;
        unicode::append_utf8(kept, d.cp);
        ++count;
    }
    // 3. and 4. Trimmed, then no leading dot (nor white space uncovered by removing dots, so a
    // name of dots and blanks only is refused whatever their order).
    std::string_view name = unicode::trim_white_space(kept);
    name = strip_leading_dots(name);
    // Tested after all trimming and before the suffix is added, which would otherwise hide an
    // empty name.
    if (name.empty()) throw ApiError::bad(std::string(kBadFileName));
    std::string out(name);
    // "Plan.ZDSHOW" stays as it is, "plan.zip" becomes "plan.zip.zdshow", and ".zdshow", having
    // lost its dot above, becomes "zdshow.zdshow".
    if (!ascii_lower(out).ends_with(kSuffix)) out += kSuffix;
    return out;
}

// Gives one character for each code point, so a multi-byte letter becomes a single underscore.
// Quotes and backslashes are replaced too, which keeps the result inside the quoted header value
// it is placed in.
std::string ascii_fallback(std::string_view file_name) {
    std::string out;
    out.reserve(file_name.size());
    for (std::size_t pos = 0; pos < file_name.size();) {
        const auto d = unicode::decode(file_name, pos);
        pos += d.len;
        const char32_t c = d.cp;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-' || c == ' ' || c == '(' || c == ')';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return out;
}

// Sends the name twice: a plain form for clients that read only `filename`, and the exact UTF-8
// name, percent-encoded, for those that know `filename*`.
std::string content_disposition(std::string_view file_name) {
    return "attachment; filename=\"" + ascii_fallback(file_name) + "\"; filename*=UTF-8''" + percent_encode(file_name);
}

// Accepts tab and printable ASCII. Line breaks and every byte above 0x7E are refused, so no
// accented letter passes; empty text does.
bool header_safe(std::string_view text) {
    for (unsigned char c : text)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

// Blanks at either end are refused because HTTP drops white space around a header value, and the
// password would arrive changed. The empty case returns first, since front() and back() need a
// character.
bool sendable_password(std::string_view password) {
    if (!header_safe(password)) return false;
    if (password.empty()) return true;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !blank(password.front()) && !blank(password.back());
}

// ---- records ----

void to_json(nlohmann::ordered_json& j, const Share& s) {
    // An ordered object keeps insertion order, so the order of these lines is the order in the
    // answer.
    j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["team_id"] = s.team_id;
    j["url"] = s.url;
    j["qr_payload"] = s.qr_payload;
    j["sha256"] = s.sha256;
    j["file_name"] = s.file_name;
    j["size"] = s.size;
    j["expires_at"] = s.expires_at;
    j["has_password"] = s.has_password;
    j["downloads"] = s.downloads;
    // Without a limit the key is still written, as null, so readers find the same keys in every
    // record.
    if (s.max_downloads) j["max_downloads"] = *s.max_downloads;
    else j["max_downloads"] = nullptr;
    j["revoked"] = s.revoked;
    j["created_at"] = s.created_at;
    j["created_by"] = s.created_by;
}

// What a link holder sees without signing in: no team, creator or download count, and only whether
// a password is needed.
void to_json(nlohmann::ordered_json& j, const ShareInfo& s) {
    j = nlohmann::ordered_json::object();
    j["file_name"] = s.file_name;
    j["size"] = s.size;
    j["sha256"] = s.sha256;
    j["expires_at"] = s.expires_at;
    j["password_required"] = s.password_required;
}

// Written by hand beside to_json, so a key added or renamed there has to be changed here as well.
openapi::Schema Share::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("team_id", openapi::str())
        .req("url", openapi::str())
        .req("qr_payload", openapi::str())
        .req("sha256", openapi::str())
        .req("file_name", openapi::str())
        .req("size", openapi::int64())
        .req("expires_at", openapi::int64())
        .req("has_password", openapi::boolean())
        .req("downloads", openapi::int64())
        .opt("max_downloads", openapi::int64_or_null())
        .req("revoked", openapi::boolean())
        .req("created_at", openapi::int64())
        .req("created_by", openapi::str());
}
// The path descriptions below refer to the schema by this name.
void Share::schemas(openapi::SchemaList& out) { out.emplace_back("Share", compose()); }

openapi::Schema CreateShareReq::compose() {
    return openapi::object()
        .req("sha256", openapi::str())
        .req("file_name", openapi::str())
        .opt("expires_in_s", openapi::int64_or_null())
        .opt("password", openapi::str_or_null())
        .opt("max_downloads", openapi::int64_or_null())
        .opt("project_id", openapi::str_or_null());
}
void CreateShareReq::schemas(openapi::SchemaList& out) { out.emplace_back("CreateShareReq", compose()); }

openapi::Schema ShareInfo::compose() {
    return openapi::object()
        .req("file_name", openapi::str())
        .req("size", openapi::int64())
        .req("sha256", openapi::str())
        .req("expires_at", openapi::int64())
        .req("password_required", openapi::boolean());
}
void ShareInfo::schemas(openapi::SchemaList& out) { out.emplace_back("ShareInfo", compose()); }

// ---- database steps ----

std::vector<Share> load_shares(Tx& tx, const AppState& state, std::string_view team_id,
                               std::optional<std::string_view> only_id) {
    // The indexes follow the column order of kLoadSql. A missing `only_id` is bound as null, which
    // selects the whole team.
    auto rows = tx.rows(kLoadSql, Params{team_id, only_id}, [&](const Row& r) {
        Share s;
        s.id = r.text(0);
        s.team_id = std::string(team_id);
        s.sha256 = r.text(1);
        s.file_name = r.text(2);
        s.size = r.i64(3);
        s.expires_at = r.i64(4);
        s.has_password = r.i64(5) != 0;
        s.downloads = r.i64(6);
        s.max_downloads = r.opt_i64(7);
        s.revoked = r.i64(8) != 0;
        s.created_at = r.i64(9);
        s.created_by = r.text(10);
        return s;
    });
    // Signed here from the row's own expiry and hash, so an unchanged row, secret and public
    // address give the same link each time. The URL comes first because the QR text contains it.
    for (auto& s : rows) {
        s.url = share_url(state, s.id, s.expires_at, s.sha256);
        s.qr_payload = qr_payload(s.url, s.sha256);
    }
    return rows;
}

// Checks everything that needs no database. `pw_hash` is left unset for `create` to fill in, as
// hashing is slow.
NewShare validate(const CreateShareReq& req) {
    if (!is_lower_hex(req.sha256)) throw ApiError::bad(std::string(kBadSha));
    NewShare out;
    out.sha256 = req.sha256;
    // The default goes through the same range test as a requested value. Both bounds are allowed.
    out.expires_in_s = req.expires_in_s.value_or(kDefaultExpiresInS);
    if (out.expires_in_s < kMinExpiresInS || out.expires_in_s > kMaxExpiresInS)
        throw ApiError::bad(std::string(kBadExpiry));
    // An absent limit means unlimited downloads; zero is refused rather than read as unlimited.
    if (req.max_downloads && (*req.max_downloads < 1 || *req.max_downloads > kMaxDownloads))
        throw ApiError::bad(std::string(kBadMaxDownloads));
    out.max_downloads = req.max_downloads;
    out.file_name = clean_file_name(req.file_name);
    // An empty password counts as none. `create` makes the same test before hashing, and the two
    // must agree.
    if (req.password && !req.password->empty()) {
        if (unicode::count_code_points(*req.password) > kPasswordMax) throw ApiError::bad(std::string(kPasswordTooLong));
        // The download reads the password from a header; one it cannot carry would make a link
        // that nobody can ever download.
        if (!sendable_password(*req.password)) throw ApiError::bad(std::string(kPasswordUnsendable));
    }
    out.project_id = req.project_id;
    return out;
}

Share create_in(Tx& tx, const AppState& state, std::string_view team_id, std::string_view user_id,
                std::string_view ip, const NewShare& share) {
    // The role is read in the transaction that writes the share, so both act on the same state of
    // the database.
    const Role role = zd::auth::team_role(tx, team_id, user_id);
    zd::auth::require_role(role, Role::Editor);
    // Joined through team_blobs, so a file held only by another team is answered just like one
    // that was never uploaded.
    auto blob = tx.row(
        "SELECT b.size, b.content_type FROM team_blobs tb JOIN blobs b ON b.sha256 = tb.sha256 "
        "WHERE tb.team_id = ?1 AND tb.sha256 = ?2",
        Params{team_id, share.sha256}, [](const Row& r) { return std::pair(r.i64(0), r.text(1)); });
    if (!blob) throw ApiError::bad(std::string(kUploadFirst));
    if (blob->second != "application/zip") throw ApiError::unsupported_media();
    // Called for its check alone; seeing the project is enough to attach a share to it.
    if (share.project_id) zd::auth::project_role(tx, *share.project_id, user_id, Role::Viewer);

    const std::string id = zd::auth::new_id();
    const std::int64_t now = db::now_ms();
    // Seconds to milliseconds: 3600 adds 3,600,000. This stored value is the one the link signs
    // and check_row compares.
    const std::int64_t expires_at = now + share.expires_in_s * 1000;
    // The size is taken from the blob, not from the request. Columns not named here, such as
    // `downloads` and `revoked`, start at their defaults.
    tx.exec(
        "INSERT INTO shares (id, team_id, sha256, file_name, size, expires_at, pw_hash, max_downloads, project_id, "
        "created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        Params{id, team_id, share.sha256, share.file_name, blob->first, expires_at, share.pw_hash, share.max_downloads,
               share.project_id, now, user_id});
    audit::log(tx, audit::AuditEvent{.user_id = user_id,
                                     .team_id = team_id,
                                     .action = "share.create",
                                     .target = std::string_view(id),
                                     .ip = ip,
                                     .detail = share.file_name});
    // Read back through the list's own query, so the answer carries the signed URL and the
    // creator's name in the same form as a listing.
    auto made = load_shares(tx, state, team_id, std::string_view(id));
    if (made.empty()) throw ApiError::not_found();
    return std::move(made.back());
}

void revoke_in(Tx& tx, std::string_view team_id, std::string_view user_id, std::string_view ip,
               std::string_view share_id) {
    const Role role = zd::auth::team_role(tx, team_id, user_id);
    zd::auth::require_role(role, Role::Editor);
    // The team is part of the condition, so an editor cannot revoke another team's share by its
    // id. Revoking a share twice still matches the row and succeeds.
    if (tx.exec("UPDATE shares SET revoked = 1 WHERE id = ?1 AND team_id = ?2", Params{share_id, team_id}) == 0)
        throw ApiError::not_found();
    audit::log(tx, audit::AuditEvent{
                       .user_id = user_id, .team_id = team_id, .action = "share.revoke", .target = share_id, .ip = ip});
}

void check_row(const SecretKey& key, std::string_view sid, const SigQuery& q, const ShareRow& row,
               std::int64_t now_ms) {
    // The expiry in the link must equal the stored one, so a link signed for any other expiry is
    // refused. Both signature tests come before the state tests: only the holder of a valid link
    // learns that it is revoked, expired or used up.
    if (q.e != row.expires_at) throw ApiError::bad_signature();
    if (!verify_sig(key, sid, q.e, row.sha256, q.sig)) throw ApiError::bad_signature();
    if (row.revoked) throw ApiError::expired();
    // The expiry moment itself is already too late: a share expiring at 5000 is refused when the
    // clock reads 5000.
    if (row.expires_at <= now_ms) throw ApiError::expired();
    // An early answer only: with a limit of 3 the fourth request stops here, but between
    // concurrent requests count_download decides.
    if (row.max_downloads && row.downloads >= *row.max_downloads) throw ApiError::expired();
}

// False when no row was updated, because the share was revoked or reached its limit since it was
// checked. The audit entry is written in the same transaction and names no user, as nobody is
// signed in.
bool count_download(Tx& tx, std::string_view share_id, std::string_view team_id, std::string_view ip) {
    if (tx.exec(kCountSql, Params{share_id}) != 1) return false;
    audit::log(tx, audit::AuditEvent{.team_id = team_id, .action = "share.download", .target = share_id, .ip = ip});
    return true;
}

// `sid` and `q` are taken by value, so the coroutine owns them across its suspension.
boost::asio::awaitable<ShareRow> check(AppState& state, std::string sid, SigQuery q) {
    // Refuses impossible input before the database is asked; 64 hex digits are the 32 bytes of an
    // HMAC-SHA256 tag.
    if (sid.size() > kSidMax || q.sig.size() != 64) throw ApiError::bad_signature();
    // Copies `sid` rather than moving it, since check_row needs it after the wait.
    auto lookup = [sid](Tx& tx) {
        return tx.row(kLookupSql, Params{sid}, [](const Row& r) {
            return ShareRow{r.text(0),      r.text(1), r.text(2), r.i64(3),        r.i64(4),
                            r.opt_text(5), r.opt_i64(6), r.i64(7), r.i64(8) != 0};
        });
    };
    auto row = co_await state.db.run(std::move(lookup));
    // An unknown id gets the same answer as a wrong signature, so the reply does not tell which
    // ids exist.
    if (!row) throw ApiError::bad_signature();
    check_row(*state.secret, sid, q, *row, db::now_ms());
    co_return std::move(*row);
}

// ---- handlers ----

boost::asio::awaitable<Response> list(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    const AppState& state = ctx.state;
    // There is no require_role here, so listing does not ask for Editor as creating and revoking
    // do.
    auto work = [&state, tid, uid = user.user_id](Tx& tx) {
        zd::auth::team_role(tx, tid, uid);
        return load_shares(tx, state, tid, std::nullopt);
    };
    auto shares = co_await ctx.state.db.run(std::move(work));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : shares) out.push_back(s);
    co_return Response::json(200, out);
}

boost::asio::awaitable<Response> create(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    const auto req = co_await ctx.json_body<CreateShareReq>();
    // Validated before hashing, so a refused request costs no Argon2 run.
    NewShare share = validate(req);
    if (req.password && !req.password->empty()) {
        // Hashed before the transaction, so the database is never held during Argon2.
        auto hashing = routes::auth::hash_blocking(ctx, *req.password);
        share.pw_hash = co_await std::move(hashing);
    }
    const AppState& state = ctx.state;
    // Built after the hash is in place, since `share` is moved in and not used here again. The
    // other values are copies that the work owns while this coroutine waits.
    auto work = [&state, tid, uid = user.user_id, ip = user.ip, share = std::move(share)](Tx& tx) {
        return create_in(tx, state, tid, uid, ip, share);
    };
    Share made = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(201, nlohmann::ordered_json(made));
}

boost::asio::awaitable<Response> revoke(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string sid(ctx.param("sid"));
    auto work = [tid, sid, uid = user.user_id, ip = user.ip](Tx& tx) { revoke_in(tx, tid, uid, ip, sid); };
    co_await ctx.state.db.run(std::move(work));
    co_return Response::empty(204);
}

boost::asio::awaitable<Response> download(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    std::string sid(ctx.param("sid"));
    SigQuery q = ctx.query<SigQuery>();
    // `sid` is passed as a copy, because the counting below needs it again.
    auto checking = check(ctx.state, sid, q);
    const ShareRow row = co_await std::move(checking);

    if (row.pw_hash) {
        const auto given = ctx.req.headers.get(kPasswordHeader);
        // A missing or unusable header gets the same answer as a wrong password, without starting
        // the verification.
        if (!given || !header_safe(*given)) throw ApiError::password_required();
        auto verifying = routes::auth::verify_blocking(ctx, std::string(*given), *row.pw_hash);
        const bool ok = co_await std::move(verifying);
        if (!ok) throw ApiError::password_required();
    }

    // The file is opened before the download is counted: a blob that has gone from the store
    // answers 404 without using up one of the link's downloads.
    const BlobStore& store = ctx.state.blobs;
    auto open_file = [&store, sha = row.sha256] { return blobs::file_response(store, sha); };
    Response r = co_await run_blocking(std::move(open_file));

    // A HEAD answers the headers of the download without taking it: link previews must not use
    // up a limited link.
    if (ctx.req.method != "HEAD") {
        auto counting = [sid, team = row.team_id, ip](Tx& tx) { return count_download(tx, sid, team, ip); };
        // A separate transaction from the one in `check`, so another request may have taken the
        // last download in between. The response already opened is then dropped unsent.
        const bool counted = co_await ctx.state.db.run(std::move(counting));
        if (!counted) throw ApiError::expired();
    }

    // Set after file_response has built the response, so these values are the ones that describe
    // the download.
    r.headers.set("content-type", "application/octet-stream");
    // A negative stored size is sent as 0, as a length cannot be negative.
    r.headers.set("content-length", std::to_string(row.size < 0 ? 0 : row.size));
    r.headers.set("content-disposition", content_disposition(row.file_name));
    r.headers.set("x-content-sha256", row.sha256);
    // Keeps caches from storing the file, so that a repeated download comes back here to be
    // checked and counted.
    r.headers.set("cache-control", "private, no-store");
    co_return r;
}

// Asks for no password and counts nothing, but runs the same `check`, so a revoked, expired or
// used-up link is refused here too.
boost::asio::awaitable<Response> info(Ctx& ctx) {
    std::string sid(ctx.param("sid"));
    SigQuery q = ctx.query<SigQuery>();
    auto checking = check(ctx.state, sid, q);
    const ShareRow row = co_await std::move(checking);
    const ShareInfo out{row.file_name, row.size, row.sha256, row.expires_at, row.pw_hash.has_value()};
    co_return Response::json(200, nlohmann::ordered_json(out));
}

// These two handlers rely on the signature in the query; the other three call require_user first.
http::Router public_router() {
    http::Router r;
    r.get("/s/{sid}", download);
    r.get("/s/{sid}/info", info);
    return r;
}

// ---- API description ----

namespace {

// The names must match the query that share_url writes. It takes a reference and returns one,
// which is why its callers keep the operation in a local variable.
openapi::Operation& sig_query(openapi::Operation& op) {
    return op.query("e", openapi::int64(), true, "Expiry (unix ms) covered by the signature.")
        .query("sig", openapi::str(), true, "hex HMAC-SHA256.");
}

}  // namespace

openapi::Operation path_create::operation() {
    return openapi::Operation("create")
        .json_body("CreateShareReq")
        .respond_ref("201", "Share")
        .respond_ref("400", "ErrorBody")
        .bearer_auth();
}
void path_create::schemas(openapi::SchemaList& out) {
    CreateShareReq::schemas(out);
    Share::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_list::operation() { return openapi::Operation("list").respond_array("200", "Share").bearer_auth(); }
void path_list::schemas(openapi::SchemaList& out) { Share::schemas(out); }

openapi::Operation path_revoke::operation() { return openapi::Operation("revoke").respond("204").bearer_auth(); }
// Nothing to add, as a 204 answer has no body.
void path_revoke::schemas(openapi::SchemaList&) {}

openapi::Operation path_info::operation() {
    openapi::Operation op("info");
    sig_query(op).respond_ref("200", "ShareInfo").respond_ref("403", "ErrorBody").respond_ref("410", "ErrorBody");
    return op;
}
// ErrorBody is added once for each answer that refers to it, here 403 and 410.
void path_info::schemas(openapi::SchemaList& out) {
    ShareInfo::schemas(out);
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_download::operation() {
    openapi::Operation op("download");
    // The password header is described as nullable, since only links with a password need it.
    sig_query(op)
        .header(std::string(kPasswordHeader), openapi::str_or_null())
        .respond_media("200", "application/octet-stream")
        .respond_ref("401", "ErrorBody")
        .respond_ref("403", "ErrorBody")
        .respond_ref("410", "ErrorBody");
    return op;
}
void path_download::schemas(openapi::SchemaList& out) {
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

}  // namespace zd::routes::shares
