// Server-drawn thumbnails of palettes and patterns: a 256 x 32 RGB strip, encoded as a PNG with
// stored (uncompressed) deflate blocks, so its size never depends on the colours (24676 bytes).
//
// The drawing takes the data as submitted, before the payload rules have run: it skips what it
// cannot use and never fails. Arrays beyond the payload limits (64 stops, 4096 pixels) are not
// drawn at all, since such a version is refused anyway; that bounds the drawing work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zd {
class BlobStore;
struct AppState;
}  // namespace zd

namespace zd::community::thumbs {

inline constexpr std::size_t kWidth = 256;
inline constexpr std::size_t kHeight = 32;
inline constexpr std::size_t kMaxStops = 64;
inline constexpr std::size_t kMaxPixels = 4096;

using Rgb = std::array<std::uint8_t, 3>;

// "#rrggbb" (either case) as a colour; black for a text of another shape, 0 for a channel whose
// pair is not hexadecimal.
Rgb parse_hex(std::string_view text) noexcept;
// The row repeated kHeight times: rows top to bottom, pixels as red, green, blue.
std::string fill_columns(const std::vector<Rgb>& row);
// Appends one PNG chunk: length, type, data, CRC-32 of type and data.
void chunk(std::string& out, std::string_view type, std::string_view data);
// PNG of an 8-bit RGB image; `rgb` holds exactly width * 3 * height bytes, width > 0.
std::string encode_rgb_png(std::uint32_t width, std::uint32_t height, std::string_view rgb);

std::optional<std::string> palette_thumb(const nlohmann::json& data);
std::optional<std::string> pattern_thumb(const nlohmann::json& data);
// The PNG for `kind` ("palette" or "pattern"), none for every other kind or unusable data.
std::optional<std::string> draw(std::string_view kind, const nlohmann::json& data);

}  // namespace zd::community::thumbs

namespace zd::routes::community {

struct Thumb {
    std::string sha256;  // 64 lowercase hexadecimal characters
    std::int64_t size = 0;
};

// Draws the thumbnail of a submitted palette or pattern on the blocking pool and stores it as a
// blob. None for other kinds and for data that yields no drawing; nothing is stored then. Data
// holding a number that is not finite is refused first (ApiError bad request), before anything is
// stored. The blob store's failures pass through unchanged.
boost::asio::awaitable<std::optional<Thumb>> render_thumb(const BlobStore& blobs, std::string kind,
                                                          nlohmann::json data);
boost::asio::awaitable<std::optional<Thumb>> render_thumb(const AppState& state, std::string kind,
                                                          nlohmann::json data);

}  // namespace zd::routes::community
