// What a JSON text costs in memory once read into a tree (nlohmann::json with its maps, vectors
// and strings), found by one pass over the text without building anything: the charge a decode
// takes from the memory budget before it starts. An upper bound for the texts this server reads
// (checked against the allocator in the tests), within a small factor of the real cost.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zd::jsonutil {

// Fed the text in pieces as it arrives; any split is allowed. Text that is not JSON is counted
// as far as it goes (its decode fails anyway).
class TreeCost {
public:
    void feed(std::string_view piece);
    // Bytes of the tree of everything fed so far, and of the reader's copy of the longest string
    // while it reads it.
    std::uint64_t bytes() const noexcept { return bytes_ + longest_; }
    // The tree alone, without the reader's copy of its longest string.
    std::uint64_t tree_bytes() const noexcept { return bytes_; }

private:
    enum class In : std::uint8_t { Value, Key, String, Scalar };
    void value_slot();
    void string_done();

    std::uint64_t bytes_ = 16;  // the root value
    std::vector<bool> arrays_;  // open containers, innermost last: true for an array
    In in_ = In::Value;
    bool key_string_ = false;  // the string being read is a member's name
    bool escape_ = false;
    std::uint64_t string_len_ = 0;
    std::uint64_t longest_ = 0;
};

std::uint64_t tree_cost(std::string_view text);

// The size of a document as the server holds it: its compact text (the bytes of
// dump(-1, ' ', false, replace)) and its tree as TreeCost measures it on that text (without the
// reader's copy of the longest string). Found from either form: document_size(tree) equals
// text_document_size(text) for a tree read from that text (invalid UTF-8 aside, whose replacement is
// counted as the bytes it replaces). Sums of parts add: a member or an element counted with
// member_size or element_size adds exactly that to the document that gains it.
struct DocumentSize {
    std::uint64_t text = 0;
    std::uint64_t tree = 0;
    std::uint64_t total() const noexcept { return text + tree; }
    DocumentSize& operator+=(const DocumentSize& o) noexcept {
        text += o.text;
        tree += o.tree;
        return *this;
    }
};
DocumentSize text_document_size(std::string_view text);
DocumentSize document_size(const nlohmann::json& document);
// True when freeing the tree takes no time worth moving elsewhere: at most a few thousand values
// and a megabyte of text. Looks at no more of it than that.
bool quick_to_free(const nlohmann::json& value);

// A member of an object, with its separator: `"key":value,`.
DocumentSize member_size(std::string_view key, const nlohmann::json& value);
// An element of an array, with its separator: `value,`.
DocumentSize element_size(const nlohmann::json& value);

}  // namespace zd::jsonutil
