/*
 * Checks that sniff maps the leading bytes of an input to the right media type, or to no type at
 * all. Two tables of named inputs run through one parameterised test: binary signatures first,
 * then inputs judged by the JSON rule. The tests after them build inputs of exact length to pin
 * the edges of the 4096-byte window in which JSON text is examined. Both routes go through
 * sniff_str, which turns the result into something that compares directly with a literal or
 * nullopt. The last test ties the window to kSniffBytes by comparing a cut input with the whole
 * one.
 */
#include "sniff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zd::sniff::kSniffBytes;
using zd::sniff::looks_like_json;
using zd::sniff::sniff;

// The span points into the caller's characters without copying them, so the string must outlive
// its use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Nullopt stands for an unrecognised input and is passed through, so a table row can expect it
// like a type.
std::optional<std::string> sniff_str(std::string_view s) {
    auto r = sniff(bytes_of(s));
    if (!r) return std::nullopt;
    return std::string(*r);
}

using namespace std::string_literals;

// The input is a std::string because it carries its own length and can hold NUL bytes. That works
// only for literals with the s suffix: without it the text ends at the first NUL, so
// "GIF89a\x01\x00" gives 7 bytes, not 8.
struct Case {
    // Becomes part of the test's name, so it must be unique within its table and use only letters,
    // digits and underscores.
    const char* name;
    std::string input;
    std::optional<std::string> type;
};

const std::string kBom = "\xEF\xBB\xBF";

