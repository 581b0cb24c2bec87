#include "community/text.hpp"

#include "error.hpp"
#include "unicode.hpp"

namespace zd::community {

const std::string& CleanedText::error() const noexcept {
    static const std::string none;
    return error_ ? *error_ : none;
}

std::string CleanedText::value_or_bad() && {
    if (error_) throw ApiError::bad(std::move(*error_));
    return std::move(text_);
}

CleanedText clean_text(std::string_view text, std::size_t max, bool multiline) {
    // Carriage return is a control character, so CR LF line ends become LF here.
    std::string cleaned = unicode::remove_controls(unicode::trim_white_space(text), multiline);
    if (unicode::count_code_points(cleaned) > max)
        return CleanedText::fail("text longer than " + std::to_string(max) + " characters");
    return CleanedText::ok(std::move(cleaned));
}

}  // namespace zd::community
