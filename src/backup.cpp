// Backup snapshots: the manifest, error wording and hashing, creation, retention, verification
// and restore.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "backup.hpp"
#include "crypto.hpp"
#include "private_files.hpp"

namespace zd::backup {

// Joins a context and a cause as "context: cause". fail_os and many of the failure texts below are
// built on it, so the wording of an error is settled by the context string at the call site.
std::string io(std::string_view context, std::string_view cause) {
    std::string out(context);
    out += ": ";
    out += cause;
    return out;
}

// Renders errno 2 as "No such file or directory (os error 2)". Callers that clean up before
// reporting must save errno first, because a later system call may overwrite it.
std::string os_error(int errnum) {
    return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

// Streams the file through the hash in 64 KiB pieces, so memory use does not grow with file size.
// The size returned is the number of bytes actually read, not what stat reports, so hash and size
// describe the same bytes. An empty file gives the hash of no bytes and size 0.
Result<FileEntry> sha256_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<FileEntry>::fail(path.string() + ": " + os_error(errno));
    std::vector<char> buf(65536);
    crypto::Sha256 h;
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // Saved before close(), which may set errno itself and would then hide the cause of
            // the failed read.
            int e = errno;
            ::close(fd);
            return Result<FileEntry>::fail("read: " + os_error(e));
        }
        if (n == 0) break;
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return FileEntry{h.finish_hex(), total};
}

// --- UTC stamps -----------------------------------------------------------------------------

namespace {

// Calendar date as civil_from_days returns it: month 1-12 and day 1-31. The year is 64-bit because
// a large millisecond stamp reaches years far beyond four digits.
struct Civil {
    std::int64_t y;
    unsigned m, d;
};

// Proleptic Gregorian date of a day number (0 = 1970-01-01).
Civil civil_from_days(std::int64_t z) {
    // Moves the origin from 1970-01-01 to 0000-03-01. With years starting in March the leap day is
    // the last day of a year, so the month arithmetic below needs no leap-year case. Day 0 becomes
    // 719468, which gives era 4, doe 135080, yoe 369, doy 306 and mp 10, and so 1970-01-01.
    z += 719468;
    // C++ division truncates towards zero, so negative day numbers are shifted first to get a
    // floor. An era is 400 years or 146097 days, after which the Gregorian calendar repeats.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11). The 153 comes from the five-month run of
    // 31, 30, 31, 30 and 31 days, which repeats from March.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the previous March-based year, so the calendar year is one
    // higher for them. In the day 0 example y is 1969 and m is 1, giving 1970.
    return Civil{y + (m <= 2), m, d};
}

// Inverse of civil_from_days, using the same March-based year and 400-year era. For 1970-01-01 it
// computes y 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0. The
// month must be 1-12, which parse_stamp checks before calling.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// Formats milliseconds since the epoch as YYYYMMDDTHHMMSSZ, dropping the fraction of a second. For
// 1700000000000 the day number is 19675 with 80000 seconds left over, which prints
// 20231114T221320Z. Fixed widths make the text sort in time order as long as the year has four
// digits.
std::string utc_stamp(std::int64_t ms) {
    // Times before 1970 collapse to the epoch, so the remainder below cannot be negative and break
    // the two-digit fields.
    if (ms < 0) ms = 0;
    const std::int64_t secs = ms / 1000;
    const std::int64_t days = secs / 86400;
    const std::int64_t rem = secs % 86400;
    const Civil c = civil_from_days(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04" PRId64 "%02u%02uT%02d%02d%02dZ", c.y, c.m, c.d, static_cast<int>(rem / 3600),
                  static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
    return buf;
}

// The name must stay in step with parse_stamp, which retention uses to recognise snapshots: four
// prefix characters plus a 16-character stamp, 20 in total. Stamp 0 gives "zdc-19700101T000000Z".
std::string snapshot_name(std::int64_t ms) { return "zdc-" + utc_stamp(ms); }

namespace {

// A whole fixed-width field as a signed decimal: digits, or one leading sign and digits.
std::optional<std::int64_t> field(std::string_view s) {
    std::size_t i = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        i = 1;
    }
    // Covers both an empty field and a lone sign, which have no digits to read.
    if (i == s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        // There is no overflow check; the callers pass at most four characters, so the value stays
        // far inside 64 bits.
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

}  // namespace

// Reads a name made by snapshot_name back into a day number and a second count. The exact length
// also keeps names ending in ".partial" out, so an unfinished snapshot is not taken for a finished
// one. A year of five or more digits makes the name too long and is refused.
std::optional<Stamp> parse_stamp(std::string_view name) {
    if (name.size() != 20 || !name.starts_with("zdc-") || name[12] != 'T' || name[19] != 'Z') return std::nullopt;
    auto y = field(name.substr(4, 4)), mo = field(name.substr(8, 2)), d = field(name.substr(10, 2));
    auto h = field(name.substr(13, 2)), mi = field(name.substr(15, 2)), s = field(name.substr(17, 2));
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    // Second 60 is accepted, which leaves room for a leap second; it counts as the first second of
    // the next minute in the sum below.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h >= 24 || *mi >= 60 || *s > 60) return std::nullopt;
    const std::int64_t day = days_from_civil(*y, *mo, *d);
    return Stamp{day, day * 86400 + *h * 3600 + *mi * 60 + *s};
}

// --- writing --------------------------------------------------------------------------------

std::string manifest_json(const Manifest& m) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [name, e] : m.files) {
        nlohmann::ordered_json entry;
        entry["sha256"] = e.sha256;
        entry["size"] = e.size;
        files[name] = std::move(entry);
    }
    nlohmann::ordered_json j;
    j["format"] = m.format;
    j["format_version"] = m.format_version;
    j["server_version"] = m.server_version;
    j["created_at"] = m.created_at;
    j["files"] = std::move(files);
    j["blob_count"] = m.blob_count;
    j["blob_bytes"] = m.blob_bytes;
    j["users"] = m.users;
    j["projects"] = m.projects;
    return j.dump(2);
}

// --- reading --------------------------------------------------------------------------------

namespace {

// Position in the text as error messages give it: lines count from 1, and col is the number of
// bytes consumed since the last newline. It therefore points just past the last character read,
// and is column 0 before the first one.
struct Pos {
    int line = 1;
    int col = 0;
};

// One parsed JSON value. Only the fields that belong to t carry meaning: u for UInt, i for Int,
// text for strings and numbers. Members stay in document order with duplicates kept, so that
// record can report a repeated key where it occurs.
struct Node {
    enum class T { Null, Bool, UInt, Int, Float, Str, Arr, Obj } t = T::Null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string text;  // string value, or the number as written
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    // Runs parallel to members: entry m here belongs to members[m], and the two must grow
    // together.
    std::vector<Pos> key_end;  // position right after each member's key
    Pos end;                   // position right after the value
};

// Thrown by both the parser and the typed readers below, and caught in read_manifest, which
// appends the position to the text.
struct ParseError {
    std::string msg;
    Pos pos;
};

// Recursive-descent JSON parser that tracks the line and column of what it has consumed. The text
// is viewed, not copied, so it must outlive the parser; the resulting Node tree owns its strings.
// The first error is thrown as ParseError and ends the parse.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Node document() {
        skip_ws();
        Node n = value(0);
        skip_ws();
        if (i_ < s_.size()) {
            // Consumes the offending character first so that the reported column includes it. The
            // same bump before fail is used for other unexpected characters.
            bump();
            fail("trailing characters");
        }
        return n;
    }

private:
    [[noreturn]] void fail(std::string msg) { throw ParseError{std::move(msg), pos_}; }

