#include "sniff.hpp"

#include <algorithm>
#include <array>

#include "unicode.hpp"

namespace zd::sniff {
namespace {

using Bytes = std::span<const std::uint8_t>;

// True when `bytes` holds `sig` at `offset`; the caller has checked the minimum length.
template <std::size_t N>
bool at(Bytes bytes, std::size_t offset, const char (&sig)[N]) {
    constexpr std::size_t n = N - 1;  // without the terminating NUL
    if (bytes.size() < offset + n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[offset + i] != static_cast<std::uint8_t>(sig[i])) return false;
    return true;
}

bool is_json_space(std::uint8_t b) { return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D; }

}  // namespace

bool looks_like_json(Bytes bytes) {
    if (at(bytes, 0, "\xEF\xBB\xBF")) bytes = bytes.subspan(3);
    if (bytes.empty()) return false;
    // Bounded so that sniffing a large upload costs the same as a small one.
    const Bytes window = bytes.first(std::min(bytes.size(), kJsonWindow));
    const auto first = std::find_if_not(window.begin(), window.end(), is_json_space);
    if (first == window.end()) return false;
    if (*first != '{' && *first != '[') return false;
    if (std::find(window.begin(), window.end(), std::uint8_t{0}) != window.end()) return false;
    // A character cut by the window's end (or by a short prefix) is still text.
    return unicode::check_utf8(window) != unicode::Validity::Invalid;
}

std::optional<std::string_view> sniff(Bytes b) {
    const std::size_t n = b.size();
    if (n >= 8 && at(b, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (n >= 3 && at(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (n >= 6 && (at(b, 0, "GIF87a") || at(b, 0, "GIF89a"))) return "image/gif";
    if (n >= 12 && at(b, 0, "RIFF") && at(b, 8, "WAVE")) return "audio/wav";
    if (n >= 12 && at(b, 0, "RIFF") && at(b, 8, "WEBP")) return "image/webp";
    if (n >= 4 && at(b, 0, "OggS")) return "audio/ogg";
    if (n >= 4 && at(b, 0, "fLaC")) return "audio/flac";
    if (n >= 3 && at(b, 0, "ID3")) return "audio/mpeg";
    // MPEG audio frame sync; layer bits 00 are reserved, so they do not count.
    if (n >= 2 && b[0] == 0xFF && b[1] >= 0xE0 && (b[1] & 0x06) != 0) return "audio/mpeg";
    if (n >= 12 && at(b, 4, "ftyp")) return "audio/mp4";
    if (n >= 4 && (at(b, 0, "PK\x03\x04") || at(b, 0, "PK\x05\x06"))) return "application/zip";
    if (looks_like_json(b)) return "application/json";
    return std::nullopt;
}

}  // namespace zd::sniff
