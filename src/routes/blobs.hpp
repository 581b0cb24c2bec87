// Team blobs: upload (streamed to the content-addressed store), download and HEAD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "blobstore.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "openapi.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::blobs {

inline constexpr std::string_view kBadId = "blob id must be a lowercase sha256 hex string";

// The answer of an upload.
struct BlobInfo {
    std::string sha256;
    std::uint64_t size = 0;
    std::string content_type;
    // False when the server already held the content when the upload began.
    bool created = false;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const BlobInfo& b);

// Records an uploaded blob for the team (both rows OR IGNORE, first upload wins) and writes
// "blob.upload" only when the team did not hold it yet. The info answered.
BlobInfo record_upload(Tx& tx, std::string_view team_id, std::string_view user_id, std::string_view ip,
                       const PutResult& put, bool present_before);

// Size and content type of a blob the team holds, for any member: 404 for a malformed id (before
// any database work), a non-member, an unknown team and a blob the team does not hold.
boost::asio::awaitable<std::pair<std::uint64_t, std::string>> lookup(AppState& state, std::string tid,
                                                                      std::string sha, std::string user_id);
// The same inside a transaction (id already checked).
std::pair<std::uint64_t, std::string> lookup_in(Tx& tx, std::string_view tid, std::string_view sha,
                                                std::string_view user_id);

// Content-Type (only when a valid header value), Content-Length, Content-Disposition
// "attachment" and "x-content-sha256".
void blob_headers(http::Headers& headers, std::string_view sha, std::uint64_t size, std::string_view content_type);

// A 200 response without headers streaming the blob file of a well-formed id; 404 when the file
// cannot be opened. The length sent is the file's own, so the body always matches it.
http::Response file_response(const BlobStore& store, std::string_view sha);

// PUT /api/teams/{tid}/blobs/{sha}
boost::asio::awaitable<http::Response> upload(http::Ctx& ctx);
// GET /api/teams/{tid}/blobs/{sha}
boost::asio::awaitable<http::Response> download(http::Ctx& ctx);
// HEAD /api/teams/{tid}/blobs/{sha}: from the database alone.
boost::asio::awaitable<http::Response> head(http::Ctx& ctx);

struct path_upload {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_download {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_head {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::blobs
