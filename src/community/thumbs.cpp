/*
 * Turns palette or pattern data into a PNG colour strip. draw picks the routine by kind; each
 * routine reduces its entries to one row of kWidth colours, which strip repeats over kHeight lines
 * and hands to encode_rgb_png. The PNG is assembled by hand from stored, uncompressed blocks, with
 * zlib supplying only the checksums, so its bytes don't depend on a compressor. Data without
 * usable entries gives none, and no state is kept between calls.
 */
#include "community/thumbs.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <vector>

#include <zlib.h>

namespace zd::community::thumbs {

using json = nlohmann::json;

namespace {

// Returns -1 for anything but a hex digit, which parse_hex relies on to spot bad pairs.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// PNG integers and the Adler-32 trailer are big-endian, whereas the lengths in stored deflate
// blocks are little-endian, hence the two writers.
void put_be32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

void put_le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// The type is tested first because get_ref throws on a mismatch. The pointer refers into `v` and
// is valid only as long as it is.
const std::string* as_str(const json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

const json::array_t* array_member(const json& data, const char* key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    if (it == data.end() || !it->is_array()) return nullptr;
    return &it->get_ref<const json::array_t&>();
}

// `row` must hold exactly kWidth colours, since the encoder cuts the image into lines of that
// width.
std::string strip(const std::vector<Rgb>& row) {
    return encode_rgb_png(kWidth, kHeight, fill_columns(row));
}

}  // namespace

Rgb parse_hex(std::string_view t) noexcept {
    Rgb c{0, 0, 0};
    // A wrong length or a missing "#" gives black, so the short form "#f80" is black too. Within a
    // well-sized text a bad pair zeroes only its own channel: "#ff80zz" gives 255, 128, 0.
    if (t.size() != 7 || t[0] != '#') return c;
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit(t[1 + 2 * i]);
        const int lo = hex_digit(t[2 + 2 * i]);
        c[i] = (hi < 0 || lo < 0) ? 0 : static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return c;
}

std::string fill_columns(const std::vector<Rgb>& row) {
    std::string line;
    line.reserve(row.size() * 3);
    for (const auto& c : row) line.append(reinterpret_cast<const char*>(c.data()), 3);
    std::string image;
    image.reserve(line.size() * kHeight);
    for (std::size_t y = 0; y < kHeight; ++y) image += line;
    return image;
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
    // The length counts the data alone, while the checksum below covers type and data.
    put_be32(out, data.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    // zlib's length argument is 32 bits wide: feed large data in pieces.
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(n));
        at += n;
    }
    put_be32(out, static_cast<std::uint32_t>(crc));
}

// `rgb` must hold width * height * 3 bytes, row after row from the top.
std::string encode_rgb_png(std::uint32_t width, std::uint32_t height, std::string_view rgb) {
    const std::size_t stride = std::size_t{width} * 3;
    // Scanlines: filter byte 0, then the row.
    std::string raw;
    raw.reserve((stride + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(rgb.substr(std::size_t{y} * stride, stride));
    }
    // Zlib stream of stored deflate blocks.
    std::string z;
    // Each stored block costs 5 bytes: a flag, the length and its complement. The spare 16 cover
    // the 2-byte header, the last partial block's 5 and the 4-byte checksum.
    z.reserve(raw.size() + raw.size() / 65535 * 5 + 16);
    z.push_back(static_cast<char>(0x78));
    z.push_back(static_cast<char>(0x01));
    std::size_t at = 0;
    // A block's length field has 16 bits, hence the 65535. For 70000 bytes this writes a block of
    // 65535 with flag 0 and one of 4465 with flag 1. The body runs at least once, so even an empty
    // image gets its final block.
    do {
        const std::size_t len = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + len == raw.size();
        z.push_back(last ? '\x01' : '\x00');
        put_le16(z, static_cast<std::uint16_t>(len));
        put_le16(z, static_cast<std::uint16_t>(~len & 0xFFFF));
        z.append(raw, at, len);
        at += len;
    } while (at < raw.size());
    // Adler-32 covers the uncompressed scanlines, filter bytes included, not the block headers.
    uLong adler = adler32(0L, Z_NULL, 0);
    for (std::size_t p = 0; p < raw.size();) {
        const std::size_t n = std::min<std::size_t>(raw.size() - p, 1u << 30);
        adler = adler32(adler, reinterpret_cast<const Bytef*>(raw.data() + p), static_cast<uInt>(n));
        p += n;
    }
    put_be32(z, static_cast<std::uint32_t>(adler));

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // 8 bits per channel, colour type 2 (RGB), then default compression and filter and no
    // interlacing. The explicit length is needed because the text contains zero bytes.
    ihdr.append("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

std::optional<std::string> palette_thumb(const json& data) {
    const json::array_t* entries = array_member(data, "stops");
    if (!entries || entries->size() > kMaxStops) return std::nullopt;
    struct Stop {
        double pos;
        Rgb color;
    };
    std::vector<Stop> stops;
    for (const auto& e : *entries) {
        if (!e.is_object()) continue;
        auto p = e.find("pos");
        auto c = e.find("color");
        if (p == e.end() || !p->is_number() || c == e.end() || !c->is_string()) continue;
        double pos = p->get<double>();
        // clamp passes NaN through, and a NaN position would break the comparisons below.
        if (std::isnan(pos)) continue;
        pos = std::clamp(pos, 0.0, 1.0);
        stops.push_back({pos, parse_hex(c->get_ref<const std::string&>())});
    }
    if (stops.empty()) return std::nullopt;
    // Total order of doubles: -0.0 sorts before 0.0; equal positions keep their submitted order.
    auto key = [](double d) {
        const auto bits = std::bit_cast<std::int64_t>(d);
        return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
    };
    std::stable_sort(stops.begin(), stops.end(), [&](const Stop& a, const Stop& b) { return key(a.pos) < key(b.pos); });
    std::vector<Rgb> row(kWidth);
    for (std::size_t x = 0; x < kWidth; ++x) {
        // Samples at the centre of the column, so t stays strictly between 0 and 1.
        const double t = (static_cast<double>(x) + 0.5) / static_cast<double>(kWidth);
        if (t <= stops.front().pos) {
            row[x] = stops.front().color;
            continue;
        }
        // From here a.pos < t <= b.pos. Two stops at the same position make a hard edge: columns
        // up to it blend towards the first, later ones start from the second.
        auto k = std::find_if(stops.begin() + 1, stops.end(), [t](const Stop& s) { return s.pos >= t; });
        if (k == stops.end()) {
            row[x] = stops.back().color;
            continue;
        }
        const Stop& a = *(k - 1);
        const Stop& b = *k;
        const double f = b.pos > a.pos ? (t - a.pos) / (b.pos - a.pos) : 0.0;
        for (int ch = 0; ch < 3; ++ch) {
            // Between channel values 0 and 255, f = 0.25 gives 63.75, stored as 64; without the
            // rounding the cast would cut it to 63.
            const double v = a.color[ch] + (static_cast<double>(b.color[ch]) - a.color[ch]) * f;
            row[x][ch] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
        }
    }
    return strip(row);
}

std::optional<std::string> pattern_thumb(const json& data) {
    const json::array_t* entries = array_member(data, "pixels");
    if (!entries || entries->size() > kMaxPixels) return std::nullopt;
    std::vector<Rgb> colours;
    colours.reserve(entries->size());
    // Entries that are not strings are left out and the rest close up, while malformed strings
    // stay as black.
    for (const auto& e : *entries)
        if (const std::string* s = as_str(e)) colours.push_back(parse_hex(*s));
    if (colours.empty()) return std::nullopt;
    const std::size_t n = colours.size();
    std::vector<Rgb> row(kWidth);
    // Multiplying before dividing keeps the index below n, as x is below kWidth. Fewer colours
    // than columns are repeated in bands; with more, some are skipped.
    for (std::size_t x = 0; x < kWidth; ++x) row[x] = colours[x * n / kWidth];
    return strip(row);
}

// render_thumb tests for the same two kinds before calling, so a new drawable kind must be added
// in both places.
std::optional<std::string> draw(std::string_view kind, const json& data) {
    if (kind == "palette") return palette_thumb(data);
    if (kind == "pattern") return pattern_thumb(data);
    return std::nullopt;
}

}  // namespace zd::community::thumbs
