/*
 * Checks and rewrites what users send to the catalogue: kinds and licences by exact lookup in
 * constant tables, tags and search text by walking UTF-8 one code point at a time. Tags are
 * trimmed, lower-cased, joined and then checked, and a fault comes back as a message in the result
 * instead of an exception. Tags and search pieces share is_alnum as their test for letters and
 * digits, so changing it changes both. No mutable state is kept, so calls may come in any order.
 */
#include "community/catalog.hpp"

#include <algorithm>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "unicode.hpp"

namespace zd::community {

namespace {

// Unicode Alphabetic, or a number category (Nd, Nl, No).
bool is_alnum(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    // Alphabetic is wider than the letter categories and also covers, for example, many Indic
    // vowel signs. The category test below adds decimal digits of other scripts and numbers such
    // as "²" (No).
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto mask = U_GET_GC_MASK(cp);
    return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Full Unicode lowercase mapping (root locale); ill-formed input comes back with U+FFFD.
std::string to_lower(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // ICU's string functions work on UTF-16, so code points from 0x10000 up are split into
    // surrogate pairs: U+10400 becomes D801 DC00.
    std::u16string src;
    for (std::size_t i = 0; i < text.size();) {
        auto d = unicode::decode(text, i);
        i += d.len;
        if (d.cp < 0x10000) {
            src.push_back(static_cast<char16_t>(d.cp));
        } else {
            src.push_back(static_cast<char16_t>(0xD800 + ((d.cp - 0x10000) >> 10)));
            src.push_back(static_cast<char16_t>(0xDC00 + ((d.cp - 0x10000) & 0x3FF)));
        }
    }
    // Lower-casing can lengthen a text, so the buffer starts larger than the source. If it is
    // still too small, ICU reports the length it needs and the second call uses exactly that.
    std::u16string dst(src.size() * 3 + 4, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                               reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dst.assign(static_cast<std::size_t>(len), u'\0');
        // ICU functions return at once when the error code passed in already holds a failure, so
        // it must be reset before the retry.
        err = U_ZERO_ERROR;
        len = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                           reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    }
    if (U_FAILURE(err)) return std::string(text);
    std::string out;
    out.reserve(static_cast<std::size_t>(len));
    for (int32_t i = 0; i < len; ++i) {
        char32_t c = dst[static_cast<std::size_t>(i)];
        // Pairs are joined again before writing UTF-8: D801 DC28 gives 0x10000 + (1 << 10) + 0x28
        // = U+10428. The extra step of `i` keeps the low half from being written a second time.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < len) {
            char32_t lo = dst[static_cast<std::size_t>(i) + 1];
            if (lo >= 0xDC00 && lo < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        unicode::append_utf8(out, c);
    }
    return out;
}

bool printable(char32_t c) noexcept {
    if (c == ' ') return true;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_C_MASK | U_GC_Z_MASK)) == 0;
}

// The text in quotation marks with quote, backslash and non-printable characters escaped.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto d = unicode::decode(text, i);
        i += d.len;
        switch (d.cp) {
            // Each `continue` here goes on with the outer loop, so a character escaped by name
            // skips the general output below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (printable(d.cp)) {
            unicode::append_utf8(out, d.cp);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(d.cp));
            out += buf;
        }
    }
    out += '"';
    return out;
}

}  // namespace

bool is_kind(std::string_view kind) noexcept {
    return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
}

const std::string& kind_message() {
    // Built from KINDS on the first call, so the message follows the table. The static lives until
    // the program ends, and the returned reference stays valid with it.
    static const std::string msg = [] {
        std::string m = "kind must be one of ";
        for (std::size_t i = 0; i < KINDS.size(); ++i) {
            if (i) m += ", ";
            m += KINDS[i];
        }
        return m;
    }();
    return msg;
}

// The three flags are positional: share_alike, non_commercial, attribution. Swapping two of them
// still compiles but changes what remix_license_ok allows.
const std::array<License, 6> LICENSES = {{
    {"CC0-1.0", "CC0 1.0 (public domain)", "https://creativecommons.org/publicdomain/zero/1.0/", false, false, false},
    {"CC-BY-4.0", "CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/", false, false, true},
    {"CC-BY-SA-4.0", "CC BY-SA 4.0", "https://creativecommons.org/licenses/by-sa/4.0/", true, false, true},
    {"CC-BY-NC-4.0", "CC BY-NC 4.0", "https://creativecommons.org/licenses/by-nc/4.0/", false, true, true},
    {"CC-BY-NC-SA-4.0", "CC BY-NC-SA 4.0", "https://creativecommons.org/licenses/by-nc-sa/4.0/", true, true, true},
    {"MIT", "MIT (code: scripts, plugins)", "https://opensource.org/licenses/MIT", false, false, true},
}};