    bool eof() const { return i_ >= s_.size(); }
    // Does no bounds check; test eof() before calling it. The same holds for bump.
    char peek() const { return s_[i_]; }
    // The route by which parsing moves forward. Advancing i_ anywhere else would leave pos_ out of
    // step and make reported positions wrong.
    char bump() {
        char c = s_[i_++];
        if (c == '\n') {
            ++pos_.line;
            pos_.col = 0;
        } else {
            ++pos_.col;
        }
        return c;
    }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) bump();
    }
    // Matches what remains of a literal after its first letter. The text "nul" ends in the EOF
    // message, while "nulx" fails as "expected ident" at column 4, just past the x.
    void ident(std::string_view rest) {
        for (char c : rest) {
            if (eof()) fail("EOF while parsing a value");
            if (bump() != c) fail("expected ident");
        }
    }

    Node value(int depth) {
        if (eof()) fail("EOF while parsing a value");
        // Bounds the recursion so that deeply nested input yields an error rather than exhausting
        // the stack. The document itself has depth 0, and a value at depth 129 is refused.
        if (depth > 128) fail("recursion limit exceeded");
        Node n;
        char c = peek();
        switch (c) {
            case 'n':
                bump();
                ident("ull");
                n.t = Node::T::Null;
                break;
            case 't':
                bump();
                ident("rue");
                n.t = Node::T::Bool;
                n.b = true;
                break;
            case 'f':
                bump();
                ident("alse");
                n.t = Node::T::Bool;
                break;
            case '"':
                bump();
                n.t = Node::T::Str;
                n.text = string();
                break;
            case '[': {
                bump();
                n.t = Node::T::Arr;
                skip_ws();
                // An empty list has to be recognised before the loop, which expects a value on
                // each pass.
                if (!eof() && peek() == ']') {
                    bump();
                    break;
                }
                for (;;) {
                    skip_ws();
                    n.items.push_back(value(depth + 1));
                    skip_ws();
                    if (eof()) fail("EOF while parsing a list");
                    char d = bump();
                    if (d == ']') break;
                    if (d != ',') fail("expected `,` or `]`");
                    skip_ws();
                    // Reports "[1,]" as a trailing comma; without this test the next pass would
                    // call value() on the bracket and say "expected value" instead. The object
                    // branch does the same for a closing brace.
                    if (!eof() && peek() == ']') fail("trailing comma");
                }
                break;
            }
            case '{': {
                bump();
                n.t = Node::T::Obj;
                skip_ws();
                if (!eof() && peek() == '}') {
                    bump();
                    break;
                }
                for (;;) {
                    skip_ws();
                    if (eof()) fail("EOF while parsing an object");
                    if (peek() != '"') {
                        bump();
                        fail("key must be a string");
                    }
                    bump();
                    std::string key = string();
                    // Recorded before the value is parsed, so a duplicate-field error points at
                    // the key rather than at the end of its value.
                    n.key_end.push_back(pos_);
                    skip_ws();
                    if (eof()) fail("EOF while parsing an object");
                    if (bump() != ':') fail("expected `:`");
                    skip_ws();
                    Node v = value(depth + 1);
                    n.members.emplace_back(std::move(key), std::move(v));
                    skip_ws();
                    if (eof()) fail("EOF while parsing an object");
                    char d = bump();
                    if (d == '}') break;
                    if (d != ',') fail("expected `,` or `}`");
                    skip_ws();
                    if (!eof() && peek() == '}') fail("trailing comma");
                }
                break;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    number(n);
                } else {
                    bump();
                    fail("expected value");
                }
        }
        // Taken after the value's last character, which for lists and objects is the closing
        // bracket. Type errors and missing-field errors are reported at this position.
        n.end = pos_;
        return n;
    }

    // Scans one number by the JSON grammar and then picks its kind. Without fraction or exponent,
    // "7" becomes UInt and "-7" becomes Int; "7.0" and "7e0" become Float even though their value
    // is whole. A minus sign always leads to a signed kind, so "-0" is Int.
    void number(Node& n) {
        const std::size_t start = i_;
        bool neg = false, frac = false;
        if (peek() == '-') {
            neg = true;
            bump();
        }
        if (eof()) fail("EOF while parsing a value");
        // A leading zero stands alone: in "012" the number ends after the 0, and the caller then
        // fails on the 1 that follows.
        if (peek() == '0') {
            bump();
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') bump();
        } else {
            bump();
            fail("invalid number");
        }
        if (!eof() && peek() == '.') {
            frac = true;
            bump();
            if (eof() || peek() < '0' || peek() > '9') fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') bump();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            frac = true;
            bump();
            if (!eof() && (peek() == '+' || peek() == '-')) bump();
            if (eof() || peek() < '0' || peek() > '9') fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') bump();
        }
        // Copied into a string because strtoll and strtoull need a terminating NUL, which the
        // viewed text does not promise. The copy is also what describe prints in error messages.
        n.text = std::string(s_.substr(start, i_ - start));
        if (!frac) {
            // strtoll and strtoull signal overflow through errno and do not clear it on success,
            // so a stale value would make a good number look out of range.
            errno = 0;
            if (neg) {
                long long v = std::strtoll(n.text.c_str(), nullptr, 10);
                if (errno == 0) {
                    n.t = Node::T::Int;
                    n.i = v;
                    return;
                }
            } else {
                unsigned long long v = std::strtoull(n.text.c_str(), nullptr, 10);
                if (errno == 0) {
                    n.t = Node::T::UInt;
                    n.u = v;
                    return;
                }
            }
        }
        // Also reached by integers that do not fit 64 bits: 18446744073709551616 overflows
        // strtoull and ends up here, so as_u64 refuses it as a floating point value. The numeric
        // value of a Float is not stored, just its text.
        n.t = Node::T::Float;
    }

    // Appends one code point as one to four UTF-8 bytes, six payload bits per continuation byte.
    // U+20AC takes the three-byte branch and becomes E2 82 AC. The caller has already joined
    // surrogate pairs, so no surrogate arrives here.
    static void utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) fail("EOF while parsing a string");
            char c = bump();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else fail("invalid escape");
        }
        return v;
    }

    // After the opening quote; consumes the closing one.
    std::string string() {
        std::string out;
        for (;;) {
            if (eof()) fail("EOF while parsing a string");
            char c = bump();
            if (c == '"') return out;
            // The cast matters where char is signed: bytes of 0x80 and above would compare as
            // negative and be refused as control characters. With it they are copied through
            // unchanged, so raw UTF-8 text is kept byte for byte.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (eof()) fail("EOF while parsing a string");
            char e = bump();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    // A low surrogate has meaning just as the second half of a pair, so meeting
                    // one first is an error.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // The operands are evaluated left to right, so the backslash and the u are
                        // consumed one by one with an end-of-input test before each.
                        if (eof() || bump() != '\\' || eof() || bump() != 'u') fail("unexpected end of hex escape");
                        std::uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Pos pos_;
};

// What a value is, in the words of the reader's messages.
std::string describe(const Node& n) {
    switch (n.t) {
        case Node::T::Null: return "null";
        case Node::T::Bool: return n.b ? "boolean `true`" : "boolean `false`";
        case Node::T::UInt:
        case Node::T::Int: return "integer `" + n.text + "`";
        case Node::T::Float: return "floating point `" + n.text + "`";
        case Node::T::Str: {
            std::string out = "string \"";
            for (char c : n.text) {
                // Just quotes and backslashes are escaped here; other characters, including
                // newlines that came from escapes, go into the message as they are.
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            return out + "\"";
        }
        case Node::T::Arr: return "sequence";
        case Node::T::Obj: return "map";
    }
    return "value";
}

// For a value of the wrong kind; bad_value is for the right kind with a number out of range. A
// string where a count belongs reads "invalid type: string "x", expected u64", while -1 there
// reads "invalid value: integer `-1`, expected u64".
[[noreturn]] void bad_type(const Node& n, std::string_view expected) {
    throw ParseError{"invalid type: " + describe(n) + ", expected " + std::string(expected), n.end};
}
[[noreturn]] void bad_value(const Node& n, std::string_view expected) {
    throw ParseError{"invalid value: " + describe(n) + ", expected " + std::string(expected), n.end};
}

std::string as_text(const Node& n) {
    if (n.t != Node::T::Str) bad_type(n, "a string");
    return n.text;
}
// The name parameter lets as_u32 reuse the check while its messages say u32. A negative integer,
// "-0" included, is Int and so counts as a bad value rather than a bad type.
std::uint64_t as_u64(const Node& n, std::string_view name = "u64") {
    if (n.t == Node::T::UInt) return n.u;
    if (n.t == Node::T::Int) bad_value(n, name);
    bad_type(n, name);
}
// Widens first and narrows after the range test, so 4294967296 is refused instead of wrapping to
// 0.
std::uint32_t as_u32(const Node& n) {
    std::uint64_t v = as_u64(n, "u32");
    if (v > std::numeric_limits<std::uint32_t>::max()) bad_value(n, "u32");
    return static_cast<std::uint32_t>(v);
}
// Accepts both integer kinds, because the parser stores any number without a minus sign as UInt.
// Those above 9223372036854775807 are refused before the cast.
std::int64_t as_i64(const Node& n) {
    if (n.t == Node::T::Int) return n.i;
    if (n.t == Node::T::UInt) {
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) bad_value(n, "i64");
        return static_cast<std::int64_t>(n.u);
    }
    bad_type(n, "i64");
}

// Reads a record from an object (named fields, any order, unknown keys skipped) or from an
// array (the fields in order). `set(index, node)` stores one field.
template <class Set>
void record(const Node& n, const char* what, const std::vector<std::string_view>& names, Set set) {
    // The position of a name in the list is the index handed to set, so a caller's list and the
    // branches in its callback must be kept in the same order.
    const std::size_t count = names.size();
    if (n.t == Node::T::Arr) {
        if (n.items.size() < count)
            throw ParseError{"invalid length " + std::to_string(n.items.size()) + ", expected struct " + what + " with " +
                                 std::to_string(count) + (count == 1 ? " element" : " elements"),
                             n.end};
        for (std::size_t k = 0; k < count; ++k) set(k, n.items[k]);
        // Checked after the fields are stored, so a wrong type in one of the expected elements is
        // reported ahead of surplus elements.
        if (n.items.size() > count) throw ParseError{"trailing characters", n.items[count - 1].end};
        return;
    }
    if (n.t != Node::T::Obj) bad_type(n, std::string("struct ") + what);
    // Fields are stored in document order, so the first bad or repeated field in the text is the
    // one reported. Missing fields are looked for afterwards, in the order of names.
    std::vector<bool> seen(count, false);
    for (std::size_t m = 0; m < n.members.size(); ++m) {
        const auto& [key, v] = n.members[m];
        for (std::size_t k = 0; k < count; ++k) {
            if (key != names[k]) continue;
            if (seen[k]) throw ParseError{"duplicate field `" + key + "`", n.key_end[m]};
            seen[k] = true;
            set(k, v);
        }
    }
    for (std::size_t k = 0; k < count; ++k)
        if (!seen[k]) throw ParseError{"missing field `" + std::string(names[k]) + "`", n.end};
}

FileEntry file_entry(const Node& n) {
    FileEntry e;
    record(n, "FileEntry", {"sha256", "size"}, [&](std::size_t k, const Node& v) {
        if (k == 0) e.sha256 = as_text(v);
        else e.size = as_u64(v);
    });
    return e;
}

std::map<std::string, FileEntry> file_map(const Node& n) {
    if (n.t != Node::T::Obj) bad_type(n, "a map");
    std::map<std::string, FileEntry> out;
    for (const auto& [key, v] : n.members) out[key] = file_entry(v);  // a repeated name keeps its last entry
    return out;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view bytes) {
    try {
        Node root = Parser(bytes).document();
        Manifest m;
        // These names match the keys manifest_json writes, and their order matches the case
        // numbers below. Adding a field means changing the list, the switch and the writer
        // together.
        record(root, "Manifest",
               {"format", "format_version", "server_version", "created_at", "files", "blob_count", "blob_bytes", "users",
                "projects"},
               [&](std::size_t k, const Node& v) {
                   switch (k) {
                       case 0: m.format = as_text(v); break;
                       case 1: m.format_version = as_u32(v); break;
                       case 2: m.server_version = as_text(v); break;
                       case 3: m.created_at = as_i64(v); break;
                       case 4: m.files = file_map(v); break;
                       case 5: m.blob_count = as_u64(v); break;
                       case 6: m.blob_bytes = as_u64(v); break;
                       case 7: m.users = as_i64(v); break;
                       case 8: m.projects = as_i64(v); break;
                   }
               });
        return m;
    } catch (const ParseError& e) {
        return Result<Manifest>::fail(e.msg + " at line " + std::to_string(e.pos.line) + " column " +
                                      std::to_string(e.pos.col));
    }
}


// --- shared file helpers --------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Raised inside this file only; every public function turns it into its error text.
struct Fail {
    std::string text;
};
// Leaves the current operation by exception, so Fd, directory and SQLite guards on the way out
// release what they hold. It must run under guarded, or the Fail escapes the public function.
[[noreturn]] void fail(std::string text) { throw Fail{std::move(text)}; }
// Takes the error number as an argument, so it is fixed at the call and nothing done while
// building the message can change it.
[[noreturn]] void fail_os(std::string_view context, int e) { fail(io(context, os_error(e))); }

template <class T, class F>
Result<T> guarded(F body) {
    // Runs a body that may throw and turns the outcome into a Result. Failures raised with fail
    // keep their exact text; other standard exceptions, such as a failed allocation, are reported
    // by what().
    try {
        return body();
    } catch (const Fail& f) {
        return Result<T>::fail(f.text);
    } catch (const std::exception& e) {
        return Result<T>::fail(e.what());
    }
}

// Owns one file descriptor and closes it on scope exit, with -1 meaning none. It cannot be copied,
// since two owners would close the same number twice and the second close could hit an unrelated
// file opened in between.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // close(2) reports delayed write errors; 0 or the errno.
    int close() {
        int r = ::close(fd_) == 0 ? 0 : errno;
        // Cleared even when close fails, so that the destructor does not close the same number
        // again.
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// 0, or the errno of the failed write.
int write_fully(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// 0, or the errno of opening or synchronising the file or directory.
int fsync_path(const fs::path& p, bool directory) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return errno;
    int r = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

void sync_or_fail(const fs::path& p, bool directory) {
    if (int e = fsync_path(p, directory)) fail_os("sync", e);
}

// stat follows links, so a symbolic link to a regular file counts. A path that is missing or
// cannot be examined gives false, the same as a file of another kind.
bool is_regular_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// --- gzip + GNU tar writer ------------------------------------------------------------------

// The archive's gzip member carries mtime 0, extra flags 4 and OS 255, and its tar headers keep
// the whole st_mode word (file-type bits included); libarchive's writers fix the OS byte to 3 and
// mask the mode to its permission bits, so both layers are written here directly with zlib.
class TarGzWriter {
public:
    // Call append once per file, then end_marker, then finish. The descriptor is borrowed: the
    // writer writes to it but does not flush or close it, so the caller does both after finish.
    // Errors come back as text, empty meaning success.
    explicit TarGzWriter(int fd) : fd_(fd), out_(1 << 18) {
        // Zeroed allocator fields make zlib use its own memory functions, and the zeroed header
        // gives a gzip member without name, comment or time.
        std::memset(&zs_, 0, sizeof zs_);
        std::memset(&gz_, 0, sizeof gz_);
        gz_.os = 255;
        // Window bits 15 + 16 ask zlib for a gzip wrapper instead of a zlib one, at level 1, the
        // fastest compression. The header has to be set before the first deflate call, and zlib
        // keeps the pointer, so gz_ must live as long as the stream. A failure is remembered and
        // reported by the first write.
        ok_ = deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK &&
              deflateSetHeader(&zs_, &gz_) == Z_OK;
    }
    ~TarGzWriter() { deflateEnd(&zs_); }
    TarGzWriter(const TarGzWriter&) = delete;
    TarGzWriter& operator=(const TarGzWriter&) = delete;

    // Appends one regular file under `name`; the error cause, or empty.
    std::string append(const std::string& name, const fs::path& path) {
        Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return os_error(errno) + " when getting metadata for " + path.string();
        // The size comes from the open descriptor, so header and contents refer to the same file
        // even if the path is replaced meanwhile.
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return os_error(errno) + " when getting metadata for " + path.string();
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        // A tar header holds 100 name bytes. For a longer name GNU tar puts an extra entry of type
        // L in front whose data is the full name. A 150-byte name has 151 data bytes with its NUL,
        // padded to one 512-byte block.
        if (name.size() > 100) {
            auto h = header("././@LongLink", 0644, 0, 0, name.size() + 1, 0, 'L');
            if (auto e = put(h.data(), h.size()); !e.empty()) return e;
            std::string data = name;
            data.push_back('\0');
            data.resize((data.size() + 511) / 512 * 512, '\0');
            if (auto e = put(data.data(), data.size()); !e.empty()) return e;
        }
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        // For a long name this holds just the first 100 bytes; readers that know the L entry take
        // the full name from there.
        auto h = header(name.substr(0, 100), static_cast<std::uint64_t>(st.st_mode), static_cast<std::uint64_t>(st.st_uid),
                        static_cast<std::uint64_t>(st.st_gid), size,
                        st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec), '0');
        if (auto e = put(h.data(), h.size()); !e.empty()) return e;
        // Exactly the announced length, so that a file changing under us cannot break the
        // archive's framing.
        std::uint64_t left = size;
        while (left > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
            ssize_t n = ::read(in.get(), buf_.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error(errno);
            }
            // The header already promises size bytes, so a file that ends early cannot be
            // completed and the append fails. Bytes added after fstat are left out instead.
            if (n == 0) return path.string() + " shrank while it was archived";
            if (auto e = put(buf_.data(), static_cast<std::size_t>(n)); !e.empty()) return e;
            left -= static_cast<std::uint64_t>(n);
        }
        // Tar data is filled up to whole 512-byte blocks. A size of 1300 leaves 276 in the last
        // block and needs 236 zeros; a size of 1024 needs none, and the outer remainder turns 512
        // into 0.
        if (std::size_t pad = static_cast<std::size_t>((512 - size % 512) % 512)) {
            static const char zeros[512] = {};
            if (auto e = put(zeros, pad); !e.empty()) return e;
        }
        return {};
    }

    // The end marker: two zero blocks.
    std::string end_marker() {
        static const char zeros[1024] = {};
        return put(zeros, sizeof zeros);
    }

    // The rest of the compressed stream and the gzip trailer.
    std::string finish() { return deflate_all(nullptr, 0, Z_FINISH); }

private:
    // Writes a numeric header field of len bytes: len - 1 octal digits with leading zeros and a
    // closing NUL. An 8-byte field holds up to 2097151 and a 12-byte field anything below 8 GiB. A
    // regular file with mode 0644 becomes "0100644".
    static void octal(char* f, std::size_t len, std::uint64_t v) {
        const std::uint64_t limit = std::uint64_t{1} << (3 * (len - 1));
        if (v < limit) {
            for (std::size_t k = len - 1; k-- > 0;) {
                f[k] = static_cast<char>('0' + (v & 7));
                v >>= 3;
            }
            f[len - 1] = '\0';
        } else {
            // GNU base-256 for values that do not fit the octal digits.
            std::memset(f, 0, len);
            for (std::size_t k = len; k-- > 1;) {
                f[k] = static_cast<char>(v & 0xff);
                v >>= 8;
            }
            // The top bit of the first byte marks the field as binary; the loop above leaves that
            // byte alone, so the marker cannot collide with the value.
            f[0] = static_cast<char>(static_cast<unsigned char>(f[0]) | 0x80);
        }
    }

    // Builds one 512-byte header block at the fixed tar offsets, zero-filled so that unset fields
    // are empty. The name is cut at 100 bytes without a terminating NUL, which the format allows
    // for a full field.
    static std::array<char, 512> header(std::string_view name, std::uint64_t mode, std::uint64_t uid, std::uint64_t gid,
                                         std::uint64_t size, std::uint64_t mtime, char type) {
        std::array<char, 512> h{};
        std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
        octal(h.data() + 100, 8, mode);
        octal(h.data() + 108, 8, uid);
        octal(h.data() + 116, 8, gid);
        octal(h.data() + 124, 12, size);
        octal(h.data() + 136, 12, mtime);
        h[156] = type;
        // Together these eight bytes are the GNU form of the magic and version, "ustar" with two
        // spaces and a NUL, which goes with the L entries and base-256 numbers used here.
        std::memcpy(h.data() + 257, "ustar ", 6);
        std::memcpy(h.data() + 263, " \0", 2);
        // The checksum is defined over the header with its own field read as eight spaces, so the
        // spaces must be in place before summing and the result is written last. A later change to
        // any header byte would make it wrong.
        std::memset(h.data() + 148, ' ', 8);
        std::uint64_t sum = 0;
        // Summed as unsigned bytes; with a signed char, a name containing bytes of 0x80 and above
        // would give a different total.
        for (char c : h) sum += static_cast<unsigned char>(c);
        octal(h.data() + 148, 8, sum);
        return h;
    }

    std::string put(const char* p, std::size_t n) { return deflate_all(p, n, Z_NO_FLUSH); }

    // Feeds n bytes to zlib and writes out whatever it produces. For ordinary data it returns once
    // the input is used up and the output buffer was not filled; a full buffer may mean more
    // output is waiting, so another round runs. With Z_FINISH it continues until zlib reports the
    // end of the stream, trailer included.
    std::string deflate_all(const char* p, std::size_t n, int flush) {
        if (!ok_) return "cannot start the gzip stream";
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        zs_.avail_in = static_cast<uInt>(n);
        for (;;) {
            zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
            zs_.avail_out = static_cast<uInt>(out_.size());
            int rc = deflate(&zs_, flush);
            // Other return codes are not treated as errors. Z_BUF_ERROR, for example, just says
            // that a round made no progress, which can happen when the previous one exactly filled
            // the buffer.
            if (rc == Z_STREAM_ERROR) return "gzip stream error";
            std::size_t produced = out_.size() - zs_.avail_out;
            if (produced > 0) {
                if (int e = write_fully(fd_, out_.data(), produced)) return os_error(e);
            }
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return {};
            } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
                return {};
            }
        }
    }

    int fd_;
    z_stream zs_;
    gz_header gz_;
    bool ok_ = false;
    std::vector<char> out_;
    std::vector<char> buf_ = std::vector<char>(1 << 20);
};

