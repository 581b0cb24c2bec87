/*
 * Writes a JSON value as canonical text, with members in key order, no spaces and a fixed spelling
 * for numbers, and reads number text into JSON values. canonical_json calls write_canonical, whose
 * Writer walks the value recursively, appends to one shared string and hands the first error
 * straight up. After an error that string holds partial output: canonical_json clears it, a direct
 * caller of write_canonical has to discard it. find_non_finite searches a value without writing
 * anything, and read_number checks the grammar before it converts.
 */
#include "community/canonical.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace zd::community {

using json = nlohmann::json;

namespace {

// 0: written as itself; 1: needs an escape.
constexpr std::array<std::uint8_t, 256> kEscape = [] {
    std::array<std::uint8_t, 256> t{};
    // Bytes from 0x80 up keep 0, so UTF-8 sequences are copied as they are, without a validity
    // check.
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}();

// Copies plain bytes in runs and cuts a run only at a byte that needs an escape. For a"b it
// appends a, then the escaped quote, and starts the next run at b.
void write_string(std::string_view s, std::string& out) {
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    for (; p != end; ++p) {
        // A plain char may be signed, and a byte above 0x7F would then give a negative table
        // index.
        const auto c = static_cast<unsigned char>(*p);
        if (!kEscape[c]) continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x09: out.append("\\t"); break;
            case 0x0A: out.append("\\n"); break;
            case 0x0C: out.append("\\f"); break;
            case 0x0D: out.append("\\r"); break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(esc, 6);
            }
        }
    }
    out.append(run, p);
    out.push_back('"');
}

template <class I>
void write_int(I v, std::string& out) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars has room enough.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

struct Writer {
    std::string& out;

    // Returns nothing on success, else the error message. `depth` is the number of containers
    // around `v`, so the container that would be number kCanonicalDepth in a nest is refused, even
    // when empty; scalars are not tested for depth.
    std::optional<std::string_view> value(const json& v, std::size_t depth) {
        switch (v.type()) {
            case json::value_t::object: {
                if (depth + 1 >= kCanonicalDepth) return kTooDeepMessage;
                // The object's map orders its keys with std::less<std::string>, which compares
                // bytes as unsigned char: that is already the canonical member order.
                const auto& obj = v.get_ref<const json::object_t&>();
                out.push_back('{');
                bool first = true;
                for (const auto& [k, member] : obj) {
                    if (!first) out.push_back(',');
                    first = false;
                    write_string(k, out);
                    out.push_back(':');
                    if (auto e = value(member, depth + 1)) return e;
                }
                out.push_back('}');
                return std::nullopt;
            }
            case json::value_t::array: {
                if (depth + 1 >= kCanonicalDepth) return kTooDeepMessage;
                const auto& arr = v.get_ref<const json::array_t&>();
                out.push_back('[');
                bool first = true;
                for (const auto& item : arr) {
                    if (!first) out.push_back(',');
                    first = false;
                    if (auto e = value(item, depth + 1)) return e;
                }
                out.push_back(']');
                return std::nullopt;
            }
            case json::value_t::string: write_string(v.get_ref<const std::string&>(), out); return std::nullopt;
            case json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return std::nullopt;
            case json::value_t::null: out.append("null"); return std::nullopt;
            case json::value_t::number_integer: write_int(v.get<std::int64_t>(), out); return std::nullopt;
            case json::value_t::number_unsigned: write_int(v.get<std::uint64_t>(), out); return std::nullopt;
            case json::value_t::number_float: {
                const double d = v.get<double>();
                if (!std::isfinite(d)) return kNonFiniteMessage;
                write_double(d, out);
                return std::nullopt;
            }
            case json::value_t::binary:
            case json::value_t::discarded:
                // Never produced by the JSON reader; written as the reader would see them.
                out.append("null");
                return std::nullopt;
        }
        return std::nullopt;
    }
};

}  // namespace

