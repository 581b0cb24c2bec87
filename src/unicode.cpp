/*
 * Classifies code points and walks UTF-8 text that may be ill-formed. The walks rest on decode,
 * which reports one character or one ill-formed piece together with its length, and each loop
 * moves on by that length. What a bad piece means is up to the caller: check_utf8 stops at it,
 * count_code_points counts it as one, trim_white_space keeps it as content, and to_valid_utf8 and
 * remove_controls put kReplacement in its place.
 */
#include "unicode.hpp"

#include <unicode/utf8.h>

namespace zd::unicode {

bool is_white_space(char32_t c) noexcept {
    // The White_Space property is a closed list of 25 code points (stable since U+180E left it).
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // These eleven, the eight cases above and the six up to U+0020 make up the 25.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Needs pos below the size, as the first byte is read unchecked. At least one byte is then
// consumed, which is what lets the callers' loops end.
Decoded decode(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
    const std::uint8_t* s = bytes.data();
    const std::size_t length = bytes.size();
    std::size_t i = pos;
    UChar32 c = 0;
    // ICU's decoder follows the maximal-subpart rule for ill-formed input.
    U8_NEXT(s, i, length, c);
    const std::size_t len = i - pos;
    if (c >= 0) return {static_cast<char32_t>(c), len, Decoded::Status::Ok};
    // A subpart running into the end that starts with a lead byte is a cut-off character;
    // a lone invalid byte (C0, C1, F5..FF, a stray continuation byte) is not.
    const std::uint8_t lead = s[pos];
    // E2 82 at the very end is Truncated; E2 82 followed by 41 is Invalid with length 2, and so is
    // a lone C0 at the end, with length 1.
    const bool truncated = i == length && lead >= 0xC2 && lead <= 0xF4;
    return {kReplacement, len, truncated ? Decoded::Status::Truncated : Decoded::Status::Invalid};
}

Decoded decode(std::string_view text, std::size_t pos) noexcept {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), pos);
}

Validity check_utf8(std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t pos = 0; pos < bytes.size();) {
        // ASCII bytes skip the decoder.
        if (bytes[pos] < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = decode(bytes, pos);
        // The first bad piece decides, so a text with an invalid byte early on and a cut-off end
        // is Invalid.
        if (d.status == Decoded::Status::Invalid) return Validity::Invalid;
        if (d.status == Decoded::Status::Truncated) return Validity::TruncatedAtEnd;
        pos += d.len;
    }
    return Validity::Valid;
}

bool is_valid_utf8(std::string_view text) noexcept {
    return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) ==
           Validity::Valid;
}

std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode(text, pos).len;
    return n;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    // begin at the size and end at 0 mean no content seen yet; text of white space alone leaves
    // them so and gives an empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode(text, pos);
        // Only a well-formed character can be white space; an ill-formed byte is content.
        if (d.status != Decoded::Status::Ok || !is_white_space(d.cp)) {
            // Only the first content character sets begin, while each one moves end: two spaces,
            // "a b" and a space give begin 2 and end 5.
            if (begin == text.size()) begin = pos;
            end = pos + d.len;
        }
        pos += d.len;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t c) {
    // The macro below checks nothing, so surrogates and values above U+10FFFF must be replaced
    // first.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    char buf[4];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(buf, n);
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode(text, pos);
        if (d.status == Decoded::Status::Ok)
            out.append(text.substr(pos, d.len));
        else
            append_utf8(out, kReplacement);
        pos += d.len;
    }
    return out;
}

// With the flag only tab and line feed survive; a carriage return is dropped either way.
// Ill-formed pieces are replaced, not dropped.
std::string remove_controls(std::string_view text, bool keep_tab_and_line_feed) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode(text, pos);
        if (d.status != Decoded::Status::Ok)
            append_utf8(out, kReplacement);
        else if (!is_control(d.cp) || (keep_tab_and_line_feed && (d.cp == U'\t' || d.cp == U'\n')))
            out.append(text.substr(pos, d.len));
        pos += d.len;
    }
    return out;
}

}  // namespace zd::unicode
