// The route table: which handler answers which method and path.
#pragma once

#include <cstdint>

#include "http/router.hpp"

namespace zd::routes {

// The API paths under /api/; `blob_limit` is the body limit of the team blob route.
http::Router api_router(std::uint64_t blob_limit);
// The HTML pages under /account/.
http::Router pages_router();
// The public share downloads under /s/.
http::Router share_router();

}  // namespace zd::routes
