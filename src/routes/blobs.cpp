#include "routes/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "audit.hpp"
#include "../auth.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "routes/caller.hpp"

namespace zd::routes::blobs {

using http::Ctx;
using http::Response;

void to_json(nlohmann::ordered_json& j, const BlobInfo& b) {
    j = nlohmann::ordered_json::object();
    j["sha256"] = b.sha256;
    j["size"] = b.size;
    j["content_type"] = b.content_type;
    j["created"] = b.created;
}

openapi::Schema BlobInfo::compose() {
    return openapi::object()
        .req("sha256", openapi::str())
        .req("size", openapi::integer("int64").min(0))
        .req("content_type", openapi::str())
        .req("created", openapi::boolean().desc("False when the content was already stored (dedupe)."));
}

void BlobInfo::schemas(openapi::SchemaList& out) { out.emplace_back("BlobInfo", compose()); }

BlobInfo record_upload(Tx& tx, std::string_view team_id, std::string_view user_id, std::string_view ip,
                       const PutResult& put, bool present_before) {
    const std::int64_t now = db::now_ms();
    tx.exec("INSERT OR IGNORE INTO blobs (sha256, size, content_type, created_at) VALUES (?1, ?2, ?3, ?4)",
            Params{put.sha, static_cast<std::int64_t>(put.size), put.content_type, now});
    const auto linked =
        tx.exec("INSERT OR IGNORE INTO team_blobs (team_id, sha256, created_at, created_by) VALUES (?1, ?2, ?3, ?4)",
                Params{team_id, put.sha, now, user_id});
    if (linked > 0) {
        audit::log(tx, audit::AuditEvent{.user_id = user_id,
                                         .team_id = team_id,
                                         .action = "blob.upload",
                                         .target = std::string_view(put.sha),
                                         .ip = ip,
                                         .detail = put.content_type + " " + std::to_string(put.size) + " B"});
    }
    return BlobInfo{put.sha, put.size, put.content_type, !present_before};
}

std::pair<std::uint64_t, std::string> lookup_in(Tx& tx, std::string_view tid, std::string_view sha,
                                                std::string_view user_id) {
    auth::team_role(tx, tid, user_id);
    auto row = tx.row(
        "SELECT b.size, b.content_type FROM team_blobs tb JOIN blobs b ON b.sha256 = tb.sha256 "
        "WHERE tb.team_id = ?1 AND tb.sha256 = ?2",
        Params{tid, sha}, [](const Row& r) {
            const std::int64_t size = r.i64(0);
            if (size < 0) throw ApiError::db("negative blob size");
            return std::pair<std::uint64_t, std::string>(static_cast<std::uint64_t>(size), r.text(1));
        });
    if (!row) throw ApiError::not_found();
    return std::move(*row);
}

boost::asio::awaitable<std::pair<std::uint64_t, std::string>> lookup(AppState& state, std::string tid,
                                                                      std::string sha, std::string user_id) {
    // A malformed id names nothing: no team is looked at.
    if (!BlobStore::is_blob_id(sha)) throw ApiError::not_found();
    auto work = [tid = std::move(tid), sha = std::move(sha), user_id = std::move(user_id)](Tx& tx) {
        return lookup_in(tx, tid, sha, user_id);
    };
    co_return co_await state.db.run(std::move(work));
}

namespace {

// A header value may hold no control byte but the tab.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

}  // namespace

void blob_headers(http::Headers& headers, std::string_view sha, std::uint64_t size, std::string_view content_type) {
    if (valid_header_value(content_type)) headers.set("content-type", content_type);
    headers.set("content-length", std::to_string(size));
    headers.set("content-disposition", "attachment");
    headers.set("x-content-sha256", sha);
}

Response file_response(const BlobStore& store, std::string_view sha) {
    const auto path = store.path(sha);
    // Opened here so that a missing or unreadable file answers 404 rather than a broken 200.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ApiError::not_found();
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!ok) throw ApiError::not_found();
    Response r;
    r.status = 200;
    r.file = http::FileBody{path, static_cast<std::uint64_t>(st.st_size)};
    return r;
}

boost::asio::awaitable<Response> upload(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string sha(ctx.param("sha"));
    // Checked before any database work, so a malformed id is refused for members and strangers
    // alike, and before a byte of the body is read.
    if (!BlobStore::is_blob_id(sha)) throw ApiError::bad(std::string(kBadId));

    auto check = [tid, uid = user.user_id](Tx& tx) {
        const Role role = auth::team_role(tx, tid, uid);
        zd::auth::require_role(role, Role::Editor);
    };
    co_await ctx.state.db.run(std::move(check));

    const BlobStore& store = ctx.state.blobs;
    const bool present_before = store.exists(sha);

    // The body goes to disk as it arrives; the database is not held meanwhile.
    ChunkSource body = ctx.body_stream();
    std::optional<std::string> claimed = sha;
    const std::uint64_t limit = ctx.state.config->max_blob_bytes;
    // Counted against the uploader's share of the disk: a declared length at once, before the body
    // is read, so that of one user's parallel uploads that do not all fit the later ones are
    // refused instead of all of them failing half way; a body without one as it arrives.
    std::string client = http::budget_client(ctx.req, ctx.state.config->trust_proxy);
    PutResult put =
        co_await store.put(std::move(claimed), std::move(body), limit, std::move(client), ctx.req.content_length);

    auto record = [tid, uid = user.user_id, ip = user.ip, put, present_before](Tx& tx) {
        return record_upload(tx, tid, uid, ip, put, present_before);
    };
    BlobInfo info = co_await ctx.state.db.run(std::move(record));
    co_return Response::json(200, nlohmann::ordered_json(info));
}

boost::asio::awaitable<Response> download(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string sha(ctx.param("sha"));
    // Named first: the string copies handed to the coroutine must not be temporaries of the
    // co_await expression (GCC 12 may destroy those twice).
    auto finding = lookup(ctx.state, tid, sha, user.user_id);
    auto [size, content_type] = co_await std::move(finding);
    Response r = file_response(ctx.state.blobs, sha);
    blob_headers(r.headers, sha, size, content_type);
    co_return r;
}

boost::asio::awaitable<Response> head(Ctx& ctx) {
    const auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string sha(ctx.param("sha"));
    auto finding = lookup(ctx.state, tid, sha, user.user_id);
    auto [size, content_type] = co_await std::move(finding);
    Response r = Response::empty(200);
    blob_headers(r.headers, sha, size, content_type);
    co_return r;
}

openapi::Operation path_upload::operation() {
    return openapi::Operation("upload")
        .path_param("sha", "lowercase sha256 hex of the body")
        .bytes_body("application/octet-stream")
        .respond_ref("200", "BlobInfo")
        .respond_ref("400", "ErrorBody")
        .respond_ref("413", "ErrorBody")
        .respond_ref("415", "ErrorBody")
        .bearer_auth();
}
void path_upload::schemas(openapi::SchemaList& out) {
    BlobInfo::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_download::operation() {
    return openapi::Operation("download")
        .respond_media("200", "application/octet-stream")
        .respond_ref("404", "ErrorBody")
        .bearer_auth();
}
void path_download::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_head::operation() { return openapi::Operation("head").respond("200").respond("404").bearer_auth(); }
void path_head::schemas(openapi::SchemaList&) {}

}  // namespace zd::routes::blobs
