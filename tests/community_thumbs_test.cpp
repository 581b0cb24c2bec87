// Palette and pattern thumbnails: the PNG byte layout, the pixels (decoded with zlib), reference
// hashes worked out independently of this encoder, and storing through the blob store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "blobstore.hpp"
#include "community/thumbs.hpp"
#include "crypto.hpp"
#include "support/async.hpp"
#include "support/errors.hpp"

using namespace zd::community::thumbs;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The list holds ints because a constant such as 0x89 would be a narrowing error for a signed char
// inside braces. Zero bytes are kept, since the string grows by push_back and does not end at a
// NUL.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// Each byte goes through uint8_t before it is widened; a signed char such as 0xCB would otherwise
// extend its sign into the upper bits. The caller must keep at + 3 inside the string, as
// operator[] does no range check.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// The 256 x 32 image of a thumbnail, read back with zlib; also checks the chunk layout.
std::vector<Rgb> decode_row(const std::string& png) {
    // The total follows from the image size: 8 signature + 25 IHDR + 12 IDAT framing + 24619 IDAT
    // data + 12 IEND = 24676. ASSERT cannot be used here, because it returns without a value and
    // this function returns a vector.
    EXPECT_EQ(png.size(), 24676u);
    EXPECT_EQ(png.substr(0, 8), bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
    // IHDR takes 25 bytes: 4 length, 4 type, 13 data and 4 CRC. After the 8 signature bytes this
    // puts the next chunk at 33 for images of every size.
    EXPECT_EQ(png.substr(8, 25), bytes({0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x01, 0x00, 0x00,
                                        0x00, 0x00, 0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x72, 0xCB, 0x31, 0xB3}));
    EXPECT_EQ(png.substr(png.size() - 12), bytes({0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
    const std::uint32_t idat_len = be32(png, 33);
    // 32 rows of 1 filter byte and 256 * 3 colour bytes make 24608 raw bytes; the zlib header (2),
    // one stored block header (5) and the Adler-32 (4) bring this to 24619.
    EXPECT_EQ(idat_len, 24619u);
    EXPECT_EQ(png.substr(37, 4), "IDAT");
    const std::string z = png.substr(41, idat_len);
    // One stored block is enough, as 24608 is below its limit of 65535. The length is written low
    // byte first and then again with its bits inverted: 0x6020, then 0x9FDF.
    EXPECT_EQ(z.substr(0, 7), bytes({0x78, 0x01, 0x01, 0x20, 0x60, 0xDF, 0x9F}));
    // CRC of the IDAT chunk as zlib computes it.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 37), 4 + idat_len);
    // The CRC covers the chunk type and data but not the length field, so the sum starts at 37 and
    // runs over 4 + idat_len bytes.
    EXPECT_EQ(be32(png, 41 + idat_len), static_cast<std::uint32_t>(crc));

    std::string raw(24608, '\0');
    // uncompress takes raw_len as the room in the buffer and writes back the number of bytes
    // produced. A stream that is too long fails with Z_BUF_ERROR, and one that is too short shows
    // in the length check. The Adler-32 is verified on the way.
    uLongf raw_len = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(z.data()), z.size()),
              Z_OK);
    EXPECT_EQ(raw_len, 24608u);
    std::vector<Rgb> row(256);
    for (std::size_t y = 0; y < 32; ++y) {
        const std::size_t at = y * (1 + 768);
        // Filter type 0 leaves the colour bytes as they are; with another type they would be
        // differences and could not be read directly as below.
        EXPECT_EQ(raw[at], '\0') << "filter byte of row " << y;
        for (std::size_t x = 0; x < 256; ++x) {
            Rgb c{std::uint8_t(raw[at + 1 + 3 * x]), std::uint8_t(raw[at + 2 + 3 * x]), std::uint8_t(raw[at + 3 + 3 * x])};
            // Row 0 becomes the result and rows 1 to 31 are held against it, so a test that looks
            // at one column speaks for its full height.
            if (y == 0) row[x] = c;
            else if (c != row[x]) ADD_FAILURE() << "row " << y << " differs at column " << x;
        }
    }
    return row;
}

TEST(Thumbs, GreyGradientLayoutPixelsAndReferenceHash) {
    auto png = palette_thumb(json::parse(R"({"stops":[{"pos":0,"color":"#000000"},{"pos":1,"color":"#ffffff"}]})"));
    ASSERT_TRUE(png);
    auto row = decode_row(*png);
    EXPECT_EQ(row[0], (Rgb{0, 0, 0}));
    // Columns and grey levels share the range 0 to 255, so at the checked columns the level equals
    // the column number.
    EXPECT_EQ(row[128], (Rgb{128, 128, 128}));
    EXPECT_EQ(row[255], (Rgb{255, 255, 255}));
    EXPECT_EQ(row[64], (Rgb{64, 64, 64}));
    // Reference: the same strip encoded by an independent implementation (zlib level 0).
    EXPECT_EQ(zd::crypto::sha256_hex(*png), "5ac8df330fdee06fe223b7e79f6a7a96e4451b175414ffb9eff2d989fe34f246");
}

TEST(Thumbs, ReferenceHashes) {
    // The first two entries share a hash: one red pixel and one red stop at 0.3 both fill the
    // strip with plain red, whatever the case of the hex digits. The last one lists its stops out
    // of order with two at 0.5, so its hash depends on a sort that keeps the given order of equal
    // positions.
    const struct {
        const char* kind;
        const char* data;
        const char* sha;
    } cases[] = {
        {"pattern", R"({"pixels":["#ff0000"]})", "be240cb1a9f3515a2ac11ea72da5222d20ac8a489f010bd7ce00cbfb69be0705"},
        {"palette", R"({"stops":[{"pos":0.3,"color":"#FF0000"}]})",
         "be240cb1a9f3515a2ac11ea72da5222d20ac8a489f010bd7ce00cbfb69be0705"},
        {"pattern", R"({"pixels":["#123456","#ABCDEF","#008000"],"fit":"ignored"})",
         "47aec89c4bdcd2791d06cae5dbfe70894dea99298b83346f3895fc846c86098a"},
        {"palette",
         R"({"stops":[{"pos":1,"color":"#ffffff"},{"pos":0.5,"color":"#00ff00"},{"pos":0,"color":"#ff0000"},{"pos":0.5,"color":"#0000ff"}]})",
         "6b56b060ab005d07c0f27cc57e7ba6a92c00824915e30dce50bbe90a6b64c3cc"},
    };
    for (const auto& c : cases) {
        auto png = draw(c.kind, json::parse(c.data));
        ASSERT_TRUE(png) << c.data;
        EXPECT_EQ(zd::crypto::sha256_hex(*png), c.sha) << c.data;
    }
}

TEST(Thumbs, PaletteRules) {
    // Stops outside 0..1 draw as if at the ends.
    auto a = palette_thumb(json::parse(R"({"stops":[{"pos":-1,"color":"#000000"},{"pos":2,"color":"#ffffff"}]})"));
    auto b = palette_thumb(json::parse(R"({"stops":[{"pos":0,"color":"#000000"},{"pos":1,"color":"#ffffff"}]})"));
    ASSERT_TRUE(a && b);
    // Without the clamping, column 0 would lie a third of the way from -1 to 2 and be grey 85
    // instead of black.
    EXPECT_EQ(*a, *b);
    // Two stops at one position: a hard edge, the first of them up to it, the second after it.
    auto edge = palette_thumb(json::parse(
        R"({"stops":[{"pos":0.5,"color":"#ff0000"},{"pos":0.5,"color":"#0000ff"}]})"));
    ASSERT_TRUE(edge);
    auto row = decode_row(*edge);
    // The edge falls between columns 127 and 128, with no blended colour on either side.
    EXPECT_EQ(row[127], (Rgb{255, 0, 0}));
    EXPECT_EQ(row[128], (Rgb{0, 0, 255}));
    // Positions sort in the total order of doubles: a stop at -0.0 comes before one at 0.0 even
    // when given after it, so the interpolation towards the last stop starts from the 0.0 stop.
    auto zeros = palette_thumb(json::parse(
        R"({"stops":[{"pos":0.0,"color":"#00ff00"},{"pos":-0.0,"color":"#ff0000"},{"pos":1,"color":"#00ff00"}]})"));
    // The same strip with the order spelled out: red, then green, both at 0. If -0.0 and 0.0
    // counted as equal, `zeros` would keep green before red and fade from red to green.
    auto plain = palette_thumb(json::parse(
        R"({"stops":[{"pos":0,"color":"#ff0000"},{"pos":0,"color":"#00ff00"},{"pos":1,"color":"#00ff00"}]})"));
    ASSERT_TRUE(zeros && plain);
    EXPECT_EQ(*zeros, *plain);
    EXPECT_EQ(decode_row(*zeros)[0], (Rgb{0, 255, 0}));
    // Entries without a numeric pos or a string colour are skipped; none left: no drawing.
    EXPECT_FALSE(palette_thumb(json::parse(R"({"stops":[{"pos":0},{"pos":"0","color":"#fff"},7]})")));
    // An empty list, a list of the wrong type and a document that is not an object all give an
    // empty result and no exception.
    EXPECT_FALSE(palette_thumb(json::parse(R"({"stops":[]})")));
    EXPECT_FALSE(palette_thumb(json::parse(R"({"stops":{}})")));
    EXPECT_FALSE(palette_thumb(json::parse(R"([1,2])")));
    auto skipped = palette_thumb(json::parse(R"({"stops":[{"pos":0},{"pos":0.2,"color":"#102030"}]})"));
    ASSERT_TRUE(skipped);
    // A single remaining stop colours the full width, also far to the right of its own position.
    EXPECT_EQ(decode_row(*skipped)[200], (Rgb{0x10, 0x20, 0x30}));
}

TEST(Thumbs, PatternRules) {
    std::vector<std::string> px;
    for (int i = 0; i < 512; ++i) {
        char buf[8];
        // The colour carries the pixel's index, high byte in red and low byte in green, so a
        // sampled column tells which pixel it came from. The text needs 7 characters and a NUL,
        // which fills buf exactly.
        std::snprintf(buf, sizeof buf, "#%02x%02x00", i / 256, i % 256);
        px.push_back(buf);
    }
    auto png = pattern_thumb(json{{"pixels", px}});
    ASSERT_TRUE(png);
    auto row = decode_row(*png);
    // With 512 pixels on 256 columns, column x shows pixel 2x: column 255 shows pixel 510, which
    // is (1, 254, 0).
    for (int x : {0, 1, 100, 255}) EXPECT_EQ(row[x], (Rgb{std::uint8_t(2 * x / 256), std::uint8_t(2 * x % 256), 0})) << x;
    // Non-strings are skipped before sampling: two colours stretched over the width.
    auto two = pattern_thumb(json::parse(R"({"pixels":[1,"#0000ff",null,"#ff0000",{}]})"));
    ASSERT_TRUE(two);
    row = decode_row(*two);
    EXPECT_EQ(row[127], (Rgb{0, 0, 255}));
    EXPECT_EQ(row[128], (Rgb{255, 0, 0}));
    EXPECT_FALSE(pattern_thumb(json::parse(R"({"pixels":[1,2]})")));
    EXPECT_FALSE(pattern_thumb(json::parse(R"({"pixel":["#ffffff"]})")));
}

TEST(Thumbs, DrawingIsBoundedByThePayloadLimits) {
    // Arrays longer than validation allows are not drawn: such a version is refused anyway.
    json stops = json::array();
    for (int i = 0; i < 64; ++i) stops.push_back({{"pos", i / 64.0}, {"color", "#808080"}});
    EXPECT_TRUE(palette_thumb(json{{"stops", stops}}));
    stops.push_back({{"pos", 1}, {"color", "#808080"}});
    EXPECT_FALSE(palette_thumb(json{{"stops", stops}}));
    // Both limits are inclusive: 4096 pixels still draw, and one more gives no image.
    EXPECT_TRUE(pattern_thumb(json{{"pixels", std::vector<std::string>(4096, "#010203")}}));
    EXPECT_FALSE(pattern_thumb(json{{"pixels", std::vector<std::string>(4097, "#010203")}}));
}

TEST(Thumbs, ColourText) {
    // parse_hex has no failure result. A wrong length or a missing # gives black, while a bad pair
    // counts as 0 and leaves the other two channels alone.
    EXPECT_EQ(parse_hex("#12345"), (Rgb{0, 0, 0}));
    EXPECT_EQ(parse_hex("#GG8000"), (Rgb{0, 128, 0}));
    EXPECT_EQ(parse_hex("#aBcDeF"), (Rgb{0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(parse_hex("x123456"), (Rgb{0, 0, 0}));
    // The literal is split because a \x escape takes as many hex digits as follow, and would
    // swallow the 8000.
    EXPECT_EQ(parse_hex("#\xC3\xA9" "8000"), (Rgb{0, 128, 0}));  // a pair cut through a multi-byte character
}

TEST(Thumbs, EncoderLayoutForOtherSizes) {
    // 1 x 1 black: raw data 00 00 00 00, a single stored block and its Adler-32.
    const std::string png = encode_rgb_png(1, 1, std::string(3, '\0'));
    const std::string z = png.substr(41, be32(png, 33));
    // The Adler-32 of four zero bytes has a low half of 1 and a high half of 4, as the low half is
    // added once per byte: 0x00040001.
    EXPECT_EQ(z, bytes({0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x01}));
    // Raw data over 65535 bytes: several stored blocks, only the last one final.
    const std::uint32_t w = 200, h = 120;  // 120 * 601 = 72120 raw bytes
    std::string rgb(std::size_t{w} * h * 3, '\0');
    // The cast keeps the low byte. As 7 is odd, the values run through all 256 bytes before
    // repeating.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>(i * 7);
    const std::string big = encode_rgb_png(w, h, rgb);
    const std::string bz = big.substr(41, be32(big, 33));
    EXPECT_EQ(bz.substr(2, 5), bytes({0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(bz.substr(7 + 65535, 5), bytes({0x01, 0xB9, 0x19, 0x46, 0xE6}));  // 6585 = 0x19B9
    // zlib header, first block header and data, second block header and data, Adler-32.
    EXPECT_EQ(bz.size(), 2u + 5 + 65535 + 5 + 6585 + 4);
    std::string raw(72120, '\0');
    uLongf n = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(bz.data()), bz.size()), Z_OK);
    // The last row starts at raw byte 71519, inside the second block, so this shows that the
    // blocks join correctly. The + 1 steps over the row's filter byte.
    EXPECT_EQ(raw.substr(601 * 119 + 1, 600), rgb.substr(600 * 119, 600));
}

// Declare it before the store in a test: locals are destroyed in reverse order, so the directory
// goes last. The error_code overload keeps the destructor from throwing when removal fails.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("zd-thumb-test-" + zd::crypto::uuid_v4());
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Counts at every depth, so the result does not depend on how the store spreads files over
// folders, and a leftover temporary file would count too.
std::size_t blob_files(const fs::path& root) {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++n;
    return n;
}

TEST(RenderThumb, StoresOnceAndReturnsHashAndSize) {
    TempDir dir;
    auto store = zd::BlobStore::open(dir.path);
    const json palette = json::parse(R"({"stops":[{"pos":0,"color":"#000000"},{"pos":1,"color":"#ffffff"}]})");
    auto first = zd::test::run_sync(zd::routes::community::render_thumb(store, "palette", palette));
    auto second = zd::test::run_sync(zd::routes::community::render_thumb(store, "palette", palette));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sha256, "5ac8df330fdee06fe223b7e79f6a7a96e4451b175414ffb9eff2d989fe34f246");
    EXPECT_EQ(first->size, 24676);
    EXPECT_EQ(second->sha256, first->sha256);
    EXPECT_EQ(second->size, 24676);
    EXPECT_TRUE(store.exists(first->sha256));
    // Two calls with equal data leave one file, because the blob is found by the hash of its
    // content.
    EXPECT_EQ(blob_files(store.root()), 1u);
}

TEST(RenderThumb, OtherKindsAndUnusableDataStoreNothing) {
    TempDir dir;
    auto store = zd::BlobStore::open(dir.path);
    const json palette = json::parse(R"({"stops":[{"pos":0,"color":"#000000"}]})");
    // The data alone would draw, so the kind is what refuses these two calls; it is matched with
    // its exact case.
    EXPECT_FALSE(zd::test::run_sync(zd::routes::community::render_thumb(store, "picture", palette)));
    EXPECT_FALSE(zd::test::run_sync(zd::routes::community::render_thumb(store, "Palette", palette)));
    EXPECT_FALSE(zd::test::run_sync(
        zd::routes::community::render_thumb(store, "palette", json::parse(R"({"stops":[{"pos":0}]})"))));
    EXPECT_EQ(blob_files(store.root()), 0u);
}

TEST(RenderThumb, NonFiniteNumbersAreRefusedBeforeAnythingIsStored) {
    TempDir dir;
    auto store = zd::BlobStore::open(dir.path);
    json palette = json::parse(R"({"stops":[{"pos":0,"color":"#000000"},{"pos":1,"color":"#ffffff"}]})");
    // JSON text has no way to write infinity, so the value is put in after parsing.
    palette["stops"][1]["pos"] = std::numeric_limits<double>::infinity();
    auto err = zd::test::error_of([&] {
        zd::test::run_sync(zd::routes::community::render_thumb(store, "palette", palette));
    });
    EXPECT_EQ(err.status(), 400);
    EXPECT_EQ(err.message(), "numbers in `data` must be finite");
    // Unusable data gives an empty result, but a non-finite number throws, and it must do so
    // before the store is written.
    EXPECT_EQ(blob_files(store.root()), 0u);
}

}  // namespace