// A blob found by walk_blobs, with one string for sorting and one for use as archive name and path
// below the data directory.
struct BlobFile {
    std::string key;  // relative path with NUL between components: orders component by component
    std::string name;  // relative path with "/" between components, starting with "blobs"
};

// Every regular file below data_dir/"blobs"; links, devices, pipes and sockets are left out.
std::vector<BlobFile> walk_blobs(const fs::path& data_dir) {
    // Walks the tree with an explicit stack instead of recursion, then sorts, so the result does
    // not depend on the order in which the file system lists entries.
    std::vector<BlobFile> files;
    std::vector<std::string> stack{"blobs"};
    while (!stack.empty()) {
        // The name is moved out before pop_back destroys the element; a reference to stack.back()
        // would dangle.
        const std::string rel = std::move(stack.back());
        stack.pop_back();
        const fs::path dir = data_dir / rel;
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
            // A missing directory counts as empty. This covers a data directory without blobs as
            // well as a subdirectory that vanished after it was listed.
            if (errno == ENOENT) continue;
            fail_os(dir.string(), errno);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
        while (struct dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            unsigned char type = e->d_type;
            const std::string child = rel + "/" + std::string(n);
            // Some file systems do not fill in d_type, so the type is looked up with lstat, which
            // does not follow links. Anything that is neither directory nor regular file is mapped
            // to DT_LNK and drops out below.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat((data_dir / child).c_str(), &st) != 0) fail_os("stat", errno);
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                stack.push_back(child);
            } else if (type == DT_REG) {
                std::string key = child;
                // NUL sorts before any byte a file name can hold, so the contents of a directory
                // stay together. By plain path "blobs/a-b" would come before "blobs/a/x", because
                // "-" is less than "/"; with NUL keys "blobs/a/x" comes first.
                std::replace(key.begin(), key.end(), '/', '\0');
                files.push_back(BlobFile{std::move(key), child});
            }
        }
    }
    std::sort(files.begin(), files.end(), [](const BlobFile& a, const BlobFile& b) { return a.key < b.key; });
    return files;
}

