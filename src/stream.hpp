// A streamed request body as seen by handlers and the blob store.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zd {

// Pulls the next chunk of a body; none at the end of the body. Throws ApiError when the body
// cannot be read (client gone, over the route's limit).
using ChunkSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

}  // namespace zd
