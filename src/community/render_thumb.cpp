// Drawing and storing a submitted version's thumbnail, before its publishing transaction opens.
#include <optional>
#include <string>

#include "blobstore.hpp"
#include "blocking.hpp"
#include "community/canonical.hpp"
#include "community/thumbs.hpp"
#include "error.hpp"
#include "lib.hpp"

namespace zd::routes::community {

boost::asio::awaitable<std::optional<Thumb>> render_thumb(const BlobStore& blobs, std::string kind,
                                                          nlohmann::json data) {
    // Checked before the kind, so data of every kind is refused for non-finite numbers, including
    // kinds that get no thumbnail.
    if (auto msg = zd::community::find_non_finite(data)) throw ApiError::bad(std::string(*msg));
    if (kind != "palette" && kind != "pattern") co_return std::nullopt;
    // The closure takes ownership of kind and data, so the drawing handed to run_blocking does not
    // refer back into this coroutine's frame.
    auto work = [kind = std::move(kind), data = std::move(data)]() {
        return zd::community::thumbs::draw(kind, data);
    };
    std::optional<std::string> png = co_await run_blocking(std::move(work));
    // Data that draw can't use gives no thumbnail rather than an error.
    if (!png) co_return std::nullopt;
    auto put = blobs.put_bytes(std::move(*png));
    PutResult stored = co_await std::move(put);
    co_return Thumb{std::move(stored.sha), static_cast<std::int64_t>(stored.size)};
}

// `state` is held by reference and must outlive the awaited work.
boost::asio::awaitable<std::optional<Thumb>> render_thumb(const AppState& state, std::string kind,
                                                          nlohmann::json data) {
    co_return co_await render_thumb(state.blobs, std::move(kind), std::move(data));
}

}  // namespace zd::routes::community
