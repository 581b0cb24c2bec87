// The catalogue's shared rules: the item kinds, the licence table with the remix licence rule, tag
// normalisation and the full-text query built from a user's search text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zd::community {

// The nine item kinds, in the order used in messages; matched exactly.
inline constexpr std::array<std::string_view, 9> KINDS = {"pattern", "palette", "picture", "rig",    "profile",
                                                          "preset",  "script",  "plugin",  "show"};
bool is_kind(std::string_view kind) noexcept;
// "kind must be one of pattern, palette, ..., show"
const std::string& kind_message();

struct License {
    std::string_view id;  // SPDX identifier, as stored and as sent by clients
    std::string_view name;
    std::string_view url;
    bool share_alike;
    bool non_commercial;
    bool attribution;
};

// The six licences, in the order the catalogue lists them.
extern const std::array<License, 6> LICENSES;

// The row whose id equals `id` byte for byte, or none.
const License* license(std::string_view id) noexcept;

// {"id", "name", "url", "share_alike", "non_commercial", "attribution"} in that order.
nlohmann::ordered_json license_json(const License& l);

// Whether a remix under `child` may derive from an item under `parent`.
bool remix_license_ok(const License& parent, const License& child) noexcept;

// Tags as stored: lowercase, letters, digits, "-" and "_", 1..32 characters, at most 12, without
// repeats, in the order first given. Returns the tags or the message of the first fault.
struct TagList {
    std::vector<std::string> tags;
    std::string error;
    bool ok() const noexcept { return error.empty(); }
};
TagList normalize_tags(const std::vector<std::string>& tags);

// The tag of a list filter: white space trimmed at both ends, then every leading "#" removed (the
// trim is not repeated), then lower-cased. None when nothing is left.
std::optional<std::string> filter_tag(std::string_view raw);

// The FTS5 match expression for a search text: up to 8 pieces of letters and digits, each cut to
// 64 characters and written as a quoted prefix term ("neon"* "glow"*). None when the text holds
// no such piece. Operators and quotes can never come through from the search text.
std::optional<std::string> fts_query(std::string_view text);

}  // namespace zd::community