// Opens a snapshot's database copy read-only as an immutable file: SQLite then reads exactly the
// hashed bytes (never a stray "-wal" beside them) and creates no side files in the snapshot.
int open_copy(const fs::path& path, sqlite3** conn) {
    // The path goes into a URI, where ?, # and % have their own meaning, so bytes outside a small
    // set are percent-encoded: "/a b?" becomes "/a%20b%3F". The connection may be set even when
    // opening fails, so callers close it on both paths.
    std::string uri = "file:";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 15]);
        }
    }
    uri += "?immutable=1";
    return sqlite3_open_v2(uri.c_str(), conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
}

}  // namespace

// --- creation -------------------------------------------------------------------------------

Result<std::pair<std::int64_t, std::int64_t>> counts(const fs::path& db_copy) {
    using R = Result<std::pair<std::int64_t, std::int64_t>>;
    sqlite3* conn = nullptr;
    if (open_copy(db_copy, &conn) != SQLITE_OK) {
        // Copied into a string before the close, since the text from sqlite3_errmsg belongs to the
        // connection. Closing a null connection does nothing, so both cases share one path.
        std::string what = conn ? sqlite3_errmsg(conn) : "out of memory";
        sqlite3_close_v2(conn);
        return R::fail(io("open copy", what));
    }
    std::pair<std::int64_t, std::int64_t> out{zd::detail::first_integer(conn, "SELECT COUNT(*) FROM users"),
                                              zd::detail::first_integer(conn, "SELECT COUNT(*) FROM projects WHERE deleted = 0")};
    sqlite3_close_v2(conn);
    return out;
}

