#include "json_cost.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace zd::jsonutil {

namespace {

// Sizes of the tree's parts on this platform (x86-64, libstdc++, glibc): every heap block costs
// its request rounded up to 16 with 8 bytes of header, 32 at least.
// Blocks from 128 KiB on are pages of their own.
constexpr std::uint64_t block(std::uint64_t n) {
    if (n >= (std::uint64_t{128} << 10)) return (n + 16 + 4095) / 4096 * 4096;
    return n + 8 <= 32 ? 32 : (n + 8 + 15) / 16 * 16;
}
// A member of an object: the map node holds the links, the key and the value.
constexpr std::uint64_t kMember = block(32 + 32 + 16);
// An element of an array: its value in the vector, whose capacity may be twice its size.
constexpr std::uint64_t kElement = 2 * 16;
constexpr std::uint64_t kObject = block(48);
constexpr std::uint64_t kArray = block(24) + 16;
constexpr std::uint64_t kString = block(32);
// Text longer than this lives in a block of its own; shorter text inside the string.
constexpr std::uint64_t kInline = 15;

constexpr std::uint64_t text_block(std::uint64_t len) { return len > kInline ? block(len + 1) : 0; }

}  // namespace

void TreeCost::value_slot() {
    // The root's value is counted from the start; a container's members and elements here.
    if (arrays_.empty()) return;
    bytes_ += arrays_.back() ? kElement : kMember;
}

void TreeCost::string_done() {
    bytes_ += text_block(string_len_);
    if (!key_string_) bytes_ += kString;
    if (string_len_ > kInline) longest_ = std::max(longest_, text_block(string_len_));
    in_ = In::Value;
}

void TreeCost::feed(std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) {
        if (in_ == In::String) {
            // Most bytes are inside strings: skip to the next quote or escape.
            if (escape_) {
                escape_ = false;
                ++string_len_;
                ++p;
                continue;
            }
            const char* q = p;
            while (q < end && *q != '"' && *q != '\\') ++q;
            string_len_ += static_cast<std::uint64_t>(q - p);
            p = q;
            if (p == end) break;
            if (*p == '\\') {
                escape_ = true;
                ++p;
                continue;
            }
            ++p;  // the closing quote
            string_done();
            continue;
        }
        const char c = *p++;
        if (in_ == In::Scalar) {
            // A number or literal goes on until a delimiter; it lives inside its value.
            if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ':') in_ = In::Value;
            else continue;
        }
        switch (c) {
            case '{':
                value_slot();
                bytes_ += kObject;
                arrays_.push_back(false);
                in_ = In::Key;
                break;
            case '[':
                value_slot();
                bytes_ += kArray;
                arrays_.push_back(true);
                in_ = In::Value;
                break;
            case '}':
            case ']':
                if (!arrays_.empty()) arrays_.pop_back();
                in_ = In::Value;
                break;
            case ',':
                in_ = (!arrays_.empty() && !arrays_.back()) ? In::Key : In::Value;
                break;
            case ':': in_ = In::Value; break;
            case '"':
                // A member's name costs its node (counted with its value) and its text.
                key_string_ = in_ == In::Key;
                if (!key_string_) value_slot();
                string_len_ = 0;
                in_ = In::String;
                break;
            case ' ':
            case '\n':
            case '\r':
            case '\t': break;
            default:
                value_slot();
                in_ = In::Scalar;
                break;
        }
    }
}

std::uint64_t tree_cost(std::string_view text) {
    TreeCost cost;
    cost.feed(text);
    return cost.bytes();
}

namespace {

using nlohmann::json;

// A string as the compact text writes it, and the length TreeCost counts for it: each escape
// sequence counts one byte less than it is written (\uXXXX five).
struct StringSize {
    std::uint64_t text = 2;
    std::uint64_t counted = 0;
};
StringSize string_size(std::string_view s) {
    StringSize out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++out.text;
            ++out.counted;
        } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            out.text += 2;
            ++out.counted;
        } else {
            out.text += 6;
            out.counted += 5;
        }
    }
    return out;
}

std::uint64_t digits(std::uint64_t v) {
    std::uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// A value without its slot in a container (or the root's 16 bytes).
DocumentSize value_size(const json& value) {
    DocumentSize out;
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        switch (v->type()) {
            case json::value_t::object: {
                const auto& obj = v->get_ref<const json::object_t&>();
                out.text += 2 + (obj.empty() ? 0 : obj.size() - 1);
                out.tree += kObject;
                for (const auto& [key, child] : obj) {
                    const StringSize k = string_size(key);
                    out.text += k.text + 1;
                    out.tree += kMember + text_block(k.counted);
                    todo.push_back(&child);
                }
                break;
            }
            case json::value_t::array: {
                const auto& arr = v->get_ref<const json::array_t&>();
                out.text += 2 + (arr.empty() ? 0 : arr.size() - 1);
                out.tree += kArray + arr.size() * kElement;
                for (const auto& child : arr) todo.push_back(&child);
                break;
            }
            case json::value_t::string: {
                const StringSize s = string_size(v->get_ref<const std::string&>());
                out.text += s.text;
                out.tree += kString + text_block(s.counted);
                break;
            }
            case json::value_t::number_unsigned: out.text += digits(v->get<std::uint64_t>()); break;
            case json::value_t::number_integer: {
                const std::int64_t i = v->get<std::int64_t>();
                out.text += i < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(i)) : digits(static_cast<std::uint64_t>(i));
                break;
            }
            case json::value_t::boolean: out.text += v->get<bool>() ? 4 : 5; break;
            case json::value_t::null:
            case json::value_t::discarded: out.text += 4; break;
            default: out.text += v->dump().size(); break;  // a floating-point number
        }
    }
    return out;
}

}  // namespace

bool quick_to_free(const json& value) {
    constexpr std::size_t kValues = 4096;
    constexpr std::size_t kText = std::size_t{1} << 20;
    std::size_t values = 0;
    std::size_t text = 0;
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        if (++values > kValues) return false;
        if (v->is_string()) text += v->get_ref<const std::string&>().size();
        else if (v->is_binary()) text += v->get_binary().size();
        else if (v->is_object()) {
            for (const auto& [key, child] : v->get_ref<const json::object_t&>()) {
                if (todo.size() + values > kValues) return false;
                text += key.size();
                todo.push_back(&child);
            }
        } else if (v->is_array()) {
            const auto& arr = v->get_ref<const json::array_t&>();
            if (arr.size() + todo.size() + values > kValues) return false;
            for (const json& child : arr) todo.push_back(&child);
        }
        if (text > kText) return false;
    }
    return true;
}

DocumentSize text_document_size(std::string_view text) {
    TreeCost cost;
    cost.feed(text);
    return DocumentSize{text.size(), cost.tree_bytes()};
}

DocumentSize document_size(const json& document) {
    DocumentSize out = value_size(document);
    out.tree += 16;
    return out;
}

DocumentSize member_size(std::string_view key, const json& value) {
    const StringSize k = string_size(key);
    DocumentSize out = value_size(value);
    out.text += k.text + 2;
    out.tree += kMember + text_block(k.counted);
    return out;
}

DocumentSize element_size(const json& value) {
    DocumentSize out = value_size(value);
    out.text += 1;
    out.tree += kElement;
    return out;
}

}  // namespace zd::jsonutil
