#include "config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

namespace zd {

// ---------------------------------------------------------------------------------------------
// SocketAddr

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);

    if (port_text.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
    }

    char buf[INET6_ADDRSTRLEN] = {};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr a6{};
        if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
        if (!inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return std::nullopt;
    } else {
        // Only dotted decimal IPv4 here; inet_pton refuses short forms and leading zeros.
        std::string h(host);
        in_addr a4{};
        if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return std::nullopt;
        if (!inet_ntop(AF_INET, &a4, buf, sizeof buf)) return std::nullopt;
    }
    return SocketAddr{buf, static_cast<std::uint16_t>(port)};
}

bool SocketAddr::is_v6() const { return ip.find(':') != std::string::npos; }

std::string SocketAddr::to_string() const {
    auto p = std::to_string(port);
    return is_v6() ? "[" + ip + "]:" + p : ip + ":" + p;
}

bool SocketAddr::is_unspecified() const {
    if (is_v6()) {
        in6_addr a6{};
        return inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, ip.c_str(), &a4) == 1 && a4.s_addr == 0;
}

bool SocketAddr::is_loopback() const {
    if (is_v6()) {
        in6_addr a6{};
        return inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, ip.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// ---------------------------------------------------------------------------------------------
// ConfigError

ConfigError::ConfigError(Kind kind, std::string subject, std::string detail, std::string text)
    : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)), text_(std::move(text)) {}

ConfigError ConfigError::io(std::string path, std::string error) {
    auto text = "cannot read " + path + ": " + error;
    return ConfigError(Kind::Io, std::move(path), std::move(error), std::move(text));
}

ConfigError ConfigError::parse(std::string path, std::string report) {
    auto text = "invalid config " + path + ": " + report;
    return ConfigError(Kind::Parse, std::move(path), std::move(report), std::move(text));
}

