// Share links: signed, expiring, optionally password-protected and download-limited public links
// to a team's show file, their management under /api/teams/{tid}/shares and the public download
// and description under /s/.
//
// A link carries the share id, its expiry time and an HMAC-SHA256 signature (keyed with the
// server key) over the id, the expiry and the file's SHA-256, so a holder can neither extend it
// nor point it at another file. Revocation, the download limit and the password live in the
// share's row and are tested on every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "crypto.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"
#include "secret.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::shares {

// Link lifetime in seconds: default and bounds.
inline constexpr std::int64_t kDefaultExpiresInS = 604800;
inline constexpr std::int64_t kMinExpiresInS = 60;
inline constexpr std::int64_t kMaxExpiresInS = 7776000;
inline constexpr std::int64_t kMaxDownloads = 1000000;
// Longest password, in characters.
inline constexpr std::size_t kPasswordMax = 256;
// Characters kept of a file name before the ".zdshow" suffix is added.
inline constexpr std::size_t kFileNameMax = 120;
// Longest share id looked up; longer ones are refused without database work.
inline constexpr std::size_t kSidMax = 64;

inline constexpr std::string_view kPasswordHeader = "x-share-password";
inline constexpr std::string_view kBadSha = "sha256 must be lowercase hex";
inline constexpr std::string_view kBadExpiry = "expires_in_s must be 60..7776000";
inline constexpr std::string_view kBadMaxDownloads = "max_downloads must be 1..1000000";
inline constexpr std::string_view kBadFileName = "invalid file_name";
inline constexpr std::string_view kPasswordTooLong = "password too long";
inline constexpr std::string_view kPasswordUnsendable =
    "password must be printable ascii without leading or trailing spaces";
inline constexpr std::string_view kUploadFirst = "upload the .zdshow blob to this team first";

// ---- signing ----

// HMAC-SHA256 tag of "zdshare:v1:<sid>:<expires_at>:<sha256>" under the server key.
crypto::Digest mac(const SecretKey& key, std::string_view sid, std::int64_t expires_at, std::string_view sha256);
// "<public_url>/s/<sid>?e=<expires_at>&sig=<64 lowercase hex>".
std::string share_url(const SecretKey& key, std::string_view public_url, std::string_view sid,
                      std::int64_t expires_at, std::string_view sha256);
// The same with the running server's key and public URL.
std::string share_url(const AppState& state, std::string_view sid, std::int64_t expires_at, std::string_view sha256);
// True exactly when `sig` is the hexadecimal tag (either case) for these values; compared in
// constant time.
bool verify_sig(const SecretKey& key, std::string_view sid, std::int64_t expires_at, std::string_view sha256,
                std::string_view sig);
// RFC 3986 percent-encoding of every byte outside the unreserved set (upper-case hex digits).
std::string percent_encode(std::string_view text);
// "zendrofax://show?u=<encoded link>&sha=<sha256>".
std::string qr_payload(std::string_view url, std::string_view sha256);

// ---- file names and headers ----

// Last path component, control and reserved characters dropped, cut to 120 characters, trimmed,
// leading dots removed, ".zdshow" appended unless present. ApiError 400 "invalid file_name" when
// nothing is left.
std::string clean_file_name(std::string_view requested);
// One "_" per character that is not an ASCII letter, digit or one of ". _ - space ( )".
std::string ascii_fallback(std::string_view file_name);
// attachment; filename="<fallback>"; filename*=UTF-8''<percent-encoded name>
std::string content_disposition(std::string_view file_name);
// True when a header value can carry the text unchanged: only tab and 0x20-0x7E.
bool header_safe(std::string_view text);
// A password that the download header can carry: header_safe and no leading or trailing blank
// or tab (HTTP strips those from header values, so such a password could never match).
bool sendable_password(std::string_view password);

// ---- records ----

// The management view of a share: stored facts plus its signed link and QR payload.
struct Share {
    std::string id;
    std::string team_id;
    std::string url;
    std::string qr_payload;
    std::string sha256;
    std::string file_name;
    std::int64_t size = 0;
    std::int64_t expires_at = 0;
    bool has_password = false;
    std::int64_t downloads = 0;
    std::optional<std::int64_t> max_downloads;
    bool revoked = false;
    std::int64_t created_at = 0;
    std::string created_by;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Share& s);

