// Canonical JSON of catalogue data: the exact bytes that are stored and hashed for a version.
//
// No whitespace; object members in ascending byte order of their keys; strings with the minimal
// escapes (quote, backslash, \b \t \n \f \r, other controls as \u00xx, everything else as
// itself); integers that fit 64 bits in plain decimal; every other number as the shortest
// double that reads back to the same value ("0.5", "1.0", "100.0", "1e+16", "1.5e-7").
//
// Numbers that are not finite (a JSON text such as 1e400 reads as infinity) have no canonical
// form: writing refuses them, so they can never be stored as "inf", "nan" or "null".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zd::community {

// Objects and arrays nested this deep (the outermost one counting as level 1) are refused, as the
// request reader refuses them.
inline constexpr std::size_t kCanonicalDepth = 128;

// The refusals, answered as 400 by the callers.
inline constexpr std::string_view kNonFiniteMessage = "numbers in `data` must be finite";
inline constexpr std::string_view kTooDeepMessage = "`data` is nested too deeply";

struct CanonicalText {
    std::string text;   // the canonical text when `error` is empty
    std::string error;  // kNonFiniteMessage or kTooDeepMessage
    bool ok() const noexcept { return error.empty(); }
};

// Appends the canonical text of `value` to `out`. On a refusal returns the message and leaves
// `out` holding a partial text.
std::optional<std::string_view> write_canonical(const nlohmann::json& value, std::string& out);
CanonicalText canonical_json(const nlohmann::json& value);

// The canonical form of one finite double (precondition: std::isfinite(d)).
void write_double(double d, std::string& out);

// kNonFiniteMessage when `value` holds a number that is not finite anywhere inside, else none.
// Iterative: safe for any nesting.
std::optional<std::string_view> find_non_finite(const nlohmann::json& value);

// Reading of one JSON number text (RFC 8259 grammar, nothing around it) into the value the
// canonical form writes: an integer without fraction or exponent that fits a signed 64-bit integer
// (negative) or an unsigned 64-bit integer (non-negative) stays an integer, every other number is
// the nearest double. Numbers beyond the double range are refused (NonFinite); numbers too small
// for it read as zero.
struct NumberRead {
    enum class Status { Ok, Malformed, NonFinite };
    Status status = Status::Malformed;
    nlohmann::json value;  // number_integer, number_unsigned or number_float when Ok
};
NumberRead read_number(std::string_view text);

}  // namespace zd::community
