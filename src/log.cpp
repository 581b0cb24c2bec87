/*
 * Turns a filter text into a list of directives and hands out one spdlog logger per target, all
 * writing through a single stderr sink. init stores the directives and re-levels the loggers
 * already made; get creates missing loggers with the level those directives give. A get that comes
 * before init installs the default directives itself. The directive list, the logger map and the
 * initialised flag are shared under one mutex.
 */
#include "log.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zd::log {

namespace {

std::mutex g_mu;
std::vector<Directive> g_directives;
bool g_initialised = false;
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> g_loggers;

std::shared_ptr<spdlog::sinks::sink> stderr_sink() {
    // Built on first use, which the language makes thread-safe for a local static. Loggers share
    // this one sink and its lock, so their lines do not interleave.
    static auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v",
                                                                     spdlog::pattern_time_type::utc));
        return s;
    }();
    return sink;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string l(s);
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "trace") return spdlog::level::trace;
    if (l == "debug") return spdlog::level::debug;
    if (l == "info") return spdlog::level::info;
    if (l == "warn") return spdlog::level::warn;
    if (l == "error") return spdlog::level::err;
    if (l == "off") return spdlog::level::off;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (true) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // Without '=' the part must be a level: "debug" becomes a directive with an empty
                // target, which matches each target, while "zd_revev" alone fails the whole list.
                auto lvl = parse_level(part);
                if (!lvl) return std::nullopt;
                out.push_back({{}, *lvl});
            } else {
                auto target = trim(part.substr(0, eq));
                auto lvl = parse_level(trim(part.substr(eq + 1)));
                if (!lvl || !valid_target(target)) return std::nullopt;
                out.push_back({std::string(target), *lvl});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A list without any directive (empty or only blanks and commas) would silence every target,
    // errors included; treat it as not parsing so the caller keeps the default.
    if (out.empty()) return std::nullopt;
    return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
    spdlog::level::level_enum best = spdlog::level::off;
    std::size_t best_len = 0;
    bool found = false;
    for (const auto& d : directives) {
        // A prefix counts only up to a "::" boundary: "zd_revev" covers "zd_revev::http" but not
        // "zd_revevx".
        bool matches = d.target.empty() ||
                       (target.starts_with(d.target) &&
                        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")));
        if (!matches) continue;
        // Rank of a match: 0 for a bare level, otherwise the length plus one. With the default
        // directives "zd_revev::http" ranks 9 under "zd_revev" and 15 under its own entry, so warn
        // beats info.
        std::size_t len = d.target.empty() ? 0 : d.target.size() + 1;
        // Later directives of equal specificity override earlier ones.
        if (!found || len >= best_len) {
            best = d.level;
            best_len = len;
            found = true;
        }
    }
    return best;
}

void init(std::vector<Directive> directives) {
    std::lock_guard lk(g_mu);
    g_directives = std::move(directives);
    g_initialised = true;
    // Loggers already handed out are the same objects as in the map, so their holders get the new
    // level at once.
    for (auto& [name, logger] : g_loggers) logger->set_level(level_for(g_directives, name));
}

void init_from_env() {
    const char* v = std::getenv("ZD_REVEV_LOG");
    std::optional<std::vector<Directive>> parsed;
    if (v) parsed = parse_directives(v);
    // An unset variable and a text that does not parse both end here; one bad part drops the whole
    // text.
    if (!parsed) parsed = parse_directives(kDefaultDirectives);
    init(std::move(*parsed));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lk(g_mu);
    if (!g_initialised) {
        g_directives = *parse_directives(kDefaultDirectives);
        g_initialised = true;
    }
    auto it = g_loggers.find(target);
    if (it != g_loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), stderr_sink());
    logger->set_level(level_for(g_directives, target));
    // Trace is the lowest level, so each line written is flushed at once.
    logger->flush_on(spdlog::level::trace);
    g_loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace zd::log
