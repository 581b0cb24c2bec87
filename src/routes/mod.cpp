#include "routes/mod.hpp"

#include "openapi.hpp"
#include "routes/admin.hpp"

namespace zd::routes {

namespace {

boost::asio::awaitable<http::Response> openapi_serve(http::Ctx&) {
    auto a = openapi::serve_body();
    http::Response r;
    r.status = static_cast<int>(a.status);
    r.headers.set("content-type", a.content_type);
    r.body = std::move(a.body);
    co_return r;
}

}  // namespace

http::Router api_router(std::uint64_t blob_limit) {
    http::Router r;
    r.get("/api/health", admin::health);
    r.get("/api/config/public", admin::public_config);
    r.get("/api/openapi.json", openapi_serve);
    // Further routes are mounted here, in the order of the route table, as their handlers land;
    // the team blob path takes `blob_limit`:
    //   r.put("/api/teams/{tid}/blobs/{sha}", blobs::upload) ... .limit("/api/teams/{tid}/blobs/{sha}", blob_limit);
    //   r.put("/api/me/avatar", ...).del(...).limit("/api/me/avatar", 1049600);
    (void)blob_limit;
    return r;
}

http::Router pages_router() {
    http::Router r;
    // /account/verify, /account/reset, /account/invite (GET and POST each) land here.
    return r;
}

http::Router share_router() {
    http::Router r;
    // /s/{sid} and /s/{sid}/info (GET) land here.
    return r;
}

}  // namespace zd::routes
