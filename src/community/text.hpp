// Cleaning of free texts that may be empty (notes, descriptions, reasons, labels).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zd::community {

// The outcome of clean_text: the cleaned text, or the error text that callers answer as
// ApiError::bad.
class CleanedText {
public:
    static CleanedText ok(std::string text) { return CleanedText(std::move(text), std::nullopt); }
    static CleanedText fail(std::string error) { return CleanedText({}, std::move(error)); }

    bool has_value() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return has_value(); }
    // The cleaned text; empty after a failure.
    const std::string& value() const& noexcept { return text_; }
    std::string&& value() && noexcept { return std::move(text_); }
    // The error text ("text longer than <max> characters"); empty when cleaning succeeded.
    const std::string& error() const noexcept;
    // The cleaned text, or throws ApiError::bad carrying exactly the error text.
    std::string value_or_bad() &&;

private:
    CleanedText(std::string text, std::optional<std::string> error)
        : text_(std::move(text)), error_(std::move(error)) {}
    std::string text_;
    std::optional<std::string> error_;
};

// Trims white space, removes control characters (keeping tab and line feed when `multiline`;
// carriage return always goes), and allows at most `max` characters. An empty result is fine.
CleanedText clean_text(std::string_view text, std::size_t max, bool multiline);

}  // namespace zd::community
