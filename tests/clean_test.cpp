/*
 * Runs the name and text cleaners over two tables of byte strings, each row giving an input, a
 * limit and either the expected output or nothing for a refusal. The name cleaner refuses by
 * throwing a bad-request error, while the text cleaner returns a result holding a value or an
 * error text, so each table has its own fixture and test body. Limits count code points left after
 * cleaning, not bytes. The tables build the expected message from the row's limit, and two single
 * tests pin the wording as literals.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "community/text.hpp"
#include "error.hpp"
#include "routes/clean.hpp"

namespace {

using namespace std::string_literals;
using zd::community::clean_text;
using zd::routes::clean_name;

// Appends the unit whole, so a multi-byte character is never split: 80 repeats of the two-byte
// "\xC3\xA9" give 160 bytes but 80 characters. Zero repeats give an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// ---- clean_name ----

struct NameCase {
    // Becomes the test's name suffix, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    // A std::string, since some rows contain NUL bytes; those literals need the s suffix to keep
    // what follows the NUL.
    std::string input;
    std::size_t max;
    std::optional<std::string> out;  // none: refused
};

class CleanNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(CleanNameTable, CleansOrRefuses) {
    const auto& c = GetParam();
    if (c.out) {
        EXPECT_EQ(clean_name(c.input, c.max), *c.out);
        return;
    }
    try {
        clean_name(c.input, c.max);
        // FAIL records the failure and returns. An exception of another type is not caught below
        // and fails the test through gtest.
        FAIL() << "accepted " << c.input;
    } catch (const zd::ApiError& e) {
        EXPECT_EQ(e.kind(), zd::ApiError::Kind::BadRequest);
        EXPECT_EQ(e.status(), 400);
        // The limit is part of the message, so the row with limit 64 expects "1-64" and the row
        // with limit 0 expects "1-0".
        EXPECT_EQ(e.message(), "name must be 1-" + std::to_string(c.max) + " characters");
    }
}

const std::string kNbsp = "\xC2\xA0";
const std::string kNel = "\xC2\x85";

// In "\0 abc" the leading NUL stops the trim, and removing it afterwards exposes a space that
// stays. Literals such as "\xFF" "b" are split because a hex escape would swallow the b as another
// digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanNameTable,
    ::testing::Values(
        NameCase{"trims_spaces", "  Team A  ", 80, "Team A"},
        NameCase{"only_spaces", "    ", 80, std::nullopt},
        NameCase{"empty", "", 80, std::nullopt},
        NameCase{"exactly_max", repeat("a", 80), 80, repeat("a", 80)},
        NameCase{"one_over_max", repeat("a", 81), 80, std::nullopt},
        NameCase{"two_byte_chars_at_max", repeat("\xC3\xA9", 80), 80, repeat("\xC3\xA9", 80)},
        NameCase{"two_byte_chars_over_max", repeat("\xC3\xA9", 81), 80, std::nullopt},
        NameCase{"four_byte_chars_at_max", repeat("\xF0\x9F\x98\x80", 80), 80, repeat("\xF0\x9F\x98\x80", 80)},
        NameCase{"four_byte_chars_over_max", repeat("\xF0\x9F\x98\x80", 81), 80, std::nullopt},
        NameCase{"only_controls", "\x01\x02\x7F\xC2\x9F\0"s, 80, std::nullopt},
        // Trimming comes first and is not repeated.
        NameCase{"nul_space_abc", "\0 abc"s, 80, " abc"},
        NameCase{"trailing_space_before_control", "abc \x01", 80, "abc "},
        NameCase{"controls_inside_removed", "a\tb\nc\rd", 80, "abcd"},
        NameCase{"nbsp_inside_kept", "a" + kNbsp + "b", 80, "a" + kNbsp + "b"},
        NameCase{"nbsp_at_ends_trimmed", kNbsp + "ab" + kNbsp, 80, "ab"},
        NameCase{"nel_inside_removed", "a" + kNel + "b", 80, "ab"},
        NameCase{"nel_at_end_removed", "ab" + kNel, 80, "ab"},
        NameCase{"ideographic_space_trimmed", "\xE3\x80\x80x\xE3\x80\x80", 80, "x"},
        // Format, private-use and emoji characters stay; no normalisation.
        NameCase{"zwj_and_private_use_kept", "a\xE2\x80\x8D\xEE\x80\x80" "b", 80,
                 "a\xE2\x80\x8D\xEE\x80\x80" "b"},
        NameCase{"decomposed_counts_two", "e\xCC\x81", 1, std::nullopt},
        NameCase{"precomposed_counts_one", "\xC3\xA9", 1, "\xC3\xA9"},
        NameCase{"length_counted_after_cleaning", "  ab\x01\x02  ", 2, "ab"},
        NameCase{"max_zero_rejects", "a", 0, std::nullopt},
        NameCase{"max_64_message", repeat("x", 65), 64, std::nullopt},
        // Ill-formed bytes become U+FFFD instead of leaking into stored text.
        NameCase{"invalid_utf8_replaced", "a\xFF" "b", 80, "a\xEF\xBF\xBD" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// A single space trims to nothing, so this refusal comes from the lower bound.
TEST(CleanName, MessageForEighty) {
    try {
        clean_name(" ", 80);
        FAIL();
    } catch (const zd::ApiError& e) {
        EXPECT_EQ(e.message(), "name must be 1-80 characters");
    }
}

// ---- clean_text ----

struct TextCase {
    const char* name;
    std::string input;
    // Zero is a usable limit here: empty or blank text still passes, and one character is refused.
    std::size_t max;
    // True keeps line feeds and tabs inside the text, false removes both. Carriage returns go
    // either way.
    bool multiline;
    std::optional<std::string> out;  // none: too long
};

class CleanTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(CleanTextTable, CleansOrRefuses) {
    const auto& c = GetParam();
    const auto r = clean_text(c.input, c.max, c.multiline);
    if (c.out) {
        // ASSERT ends the test on failure, so value() is read only from a result that has one.
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r.value(), *c.out);
        EXPECT_EQ(r.error(), "");
    } else {
        ASSERT_FALSE(r.has_value()) << r.value();
        EXPECT_EQ(r.error(), "text longer than " + std::to_string(c.max) + " characters");
    }
}

// "a\r\nb" cleans to three characters in multiline mode and to two in single-line mode, where the
// lines join. Only the ends of the whole text are trimmed, so the space before an inner line feed
// survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTextTable,
    ::testing::Values(
        TextCase{"empty_max_zero", "", 0, false, ""},
        TextCase{"empty_multiline", "", 500, true, ""},
        TextCase{"blank_becomes_empty", " \t\n ", 0, true, ""},
        TextCase{"crlf_multiline", "a\r\nb", 10, true, "a\nb"},
        TextCase{"crlf_single_line", "a\r\nb", 10, false, "ab"},
        TextCase{"lone_cr_multiline", "a\rb", 10, true, "ab"},
        TextCase{"tab_multiline", "a\tb", 10, true, "a\tb"},
        TextCase{"tab_single_line", "a\tb", 10, false, "ab"},
        TextCase{"trailing_lf_multiline", "line\n", 10, true, "line"},
        TextCase{"trailing_lf_single_line", "line\n", 10, false, "line"},
        TextCase{"inner_blank_lines_kept", "\n\n a \n\n b \n", 20, true, "a \n\n b"},
        TextCase{"vertical_tab_removed", "a\vb", 10, true, "ab"},
        TextCase{"nel_removed_multiline", "a\xC2\x85" "b", 10, true, "ab"},
        TextCase{"line_separator_kept", "a\xE2\x80\xA8" "b", 10, false, "a\xE2\x80\xA8" "b"},
        TextCase{"exactly_max", "abcde", 5, false, "abcde"},
        TextCase{"one_over_max", "abcdef", 5, false, std::nullopt},
        TextCase{"multibyte_at_max", repeat("\xC3\xA9", 10), 10, true, repeat("\xC3\xA9", 10)},
        TextCase{"multibyte_over_max", repeat("\xC3\xA9", 10), 9, true, std::nullopt},
        TextCase{"length_after_trim", "   abc   ", 3, false, "abc"},
        TextCase{"length_after_cr_removed", "a\r\nb", 3, true, "a\nb"},
        TextCase{"joined_lines_fit", "a\r\nb", 2, false, "ab"},
        TextCase{"lf_counts_in_multiline", "a\nb", 2, true, std::nullopt},
        TextCase{"max_zero_any_text", "x", 0, false, std::nullopt},
        TextCase{"invalid_utf8_replaced", "\xFFok", 10, false, "\xEF\xBF\xBDok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanText, ValueOrBadThrowsTheErrorText) {
    EXPECT_EQ(clean_text("  note  ", 500, false).value_or_bad(), "note");
    try {
        // 501 characters is one over the limit, so unwrapping throws the result's error text as a
        // bad request.
        clean_text(repeat("x", 501), 500, false).value_or_bad();
        FAIL();
    } catch (const zd::ApiError& e) {
        EXPECT_EQ(e.kind(), zd::ApiError::Kind::BadRequest);
        EXPECT_EQ(e.message(), "text longer than 500 characters");
    }
}

}  // namespace