// Writes the contents of one snapshot into work: database, blob archive, key if present, manifest.
// Failures are returned without cleaning up; backup_at removes the directory. The database is
// copied before the blobs are walked, so a blob stored between the two steps may be in the archive
// without a row in the copied database.
Result<Manifest> fill(Db& db, const fs::path& work, const fs::path& data_dir, std::int64_t started_ms) {
    return guarded<Manifest>([&]() -> Manifest {
        // B1: the database, one consistent image.
        const fs::path db_copy = work / kDbFile;
        // Caught here rather than in guarded so that the message gains its "sqlite backup"
        // context.
        try {
            db.backup_to(db_copy);
        } catch (const ApiError& e) {
            fail("sqlite backup: " + e.message());
        }
        sync_or_fail(db_copy, false);

        // B2-B5: the blob tree as one gzip-compressed tar archive.
        const fs::path archive = work / kArchiveFile;
        Fd out(open_private_file(archive, O_WRONLY | O_TRUNC));
        if (out.get() < 0) fail_os("create blobs.tar.gz", errno);
        std::uint64_t blob_count = 0, blob_bytes = 0;
        {
            TarGzWriter tar(out.get());
            for (const BlobFile& f : walk_blobs(data_dir)) {
                const fs::path path = data_dir / f.name;
                struct stat st {};
                if (::stat(path.c_str(), &st) != 0) fail_os("stat", errno);
                blob_bytes += static_cast<std::uint64_t>(st.st_size);
                if (auto e = tar.append(f.name, path); !e.empty()) fail(io("tar", e));
                ++blob_count;
            }
            // The end marker is tar data and must pass through the compressor, so it comes before
            // finish, which closes the gzip stream. Both have to succeed before the flush below
            // has the whole archive to flush.
            if (auto e = tar.end_marker(); !e.empty()) fail(io("tar finish", e));
            if (auto e = tar.finish(); !e.empty()) fail(io("gzip finish", e));
        }
        // Flushed while still open, then closed with its result checked, since a write error may
        // not surface before either call.
        if (::fsync(out.get()) != 0) fail_os("sync", errno);
        if (int e = out.close()) fail_os("sync", e);

        // B6: the server key, owner-only.
        const fs::path key_src = data_dir / kKeyFile;
        // The key is optional: without it the snapshot is still made, and the manifest simply does
        // not list it.
        if (is_regular_following(key_src)) {
            const fs::path key = work / kKeyFile;
            if (auto ec = copy_private_file(key_src, key)) fail_os("copy secret.key", ec.value());
            sync_or_fail(key, false);
        }

        // B7: counts from the copy.
        auto c = counts(db_copy);
        if (!c) fail(c.error());

        // B8: the manifest, written last.
        Manifest m;
        m.format = std::string(kFormat);
        m.format_version = 1;
        m.server_version = ZD_VERSION;
        m.created_at = started_ms;
        for (std::string_view name : {kDbFile, kArchiveFile, kKeyFile}) {
            const fs::path p = work / name;
            if (!is_regular_following(p)) continue;
            // Hashes are taken by reading the finished files back, so the manifest describes what
            // is in the snapshot directory. A file that is absent, such as the key, is skipped and
            // gets no entry.
            auto e = sha256_file(p);
            if (!e) fail(e.error());
            m.files[std::string(name)] = e.value();
        }
        m.blob_count = blob_count;
        m.blob_bytes = blob_bytes;
        m.users = c->first;
        m.projects = c->second;
        std::string text;
        try {
            text = manifest_json(m);
        } catch (const std::exception& e) {
            fail(io("manifest", e.what()));
        }
        // Until this file exists, verify fails at its first step, so a snapshot interrupted
        // earlier cannot pass for a complete one.
        const fs::path mpath = work / kManifestFile;
        Fd mf(open_private_file(mpath, O_WRONLY | O_TRUNC));
        if (mf.get() < 0) fail_os("write manifest", errno);
        if (int e = write_fully(mf.get(), text.data(), text.size())) fail_os("write manifest", e);
        if (::fsync(mf.get()) != 0) fail_os("sync", errno);
        if (int e = mf.close()) fail_os("write manifest", e);
        // The directory entries themselves, before the snapshot can take its final name.
        sync_or_fail(work, true);
        return m;
    });
}

