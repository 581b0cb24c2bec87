#include "stored_ops.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "jsonutil.hpp"

namespace zd::stored_ops {

namespace {

// One below the reader's bound, so that every text taken here also reads.
constexpr std::size_t kMaxDepth = jsonutil::kStoredDepth - 1;

int lower_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of two to four bytes at `i`; 0 when ill-formed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    const unsigned char c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return continuation(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && continuation(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    }
    return 0;
}

// The text of a string in written form (its escapes already checked).
std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        switch (raw[++i]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                out += static_cast<char>((raw[i + 3] - '0') * 16 + lower_hex(raw[i + 4]));
                i += 4;
                break;
            default: out += raw[i]; break;  // '"' or '\\'
        }
    }
    return out;
}

// a < b by unsigned bytes, as the document's maps order their keys. Inline: keys are short.
bool ascending(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Bytes written as they are inside a string: ASCII from the space on, but '"' and '\\'.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// A recursive reader that accepts exactly the writer's compact output.
class Written {
public:
    // With `paths`, the path of each operation is kept there (its segments unescaped) as it is read.
    explicit Written(std::string_view text, std::vector<std::vector<std::string>>* paths = nullptr)
        : s_(text), paths_(paths) {}

    std::optional<std::size_t> list() {
        std::size_t count = 0;
        if (!chr('[')) return std::nullopt;
        if (!chr(']')) {
            do {
                if (!op()) return std::nullopt;
                ++count;
            } while (chr(','));
            if (!chr(']')) return std::nullopt;
        }
        if (i_ != s_.size()) return std::nullopt;
        return count;
    }

private:
    bool lit(std::string_view word) {
        if (s_.compare(i_, word.size(), word) != 0) return false;
        i_ += word.size();
        return true;
    }
    bool chr(char c) {
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    // {"op":"set","path":[...],"value":V(,"after":null|"id")}, {"op":"del","path":[...]} or
    // {"op":"order","path":[...],"ids":[...]}; the list is level 1, the operation level 2.
    bool op() {
        enum { Set, Del, Order } tag;
        if (lit(R"({"op":"set","path":)")) tag = Set;
        else if (lit(R"({"op":"del","path":)")) tag = Del;
        else if (lit(R"({"op":"order","path":)")) tag = Order;
        else return false;
        if (!strings(paths_)) return false;
        if (tag == Set) {
            if (!lit(R"(,"value":)") || !value(2)) return false;
            if (lit(R"(,"after":)") && !lit("null")) {
                std::string_view raw;
                bool escaped = false;
                if (!string(raw, escaped)) return false;
            }
        } else if (tag == Order) {
            if (!lit(R"(,"ids":)") || !strings()) return false;
        }
        return chr('}');
    }

    // An array of strings (level 3), kept as one more entry of `into` when given.
    bool strings(std::vector<std::vector<std::string>>* into = nullptr) {
        if (!chr('[')) return false;
        std::vector<std::string>* kept = nullptr;
        if (into) kept = &into->emplace_back();
        if (chr(']')) return true;
        do {
            std::string_view raw;
            bool escaped = false;
            if (!string(raw, escaped)) return false;
            if (kept) kept->push_back(escaped ? unescape(raw) : std::string(raw));
        } while (chr(','));
        return chr(']');
    }

    // Any value inside a container at level `depth`.
    bool value(std::size_t depth) {
        switch (peek()) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': {
                std::string_view raw;
                bool escaped = false;
                return string(raw, escaped);
            }
            case 't': return lit("true");
            case 'f': return lit("false");
            case 'n': return lit("null");
            default: return number();
        }
    }

    bool array(std::size_t depth) {
        if (depth > kMaxDepth) return false;
        ++i_;
        if (chr(']')) return true;
        do {
            if (!value(depth)) return false;
        } while (chr(','));
        return chr(']');
    }

    // Members with keys strictly ascending by their bytes, as the document's maps keep them.
    bool object(std::size_t depth) {
        if (depth > kMaxDepth) return false;
        ++i_;
        if (chr('}')) return true;
        std::string decoded[2];  // unescaped keys: this one and the one before
        int slot = 0;
        std::string_view previous;
        bool first = true;
        do {
            std::string_view raw;
            bool escaped = false;
            if (!string(raw, escaped)) return false;
            std::string_view key = raw;
            if (escaped) {
                decoded[slot] = unescape(raw);
                key = decoded[slot];
                slot ^= 1;
            }
            if (!first && !ascending(previous, key)) return false;
            previous = key;
            first = false;
            if (!chr(':') || !value(depth)) return false;
        } while (chr(','));
        return chr('}');
    }

    // A string as the writer escapes it: only '"', '\\' and the control characters, the usual
    // ones by their short escapes and the others as lower-case \u00XX; everything else as
    // well-formed UTF-8.
    bool string(std::string_view& raw, bool& escaped) {
        if (!chr('"')) return false;
        const std::size_t start = i_;
        while (i_ < s_.size()) {
            // The common run of plain ASCII first.
            while (i_ < s_.size() && kPlain[static_cast<unsigned char>(s_[i_])]) ++i_;
            if (i_ >= s_.size()) break;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                raw = s_.substr(start, i_ - start);
                ++i_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                switch (i_ + 1 < s_.size() ? s_[i_ + 1] : '\0') {
                    case '"':
                    case '\\':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't': i_ += 2; continue;
                    case 'u': {
                        if (i_ + 6 > s_.size() || s_.compare(i_ + 2, 2, "00") != 0) return false;
                        const char high = s_[i_ + 4];
                        const int low = lower_hex(s_[i_ + 5]);
                        if ((high != '0' && high != '1') || low < 0) return false;
                        const int code = (high - '0') * 16 + low;
                        if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
                        i_ += 6;
                        continue;
                    }
                    default: return false;
                }
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++i_;
                continue;
            }
            const std::size_t n = utf8_length(s_, i_);
            if (n == 0) return false;
            i_ += n;
        }
        return false;
    }

    // A number exactly as the writer puts the value the reader makes of it: integers within 64
    // bits without leading zeros (and never "-0"), other numbers in the shortest form that reads
    // back to the same double.
    bool number() {
        const std::size_t start = i_;
        const auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ > from;
        };
        chr('-');
        if (chr('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return false;
        }
        bool integer = true;
        if (chr('.')) {
            integer = false;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digits()) return false;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (integer) {
            // Beyond 64 bits the reader makes a double of it, which is written otherwise.
            if (*first == '-') {
                std::int64_t v = 0;
                const auto r = std::from_chars(first, last, v);
                return r.ec == std::errc() && r.ptr == last && v != 0;
            }
            std::uint64_t v = 0;
            const auto r = std::from_chars(first, last, v);
            return r.ec == std::errc() && r.ptr == last;
        }
        const std::string_view token(first, static_cast<std::size_t>(last - first));
        // Documents repeat their numbers: a token found in written form before is again.
        Seen* seen = nullptr;
        if (token.size() <= Seen::kMax) {
            std::size_t h = token.size();
            for (char c : token) h = h * 31 + static_cast<unsigned char>(c);
            seen = &seen_[h % seen_.size()];
            if (seen->len == token.size() && std::equal(first, last, seen->text)) return true;
        }
        double v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last) return false;
        // The writer's own shortest form (the serializer writes doubles with it).
        char buf[64];
        const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
        if (std::string_view(buf, static_cast<std::size_t>(end - buf)) != token) return false;
        if (seen) {
            std::memcpy(seen->text, first, token.size());
            seen->len = token.size();
        }
        return true;
    }

    struct Seen {
        static constexpr std::size_t kMax = 24;
        char text[kMax];
        std::size_t len = 0;
    };
    std::array<Seen, 64> seen_{};

    std::string_view s_;
    std::vector<std::vector<std::string>>* paths_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<std::size_t> written_count(std::string_view text) { return Written(text).list(); }

std::optional<std::vector<std::vector<std::string>>> written_paths(std::string_view text) {
    std::vector<std::vector<std::string>> paths;
    if (!Written(text, &paths).list()) return std::nullopt;
    return paths;
}

}  // namespace zd::stored_ops