// Needs a finite value, which Writer checks first: the text of an infinity or a NaN has no
// exponent to split at.
void write_double(double d, std::string& out) {
    // Negative zero compares equal to 0.0 and so loses its sign here.
    if (d == 0.0) {
        out.append("0.0");
        return;
    }
    if (d < 0) {
        out.push_back('-');
        d = -d;
    }
    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]x".
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e_pos = sci.find('e');
    char digits[24];
    std::size_t n = 0;
    // Drops the point, leaving the digits and the power of ten of the first one: 1234.5 arrives as
    // 1.2345e+03 and gives digits 12345, n = 5 and exp = 3.
    for (std::size_t i = 0; i < e_pos; ++i)
        if (sci[i] != '.') digits[n++] = sci[i];
    int exp = 0;
    {
        std::string_view es = sci.substr(e_pos + 1);
        bool neg = es.front() == '-';
        // from_chars does not accept a leading plus, so the sign is taken off first and applied
        // afterwards.
        if (es.front() == '+' || es.front() == '-') es.remove_prefix(1);
        std::from_chars(es.data(), es.data() + es.size(), exp);
        if (neg) exp = -exp;
    }
    // Plain notation runs from 0.00001 up to just below 1e16; values outside use an exponent.
    if (exp >= -5 && exp <= 15) {
        if (exp >= 0) {
            const auto int_digits = static_cast<std::size_t>(exp) + 1;
            // 1500 has digits 15 and exp 3, so two zeros and ".0" follow; 1234.5 is split after
            // four digits. The ".0" keeps a whole float distinct from an integer.
            if (n <= int_digits) {
                out.append(digits, n);
                out.append(int_digits - n, '0');
                out.append(".0");
            } else {
                out.append(digits, int_digits);
                out.push_back('.');
                out.append(digits + int_digits, n - int_digits);
            }
        } else {
            out.append("0.");
            // 0.0025 has digits 25 and exp -3, so two zeros go before the digits.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, n);
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    // The exponent has a sign in both directions and no padding: 1e+16, 2.5e-7.
    out.push_back(exp < 0 ? '-' : '+');
    write_int(exp < 0 ? -exp : exp, out);
}

std::optional<std::string_view> write_canonical(const json& value, std::string& out) {
    Writer w{out};
    return w.value(value, 0);
}

CanonicalText canonical_json(const json& value) {
    CanonicalText r;
    if (auto e = write_canonical(value, r.text)) {
        r.error = std::string(*e);
        r.text.clear();
    }
    return r;
}

std::optional<std::string_view> find_non_finite(const json& value) {
    // An explicit stack takes the place of recursion, so deep nesting uses heap and not call
    // stack, and kCanonicalDepth does not apply.
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        switch (v->type()) {
            case json::value_t::object:
                for (const auto& [k, m] : v->get_ref<const json::object_t&>()) todo.push_back(&m);
                break;
            case json::value_t::array:
                for (const auto& m : v->get_ref<const json::array_t&>()) todo.push_back(&m);
                break;
            case json::value_t::number_float:
                if (!std::isfinite(v->get<double>())) return kNonFiniteMessage;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

NumberRead read_number(std::string_view text) {
    NumberRead r;
    // Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto digit = [&](std::size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
    const bool negative = i < n && text[i] == '-';
    if (negative) ++i;
    if (!digit(i)) return r;
    // A leading zero ends the integer part: in 012 the scan stops at the 1, and the end check
    // below refuses the text.
    if (text[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    bool integral = true;
    if (i < n && text[i] == '.') {
        integral = false;
        ++i;
        if (!digit(i)) return r;
        while (digit(i)) ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        integral = false;
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return r;
        while (digit(i)) ++i;
    }
    if (i != n) return r;

    const char* first = text.data();
    const char* last = text.data() + n;
    if (integral) {
        // The sign picks the type: text with a minus is stored as signed, the rest as unsigned.
        // 18446744073709551615 therefore stays exact, while 18446744073709551616 falls through to
        // a double.
        if (negative) {
            std::int64_t v = 0;
            auto res = std::from_chars(first, last, v);
            if (res.ec == std::errc() && res.ptr == last) {
                r.status = NumberRead::Status::Ok;
                r.value = json(static_cast<json::number_integer_t>(v));
                return r;
            }
        } else {
            std::uint64_t v = 0;
            auto res = std::from_chars(first, last, v);
            if (res.ec == std::errc() && res.ptr == last) {
                r.status = NumberRead::Status::Ok;
                r.value = json(static_cast<json::number_unsigned_t>(v));
                return r;
            }
        }
        // Out of the 64-bit range: read as a double below.
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the double range in either direction: strtod tells overflow (infinity) from
        // underflow (zero or a subnormal).
        std::string copy(text);
        // strtod needs a terminated string, which a view does not promise. 1e400 gives infinity
        // and is refused below; 1e-400 gives zero and is accepted.
        d = std::strtod(copy.c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != last) {
        return r;
    }
    if (!std::isfinite(d)) {
        r.status = NumberRead::Status::NonFinite;
        return r;
    }
    r.status = NumberRead::Status::Ok;
    r.value = json(static_cast<json::number_float_t>(d));
    return r;
}

}  // namespace zd::community
