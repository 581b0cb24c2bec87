// Keeps docs/OPERATING.md true to the configuration reader: its settings table must list exactly
// the keys the reader accepts, with their variables and defaults, and its example config.toml must
// load as the built-in configuration. Its health-check unit must ask the example's address without
// reading the configuration.
#include "config.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using zd::Config;
using zd::ConfigSetting;

namespace {

const fs::path kGuide = fs::path(ZD_TEST_SOURCE_DIR) / ".." / "docs" / "OPERATING.md";

// The marker line standing right before each checked part of the guide.
constexpr std::string_view kTableMarker = "<!-- settings table: checked by tests/operating_guide_test.cpp -->";
constexpr std::string_view kExampleMarker = "<!-- example config: checked by tests/operating_guide_test.cpp -->";
constexpr std::string_view kNoVariableMarker = "<!-- keys without a variable: checked by tests/operating_guide_test.cpp -->";

std::string read_guide() {
    std::ifstream in(kGuide, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << kGuide;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// A table cell as plain text: blanks around it and backticks gone.
std::string cell_text(std::string_view cell) {
    std::string out;
    for (char c : trimmed(cell))
        if (c != '`') out.push_back(c);
    return out;
}

std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> out;
    std::string_view rest = row;
    rest = rest.substr(rest.find('|') + 1);
    while (true) {
        auto bar = rest.find('|');
        if (bar == std::string_view::npos) break;
        out.push_back(cell_text(rest.substr(0, bar)));
        rest.remove_prefix(bar + 1);
    }
    return out;
}

// The settings table that follows the marker: the key, variable and default columns of each row.
// A variable cell of "-" means the key has no override.
std::vector<ConfigSetting> settings_table(std::string_view markdown) {
    std::vector<ConfigSetting> out;
    auto lines = lines_of(markdown);
    std::size_t i = 0;
    while (i < lines.size() && trimmed(lines[i]) != kTableMarker) ++i;
    if (i == lines.size()) return out;
    ++i;
    while (i < lines.size() && trimmed(lines[i]).empty()) ++i;
    if (i == lines.size()) return out;
    const auto header = cells_of(lines[i]);
    auto column = [&](std::string_view name) {
        for (std::size_t c = 0; c < header.size(); ++c)
            if (header[c] == name) return c;
        ADD_FAILURE() << "the settings table has no column " << name;
        return header.size();
    };
    const std::size_t key = column("TOML key"), env = column("Environment variable"), def = column("Default");
    for (i += 2; i < lines.size() && trimmed(lines[i]).starts_with("|"); ++i) {
        const auto cells = cells_of(lines[i]);
        auto at = [&](std::size_t c) { return c < cells.size() ? cells[c] : std::string(); };
        std::string variable = at(env);
        if (variable == "-") variable.clear();
        out.push_back({at(key), variable, at(def)});
    }
    return out;
}

// Every way the guide's table and the reader's list disagree, one line each; empty when they agree.
std::vector<std::string> differences(const std::vector<ConfigSetting>& guide, const std::vector<ConfigSetting>& code) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& row : guide) {
        if (!seen.insert(row.key).second) out.push_back(row.key + ": listed twice in the guide");
        auto it = std::find_if(code.begin(), code.end(), [&](const auto& s) { return s.key == row.key; });
        if (it == code.end()) {
            out.push_back(row.key + ": in the guide but not a setting of the reader");
            continue;
        }
        auto differs = [&](const char* what, const std::string& guide_text, const std::string& code_text) {
            if (guide_text != code_text)
                out.push_back(row.key + ": " + what + " '" + guide_text + "' in the guide, '" + code_text + "' in code");
        };
        differs("variable", row.env, it->env);
        differs("default", row.default_text, it->default_text);
    }
    for (const auto& s : code)
        if (!seen.contains(s.key)) out.push_back(s.key + ": a setting of the reader missing from the guide");
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The fenced toml block after the example marker.
std::string example_toml(std::string_view markdown) {
    auto lines = lines_of(markdown);
    std::size_t i = 0;
    while (i < lines.size() && trimmed(lines[i]) != kExampleMarker) ++i;
    while (i < lines.size() && trimmed(lines[i]) != "```toml") ++i;
    std::string out;
    for (++i; i < lines.size() && trimmed(lines[i]) != "```"; ++i) out += lines[i] + "\n";
    return out;
}

// Keys assigned in a TOML text, commented out or not: "bind", "smtp.host" and so on.
std::set<std::string> assigned_keys(std::string_view toml) {
    std::set<std::string> out;
    std::string section;
    for (const auto& raw : lines_of(toml)) {
        std::string line = trimmed(raw);
        while (line.starts_with("#")) line = trimmed(std::string_view(line).substr(1));
        if (line.starts_with("[") && line.ends_with("]")) {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos || eq == 0 || line.find(' ') < eq) continue;
        out.insert(section.empty() ? line.substr(0, eq) : section + "." + line.substr(0, eq));
    }
    return out;
}

// The keys named in backticks in the paragraph after the marker (up to the next blank line).
std::set<std::string> keys_after_marker(std::string_view markdown, std::string_view marker) {
    std::set<std::string> out;
    auto lines = lines_of(markdown);
    std::size_t i = 0;
    while (i < lines.size() && trimmed(lines[i]) != marker) ++i;
    for (++i; i < lines.size() && !trimmed(lines[i]).empty(); ++i) {
        std::string_view rest = lines[i];
        for (auto open = rest.find('`'); open != std::string_view::npos; open = rest.find('`')) {
            auto close = rest.find('`', open + 1);
            if (close == std::string_view::npos) break;
            out.emplace(rest.substr(open + 1, close - open - 1));
            rest.remove_prefix(close + 1);
        }
    }
    return out;
}

// The fenced ini block that starts with the comment naming `unit`.
std::string unit_file(std::string_view markdown, std::string_view unit) {
    const std::string first = "# /etc/systemd/system/" + std::string(unit);
    auto lines = lines_of(markdown);
    std::size_t i = 0;
    while (i + 1 < lines.size() && !(trimmed(lines[i]) == "```ini" && trimmed(lines[i + 1]) == first)) ++i;
    std::string out;
    for (i += 2; i < lines.size() && trimmed(lines[i]) != "```"; ++i) out += lines[i] + "\n";
    return out;
}

// The value of `bind` in a TOML text ("" when it has none).
std::string bind_of(std::string_view toml) {
    constexpr std::string_view prefix = "bind = \"";
    for (const auto& raw : lines_of(toml)) {
        std::string line = trimmed(raw);
        if (line.starts_with(prefix) && line.ends_with("\""))
            return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
    return "";
}

// The command of a unit's ExecStart (its arguments after the executable) and its Environment.
struct UnitCommand {
    std::string executable;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
};

UnitCommand unit_command(const std::string& unit) {
    UnitCommand out;
    for (const auto& raw : lines_of(unit)) {
        const std::string line = trimmed(raw);
        if (line.starts_with("ExecStart=")) {
            std::istringstream words(line.substr(std::string_view("ExecStart=").size()));
            std::string word;
            words >> out.executable;
            while (words >> word) out.args.push_back(word);
        } else if (line.starts_with("Environment=")) {
            const std::string assignment = line.substr(std::string_view("Environment=").size());
            const auto eq = assignment.find('=');
            if (eq != std::string::npos) out.env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
        }
    }
    return out;
}

// Runs the command with a broken configuration file wherever one can be named (its --config, the
// variable ZD_REVEV_CONFIG) and tells whether it stopped at the file.
bool stops_at_a_broken_configuration(UnitCommand command) {
    const fs::path broken = fs::temp_directory_path() / ("zd-guide-broken-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(broken, std::ios::binary) << "max_body = 5\n";
    for (auto it = command.args.begin(); it != command.args.end(); ++it)
        if (*it == "--config" && std::next(it) != command.args.end()) *std::next(it) = broken.string();
    command.env["ZD_REVEV_CONFIG"] = broken.string();
    zd::test::ProcessOptions options;
    options.env = command.env;
    const zd::test::ProcessResult r = zd::test::run_process(ZD_REVEV_EXE, command.args, options);
    fs::remove(broken);
    return r.status == 1 && r.err.find("invalid config") != std::string::npos;
}

std::string guide_without_line_of(const std::string& guide, std::string_view row_start) {
    auto at = guide.find(std::string("\n") + std::string(row_start));
    EXPECT_NE(at, std::string::npos) << row_start;
    if (at == std::string::npos) return guide;
    auto end = guide.find('\n', at + 1);
    return guide.substr(0, at) + guide.substr(end);
}

std::string guide_with(std::string guide, std::string_view from, std::string_view to) {
    auto at = guide.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) guide.replace(at, from.size(), to);
    return guide;
}

}  // namespace

TEST(OperatingGuide, SettingsTableMatchesTheReader) {
    const auto guide = settings_table(read_guide());
    const auto code = Config::settings();
    ASSERT_FALSE(guide.empty()) << "no settings table after the marker in " << kGuide;
    EXPECT_EQ(joined(differences(guide, code)), "");
    // The smtp table's seven keys stand in for the key `smtp` itself.
    EXPECT_EQ(code.size(), 33u + 7u);
}

// The comparison itself: each kind of drift between the guide and the code is one reported line.
TEST(OperatingGuide, ComparisonReportsEveryKindOfDrift) {
    const std::string guide = read_guide();
    const auto code = Config::settings();
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a row left out", guide_without_line_of(guide, "| `hsts` |"),
         "hsts: a setting of the reader missing from the guide\n"},
        {"a mail row left out", guide_without_line_of(guide, "| `smtp.reply_to` |"),
         "smtp.reply_to: a setting of the reader missing from the guide\n"},
        {"a renamed variable", guide_with(guide, "`ZD_REVEV_CHAT_PER_HOUR`", "`ZD_REVEV_CHAT_HOURLY`"),
         "chat_per_hour: variable 'ZD_REVEV_CHAT_HOURLY' in the guide, 'ZD_REVEV_CHAT_PER_HOUR' in code\n"},
        {"a wrong default", guide_with(guide, "| `1200` |", "| `1000` |"),
         "rate_api_per_min: default '1000' in the guide, '1200' in code\n"},
        {"a key the reader does not know",
         guide_with(guide, "| `hsts` |", "| `hsts_max_age` | - | integer | `0` | x | x |\n| `hsts` |"),
         "hsts_max_age: in the guide but not a setting of the reader\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(differences(settings_table(c.text), code)), c.expected) << c.what;
    // Without its marker no table is found, and every setting is reported missing.
    EXPECT_EQ(differences(settings_table(guide_with(guide, kTableMarker, "")), code).size(), code.size());
}

TEST(OperatingGuide, ExampleConfigIsTheBuiltInConfiguration) {
    const std::string toml = example_toml(read_guide());
    ASSERT_FALSE(toml.empty()) << "no toml block after the example marker in " << kGuide;

    const fs::path file = fs::temp_directory_path() / ("zd-guide-example-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(file, std::ios::binary) << toml;
    const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    std::optional<Config> loaded;
    try {
        loaded = Config::load(file.string(), no_env);
    } catch (const zd::ConfigError& e) {
        ADD_FAILURE() << e.text();
    }
    fs::remove(file);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == Config::defaults()) << "the example's values differ from the defaults";

    // Every key is shown, those without a default value as commented-out lines.
    const auto keys = assigned_keys(toml);
    std::string missing;
    for (const auto& s : Config::settings())
        if (!keys.contains(s.key)) missing += s.key + "\n";
    EXPECT_EQ(missing, "");
}

// The guide names the keys no variable overrides, since a variable for one of them is silently unread.
TEST(OperatingGuide, KeysWithoutAVariableAreNamed) {
    std::set<std::string> code;
    for (const auto& s : Config::settings())
        if (s.env.empty()) code.insert(s.key);
    ASSERT_FALSE(code.empty());
    const std::string guide = read_guide();
    EXPECT_EQ(keys_after_marker(guide, kNoVariableMarker), code);
    // The paragraph is read to its end: a key left out of its last line is missed.
    std::set<std::string> fewer = code;
    fewer.erase("smtp.reply_to");
    EXPECT_EQ(keys_after_marker(guide_with(guide, ", `smtp.reply_to`.", "."), kNoVariableMarker), fewer);
}

// The health check reads no configuration: with one that read it, a mistake written into config.toml
// while the server runs would fail the check and the timer would restart a healthy server into it.
TEST(OperatingGuide, HealthUnitReadsNoConfiguration) {
    const std::string guide = read_guide();
    const std::string unit = unit_file(guide, "zd-revev-health.service");
    ASSERT_FALSE(unit.empty()) << "no zd-revev-health.service unit in " << kGuide;
    const std::string bind = bind_of(example_toml(guide));
    ASSERT_EQ(bind, "127.0.0.1:8787");

    const UnitCommand command = unit_command(unit);
    EXPECT_EQ(command.executable, "/usr/local/bin/zd-revev");
    EXPECT_EQ(command.args, (std::vector<std::string>{"healthcheck", "--url", bind}));
    EXPECT_FALSE(command.env.contains("ZD_REVEV_CONFIG"));
    EXPECT_FALSE(stops_at_a_broken_configuration(command));

    // The run tells the two apart: the same unit without --url stops at the broken file.
    const UnitCommand reads_config = unit_command(guide_with(unit, "healthcheck --url " + bind, "healthcheck"));
    EXPECT_EQ(reads_config.args, std::vector<std::string>{"healthcheck"});
    EXPECT_TRUE(stops_at_a_broken_configuration(reads_config));
}
