// Content type of uploaded bytes, decided from the leading bytes only (never from a
// client-supplied name or header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zd::sniff {

// Most leading bytes any test looks at: the JSON test reads a 3-byte byte-order mark plus a
// 4096-byte window; every binary signature needs at most 12. Callers that collect a prefix
// across chunks need not keep more than this.
inline constexpr std::size_t kJsonWindow = 4096;
inline constexpr std::size_t kSniffBytes = 3 + kJsonWindow;

// The content type of a file starting with `bytes` (any length, including zero), or none.
// The returned text is static.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> bytes);

// True when `bytes` look like the start of a JSON object or array (within the window).
bool looks_like_json(std::span<const std::uint8_t> bytes);

}  // namespace zd::sniff
