// Stored operation lists read without building them: answers splice a stored text when it is
// byte for byte what writing the operations it reads as gives, which the server's own writes
// always are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace zd::stored_ops {

// The number of operations when `text` is exactly ops::ops_text(ops::parse_ops(text)): the
// compact form with members in the written order, sorted object keys, escapes and numbers as
// the JSON writer puts them, and nesting within the stored bound. None for any other text
// (the caller then reads it the long way). One pass, no allocation for ordinary texts.
std::optional<std::size_t> written_count(std::string_view text);

// The path of each operation of a text that written_count takes, as its segments, read in the same
// pass without building the values; none for any other text.
std::optional<std::vector<std::vector<std::string>>> written_paths(std::string_view text);

}  // namespace zd::stored_ops
