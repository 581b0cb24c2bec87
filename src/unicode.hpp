// Small UTF-8 and character-property helpers for untrusted text.
//
// Texts are UTF-8 byte strings. Ill-formed input is never an error here: each maximal
// ill-formed subpart counts as one replacement character (U+FFFD) when decoded or counted,
// and is never white space or a control character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zd::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// General category Cc: U+0000..U+001F, U+007F, U+0080..U+009F.
bool is_control(char32_t c) noexcept;

struct Decoded {
    enum class Status {
        Ok,         // a well-formed scalar value
        Invalid,    // an ill-formed subpart; `cp` is U+FFFD
        Truncated,  // a well-formed sequence cut off by the end of the input; `cp` is U+FFFD
    };
    char32_t cp;
    std::size_t len;  // bytes consumed, at least 1
    Status status;
};

// Decodes the character starting at byte `pos` (pos < bytes.size()). An ill-formed sequence
// consumes its maximal subpart, so decoding resynchronises on the next possible start byte.
Decoded decode(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept;
Decoded decode(std::string_view text, std::size_t pos) noexcept;

enum class Validity {
    Valid,
    TruncatedAtEnd,  // valid except that the last sequence is cut off by the end
    Invalid,
};
Validity check_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// Number of characters (Unicode scalar values); ill-formed subparts count one each.
std::size_t count_code_points(std::string_view text) noexcept;

// `text` without leading and trailing White_Space characters (a view into `text`).
std::string_view trim_white_space(std::string_view text) noexcept;

// Appends the UTF-8 encoding of `c` (a scalar value; anything else appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

// `text` with every ill-formed subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// `text` without control characters (tab and line feed stay when `keep_tab_and_line_feed`),
// and with every ill-formed subpart replaced by U+FFFD, so the result is always valid UTF-8.
std::string remove_controls(std::string_view text, bool keep_tab_and_line_feed = false);

}  // namespace zd::unicode
