/*
 * Checks the character properties against ICU over the whole code range, then the UTF-8 decoder,
 * then the helpers for validating, counting, trimming and repairing text. One rule runs through
 * the decoding cases: an ill-formed subpart is one unit, with its own length and one replacement
 * character. The helper tests expect the same unit, so "\xE2\x82" at the end of a text counts once
 * and is repaired to a single U+FFFD.
 */
#include "unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace {

namespace u = zd::unicode;
using Status = u::Decoded::Status;
using namespace std::string_literals;

TEST(UnicodeProperties, WhiteSpaceMatchesIcuEverywhere) {
    std::size_t count = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const bool ours = u::is_white_space(static_cast<char32_t>(c));
        // ASSERT stops at the first difference; a broken property could otherwise report up to a
        // million failures.
        ASSERT_EQ(ours, static_cast<bool>(u_isUWhiteSpace(c))) << std::hex << c;
        count += ours;
    }
    // A fixed total also notices when both sides change together, which the comparison alone would
    // let pass.
    EXPECT_EQ(count, 25u);
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(u::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Look-alikes that are not White_Space.
    for (char32_t c : {U'\u200B', U'\u180E', U'\uFEFF', U'\u001C', U'\u2060'})
        EXPECT_FALSE(u::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(UnicodeProperties, ControlIsExactlyCategoryCc) {
    std::size_t count = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const bool ours = u::is_control(static_cast<char32_t>(c));
        ASSERT_EQ(ours, u_charType(c) == U_CONTROL_CHAR) << std::hex << c;
        count += ours;
    }
    // 32 characters from U+0000 to U+001F and 33 from U+007F to U+009F.
    EXPECT_EQ(count, 65u);
    // Format, private-use, unassigned and line-separator characters are not controls.
    for (char32_t c : {U'\u200D', U'\u00AD', U'\uE000', U'\U000E0001', U'\u2028', U'\U0001F600'})
        EXPECT_FALSE(u::is_control(c));
    EXPECT_FALSE(u::is_control(0x0378));  // unassigned
}

// `len` is how many bytes a caller steps over, for bad input as well, where `cp` is the
// replacement character. `name` becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct DecodeCase {
    const char* name;
    std::string input;
    char32_t cp;
    std::size_t len;
    Status status;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesFirstCharacter) {
    const auto& c = GetParam();
    const u::Decoded d = u::decode(c.input, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(d.len, c.len);
    EXPECT_EQ(d.status, c.status);
}

// Truncated means that more bytes could still complete the character, as with E2 82 at the end. E0
// 80 at the end is Invalid with length 1, because E0 must be followed by A0 to BF and nothing
// appended can mend it. The `s` suffix on the "nul" case keeps the bytes from the NUL on.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTable,
    ::testing::Values(
        DecodeCase{"ascii", "Ab", U'A', 1, Status::Ok},
        DecodeCase{"nul", "\0x"s, 0, 1, Status::Ok},
        DecodeCase{"two_byte", "\xC3\xA9", U'\u00E9', 2, Status::Ok},
        DecodeCase{"three_byte", "\xE2\x82\xAC", U'\u20AC', 3, Status::Ok},
        DecodeCase{"four_byte", "\xF0\x9F\x98\x80", U'\U0001F600', 4, Status::Ok},
        DecodeCase{"max_scalar", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, Status::Ok},
        DecodeCase{"cut_two_byte", "\xC3", u::kReplacement, 1, Status::Truncated},
        DecodeCase{"cut_three_byte", "\xE2\x82", u::kReplacement, 2, Status::Truncated},
        DecodeCase{"cut_four_byte", "\xF0\x9F\x98", u::kReplacement, 3, Status::Truncated},
        DecodeCase{"lead_then_ascii", "\xC3" "A", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"partial_then_ascii", "\xE2\x82" "A", u::kReplacement, 2, Status::Invalid},
        DecodeCase{"overlong_c0", "\xC0\xAF", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"overlong_e0", "\xE0\x80\x80", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"overlong_prefix_at_end", "\xE0\x80", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"surrogate", "\xED\xA0\x80", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"above_max", "\xF4\x90\x80\x80", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"f5", "\xF5\x80\x80\x80", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"ff_at_end", "\xFF", u::kReplacement, 1, Status::Invalid},
        DecodeCase{"continuation", "\x80", u::kReplacement, 1, Status::Invalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unicode, DecodeAtOffset) {
    // Offsets are in bytes: "a" at 0, the two-byte character at 1 and 2, "b" at 3. The literal is
    // split because "b" is a hex digit and would be read into the escape.
    const std::string s = "a\xC3\xA9" "b";
    EXPECT_EQ(u::decode(s, 1).cp, U'\u00E9');
    EXPECT_EQ(u::decode(s, 3).cp, U'b');
    // Starting inside a character is a stray continuation byte.
    EXPECT_EQ(u::decode(s, 2).status, Status::Invalid);
}

TEST(Unicode, CheckUtf8) {
    auto check = [](std::string_view s) {
        return u::check_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    EXPECT_EQ(check(""), u::Validity::Valid);
    EXPECT_EQ(check("plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u::Validity::Valid);
    // The same two bytes are only cut short here, but Invalid in the next check, where an "a"
    // follows them.
    EXPECT_EQ(check("ab\xE2\x82"), u::Validity::TruncatedAtEnd);
    EXPECT_EQ(check("\xE2\x82" "ab"), u::Validity::Invalid);
    EXPECT_EQ(check("ab\xFF"), u::Validity::Invalid);
    EXPECT_EQ(check("ab\xED\xA0"), u::Validity::Invalid);  // a surrogate can never complete
    EXPECT_TRUE(u::is_valid_utf8("\xC3\xA9"));
    // This form has no third answer, so a cut character is simply not valid.
    EXPECT_FALSE(u::is_valid_utf8("\xC3"));
}

TEST(Unicode, CountCodePoints) {
    EXPECT_EQ(u::count_code_points(""), 0u);
    EXPECT_EQ(u::count_code_points("abc"), 3u);
    // Three characters of 2, 3 and 4 bytes, so nine bytes count as 3.
    EXPECT_EQ(u::count_code_points("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
    // e + combining acute: two scalar values, one grapheme.
    EXPECT_EQ(u::count_code_points("e\xCC\x81"), 2u);
    // Each ill-formed subpart counts once.
    EXPECT_EQ(u::count_code_points("a\xFF" "b"), 3u);
    EXPECT_EQ(u::count_code_points("\xE2\x82"), 1u);
}

TEST(Unicode, TrimWhiteSpace) {
    struct C {
        std::string in, out;
    };
    // Only the ends are trimmed, so the inner U+00A0 stays. Ill-formed bytes stop the trimming and
    // are kept as they are, not replaced.
    const std::vector<C> cases = {
        {"", ""},
        {"   ", ""},
        {"  Team A  ", "Team A"},
        {"\t\r\n\v\fx\n", "x"},
        {"\xC2\xA0x\xC2\xA0y\xC2\xA0", "x\xC2\xA0y"},
        {"\xE3\x80\x80\xE2\x80\xA8x y\xE2\x81\x9F", "x y"},
        {"\xC2\x85x\xE2\x80\x8A", "x"},
        // Zero-width space is not White_Space.
        {"\xE2\x80\x8B x", "\xE2\x80\x8B x"},
        {" \xFF ", "\xFF"},
        {" \xE2\x82", "\xE2\x82"},
    };
    for (const auto& c : cases) EXPECT_EQ(u::trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, ToValidUtf8AndAppend) {
    EXPECT_EQ(u::to_valid_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(u::to_valid_utf8("\xC3\xA9"), "\xC3\xA9");
    std::string out;
    u::append_utf8(out, U'\U0001F600');
    // A surrogate and a value above U+10FFFF have no UTF-8 form, so each appends U+FFFD (EF BF
    // BD).
    u::append_utf8(out, 0xD800);
    u::append_utf8(out, 0x110000);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Unicode, RemoveControls) {
    // The `s` suffix keeps the text after the NUL, and the split stops "f" from joining the \x7F
    // escape.
    const std::string s = "a\0b\tc\nd\re\x7F" "f\xC2\x85g\xC2\x9Fh\xE2\x80\x8Di"s;
    EXPECT_EQ(u::remove_controls(s), "abcdefgh\xE2\x80\x8Di");
    // The flag spares tab and newline only; the carriage return still goes.
    EXPECT_EQ(u::remove_controls(s, true), "ab\tc\nd" "efgh\xE2\x80\x8Di");
    // Bad bytes are replaced and not dropped, so the result is valid UTF-8.
    EXPECT_EQ(u::remove_controls("x\xC0y"), "x\xEF\xBF\xBDy");
}

}  // namespace