struct CreateShareReq {
    std::string sha256;
    std::string file_name;
    std::optional<std::int64_t> expires_in_s;
    std::optional<std::string> password;
    std::optional<std::int64_t> max_downloads;
    std::optional<std::string> project_id;

    static constexpr std::string_view json_name = "CreateShareReq";
    static auto fields() {
        return std::tuple{jsonutil::field("sha256", &CreateShareReq::sha256),
                          jsonutil::field("file_name", &CreateShareReq::file_name),
                          jsonutil::field("expires_in_s", &CreateShareReq::expires_in_s),
                          jsonutil::field("password", &CreateShareReq::password),
                          jsonutil::field("max_downloads", &CreateShareReq::max_downloads),
                          jsonutil::field("project_id", &CreateShareReq::project_id)};
    }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

// The query of both public routes.
struct SigQuery {
    std::int64_t e = 0;
    std::string sig;

    static auto fields() { return std::tuple{jsonutil::field("e", &SigQuery::e), jsonutil::field("sig", &SigQuery::sig)}; }
};

// One share as the link check reads it.
struct ShareRow {
    std::string team_id;
    std::string sha256;
    std::string file_name;
    std::int64_t size = 0;
    std::int64_t expires_at = 0;
    std::optional<std::string> pw_hash;
    std::optional<std::int64_t> max_downloads;
    std::int64_t downloads = 0;
    bool revoked = false;
};

// The public description of a link.
struct ShareInfo {
    std::string file_name;
    std::int64_t size = 0;
    std::string sha256;
    std::int64_t expires_at = 0;
    bool password_required = false;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const ShareInfo& s);

// ---- database steps ----

// The validated values of a creation request.
struct NewShare {
    std::string sha256;
    std::string file_name;
    std::int64_t expires_in_s = kDefaultExpiresInS;
    std::optional<std::string> pw_hash;
    std::optional<std::int64_t> max_downloads;
    std::optional<std::string> project_id;
};

// The team's shares (or only `only_id`), newest first, with their links built.
std::vector<Share> load_shares(Tx& tx, const AppState& state, std::string_view team_id,
                               std::optional<std::string_view> only_id);
// Checks the request values in order and answers them validated (the password not yet hashed).
// ApiError 400 with the first failing rule.
NewShare validate(const CreateShareReq& req);
// The creation transaction: role, blob, project, insert, audit "share.create", read-back.
Share create_in(Tx& tx, const AppState& state, std::string_view team_id, std::string_view user_id,
                std::string_view ip, const NewShare& share);
// Sets `revoked` and writes "share.revoke"; 404 for a share that is not the team's.
void revoke_in(Tx& tx, std::string_view team_id, std::string_view user_id, std::string_view ip,
               std::string_view share_id);
// The link check after the lookup: signature first (403), then usability (410).
void check_row(const SecretKey& key, std::string_view sid, const SigQuery& q, const ShareRow& row,
               std::int64_t now_ms);
// Counts one download and writes "share.download" when the share still has one left; false
// when it was revoked or used up meanwhile.
bool count_download(Tx& tx, std::string_view share_id, std::string_view team_id, std::string_view ip);

// The whole link check: 403 "bad_signature" for a link that is not genuine, 410 "expired" for a
// share that can no longer be used.
boost::asio::awaitable<ShareRow> check(AppState& state, std::string sid, SigQuery q);

// ---- handlers ----

// GET /api/teams/{tid}/shares
boost::asio::awaitable<http::Response> list(http::Ctx& ctx);
// POST /api/teams/{tid}/shares
boost::asio::awaitable<http::Response> create(http::Ctx& ctx);
// DELETE /api/teams/{tid}/shares/{sid}
boost::asio::awaitable<http::Response> revoke(http::Ctx& ctx);
// GET (and HEAD) /s/{sid}: a HEAD answers the same status and headers without counting.
boost::asio::awaitable<http::Response> download(http::Ctx& ctx);
// GET (and HEAD) /s/{sid}/info
boost::asio::awaitable<http::Response> info(http::Ctx& ctx);

// The router of the two public routes.
http::Router public_router();

struct path_create {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_list {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_revoke {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_info {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_download {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::shares