// The pointer refers to a row of LICENSES, so callers must not free it, and null means the id is
// unknown.
const License* license(std::string_view id) noexcept {
    for (const auto& l : LICENSES)
        if (l.id == id) return &l;
    return nullptr;
}

nlohmann::ordered_json license_json(const License& l) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // output; plain json would sort the keys.
    nlohmann::ordered_json j;
    j["id"] = l.id;
    j["name"] = l.name;
    j["url"] = l.url;
    j["share_alike"] = l.share_alike;
    j["non_commercial"] = l.non_commercial;
    j["attribution"] = l.attribution;
    return j;
}

bool remix_license_ok(const License& parent, const License& child) noexcept {
    // Share-alike must be tested first: CC-BY-NC-SA-4.0 carries both flags, and the second rule
    // alone would let its remix go out under CC-BY-NC-4.0. Under that second rule a CC-BY-NC-4.0
    // parent accepts itself or CC-BY-NC-SA-4.0.
    if (parent.share_alike) return parent.id == child.id;
    if (parent.non_commercial) return child.non_commercial;
    return true;
}

TagList normalize_tags(const std::vector<std::string>& tags) {
    TagList out;
    for (const auto& raw : tags) {
        std::string_view t = unicode::trim_white_space(raw);
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        const std::string lower = to_lower(t);
        // Split at runs of white space (ends included) and join the pieces with "-".
        std::string tag;
        // A dash is only noted when white space follows a piece and is written when the next piece
        // begins, so neither end of the tag gains one. "# Neon  Glow" loses its "#", is
        // lower-cased to " neon  glow" and becomes "neon-glow".
        bool in_piece = false, pending_dash = false;
        for (std::size_t i = 0; i < lower.size();) {
            auto d = unicode::decode(lower, i);
            if (unicode::is_white_space(d.cp)) {
                if (in_piece) pending_dash = true;
                in_piece = false;
            } else {
                if (pending_dash) tag.push_back('-');
                pending_dash = false;
                in_piece = true;
                tag.append(lower, i, d.len);
            }
            i += d.len;
        }
        // Entries that are empty or hold only "#" and white space are dropped silently and are not
        // a fault.
        if (tag.empty()) continue;
        std::size_t chars = 0;
        bool valid = true;
        for (std::size_t i = 0; i < tag.size();) {
            auto d = unicode::decode(tag, i);
            i += d.len;
            ++chars;
            // Runs on the lower-cased and joined tag, so the limit of 32 counts code points of the
            // stored form, inserted dashes included. U+FFFD, left by to_lower for ill-formed
            // input, is neither letter nor digit and fails here.
            const bool ok_char = d.status == unicode::Decoded::Status::Ok &&
                                 (d.cp == '-' || d.cp == '_' || is_alnum(d.cp));
            if (!ok_char || chars > 32) {
                valid = false;
                break;
            }
        }
        if (!valid) {
            out.tags.clear();
            out.error = "invalid tag " + debug_quote(tag) + " (letters, digits, - and _, at most 32 characters)";
            return out;
        }
        if (std::find(out.tags.begin(), out.tags.end(), tag) == out.tags.end()) out.tags.push_back(std::move(tag));
    }
    // Counted after repeats are dropped, so thirteen entries with one repeat among them still
    // pass.
    if (out.tags.size() > 12) {
        out.tags.clear();
        out.error = "at most 12 tags";
    }
    return out;
}

std::optional<std::string> filter_tag(std::string_view raw) {
    std::string_view t = unicode::trim_white_space(raw);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    // Tested after the "#" signs are gone, so "##" gives none while "##Neon" gives "neon".
    if (t.empty()) return std::nullopt;
    return to_lower(t);
}

std::optional<std::string> fts_query(std::string_view text) {
    std::string out;
    int pieces = 0;
    std::size_t i = 0;
    while (i < text.size() && pieces < 8) {
        // Skip separators.
        auto d = unicode::decode(text, i);
        if (d.status != unicode::Decoded::Status::Ok || !is_alnum(d.cp)) {
            i += d.len;
            continue;
        }
        // One piece: a run of letters and digits, of which the first 64 are kept.
        if (pieces) out.push_back(' ');
        out.push_back('"');
        std::size_t chars = 0;
        // Starts again at the character just accepted, so a quoted term is never empty. Characters
        // past the 64th are still consumed; otherwise the rest of a long word would start a new
        // piece.
        while (i < text.size()) {
            d = unicode::decode(text, i);
            if (d.status != unicode::Decoded::Status::Ok || !is_alnum(d.cp)) break;
            if (chars < 64) out.append(text.substr(i, d.len));
            ++chars;
            i += d.len;
        }
        out += "\"*";
        ++pieces;
    }
    if (!pieces) return std::nullopt;
    return out;
}

}  // namespace zd::community