// Builds the snapshot under a ".partial" name, renames it into place and then applies retention.
// Readers of out_dir thus see either no snapshot of that name or a finished one.
Result<BackupReport> backup_at(Db& db, const fs::path& data_dir, const fs::path& out_dir, std::uint64_t keep_daily,
                               std::uint64_t keep_weekly, std::int64_t started_ms) {
    return guarded<BackupReport>([&]() -> BackupReport {
        if (auto ec = create_private_dirs(out_dir)) fail_os(out_dir.string(), ec.value());

        std::string name = snapshot_name(started_ms);
        struct stat st {};
        // A second backup within the same second takes the name of the next second, so 22:13:20
        // becomes 22:13:21. The manifest still records the true start time. Near the largest
        // integer the addition would overflow, so the value is capped.
        if (::stat((out_dir / name).c_str(), &st) == 0)
            name = snapshot_name(started_ms > INT64_MAX - 1000 ? INT64_MAX : started_ms + 1000);
        const fs::path work = out_dir / (name + ".partial");
        const fs::path final_path = out_dir / name;
        std::error_code ec;
        // Clears what an earlier attempt with the same name left behind, so that stale files do
        // not get into this snapshot. A failure here is ignored.
        fs::remove_all(work, ec);
        if (auto made = create_private_dirs(work)) fail_os("create snapshot dir", made.value());

        auto m = fill(db, work, data_dir, started_ms);
        if (!m) {
            // The cleanup result goes to ec and is not looked at, so the caller sees the reason
            // fill failed and not a follow-up error.
            fs::remove_all(work, ec);
            fail(m.error());
        }
        // The rename stays within out_dir, so the name switches in one step. If it fails, the
        // ".partial" directory is left in place, and a later retention run removes it after a day.
        if (::rename(work.c_str(), final_path.c_str()) != 0) fail_os("finalise snapshot", errno);
        // Makes the new name itself durable; the snapshot is complete either way.
        (void)fsync_path(out_dir.empty() ? fs::path(".") : out_dir, true);

        // Runs after the rename, so old snapshots are deleted only once the new one is in place.
        // If retention fails, the call returns that error although the new snapshot exists.
        auto removed = retention(out_dir, keep_daily, keep_weekly, name);
        if (!removed) fail(removed.error());
        return BackupReport{final_path, std::move(m.value()), std::move(removed.value())};
    });
}

Result<BackupReport> backup(Db& db, const fs::path& data_dir, const fs::path& out_dir, std::uint64_t keep_daily,
                            std::uint64_t keep_weekly) {
    return backup_at(db, data_dir, out_dir, keep_daily, keep_weekly, db::now_ms());
}

// --- retention ------------------------------------------------------------------------------

Result<std::vector<std::string>> retention(const fs::path& out_dir, std::uint64_t keep_daily,
                                           std::uint64_t keep_weekly, std::string_view keep) {
    return guarded<std::vector<std::string>>([&]() -> std::vector<std::string> {
        // A finished snapshot found in out_dir, with the second for ordering and the day for the
        // daily and weekly slots, both taken from its name and not from file times.
        struct Candidate {
            std::int64_t second;
            std::int64_t day;
            std::string name;
        };
        std::vector<Candidate> candidates;
        {
            DIR* d = ::opendir((out_dir.empty() ? fs::path(".") : out_dir).c_str());
            if (!d) fail_os("list backups", errno);
            std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
            const auto now = std::chrono::system_clock::now();
            while (struct dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                const fs::path path = out_dir / name;
                bool dir = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::lstat(path.c_str(), &st) != 0) continue;
                    dir = S_ISDIR(st.st_mode);
                }
                // Files and symbolic links are ignored whatever their name, so retention deletes
                // directories and nothing else.
                if (!dir) continue;
                if (auto s = parse_stamp(name)) {
                    candidates.push_back(Candidate{s->second, s->day, name});
                } else if (name.starts_with("zdc-") && name.ends_with(".partial")) {
                    // An attempt abandoned for more than a day; a running one touches it often.
                    struct stat st {};
                    if (::lstat(path.c_str(), &st) != 0) continue;
                    const auto mtime = std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
                    // A modification time ahead of the clock gives no usable age, so the directory
                    // is left alone.
                    if (mtime > now) continue;
                    if (std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() > 86400) {
                        std::error_code ec;
                        fs::remove_all(path, ec);
                    }
                }
            }
        }
        // Newest first: the selection below then gives a day or week slot to the latest snapshot
        // in it.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.second > b.second; });
        std::set<std::string> kept;
        // The newest snapshot stays even when both limits are 0.
        if (!candidates.empty()) kept.insert(candidates.front().name);
        // The snapshot just written stays whatever stamps the older ones carry (a clock that
        // was set ahead once must not make every later backup delete itself).
        if (!keep.empty()) kept.insert(std::string(keep));
        std::set<std::int64_t> days, weeks;
        for (const Candidate& c : candidates) {
            // With limits of 2 and 2 and snapshots on days 11, 10, 9 and 3, the daily slots go to
            // 11 and 10. The weeks start on days 11, 4, 4 and -3, so the weekly slots also go to
            // 11 and 10, and 9 and 3 are removed. One snapshot can fill a slot of both kinds.
            if (!days.count(c.day) && days.size() < keep_daily) {
                days.insert(c.day);
                kept.insert(c.name);
            }
            // Gives the Monday that starts the week. Day 0 was a Thursday, three days after a
            // Monday, hence the + 3: day 4 yields 4 and day 0 yields -3. The second + 7 and % 7
            // keep the remainder positive for days before 1970.
            const std::int64_t week = c.day - (((c.day + 3) % 7) + 7) % 7;
            if (!weeks.count(week) && weeks.size() < keep_weekly) {
                weeks.insert(week);
                kept.insert(c.name);
            }
        }
        std::vector<std::string> removed;
        for (const Candidate& c : candidates) {
            if (kept.count(c.name)) continue;
            std::error_code ec;
            fs::remove_all(out_dir / c.name, ec);
            // Stops at the first snapshot that cannot be removed; older ones after it in the list
            // stay until a later run.
            if (ec) fail(io(c.name, os_error(ec.value())));
            removed.push_back(c.name);
        }
        return removed;
    });
}

// --- verification ---------------------------------------------------------------------------