// Most signatures come with a near miss, either one byte short or with one byte changed. Some
// literals are split, as in "\x20" "ftyp", because a hex escape takes every hex digit that follows
// and would swallow the f. In "RIFFftypWAVE" bytes 4 to 7 are the RIFF size field, so the ftyp
// found there must not turn it into MP4.
std::vector<Case> signature_cases() {
    // The MPEG rows turn on the second byte: its top three bits must be set and its layer bits
    // (mask 0x06) must not be zero. 0xE2 is 1110 0010 and passes, 0xF1 is 1111 0001 with layer 00
    // and fails, 0xDF is 1101 1111 and lacks a sync bit.
    return {
        {"empty", "", std::nullopt},
        {"png", "\x89PNG\r\n\x1A\n"s, "image/png"},
        {"png_with_data", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"png_seven_bytes", "\x89PNG\r\n\x1A"s, std::nullopt},
        {"png_wrong_byte", "\x89PNG\r\n\x1B\n"s, std::nullopt},
        {"jpeg", "\xFF\xD8\xFF", "image/jpeg"},
        {"jpeg_two_bytes", "\xFF\xD8", std::nullopt},
        {"gif87a", "GIF87a", "image/gif"},
        {"gif89a", "GIF89a\x01\x00", "image/gif"},
        {"gif_other_version", "GIF88a", std::nullopt},
        {"gif_lowercase", "gif89a", std::nullopt},
        {"gif_five_bytes", "GIF89", std::nullopt},
        {"wav", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wav"},
        {"wav_size_ignored", "RIFF\xFF\xFF\xFF\xFFWAVE", "audio/wav"},
        {"webp", "RIFF\x1A\0\0\0WEBPVP8 "s, "image/webp"},
        {"riff_eleven_bytes", "RIFF\0\0\0\0WAV"s, std::nullopt},
        // An AVI file: nothing later may match a file that starts with R.
        {"riff_avi", "RIFF\x10\x20\x00\x00" "AVI LIST"s, std::nullopt},
        {"riff_wave_wins_over_ftyp", "RIFFftypWAVE", "audio/wav"},
        {"ogg", "OggS", "audio/ogg"},
        {"ogg_three_bytes", "Ogg", std::nullopt},
        {"flac", "fLaC\0\0\0\x22"s, "audio/flac"},
        {"flac_wrong_case", "FLAC", std::nullopt},
        {"id3", "ID3", "audio/mpeg"},
        {"id3_two_bytes", "ID", std::nullopt},
        {"mpeg_frame_fb", "\xFF\xFB", "audio/mpeg"},
        {"mpeg_frame_fa", "\xFF\xFA\x90\x00", "audio/mpeg"},
        {"mpeg_frame_e2", "\xFF\xE2", "audio/mpeg"},
        {"mpeg_frame_ff", "\xFF\xFF", "audio/mpeg"},
        {"mpeg_layer_reserved_e0", "\xFF\xE0", std::nullopt},
        // ADTS AAC has layer bits 00: not MPEG audio by this rule.
        {"mpeg_layer_reserved_f1", "\xFF\xF1\x50\x80", std::nullopt},
        {"mpeg_no_sync_df", "\xFF\xDF", std::nullopt},
        {"single_ff", "\xFF", std::nullopt},
        {"mp4_twelve_bytes", "\0\0\0\x20" "ftypM4A "s, "audio/mp4"},
        {"mp4_any_brand", "\0\0\0\x18" "ftypheic\0\0\0\0"s, "audio/mp4"},
        {"mp4_eleven_bytes", "\0\0\0\x20" "ftypM4A"s, std::nullopt},
        {"zip_local_header", "PK\x03\x04\x14\x00", "application/zip"},
        {"zip_empty_archive", "PK\x05\x06\0\0\0\0"s, "application/zip"},
        {"zip_spanned_marker", "PK\x07\x08", std::nullopt},
        {"zip_three_bytes", "PK\x03", std::nullopt},
        {"plain_text", "hello world", std::nullopt},
    };
}

// The rows follow the rule in order: skip at most one BOM, skip blanks, require a brace or
// bracket, then accept only NUL-free, valid UTF-8. A character cut off by the end of input is
// tolerated if more bytes could complete it: F0 9F 98 lacks one byte and passes, while E0 80 fails
// because E0 must be followed by A0 to BF.
std::vector<Case> json_cases() {
    return {
        {"single_brace", "{", "application/json"},
        {"single_bracket", "[", "application/json"},
        {"object", R"({"a":1})", "application/json"},
        {"not_parsed", "{not json at all", "application/json"},
        {"leading_whitespace", " \t\r\n\f[1,2]", "application/json"},
        {"vertical_tab_is_not_space", "\v{}", std::nullopt},
        {"bom_spaces_array", kBom + "   [1,2,3]", "application/json"},
        {"bom_only", kBom, std::nullopt},
        {"bom_then_blank", kBom + " \n\t", std::nullopt},
        {"partial_bom_is_not_skipped", "\xEF\xBB{}", std::nullopt},
        {"double_bom", kBom + kBom + "{}", std::nullopt},
        {"only_whitespace", "   \n", std::nullopt},
        {"number", "42", std::nullopt},
        {"string", "\"quoted\"", std::nullopt},
        {"blank_then_digit", "  7", std::nullopt},
        {"nul_after_brace", "{\0}"s, std::nullopt},
        {"nul_before_brace", "\0{}"s, std::nullopt},
        {"multibyte_text", "{\"name\":\"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80\"}", "application/json"},
        {"invalid_byte_ff", "{\"a\":\"\xFF\"}", std::nullopt},
        {"overlong_slash", "{\xC0\xAF}", std::nullopt},
        {"surrogate", "{\xED\xA0\x80}", std::nullopt},
        {"above_max_code_point", "{\xF4\x90\x80\x80}", std::nullopt},
        {"truncated_two_byte_at_end", "{\"a\":\"\xC3", "application/json"},
        {"truncated_four_byte_at_end", "[\xF0\x9F\x98", "application/json"},
        {"truncated_in_middle", "{\xC3}", std::nullopt},
        // Cut at the end, but no character starts like this: still invalid.
        {"invalid_prefix_at_end", "{\xE0\x80", std::nullopt},
        {"invalid_lead_at_end", "{\xF5", std::nullopt},
        {"stray_continuation_at_end", "{\x80", std::nullopt},
    };
}

class SniffTable : public ::testing::TestWithParam<Case> {};

TEST_P(SniffTable, GivesExpectedType) {
    const Case& c = GetParam();
    // Compares two optionals, so an expected nullopt matches only an empty result.
    EXPECT_EQ(sniff_str(c.input), c.type);
}

INSTANTIATE_TEST_SUITE_P(Signatures, SniffTable, ::testing::ValuesIn(signature_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Json, SniffTable, ::testing::ValuesIn(json_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// JSON text of exactly `n` bytes starting with "{".
std::string json_of_length(std::size_t n) {
    // The filler is plain ASCII, so only what a test changes or appends can cause a rejection. n
    // must be at least 1, since front() needs a character.
    std::string s(n, 'a');
    s.front() = '{';
    return s;
}

TEST(SniffJson, NulInsideWindowRejects) {
    std::string s = json_of_length(4096);
    // Index 4095 is the last byte of the window when there is no BOM.
    s[4095] = '\0';
    EXPECT_EQ(sniff_str(s), std::nullopt);
}

TEST(SniffJson, NulBeyondWindowIsNotExamined) {
    // The NUL is added as a counted string because appending the literal "\0" would add nothing.
    std::string s = json_of_length(4096) + std::string(1, '\0') + "tail";
    EXPECT_EQ(sniff_str(s), "application/json");
    // Invalid UTF-8 beyond the window does not matter either.
    EXPECT_EQ(sniff_str(json_of_length(4096) + "\xFF\xFE"), "application/json");
}

TEST(SniffJson, WindowStartsAfterByteOrderMark) {
    // With a BOM the window covers bytes 3..4098.
    std::string inside = kBom + json_of_length(4096);
    inside[3 + 4095] = '\0';
    EXPECT_EQ(sniff_str(inside), std::nullopt);

    // Here the NUL sits at index 3 + 4096 = 4099, the first byte past the window.
    const std::string beyond = kBom + json_of_length(4096) + std::string(1, '\0');
    EXPECT_EQ(sniff_str(beyond), "application/json");
}

TEST(SniffJson, CharacterCutByWindowStillCounts) {
    // A two-byte and a three-byte character whose first bytes end the window.
    EXPECT_EQ(sniff_str(json_of_length(4095) + "\xC3\xA9}"), "application/json");
    EXPECT_EQ(sniff_str(json_of_length(4094) + "\xE2\x82\xAC}"), "application/json");
    // 4093 bytes plus F0 9F 98 fill the 4096, leaving the final 0x80 outside.
    EXPECT_EQ(sniff_str(json_of_length(4093) + "\xF0\x9F\x98\x80}"), "application/json");
    // The same characters whole inside the window.
    EXPECT_EQ(sniff_str(json_of_length(4090) + "\xF0\x9F\x98\x80}"), "application/json");
}

TEST(SniffJson, InvalidByteInsideWindowRejects) {
    std::string s = json_of_length(4096);
    // 0xFF occurs nowhere in valid UTF-8, so no neighbouring byte can rescue it.
    s[4000] = '\xFF';
    EXPECT_EQ(sniff_str(s), std::nullopt);
    // The last byte of the window is not a cut character when it cannot start one.
    std::string last = json_of_length(4096);
    last[4095] = '\x80';
    EXPECT_EQ(sniff_str(last), std::nullopt);
}

TEST(SniffJson, LeadingWhitespaceCountsTowardsWindow) {
    // 4096 bytes of blanks fill the window: the brace after them is never seen.
    EXPECT_EQ(sniff_str(std::string(4096, ' ') + "{}"), std::nullopt);
    // One blank fewer puts the brace at index 4095, the last place where it is still seen.
    EXPECT_EQ(sniff_str(std::string(4095, ' ') + "{"), "application/json");
}

TEST(SniffJson, LooksLikeJsonDirectly) {
    EXPECT_TRUE(looks_like_json(bytes_of("[]")));
    EXPECT_FALSE(looks_like_json(bytes_of("")));
    EXPECT_FALSE(looks_like_json(bytes_of(kBom)));
}

// Callers that keep only the first kSniffBytes bytes of a long upload get the same answer.
TEST(Sniff, PrefixOfSniffBytesDecidesLikeTheWholeInput) {
    std::string nul_just_inside = kBom + json_of_length(4096);
    // The string is 3 + 4096 = 4099 bytes long, so this write stays in bounds only while
    // kSniffBytes is at most 4099.
    nul_just_inside[kSniffBytes - 1] = '\0';
    // C3 lands at index 4098, the last byte of a window that follows a BOM, and A9 lands just
    // outside it.
    std::string cut_at_prefix = kBom + json_of_length(4095) + "\xC3\xA9" + std::string(5000, 'x');
    const std::vector<std::string> inputs = {
        kBom + json_of_length(9000) + std::string(1, '\0'),
        json_of_length(10000) + "\xFF",
        nul_just_inside + "tail",
        cut_at_prefix,
        "\x89PNG\r\n\x1A\n" + std::string(9000, '\0'),
        std::string(9000, ' ') + "{}",
    };
    for (const auto& s : inputs) {
        // An input no longer than the prefix would be compared with itself and prove nothing.
        ASSERT_GT(s.size(), kSniffBytes);
        EXPECT_EQ(sniff_str(s.substr(0, kSniffBytes)), sniff_str(s)) << s.substr(0, 16);
    }
    // The loop only shows that both answers agree; these two checks also pin what the answer is.
    EXPECT_EQ(sniff_str(nul_just_inside), std::nullopt);
    EXPECT_EQ(sniff_str(cut_at_prefix), "application/json");
}

}  // namespace
