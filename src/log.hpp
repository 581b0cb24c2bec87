// Logging: one human-readable line per event on standard error, filtered by target.
//
// Targets are module paths ("zd_revev", "zd_revev::error", "zd_revev::http"). The filter is a list of
// directives "target=level" or a bare level, comma-separated, from ZD_REVEV_LOG. A directive for a
// target also covers its sub-targets ("zd_revev" covers "zd_revev::error"); the longest match wins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace zd::log {

inline constexpr std::string_view kDefaultDirectives = "zd_revev=info,zd_revev::http=warn";

struct Directive {
    std::string target;  // empty for a bare level
    spdlog::level::level_enum level;
};

// Parses a whole directive list; none when any part does not parse.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);
// Level that the directives give a target; off when nothing matches.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target);

// Installs the filter from ZD_REVEV_LOG, falling back to the default directives.
void init_from_env();
// Installs the given directives (already parsed); loggers made earlier are re-levelled.
void init(std::vector<Directive> directives);

// The logger of a target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace zd::log