namespace {

// A streaming gzip + tar reader over one file.
class TarGzReader {
public:
    // Opens `path`; failure: context "open blobs.tar.gz".
    explicit TarGzReader(const fs::path& path) {
        // The constructor and next() report failures by throwing Fail, so the reader has to be
        // used inside guarded. data() instead returns its error as text, which lets restore clean
        // up before it fails.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail_os("open blobs.tar.gz", errno);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        a_ = archive_read_new();
        archive_read_support_filter_gzip(a_);
        archive_read_support_format_tar(a_);
        if (archive_read_open_fd(a_, fd_, 1 << 20) != ARCHIVE_OK) fail(io("tar entry", error_text()));
    }
    ~TarGzReader() {
        if (a_) archive_read_free(a_);
        if (fd_ >= 0) ::close(fd_);
    }
    TarGzReader(const TarGzReader&) = delete;
    TarGzReader& operator=(const TarGzReader&) = delete;

    // The next entry, or null at the end; failure: context "tar entry".
    archive_entry* next() {
        // The entry belongs to the archive and is reused, so the pointer is good until the
        // following call. Data that was not read is skipped by libarchive on the way to the next
        // header.
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(a_, &e);
        if (rc == ARCHIVE_EOF) return nullptr;
        // A warning still comes with a usable entry, so reading goes on; other codes end the
        // operation.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail(io("tar entry", error_text()));
        return e;
    }

    // Hands the current entry's data to `sink(ptr, len)` in pieces; the cause of a read
    // failure, or empty.
    template <class Sink>
    std::string data(Sink&& sink) {
        for (;;) {
            const void* buf = nullptr;
            std::size_t len = 0;
            la_int64_t offset = 0;
            int rc = archive_read_data_block(a_, &buf, &len, &offset);
            if (rc == ARCHIVE_EOF) return {};
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return error_text();
            if (len > 0) {
                // A non-empty text from the sink stops the reading and is passed on as the cause,
                // so a failed disk write in restore takes the same path as a damaged archive.
                if (auto e = sink(static_cast<const char*>(buf), len); !e.empty()) return e;
            }
        }
    }

    static bool regular(archive_entry* e) {
        // Tar stores a hard link as a reference to another entry, without contents of its own, so
        // it does not count as a file here.
        return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    }

private:
    std::string error_text() const {
        const char* s = archive_error_string(a_);
        return s ? s : "unknown archive error";
    }
    int fd_ = -1;
    archive* a_ = nullptr;
};

// Manifest entries must name files directly inside the snapshot. Without this check an absolute
// name would replace the directory when joined with "/", and ".." would lead out of it. Names that
// merely contain two dots in a row, such as "a..b", are refused too.
bool unsafe_manifest_name(std::string_view n) {
    return n.find('/') != std::string_view::npos || n.find('\\') != std::string_view::npos ||
           n.find("..") != std::string_view::npos;
}

}  // namespace

// Checks a snapshot without changing it, from cheap to costly: the manifest parses and has the
// right format, listed files match size and hash, the database passes SQLite's own check, and the
// archive can be read through. The first failure ends the run.
Result<VerifyReport> verify(const fs::path& dir) {
    return guarded<VerifyReport>([&]() -> VerifyReport {
        std::string bytes;
        {
            Fd f(::open((dir / kManifestFile).c_str(), O_RDONLY | O_CLOEXEC));
            if (f.get() < 0) fail_os("read MANIFEST.json", errno);
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(f.get(), buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    fail_os("read MANIFEST.json", errno);
                }
                if (n == 0) break;
                bytes.append(buf, static_cast<std::size_t>(n));
            }
        }
        auto parsed = read_manifest(bytes);
        if (!parsed) fail(io("parse MANIFEST.json", parsed.error()));
        Manifest m = std::move(parsed.value());
        if (m.format != kFormat) fail("not a zd-cloud backup");
        for (const auto& [name, entry] : m.files) {
            if (unsafe_manifest_name(name)) fail("unsafe file name in manifest: " + name);
            auto got = sha256_file(dir / name);
            if (!got) fail(got.error());
            if (got->size != entry.size || got->sha256 != entry.sha256)
                fail(name + ": checksum mismatch (manifest " + entry.sha256 + ", file " + got->sha256 + ")");
        }
        // The loop above covers just what the manifest lists, so the two files a restore cannot do
        // without are demanded by name. The key is not, because fill may have made the snapshot
        // without one.
        for (std::string_view required : {kDbFile, kArchiveFile})
            if (!m.files.count(std::string(required))) fail(std::string(required) + " missing from the manifest");

        {
            sqlite3* conn = nullptr;
            if (open_copy(dir / kDbFile, &conn) != SQLITE_OK) {
                std::string what = conn ? sqlite3_errmsg(conn) : "out of memory";
                sqlite3_close_v2(conn);
                fail(io("open database", what));
            }
            // Closes the connection on the failure paths below. Statements are still finalized by
            // hand, after their text has been copied, because finalizing frees it.
            std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(conn, sqlite3_close_v2);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
                fail(io("integrity_check", sqlite3_errmsg(conn)));
            int rc = sqlite3_step(st);
            if (rc != SQLITE_ROW) {
                std::string what = rc == SQLITE_DONE ? "no result" : sqlite3_errmsg(conn);
                sqlite3_finalize(st);
                fail(io("integrity_check", what));
            }
            const unsigned char* t = sqlite3_column_text(st, 0);
            std::string first = t ? reinterpret_cast<const char*>(t) : "";
            sqlite3_finalize(st);
            // integrity_check returns the single row "ok" for a sound database and a description
            // of problems otherwise, so the first row is enough to decide.
            if (first != "ok") fail("database integrity_check: " + first);
        }

        std::uint64_t count = 0;
        {
            TarGzReader tar(dir / kArchiveFile);
            while (archive_entry* e = tar.next()) {
                if (TarGzReader::regular(e)) ++count;
                // The data is thrown away, but reading it makes damage inside an entry show up
                // here, before a restore starts.
                if (auto err = tar.data([](const char*, std::size_t) { return std::string(); }); !err.empty())
                    fail(io("tar data", err));
            }
        }
        // Ties the archive to the count fill recorded while writing it, using the same notion of a
        // regular file as restore.
        if (count != m.blob_count)
            fail("blobs.tar.gz holds " + std::to_string(count) + " files, the manifest says " +
                 std::to_string(m.blob_count));
        return VerifyReport{std::move(m), count};
    });
}

// --- restore --------------------------------------------------------------------------------

namespace {

// Path components as they are usually counted: repeated and trailing slashes add nothing, "."
// is dropped except at the very start, a leading "/" is a component of its own.
std::vector<std::string> components(std::string_view p) {
    std::vector<std::string> out;
    if (p.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    bool first = true;
    // Splits "a/./b/" into a and b, "/a//b" into "/", a and b, and "./a" into "." and a. The loop
    // also visits the position at the very end, where the empty piece adds nothing. A ".." is kept
    // as a component for the caller to judge.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view piece = p.substr(i, j - i);
        if (!piece.empty()) {
            if (piece == ".") {
                if (first && i == 0) out.emplace_back(".");
            } else {
                out.emplace_back(piece);
            }
        }
        if (j > 0 || !piece.empty()) first = false;
        i = j + 1;
    }
    return out;
}

// The form of blob names: 64 digits with lower-case letters. Upper case is refused because the
// name is later compared with the computed hash as text.
bool lower_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Tells three cases apart: a missing directory is empty, a listable one is examined, and one that
// exists but cannot be opened is an error, so that restore does not mistake it for empty.
Result<bool> data_dir_nonempty(const fs::path& data_dir) {
    DIR* d = ::opendir(data_dir.c_str());
    if (!d) {
        if (errno == ENOENT) return false;
        return Result<bool>::fail(io("list data dir", os_error(errno)));
    }
    bool any = false;
    // readdir returns null both at the end and on error, and just errno tells them apart, so it
    // has to be 0 before the loop.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        any = true;
        break;
    }
    // An entry that cannot be read still counts as something in the directory.
    if (!any && errno != 0) any = true;
    ::closedir(d);
    return any;
}

