// Thumbnail drawing on arbitrary submitted data (it runs before the payload rules): the first byte
// picks palette or pattern, the rest is read as a request body. Any drawing must be a 24676-byte
// PNG whose image data inflates (zlib) to 32 identical rows of 256 pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

#include "community/thumbs.hpp"
#include "jsonutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    nlohmann::json doc;
    try {
        doc = zd::jsonutil::parse_request(text);
    } catch (const zd::jsonutil::ParseError&) {
        return 0;
    }
    auto png = zd::community::thumbs::draw((data[0] & 1) ? "palette" : "pattern", doc);
    if (!png) return 0;
    if (png->size() != 24676) std::abort();
    const std::string z = png->substr(41, 24619);
    std::string raw(24608, '\0');
    uLongf n = raw.size();
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK)
        std::abort();
    if (n != raw.size()) std::abort();
    for (std::size_t y = 1; y < 32; ++y)
        if (raw.compare(y * 769, 769, raw, 0, 769) != 0) std::abort();
    return 0;
}
