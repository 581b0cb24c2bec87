/*
 * Checks how a log filter text turns into the level of a logger. The text is parsed into a list of
 * directives, each a target and a level, and `level_for` picks from that list the level for one
 * target. The last test takes the whole path instead, from the ZD_REVEV_LOG variable through
 * set-up to live loggers. It changes the environment and the loggers of the whole process, so it
 * ends by unsetting the variable and setting up once more.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lvl = spdlog::level;
using zd::log::Directive;

namespace {

// A text that does not parse is recorded as a failure and gives an empty list, so the caller goes
// on without reading an empty optional.
std::vector<Directive> parsed(std::string_view text) {
    auto d = zd::log::parse_directives(text);
    EXPECT_TRUE(d) << "does not parse: " << text;
    return d ? *d : std::vector<Directive>{};
}

}  // namespace

TEST(LogDirectives, ParseAccepted) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, lvl::level_enum>> want;
    };
    // A level alone has the empty target. Level names match in either case, blanks around a name,
    // "=" or a comma are dropped, a comma at the end adds nothing, and the directives keep the
    // order of the text.
    const Case cases[] = {
        {"info", {{"", lvl::info}}},
        {"OFF", {{"", lvl::off}}},
        {"zd_revev=debug", {{"zd_revev", lvl::debug}}},
        {"zd_revev=info,zd_revev::http=warn", {{"zd_revev", lvl::info}, {"zd_revev::http", lvl::warn}}},
        {" zd_revev = Trace , error ", {{"zd_revev", lvl::trace}, {"", lvl::err}}},
        {"info,", {{"", lvl::info}}},
        {"my-crate::sub_mod=warn", {{"my-crate::sub_mod", lvl::warn}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parsed(c.text);
        // This must stop the test on a mismatch, since the loop below uses the index of `got` to
        // read `want`.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].target, c.want[i].first);
            EXPECT_EQ(got[i].level, c.want[i].second);
        }
    }
}

TEST(LogDirectives, ParseRefused) {
    // One bad part refuses the whole text, as "zd_revev=info,bogus" shows, and so does a text that
    // yields no directive at all. Only the short spelling "warn" counts, not "warning".
    for (std::string text : {"", " ", ",", "verbose", "zd_revev", "zd_revev=", "=info", "zd_revev=loud",
                             "zd_revev=info=debug", "zd revev=info", "zd_revev=info,bogus", "info,zd.revev=warn",
                             "zd_revev=warning", "\xff=info"}) {
        EXPECT_FALSE(zd::log::parse_directives(text)) << text;
    }
}

TEST(LogDirectives, DefaultDirectives) {
    auto d = parsed(zd::log::kDefaultDirectives);
    struct Case {
        std::string target;
        lvl::level_enum want;
    };
    // The defaults have no bare level, so a target that no directive covers is off.
    const Case cases[] = {
        {"zd_revev", lvl::info},
        {"zd_revev::error", lvl::info},
        {"zd_revev::routes::admin", lvl::info},
        {"zd_revev::http", lvl::warn},
        {"zd_revev::http::ws", lvl::warn},
        {"zd_revev::httpx", lvl::info},  // prefix only at a "::" boundary
        {"zd_revevx", lvl::off},
        {"zd_revev_other", lvl::off},
        {"zd", lvl::off},
        {"hyper", lvl::off},
        {"", lvl::off},
    };
    for (const auto& c : cases) EXPECT_EQ(zd::log::level_for(d, c.target), c.want) << c.target;
}

TEST(LogDirectives, LongestMatchWinsWhateverTheOrder) {
    for (std::string text : {"zd_revev=debug,zd_revev::routes=warn,zd_revev::routes::admin=trace,error",
                             "error,zd_revev::routes::admin=trace,zd_revev::routes=warn,zd_revev=debug"}) {
        SCOPED_TRACE(text);
        auto d = parsed(text);
        EXPECT_EQ(zd::log::level_for(d, "zd_revev"), lvl::debug);
        EXPECT_EQ(zd::log::level_for(d, "zd_revev::db"), lvl::debug);
        EXPECT_EQ(zd::log::level_for(d, "zd_revev::routes"), lvl::warn);
        EXPECT_EQ(zd::log::level_for(d, "zd_revev::routes::teams"), lvl::warn);
        EXPECT_EQ(zd::log::level_for(d, "zd_revev::routes::admin"), lvl::trace);
        EXPECT_EQ(zd::log::level_for(d, "zd_revev::routes::admin::x"), lvl::trace);
        EXPECT_EQ(zd::log::level_for(d, "other"), lvl::err);  // the bare level covers the rest
    }
}

TEST(LogDirectives, LaterDirectiveOfEqualSpecificityWins) {
    EXPECT_EQ(zd::log::level_for(parsed("zd_revev=info,zd_revev=debug"), "zd_revev"), lvl::debug);
    EXPECT_EQ(zd::log::level_for(parsed("warn,trace"), "x"), lvl::trace);
}

// Logging set-up falls back to the default directives when ZD_REVEV_LOG is unusable, and
// re-levels loggers that already exist.
TEST(LogInit, FromEnvironment) {
    // These loggers are fetched once, before any set-up, so the checks below see whether each
    // set-up changes them in place.
    auto app = zd::log::get("zd_revev");
    auto http = zd::log::get("zd_revev::http");
    auto other = zd::log::get("some_dependency");

    struct Case {
        const char* value;  // nullptr: unset
        lvl::level_enum app, http, other;
    };
    // The order matters: each unusable or unset value follows a case with other levels, so levels
    // left over from the round before would show.
    const Case cases[] = {
        {"zd_revev=debug", lvl::debug, lvl::debug, lvl::off},
        {nullptr, lvl::info, lvl::warn, lvl::off},
        {"trace", lvl::trace, lvl::trace, lvl::trace},
        {"not a filter", lvl::info, lvl::warn, lvl::off},
        {"zd_revev::http=error,zd_revev=warn", lvl::warn, lvl::err, lvl::off},
        {"", lvl::info, lvl::warn, lvl::off},
        {"zd_revev=debug,oops", lvl::info, lvl::warn, lvl::off},  // partly valid is not valid
    };
    // The number gives each round a new name; a name used before could bring back a logger that
    // already has its level.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("ZD_REVEV_LOG", c.value, 1);
        else
            ::unsetenv("ZD_REVEV_LOG");
        zd::log::init_from_env();
        EXPECT_EQ(app->level(), c.app);
        EXPECT_EQ(http->level(), c.http);
        EXPECT_EQ(other->level(), c.other);
        // A logger made after set-up gets its level from the same filter.
        EXPECT_EQ(zd::log::get("zd_revev::fresh" + std::to_string(n++))->level(), c.app);
    }
    ::unsetenv("ZD_REVEV_LOG");
    zd::log::init_from_env();
}