// Verifies the snapshot, moves existing data aside, then copies the database and key and unpacks
// the blobs. Nothing in data_dir is touched until verification has passed. A failure after that
// leaves the partly restored directory as it is, with the earlier data in the place it was moved
// to.
Result<RestorePlan> restore(const fs::path& snapshot_dir, const fs::path& data_dir, bool force, bool dry_run) {
    return guarded<RestorePlan>([&]() -> RestorePlan {
        auto verified = verify(snapshot_dir);
        if (!verified) fail(verified.error());
        RestorePlan plan{std::move(verified.value()), std::nullopt, 0};

        // Anything but a missing directory that cannot be listed is refused: restoring over
        // data we cannot see could overwrite it without moving it aside.
        auto nonempty = data_dir_nonempty(data_dir);
        if (!nonempty) fail(nonempty.error());
        // Comes before the force check, so a dry run over a non-empty directory succeeds and
        // reports the verified snapshot, with no blobs restored.
        if (dry_run) return plan;
        if (nonempty.value() && !force)
            fail(data_dir.string() + " is not empty: stop the server and pass --force to move the current data aside");

        const std::string stamp = utc_stamp(db::now_ms());
        std::error_code ec;
        if (nonempty.value()) {
            const fs::path aside = data_dir.string() + ".pre-restore-" + stamp;
            // Renaming the whole directory moves the old data in one step. It can fail, for
            // example when data_dir is a mount point; the fallback then moves the entries one by
            // one into a subdirectory.
            if (::rename(data_dir.c_str(), aside.c_str()) == 0) {
                plan.moved_aside = aside;
            } else {
                const fs::path fallback = data_dir / ("pre-restore-" + stamp);
                if (auto made = create_private_dirs(fallback)) fail_os("create pre-restore dir", made.value());
                DIR* d = ::opendir(data_dir.c_str());
                if (!d) fail_os("list data dir", errno);
                std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
                // Names are collected first and moved afterwards, since renaming entries while
                // listing the directory could make readdir skip or repeat some.
                std::vector<std::string> names;
                while (struct dirent* e = ::readdir(d)) {
                    std::string n = e->d_name;
                    // Skips the fallback directory itself, which cannot be moved into itself,
                    // along with those of earlier restores.
                    if (n == "." || n == ".." || n.starts_with("pre-restore-")) continue;
                    names.push_back(std::move(n));
                }
                for (const std::string& n : names)
                    if (::rename((data_dir / n).c_str(), (fallback / n).c_str()) != 0) fail_os("move aside " + n, errno);
                plan.moved_aside = fallback;
            }
        }

        // After a successful rename data_dir no longer exists, so it is created again here; after
        // the fallback it is already there.
        if (auto made = create_private_dirs(data_dir)) fail_os("create data dir", made.value());
        // Done before the database is copied in, because SQLite would take a log file with a
        // matching name beside a database as part of it. Files that do not exist are not an error.
        fs::remove(data_dir / "zd-revev.sqlite3-wal", ec);
        fs::remove(data_dir / "zd-revev.sqlite3-shm", ec);
        ec.clear();
        if (auto copied = copy_private_file(snapshot_dir / kDbFile, data_dir / kDbFile))
            fail_os("copy database", copied.value());
        if (is_regular_following(snapshot_dir / kKeyFile)) {
            if (auto copied = copy_private_file(snapshot_dir / kKeyFile, data_dir / kKeyFile))
                fail_os("copy secret.key", copied.value());
        }

        // Blobs land in tmp first and enter the blob tree only once their content matches their
        // name, so a damaged archive never leaves a wrong blob where the server would serve it.
        const fs::path tmp = data_dir / "tmp";
        if (auto made = create_private_dirs(tmp)) fail_os("create tmp", made.value());
        TarGzReader tar(snapshot_dir / kArchiveFile);
        std::uint64_t n = 0;
        while (archive_entry* e = tar.next()) {
            const char* raw = archive_entry_pathname(e);
            const std::string path = raw ? raw : "";
            const auto comps = components(path);
            // Accepts regular files of the shape blobs/x/y/digest and passes over anything else,
            // directories and links included. Skipped entries do not count towards the number
            // restored.
            if (comps.size() != 4 || comps[0] != "blobs" || !lower_hex64(comps[3]) || !TarGzReader::regular(e)) continue;
            // The shape test leaves the two middle components unchecked, and they become
            // directories of the target path, so ".." there would lead out of the blob tree.
            if (std::find(comps.begin(), comps.end(), "..") != comps.end()) fail("refused unsafe path " + path);
            const std::string& digest = comps[3];
            // The process id keeps two restores that run at once from writing to the same
            // temporary file.
            const fs::path part = tmp / (digest + "." + std::to_string(::getpid()) + ".restore");
            {
                // 0600 whatever mode the archive recorded, like every blob the server writes.
                Fd out(open_private_file(part, O_WRONLY | O_TRUNC));
                if (out.get() < 0) fail_os("extract", errno);
                auto err = tar.data([&](const char* p, std::size_t len) -> std::string {
                    if (int we = write_fully(out.get(), p, len)) return os_error(we);
                    return {};
                });
                // Closed before the result is judged, as close can report a write error the
                // earlier calls did not. An error from reading or writing takes precedence over
                // it.
                int ce = out.close();
                if (err.empty() && ce) err = os_error(ce);
                if (!err.empty()) {
                    fs::remove(part, ec);
                    fail(io("extract", err));
                }
            }
            // Hashes the file as read back after writing, so damage in the archive and damage on
            // the way to disk are both noticed.
            auto got = sha256_file(part);
            if (!got || got->sha256 != digest) {
                fs::remove(part, ec);
                if (!got) fail(got.error());
                fail("blob " + digest + " does not match its content");
            }
            // Built from the split components, not from the raw archive path, so repeated slashes
            // and "." do not reach the file system.
            const fs::path dest = data_dir / comps[0] / comps[1] / comps[2] / comps[3];
            if (auto made = create_private_dirs(dest.parent_path())) {
                fs::remove(part, ec);
                fail_os("extract", made.value());
            }
            // Both paths lie below data_dir, so this is normally a rename within one file system
            // and the blob appears complete or not at all. A file already at the target is
            // replaced.
            if (::rename(part.c_str(), dest.c_str()) != 0) {
                int re = errno;
                fs::remove(part, ec);
                fail_os("extract", re);
            }
            ++n;
        }
        // One flush of everything written, so that a crash right after the restore cannot leave a
        // database that names blobs whose files never reached the disk.
        {
            // syncfs flushes the whole file system that holds data_dir, which covers the database,
            // key and blobs without one flush per file. It is best effort: a failure to open or
            // flush does not fail the restore.
            Fd d(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (d.get() >= 0) (void)::syncfs(d.get());
        }
        plan.blobs = n;
        return plan;
    });
}

}  // namespace zd::backup