ConfigError ConfigError::env(std::string variable, std::string value) {
    auto text = "invalid value for " + variable + ": " + value;
    return ConfigError(Kind::Env, std::move(variable), std::move(value), std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at i of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        char32_t cp;
        auto len = decode_at(s, 0, cp);
        if (!is_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        decode_at(s, start, cp);
        if (!is_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---------------------------------------------------------------------------------------------
// TOML reading

// The document being read; turns a message and a source position into the Parse error.
struct Doc {
    std::string_view text;
    const std::string& path;

    std::string line_text(std::size_t line) const {
        std::size_t start = 0;
        for (std::size_t l = 1; l < line; ++l) {
            auto nl = text.find('\n', start);
            if (nl == std::string_view::npos) return {};
            start = nl + 1;
        }
        auto end = text.find('\n', start);
        auto s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        // A line that sets the SMTP password is shown without its value: the report is printed.
        if (auto key = s.find("password"); key != std::string_view::npos) {
            if (auto eq = s.find('=', key); eq != std::string_view::npos) return std::string(s.substr(0, eq + 1)) + " ***";
        }
        return std::string(s);
    }

    // "TOML parse error at line L, column C", the line with a marker under the position, the message.
    [[noreturn]] void fail(const toml::source_region& where, const std::string& message) const {
        std::size_t line = std::max<std::size_t>(where.begin.line, 1);
        std::size_t column = std::max<std::size_t>(where.begin.column, 1);
        std::size_t width = 1;
        if (where.end.line == where.begin.line && where.end.column > where.begin.column)
            width = where.end.column - where.begin.column;
        auto number = std::to_string(line);
        std::string gutter(number.size(), ' ');
        std::string report = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
        report += gutter + " |\n";
        report += number + " | " + line_text(line) + "\n";
        report += gutter + " | " + std::string(column - 1, ' ') + std::string(width, '^') + "\n";
        report += message;
        throw ConfigError::parse(path, std::move(report));
    }

    [[noreturn]] void fail(const toml::node& at, const std::string& message) const { fail(at.source(), message); }
};

// A string in the style of a debug rendering: quoted, with quotes, backslashes and controls escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// What a node is, for "invalid type" messages.
std::string describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string " + debug_quoted(n.as_string()->get());
        case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
        case toml::node_type::floating_point: {
            std::ostringstream os;
            os << *n.as_floating_point();
            return "floating point `" + os.str() + "`";
        }
        case toml::node_type::boolean: return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "datetime";
        default: return "value";
    }
}

[[noreturn]] void wrong_type(const Doc& doc, const toml::node& n, std::string_view expected) {
    doc.fail(n, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

std::string read_string(const Doc& doc, const toml::node& n, std::string_view expected = "a string") {
    if (auto s = n.as_string()) return s->get();
    wrong_type(doc, n, expected);
}

bool read_bool(const Doc& doc, const toml::node& n) {
    if (auto b = n.as_boolean()) return b->get();
    wrong_type(doc, n, "a boolean");
}

template <class T>
T read_int(const Doc& doc, const toml::node& n, std::string_view type_name) {
    auto i = n.as_integer();
    if (!i) wrong_type(doc, n, type_name);
    std::int64_t v = i->get();
    if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
            doc.fail(n, "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name));
    }
    return static_cast<T>(v);
}

// Entries of a table in the order they stand in the document, so the first fault reported is the
// first one a reader of the file meets.
std::vector<std::pair<const toml::key*, const toml::node*>> in_source_order(const toml::table& t) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    for (auto&& [k, v] : t) out.emplace_back(&k, &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return out;
}

// The whole file as text; missing, unreadable and non-UTF-8 files are Io failures.
std::string read_file(const std::string& path) {
    auto os_error = [&](int err) {
        return ConfigError::io(path, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw os_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(out)) throw ConfigError::io(path, "stream did not contain valid UTF-8");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Environment rules

struct Env {
    const Config::EnvGet& get;

    // The variable's value; none when unset or not valid UTF-8.
    std::optional<std::string> read(std::string_view name) const {
        auto v = get(name);
        if (v && !valid_utf8(*v)) return std::nullopt;
        return v;
    }

    template <class T>
    void number(std::string_view name, T& out) const {
        auto v = read(name);
        if (!v) return;
        auto t = trim(*v);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        T value{};
        if (digits) {
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
            digits = ec == std::errc{} && end == t.data() + t.size();
        }
        if (!digits) throw ConfigError::env(std::string(name), *v);
        out = value;
    }

    void boolean(std::string_view name, bool& out) const {
        auto v = read(name);
        if (!v) return;
        auto t = ascii_lower(trim(*v));
        if (t == "1" || t == "true" || t == "yes" || t == "on")
            out = true;
        else if (t == "0" || t == "false" || t == "no" || t == "off")
            out = false;
        else
            throw ConfigError::env(std::string(name), *v);
    }

    void list(std::string_view name, std::vector<std::string>& out) const {
        auto v = read(name);
        if (!v) return;
        std::vector<std::string> items;
        std::string_view rest = *v;
        while (true) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            if (!item.empty()) items.emplace_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        out = std::move(items);
    }

    void optional_text(std::string_view name, std::optional<std::string>& out) const {
        auto v = read(name);
        if (!v) return;
        auto t = trim(*v);
        if (t.empty())
            out.reset();
        else
            out = std::string(t);
    }

    template <class T>
    void verbatim(std::string_view name, T& out) const {
        if (auto v = read(name)) out = std::move(*v);
    }
};

// ---------------------------------------------------------------------------------------------
// The settings table: one row per key. It drives the file reader (accepted keys, their order in
// the refusal message, how each value is read), the environment overrides (variable, rule and
// processing order) and the list the operator's guide is checked against, so none of the three
// can name a key the others do not know.

template <class P>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Value = T;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;
template <auto M>
using ValueOf = typename MemberOf<decltype(M)>::Value;

template <class T>
constexpr std::string_view int_type_name() {
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else return "i64";
}

// File readers.

// A boolean, number or text member, read by its type.
template <auto M>
void toml_value(RecordOf<M>& r, const Doc& doc, const toml::node& n) {
    using T = ValueOf<M>;
    if constexpr (std::is_same_v<T, bool>) r.*M = read_bool(doc, n);
    else if constexpr (std::is_integral_v<T>) r.*M = read_int<T>(doc, n, int_type_name<T>());
    else r.*M = read_string(doc, n);
}

void toml_bind(Config& c, const Doc& doc, const toml::node& n) {
    auto addr = SocketAddr::parse(read_string(doc, n, "socket address"));
    if (!addr) doc.fail(n, "invalid socket address syntax");
    c.bind = *addr;
}

void toml_data_dir(Config& c, const Doc& doc, const toml::node& n) { c.data_dir = read_string(doc, n, "path string"); }

void toml_origins(Config& c, const Doc& doc, const toml::node& n) {
    auto a = n.as_array();
    if (!a) wrong_type(doc, n, "a sequence");
    std::vector<std::string> list;
    for (auto&& item : *a) list.push_back(read_string(doc, item));
    c.cors_origins = std::move(list);
}

void toml_smtp_port(SmtpConfig& s, const Doc& doc, const toml::node& n) {
    s.port = read_int<std::uint16_t>(doc, n, "u16");
}

void toml_smtp_password(SmtpConfig& s, const Doc& doc, const toml::node& n) {
    // The refusal names the type only; the value may be the secret itself.
    if (!n.as_string()) {
        const char* kind = n.is_integer() ? "integer" : n.is_floating_point() ? "floating point" : "value";
        doc.fail(n, std::string("invalid type: ") + kind + ", expected a string");
    }
    s.password = read_string(doc, n);
}

// Environment rules, one per kind of value.

enum class Rule { Number, Boolean, OptionalText, Verbatim };

template <class T>
constexpr Rule rule_for() {
    if constexpr (std::is_same_v<T, bool>) return Rule::Boolean;
    else if constexpr (std::is_integral_v<T>) return Rule::Number;
    else return Rule::Verbatim;
}

template <Rule R, auto M>
void env_rule(RecordOf<M>& r, const Env& env, std::string_view name) {
    if constexpr (R == Rule::Number) env.number(name, r.*M);
    else if constexpr (R == Rule::Boolean) env.boolean(name, r.*M);
    else if constexpr (R == Rule::OptionalText) env.optional_text(name, r.*M);
    else env.verbatim(name, r.*M);
}

void env_bind(Config& c, const Env& env, std::string_view name) {
    if (auto v = env.read(name)) {
        auto addr = SocketAddr::parse(trim(*v));
        if (!addr) throw ConfigError::env(std::string(name), *v);
        c.bind = *addr;
    }
}

void env_origins(Config& c, const Env& env, std::string_view name) { env.list(name, c.cors_origins); }

void env_smtp_port(SmtpConfig& s, const Env& env, std::string_view name) {
    if (!env.read(name)) return;
    std::uint16_t port = 0;
    env.number(name, port);
    s.port = port;
}

void env_smtp_tls(SmtpConfig& s, const Env& env, std::string_view name) {
    if (auto v = env.read(name)) s.tls = ascii_lower(trim(*v));
}

void env_smtp_from(SmtpConfig& s, const Env& env, std::string_view name) {
    if (auto v = env.read(name)) s.from = std::string(trim(*v));
}

// Default values as the guide writes them: a missing optional value is "none", an empty text "".

std::string value_text(bool v) { return v ? "true" : "false"; }
template <class T>
    requires std::is_integral_v<T>
std::string value_text(T v) {
    return std::to_string(v);
}
std::string value_text(const std::string& v) { return v.empty() ? "\"\"" : v; }
std::string value_text(const std::filesystem::path& v) { return value_text(v.string()); }
std::string value_text(const SocketAddr& v) { return v.to_string(); }
template <class T>
std::string value_text(const std::optional<T>& v) {
    return v ? value_text(*v) : "none";
}
std::string value_text(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& item : v) out += (out.empty() ? "" : ", ") + item;
    return out;
}

template <auto M>
std::string shown(const RecordOf<M>& r) {
    return value_text(r.*M);
}

// One key of a record R (Config, or SmtpConfig for the [smtp] table).
template <class R>
struct Row {
    std::string_view key;
    // The overriding variable; empty when the key has none.
    std::string_view env = {};
    void (*read)(R&, const Doc&, const toml::node&) = nullptr;
    void (*apply)(R&, const Env&, std::string_view env) = nullptr;
    std::string (*show)(const R&) = nullptr;
    // Place in the override processing order (rows with `apply` only): of two failing variables
    // the first in this order is reported.
    int env_step = -1;
};

// A row of a boolean, number or text member: the key, its variable (none when empty) and its place
// in the override order. Texts are taken from the variable as they are unless the rule says
// otherwise.
template <auto M, Rule R = rule_for<ValueOf<M>>()>
constexpr Row<RecordOf<M>> row(std::string_view key, std::string_view env = {}, int step = -1) {
    return {key, env, toml_value<M>, env.empty() ? nullptr : env_rule<R, M>, shown<M>, step};
}

constexpr std::array<Row<SmtpConfig>, 7> kSmtpRows = {{
    // The host variable is applied by the smtp row below: it creates or removes the table.
    {"host", "ZD_REVEV_SMTP_HOST", toml_value<&SmtpConfig::host>, nullptr, shown<&SmtpConfig::host>},
    {"port", "ZD_REVEV_SMTP_PORT", toml_smtp_port, env_smtp_port, shown<&SmtpConfig::port>},
    {"tls", "ZD_REVEV_SMTP_TLS", toml_value<&SmtpConfig::tls>, env_smtp_tls, shown<&SmtpConfig::tls>},
    row<&SmtpConfig::username, Rule::OptionalText>("username", "ZD_REVEV_SMTP_USERNAME"),
    {"password", "ZD_REVEV_SMTP_PASSWORD", toml_smtp_password, env_rule<Rule::Verbatim, &SmtpConfig::password>,
     shown<&SmtpConfig::password>},
    {"from", "ZD_REVEV_SMTP_FROM", toml_value<&SmtpConfig::from>, env_smtp_from, shown<&SmtpConfig::from>},
    row<&SmtpConfig::reply_to>("reply_to"),
}};

template <class R, std::size_t N>
std::string unknown_field(std::string_view key, const std::array<Row<R>, N>& rows) {
    std::string msg = "unknown field `";
    msg.append(key).append("`, expected one of ");
    for (std::size_t i = 0; i < N; ++i) {
        if (i) msg.append(", ");
        msg.append("`").append(rows[i].key).append("`");
    }
    return msg;
}

SmtpConfig read_smtp(const Doc& doc, const toml::node& n) {
    SmtpConfig s = SmtpConfig::defaults();
    if (auto t = n.as_table()) {
        for (auto [k, v] : in_source_order(*t)) {
            auto row =
                std::find_if(kSmtpRows.begin(), kSmtpRows.end(), [&](const auto& r) { return r.key == k->str(); });
            if (row == kSmtpRows.end()) doc.fail(k->source(), unknown_field(k->str(), kSmtpRows));
            row->read(s, doc, *v);
        }
        return s;
    }
    if (auto a = n.as_array()) {
        // Values in declaration order; missing trailing values keep their defaults.
        if (a->size() > kSmtpRows.size())
            doc.fail(n, "invalid length " + std::to_string(a->size()) + ", expected struct SmtpConfig with " +
                            std::to_string(kSmtpRows.size()) + " elements");
        for (std::size_t i = 0; i < a->size(); ++i) kSmtpRows[i].read(s, doc, *a->get(i));
        return s;
    }
    wrong_type(doc, n, "struct SmtpConfig");
}

void toml_smtp(Config& c, const Doc& doc, const toml::node& n) { c.smtp = read_smtp(doc, n); }

void env_smtp(Config& c, const Env& env, std::string_view) {
    const auto& host_row = kSmtpRows[0];
    if (auto v = env.read(host_row.env)) {
        auto host = trim(*v);
        if (host.empty()) {
            c.smtp.reset();
        } else {
            if (!c.smtp) c.smtp = SmtpConfig::defaults();
            c.smtp->host = std::string(host);
        }
    }
    // The remaining mail variables only refine a relay that exists.
    if (!c.smtp) return;
    for (const auto& row : kSmtpRows)
        if (row.apply) row.apply(*c.smtp, env, row.env);
}

constexpr std::array<Row<Config>, 34> kRows = {{
    {"bind", "ZD_REVEV_BIND", toml_bind, env_bind, shown<&Config::bind>, 0},
    row<&Config::public_url>("public_url", "ZD_REVEV_PUBLIC_URL", 1),
    {"data_dir", "ZD_REVEV_DATA_DIR", toml_data_dir, env_rule<Rule::Verbatim, &Config::data_dir>,
     shown<&Config::data_dir>, 2},
    row<&Config::allow_registration>("allow_registration", "ZD_REVEV_ALLOW_REGISTRATION", 3),
    {"cors_origins", "ZD_REVEV_CORS_ORIGINS", toml_origins, env_origins, shown<&Config::cors_origins>, 4},
    row<&Config::max_blob_bytes>("max_blob_bytes", "ZD_REVEV_MAX_BLOB_BYTES", 5),
    row<&Config::max_json_bytes>("max_json_bytes"),
    row<&Config::access_token_ttl_s>("access_token_ttl_s"),
    row<&Config::refresh_token_ttl_s>("refresh_token_ttl_s"),
    row<&Config::trust_proxy>("trust_proxy", "ZD_REVEV_TRUST_PROXY", 6),
    row<&Config::hsts>("hsts", "ZD_REVEV_HSTS", 7),
    row<&Config::rate_auth_per_min>("rate_auth_per_min", "ZD_REVEV_RATE_AUTH_PER_MIN", 8),
    row<&Config::rate_api_per_min>("rate_api_per_min", "ZD_REVEV_RATE_API_PER_MIN", 9),
    row<&Config::admin_user>("admin_user", "ZD_REVEV_ADMIN_USER", 14),
    row<&Config::snapshot_every>("snapshot_every"),
    row<&Config::max_document_bytes>("max_document_bytes", "ZD_REVEV_MAX_DOCUMENT_BYTES", 21),
    row<&Config::delete_batch_bytes>("delete_batch_bytes"),
    row<&Config::community_enabled>("community_enabled", "ZD_REVEV_COMMUNITY", 10),
    row<&Config::community_publish_per_hour>("community_publish_per_hour", "ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR", 11),
    row<&Config::community_reports_per_hour>("community_reports_per_hour"),
    row<&Config::community_quota_bytes>("community_quota_bytes", "ZD_REVEV_COMMUNITY_QUOTA_BYTES", 12),
    row<&Config::community_max_items>("community_max_items"),
    row<&Config::community_max_json_bytes>("community_max_json_bytes"),
    row<&Config::community_max_preview_bytes>("community_max_preview_bytes"),
    row<&Config::community_plugin_review>("community_plugin_review", "ZD_REVEV_COMMUNITY_PLUGIN_REVIEW", 13),
    row<&Config::community_auto_hide_reports>("community_auto_hide_reports"),
    // Its keys and variables are the rows of kSmtpRows; all mail variables come last.
    {"smtp", {}, toml_smtp, env_smtp, nullptr, 22},
    row<&Config::require_verified_email>("require_verified_email", "ZD_REVEV_REQUIRE_VERIFIED_EMAIL", 15),
    row<&Config::contact_email, Rule::OptionalText>("contact_email", "ZD_REVEV_CONTACT_EMAIL", 16),
    row<&Config::privacy_url, Rule::OptionalText>("privacy_url", "ZD_REVEV_PRIVACY_URL", 17),
    row<&Config::terms_url, Rule::OptionalText>("terms_url", "ZD_REVEV_TERMS_URL", 18),
    row<&Config::chat_per_min>("chat_per_min", "ZD_REVEV_CHAT_PER_MIN", 19),
    row<&Config::chat_per_hour>("chat_per_hour", "ZD_REVEV_CHAT_PER_HOUR", 20),
    row<&Config::message_auto_hide_reports>("message_auto_hide_reports"),
}};

// The rows with an override, in processing order; a gap or a repeated step fails the build.
constexpr std::size_t kEnvCount =
    static_cast<std::size_t>(std::count_if(kRows.begin(), kRows.end(), [](const auto& row) { return row.apply; }));
constexpr auto kEnvOrder = [] {
    std::array<const Row<Config>*, kEnvCount> order{};
    for (const auto& row : kRows)
        if (row.apply) {
            if (row.env_step < 0 || static_cast<std::size_t>(row.env_step) >= order.size() || order[row.env_step])
                throw "override steps must be 0..n-1, each once";
            order[row.env_step] = &row;
        }
    return order;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Config

SmtpConfig SmtpConfig::defaults() { return SmtpConfig{}; }

Config Config::defaults() { return Config{}; }

std::vector<ConfigSetting> Config::settings() {
    const Config c = defaults();
    const SmtpConfig s = SmtpConfig::defaults();
    std::vector<ConfigSetting> out;
    for (const auto& row : kRows) {
        if (row.show) {
            out.push_back({std::string(row.key), std::string(row.env), row.show(c)});
            continue;
        }
        for (const auto& sub : kSmtpRows)
            out.push_back({std::string(row.key) + "." + std::string(sub.key), std::string(sub.env), sub.show(s)});
    }
    return out;
}

Config Config::from_toml(std::string_view text, const std::string& path) {
    Doc doc{text, path};
    toml::table root;
    try {
        root = toml::parse(text, std::string_view(path));
    } catch (const toml::parse_error& e) {
        doc.fail(e.source(), std::string(e.description()));
    }
    Config c = defaults();
    for (auto [k, v] : in_source_order(root)) {
        auto row = std::find_if(kRows.begin(), kRows.end(), [&](const auto& r) { return r.key == k->str(); });
        if (row == kRows.end()) doc.fail(k->source(), unknown_field(k->str(), kRows));
        row->read(c, doc, *v);
    }
    return c;
}

void Config::apply_env(const EnvGet& get) {
    Env env{get};
    for (const auto* row : kEnvOrder) row->apply(*this, env, row->env);
}

void Config::normalize() {
    while (!public_url.empty() && public_url.back() == '/') public_url.pop_back();

    if (snapshot_every < 1) snapshot_every = 1;
    if (delete_batch_bytes < 1) delete_batch_bytes = 1;

    for (auto* rate : {&rate_auth_per_min, &rate_api_per_min, &community_publish_per_hour,
                       &community_reports_per_hour, &community_auto_hide_reports, &chat_per_min, &chat_per_hour,
                       &message_auto_hide_reports})
        if (*rate == 0) *rate = 1;

    if (!smtp) return;
    if (trim(smtp->host).empty()) {
        smtp.reset();
        return;
    }
    if (trim(smtp->from).empty()) {
        std::string_view host = kLoopbackHost;
        std::string_view url = public_url;
        if (auto sep = url.find("://"); sep != std::string_view::npos) {
            auto rest = url.substr(sep + 3);
            host = rest.substr(0, rest.find("://"));
        }
        host = host.substr(0, host.find_first_of(":/"));
        smtp->from = "Zendrofax Revev <no-reply@" + std::string(host) + ">";
    }
}

Config Config::load(const std::optional<std::string>& path, const EnvGet& env) {
    std::optional<std::string> file = path ? path : env("ZD_REVEV_CONFIG");
    Config c = file ? from_toml(read_file(*file), *file) : defaults();
    c.apply_env(env);
    if (c.smtp && c.smtp->tls != "tls" && c.smtp->tls != "none" && c.smtp->tls != "starttls")
        throw ConfigError::env("ZD_REVEV_SMTP_TLS", c.smtp->tls);
    c.normalize();
    return c;
}

Config Config::load(const std::optional<std::string>& path) {
    return load(path, [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace zd
