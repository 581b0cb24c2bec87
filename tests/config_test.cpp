/*
 * Checks how a Config is put together: built-in values, then a TOML file chosen by option or
 * variable, then environment overrides, then normalisation. The helpers load_toml() and load_env()
 * give Config::load() a private map in place of the process environment, so their cases cannot
 * influence each other. Failures are caught by error_of() and compared by kind, subject or text,
 * often word for word. Some tests call normalize() directly on a Config built in memory, and
 * SocketAddr parsing is tested separately.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using zd::Config;
using zd::ConfigError;
using zd::SmtpConfig;
using zd::SocketAddr;

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Turns a map into the lookup function that Config::load() takes. The closure owns the moved map,
// so it stays valid after the caller's argument is gone. A missing name gives no value while an
// empty entry gives an empty string, a difference the admin user and password cases rely on.
Config::EnvGet env_of(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A directory that lives as long as the object and is deleted with its contents, so it must
// outlive the load that reads from it.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        // The process id separates test programs running at the same time, and the counter
        // separates objects within one process.
        path_ = fs::temp_directory_path() /
                ("zd-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // With an error_code, a failed removal is reported through ec instead of thrown; an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& content) const {
        auto p = path_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out. Binary mode keeps the bytes as given.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Composes a name and creates nothing, so it can stand for a missing file; an empty name
    // yields the directory itself.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Loads `toml` from a file with the given environment.
Config load_toml(const std::string& toml, Vars vars = {}) {
    // The directory is removed when this function returns, after the Config has been built, and
    // also when load() throws.
    TempDir dir;
    auto path = dir.write("c.toml", toml);
    return Config::load(path, env_of(std::move(vars)));
}

Config load_env(Vars vars) { return Config::load(std::nullopt, env_of(std::move(vars))); }

// Runs f and returns a copy of the ConfigError it throws, so the caller can inspect it after the
// try block. Exceptions of other types pass through and fail the test. If nothing is thrown, a
// failure is recorded and a blank Io error is returned, so the caller's comparisons still have an
// object to work on.
template <class F>
ConfigError error_of(F&& f) {
    try {
        f();
    } catch (const ConfigError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a ConfigError";
    return ConfigError::io("", "");
}

const std::vector<std::string> kDefaultOrigins = {
    "http://localhost:5190",     "http://localhost:5191",      "http://localhost:4173",
    "http://localhost:5193",     "http://localhost:4174",      "zendrofax://localhost",
    "http://zendrofax.localhost", "https://zendrofax.localhost",
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Defaults and the file

TEST(ConfigDefaults, BuiltInValues) {
    Config c = Config::defaults();
    EXPECT_EQ(c.bind.to_string(), "127.0.0.1:8787");
    EXPECT_EQ(c.public_url, "http://localhost:8787");
    EXPECT_EQ(c.data_dir, fs::path("zd-cloud-data"));
    EXPECT_TRUE(c.allow_registration);
    EXPECT_EQ(c.cors_origins, kDefaultOrigins);
    EXPECT_EQ(c.max_blob_bytes, 209715200u);
    EXPECT_EQ(c.max_json_bytes, 16777216u);
    EXPECT_EQ(c.access_token_ttl_s, 900);
    EXPECT_EQ(c.refresh_token_ttl_s, 2592000);
    EXPECT_FALSE(c.trust_proxy);
    EXPECT_FALSE(c.hsts);
    EXPECT_EQ(c.rate_auth_per_min, 20u);
    EXPECT_EQ(c.rate_api_per_min, 1200u);
    EXPECT_FALSE(c.admin_user);
    EXPECT_EQ(c.snapshot_every, 100);
    EXPECT_TRUE(c.community_enabled);
    EXPECT_EQ(c.community_publish_per_hour, 20u);
    EXPECT_EQ(c.community_reports_per_hour, 30u);
    EXPECT_EQ(c.community_quota_bytes, 104857600u);
    EXPECT_EQ(c.community_max_items, 500u);
    EXPECT_EQ(c.community_max_json_bytes, 4194304u);
    EXPECT_EQ(c.community_max_preview_bytes, 1048576u);
    EXPECT_TRUE(c.community_plugin_review);
    EXPECT_EQ(c.community_auto_hide_reports, 5u);
    EXPECT_FALSE(c.smtp);
    EXPECT_FALSE(c.require_verified_email);
    EXPECT_FALSE(c.contact_email);
    EXPECT_FALSE(c.privacy_url);
    EXPECT_FALSE(c.terms_url);
    EXPECT_EQ(c.chat_per_min, 20u);
    EXPECT_EQ(c.chat_per_hour, 300u);
    EXPECT_EQ(c.message_auto_hide_reports, 3u);

    // The mail defaults are a starting point, not a working relay: host and sender stay empty
    // until a file or variable names the host and normalisation derives the sender.
    SmtpConfig s = SmtpConfig::defaults();
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.tls, "starttls");
    EXPECT_EQ(s.from, "");
    EXPECT_FALSE(s.port);
    EXPECT_FALSE(s.username);
    EXPECT_FALSE(s.password);
    EXPECT_FALSE(s.reply_to);
}

TEST(ConfigFile, EmptyFileAndNoFileGiveTheBuiltInConfiguration) {
    // Equality with the defaults also shows that the normalisation done inside load() leaves the
    // built-in values as they are.
    EXPECT_EQ(load_toml(""), Config::defaults());
    EXPECT_EQ(load_toml("# only a comment\n\n"), Config::defaults());
    EXPECT_EQ(load_env({}), Config::defaults());
}

TEST(ConfigFile, EveryKeyIsRead) {
    // The values differ from the built-in ones, so a key that is accepted but not stored shows up
    // below. Two numbers sit on limits: the u32 maximum for the API rate, and for the quota the
    // top of TOML's signed 64-bit range. Larger u64 values are tested through the environment.
    const std::string toml = R"(
bind = "[::]:9000"
public_url = "https://sync.example.org"
data_dir = "/var/lib/zd"
allow_registration = false
cors_origins = ["https://a.example", "https://b.example"]
max_blob_bytes = 1000
max_json_bytes = 2000
access_token_ttl_s = -1
refresh_token_ttl_s = 60
trust_proxy = true
hsts = true
rate_auth_per_min = 7
rate_api_per_min = 4294967295
admin_user = "root"
snapshot_every = 10
community_enabled = false
community_publish_per_hour = 3
community_reports_per_hour = 4
community_quota_bytes = 9223372036854775807
community_max_items = 0
community_max_json_bytes = 11
community_max_preview_bytes = 12
community_plugin_review = false
community_auto_hide_reports = 13
require_verified_email = true
contact_email = "ops@example.org"
privacy_url = "https://example.org/privacy"
terms_url = "https://example.org/terms"
chat_per_min = 14
chat_per_hour = 15
message_auto_hide_reports = 16

[smtp]
host = "mail.example.org"
port = 465
tls = "tls"
username = "u"
password = "p"
from = "Ops <ops@example.org>"
reply_to = "help@example.org"
)";
    Config c = load_toml(toml);
    EXPECT_EQ(c.bind.to_string(), "[::]:9000");
    EXPECT_EQ(c.public_url, "https://sync.example.org");
    EXPECT_EQ(c.data_dir, fs::path("/var/lib/zd"));
    EXPECT_FALSE(c.allow_registration);
    EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(c.max_blob_bytes, 1000u);
    EXPECT_EQ(c.max_json_bytes, 2000u);
    EXPECT_EQ(c.access_token_ttl_s, -1);  // signed keys accept negatives unchanged
    EXPECT_EQ(c.refresh_token_ttl_s, 60);
    EXPECT_TRUE(c.trust_proxy);
    EXPECT_TRUE(c.hsts);
    EXPECT_EQ(c.rate_auth_per_min, 7u);
    EXPECT_EQ(c.rate_api_per_min, 4294967295u);
    EXPECT_EQ(c.admin_user, "root");
    EXPECT_EQ(c.snapshot_every, 10);
    EXPECT_FALSE(c.community_enabled);
    EXPECT_EQ(c.community_publish_per_hour, 3u);
    EXPECT_EQ(c.community_reports_per_hour, 4u);
    EXPECT_EQ(c.community_quota_bytes, 9223372036854775807u);
    EXPECT_EQ(c.community_max_items, 0u);  // not clamped
    EXPECT_EQ(c.community_max_json_bytes, 11u);
    EXPECT_EQ(c.community_max_preview_bytes, 12u);
    EXPECT_FALSE(c.community_plugin_review);
    EXPECT_EQ(c.community_auto_hide_reports, 13u);
    EXPECT_TRUE(c.require_verified_email);
    EXPECT_EQ(c.contact_email, "ops@example.org");
    EXPECT_EQ(c.privacy_url, "https://example.org/privacy");
    EXPECT_EQ(c.terms_url, "https://example.org/terms");
    EXPECT_EQ(c.chat_per_min, 14u);
    EXPECT_EQ(c.chat_per_hour, 15u);
    EXPECT_EQ(c.message_auto_hide_reports, 16u);
    ASSERT_TRUE(c.smtp);
    EXPECT_EQ(c.smtp->host, "mail.example.org");
    EXPECT_EQ(c.smtp->port, 465);
    EXPECT_EQ(c.smtp->tls, "tls");
    EXPECT_EQ(c.smtp->username, "u");
    EXPECT_EQ(c.smtp->password, "p");
    EXPECT_EQ(c.smtp->from, "Ops <ops@example.org>");
    EXPECT_EQ(c.smtp->reply_to, "help@example.org");
}

TEST(ConfigFile, TextsAreStoredUnchanged) {
    // File texts keep their blanks, unlike several environment values, which are trimmed. The URL
    // ends in a blank rather than a slash, so normalisation has nothing to strip.
    Config c = load_toml(
        "admin_user = \"\"\ncontact_email = \"  x@y  \"\npublic_url = \" http://h \"\n"
        "[smtp]\nhost = \" mx \"\nusername = \"\"\nfrom = \" a@b \"\n");
    EXPECT_EQ(c.admin_user, std::optional<std::string>(""));  // present and empty, not none
    EXPECT_EQ(c.contact_email, "  x@y  ");
    EXPECT_EQ(c.public_url, " http://h ");
    ASSERT_TRUE(c.smtp);
    EXPECT_EQ(c.smtp->host, " mx ");  // a non-blank host is not trimmed
    EXPECT_EQ(c.smtp->username, std::optional<std::string>(""));
    EXPECT_EQ(c.smtp->from, " a@b ");  // a non-blank sender is not trimmed
}

TEST(ConfigFile, SmtpTableForms) {
    struct Case {
        const char* toml;
        SmtpConfig want;
    };
    // The expected sender is derived: the file gives none, and the default public URL names
    // localhost.
    SmtpConfig only_host = SmtpConfig::defaults();
    only_host.host = "mx";
    only_host.from = "Zendrofax Revev <no-reply@localhost>";
    SmtpConfig partial = only_host;
    partial.port = 25;
    partial.tls = "none";
    // Table, inline table and dotted key are the same TOML structure. The array form goes by
    // position: host, port, tls and so on. Elements left off the end keep their defaults, so a
    // one-element array equals the host-only table.
    const Case cases[] = {
        {"[smtp]\nhost = \"mx\"\n", only_host},
        {"smtp = { host = \"mx\" }\n", only_host},
        {"smtp.host = \"mx\"\n", only_host},
        {"smtp = [\"mx\"]\n", only_host},
        {"smtp = [\"mx\", 25, \"none\"]\n", partial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        Config cfg = load_toml(c.toml);
        ASSERT_TRUE(cfg.smtp);
        EXPECT_EQ(*cfg.smtp, c.want);
    }
}

TEST(ConfigFile, ArrayFormOfSmtpFillsAllSevenInOrder) {
    Config c = load_toml("smtp = [\"mx\", 2525, \"tls\", \"user\", \"pw\", \"a@b\", \"r@b\"]\n");
    ASSERT_TRUE(c.smtp);
    EXPECT_EQ(c.smtp->host, "mx");
    EXPECT_EQ(c.smtp->port, 2525);
    EXPECT_EQ(c.smtp->tls, "tls");
    EXPECT_EQ(c.smtp->username, "user");
    EXPECT_EQ(c.smtp->password, "pw");
    EXPECT_EQ(c.smtp->from, "a@b");
    EXPECT_EQ(c.smtp->reply_to, "r@b");
}

// ---------------------------------------------------------------------------------------------
// Parse errors

TEST(ConfigParseError, ExactReportForAnUnknownKey) {
    TempDir dir;
    auto path = dir.write("c.toml", "hsts = true\n  foo = 1\n");
    auto e = error_of([&] { Config::load(path, env_of({})); });
    EXPECT_EQ(e.kind(), ConfigError::Kind::Parse);
    EXPECT_EQ(e.subject(), path);
    // The list of accepted keys is part of the report, in this order. Adding, removing or moving
    // an accepted key means changing this text as well.
    std::string accepted =
        "`bind`, `public_url`, `data_dir`, `allow_registration`, `cors_origins`, `max_blob_bytes`, "
        "`max_json_bytes`, `access_token_ttl_s`, `refresh_token_ttl_s`, `trust_proxy`, `hsts`, "
        "`rate_auth_per_min`, `rate_api_per_min`, `admin_user`, `snapshot_every`, `max_document_bytes`, "
        "`delete_batch_bytes`, `community_enabled`, "
        "`community_publish_per_hour`, `community_reports_per_hour`, `community_quota_bytes`, "
        "`community_max_items`, `community_max_json_bytes`, `community_max_preview_bytes`, "
        "`community_plugin_review`, `community_auto_hide_reports`, `smtp`, `require_verified_email`, "
        "`contact_email`, `privacy_url`, `terms_url`, `chat_per_min`, `chat_per_hour`, "
        "`message_auto_hide_reports`";
    EXPECT_EQ(std::string(e.what()), "invalid config " + path +
                                         ": TOML parse error at line 2, column 3\n"
                                         "  |\n"
                                         "2 |   foo = 1\n"
                                         "  |   ^^^\n"
                                         "unknown field `foo`, expected one of " +
                                         accepted);
    EXPECT_EQ(e.text(), e.what());
}

TEST(ConfigParseError, Table) {
    struct Case {
        std::string toml;
        // Position of the fault, counted from 1: the value when its type or range is wrong, the
        // key when the key is unknown. In hsts = "yes" the value follows seven characters, hence
        // column 8.
        int line;
        int column;
        std::string message;  // the report ends with this
    };
    // A wrong type and a wrong value are worded differently: 65536 for a port is an integer, only
    // too large, so it is an invalid value, while a quoted number is an invalid type. Inside an
    // array the position is that of the element, but a wrong element count points at the array as
    // a whole.
    const Case cases[] = {
        {"[smtp]\nhost = \"mx\"\nhots = \"x\"\n", 3, 1,
         "unknown field `hots`, expected one of `host`, `port`, `tls`, `username`, `password`, `from`, "
         "`reply_to`"},
        {"hsts = \"yes\"\n", 1, 8, "invalid type: string \"yes\", expected a boolean"},
        {"trust_proxy = 1\n", 1, 15, "invalid type: integer `1`, expected a boolean"},
        {"max_blob_bytes = -1\n", 1, 18, "invalid value: integer `-1`, expected u64"},
        {"rate_api_per_min = 4294967296\n", 1, 20, "invalid value: integer `4294967296`, expected u32"},
        {"chat_per_min = -3\n", 1, 16, "invalid value: integer `-3`, expected u32"},
        {"[smtp]\nport = 65536\n", 2, 8, "invalid value: integer `65536`, expected u16"},
        {"snapshot_every = \"5\"\n", 1, 18, "invalid type: string \"5\", expected i64"},
        {"max_json_bytes = 1.5\n", 1, 18, "invalid type: floating point `1.5`, expected u64"},
        {"public_url = 5\n", 1, 14, "invalid type: integer `5`, expected a string"},
        {"smtp = \"mx\"\n", 1, 8, "invalid type: string \"mx\", expected struct SmtpConfig"},
        {"smtp = true\n", 1, 8, "invalid type: boolean `true`, expected struct SmtpConfig"},
        {"cors_origins = \"http://a\"\n", 1, 16, "invalid type: string \"http://a\", expected a sequence"},
        {"cors_origins = [\"http://a\", 2]\n", 1, 29, "invalid type: integer `2`, expected a string"},
        {"bind = \"localhost:80\"\n", 1, 8, "invalid socket address syntax"},
        {"bind = \"1.2.3.4\"\n", 1, 8, "invalid socket address syntax"},
        {"bind = 8787\n", 1, 8, "invalid type: integer `8787`, expected socket address"},
        {"smtp = [1]\n", 1, 9, "invalid type: integer `1`, expected a string"},
        {"smtp = [\"a\",1,\"b\",\"c\",\"d\",\"e\",\"f\",\"g\"]\n", 1, 8,
         "invalid length 8, expected struct SmtpConfig with 7 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        TempDir dir;
        auto path = dir.write("c.toml", c.toml);
        auto e = error_of([&] { Config::load(path, env_of({})); });
        EXPECT_EQ(e.kind(), ConfigError::Kind::Parse);
        std::string text = e.what();
        std::string head = "invalid config " + path + ": TOML parse error at line " + std::to_string(c.line) +
                           ", column " + std::to_string(c.column) + "\n";
        EXPECT_EQ(text.substr(0, head.size()), head);
        // Must be fatal: if the report were shorter than the message, the unsigned subtraction
        // below would wrap and substr() would throw.
        ASSERT_GE(text.size(), c.message.size());
        EXPECT_EQ(text.substr(text.size() - c.message.size()), c.message);
    }
}

TEST(ConfigParseError, ReaderErrorsCarryPositionAndName) {
    struct Case {
        std::string toml;
        std::string needle;
    };
    // These texts are broken as TOML, whatever keys Config knows; repeating a key or a table is an
    // error there too. Only the position prefix and one telling fragment are compared.
    const Case cases[] = {
        {"hsts = true\nhsts = false\n", "'hsts'"},
        {"[smtp]\nhost = \"a\"\n[smtp]\nport = 1\n", "'smtp'"},
        {"hsts = tru\n", "line 1"},
        {"a = \n", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto e = error_of([&] { load_toml(c.toml); });
        EXPECT_EQ(e.kind(), ConfigError::Kind::Parse);
        std::string text = e.what();
        EXPECT_NE(text.find(": TOML parse error at line "), std::string::npos) << text;
        EXPECT_NE(text.find(c.needle), std::string::npos) << text;
    }
}

TEST(ConfigParseError, FirstFaultInDocumentOrderIsReported) {
    // "zzz" sorts after "aaa" but stands first in the file.
    auto e = error_of([] { load_toml("zzz = 1\naaa = 2\n"); });
    EXPECT_NE(std::string(e.what()).find("unknown field `zzz`"), std::string::npos) << e.what();
}

// ---------------------------------------------------------------------------------------------
// Choosing and reading the file

TEST(ConfigIo, MissingUnreadableAndNotUtf8) {
    TempDir dir;
    // The file is not created, so opening it fails with ENOENT, which is number 2 on Linux and
    // appears in the expected text.
    auto missing = dir.path("nope.toml");
    auto e = error_of([&] { Config::load(missing, env_of({})); });
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_EQ(std::string(e.what()), "cannot read " + missing + ": No such file or directory (os error 2)");

    // Bytes 0xFF and 0xFE cannot occur in UTF-8. The fault counts as Io rather than Parse, so the
    // report has no line or column.
    auto bad = dir.write("bad.toml", "public_url = \"\xff\xfe\"\n");
    e = error_of([&] { Config::load(bad, env_of({})); });
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_EQ(std::string(e.what()), "cannot read " + bad + ": stream did not contain valid UTF-8");

    // Names the directory itself, which exists but cannot be read as a file. Kind and subject are
    // compared, the system's wording is not.
    auto a_dir = dir.path("");
    e = error_of([&] { Config::load(a_dir, env_of({})); });
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_EQ(e.subject(), a_dir);
}

TEST(ConfigIo, EmptyConfigVariableIsAnIoErrorWithAnEmptyPath) {
    // A variable that is set but empty still selects a file, one with an empty path, instead of
    // falling back to the defaults.
    auto e = error_of([] { load_env({{"ZD_REVEV_CONFIG", ""}}); });
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_EQ(e.subject(), "");
    EXPECT_EQ(std::string(e.what()).rfind("cannot read : ", 0), 0u) << e.what();
}

TEST(ConfigIo, OptionWinsOverVariable) {
    TempDir dir;
    auto a = dir.write("a.toml", "hsts = true\n");
    auto b = dir.write("b.toml", "trust_proxy = true\n");
    // Only the option's file is read; the variable's file is not even opened.
    Config c = Config::load(a, env_of({{"ZD_REVEV_CONFIG", dir.path("missing.toml")}}));
    EXPECT_TRUE(c.hsts);
    EXPECT_FALSE(c.trust_proxy);
    c = Config::load(std::nullopt, env_of({{"ZD_REVEV_CONFIG", b}}));
    EXPECT_FALSE(c.hsts);
    EXPECT_TRUE(c.trust_proxy);
}

TEST(ConfigIo, ProcessEnvironment) {
    TempDir dir;
    auto file = dir.write("p.toml", "chat_per_min = 9\n");
    ::setenv("ZD_REVEV_CONFIG", file.c_str(), 1);
    ::setenv("ZD_REVEV_CHAT_PER_HOUR", " 77 ", 1);
    // The one-argument form reads the real process environment, which the tests in this program
    // share. The variables are removed again before the checks, so a failing expectation leaves
    // nothing behind for later tests.
    Config c = Config::load(std::nullopt);
    ::unsetenv("ZD_REVEV_CONFIG");
    ::unsetenv("ZD_REVEV_CHAT_PER_HOUR");
    EXPECT_EQ(c.chat_per_min, 9u);
    EXPECT_EQ(c.chat_per_hour, 77u);

    ::setenv("ZD_REVEV_CONFIG", "", 1);
    auto e = error_of([] { Config::load(std::nullopt); });
    ::unsetenv("ZD_REVEV_CONFIG");
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_EQ(e.subject(), "");
}

// ---------------------------------------------------------------------------------------------
// Environment overrides

TEST(ConfigEnv, ValuesThatApply) {
    struct Case {
        std::string var;
        std::string value;
        std::function<void(const Config&)> check;
    };
    // Trimming depends on the variable: switches, numbers, the bind address and the contact
    // address lose surrounding blanks, while public URL, data directory and admin user keep them.
    // Origins are split at commas, each piece is trimmed and empty pieces are dropped, so the row
    // with four pieces gives two; duplicates stay. An API rate of 0 is parsed and then raised to 1
    // by normalisation.
    const Case cases[] = {
        {"ZD_REVEV_BIND", " 0.0.0.0:80 ", [](const Config& c) { EXPECT_EQ(c.bind.to_string(), "0.0.0.0:80"); }},
        {"ZD_REVEV_BIND", "[::1]:8080", [](const Config& c) { EXPECT_EQ(c.bind.to_string(), "[::1]:8080"); }},
        {"ZD_REVEV_PUBLIC_URL", " https://x.org ", [](const Config& c) { EXPECT_EQ(c.public_url, " https://x.org "); }},
        {"ZD_REVEV_DATA_DIR", " /d ", [](const Config& c) { EXPECT_EQ(c.data_dir, fs::path(" /d ")); }},
        {"ZD_REVEV_ALLOW_REGISTRATION", "off", [](const Config& c) { EXPECT_FALSE(c.allow_registration); }},
        {"ZD_REVEV_TRUST_PROXY", "TRUE", [](const Config& c) { EXPECT_TRUE(c.trust_proxy); }},
        {"ZD_REVEV_HSTS", "  Yes\t", [](const Config& c) { EXPECT_TRUE(c.hsts); }},
        {"ZD_REVEV_HSTS", "1", [](const Config& c) { EXPECT_TRUE(c.hsts); }},
        {"ZD_REVEV_HSTS", "\xc2\xa0on\xe3\x80\x80", [](const Config& c) { EXPECT_TRUE(c.hsts); }},  // Unicode blanks
        {"ZD_REVEV_COMMUNITY", "No", [](const Config& c) { EXPECT_FALSE(c.community_enabled); }},
        {"ZD_REVEV_COMMUNITY_PLUGIN_REVIEW", "0", [](const Config& c) { EXPECT_FALSE(c.community_plugin_review); }},
        {"ZD_REVEV_REQUIRE_VERIFIED_EMAIL", "on", [](const Config& c) { EXPECT_TRUE(c.require_verified_email); }},
        {"ZD_REVEV_MAX_BLOB_BYTES", "18446744073709551615",
         [](const Config& c) { EXPECT_EQ(c.max_blob_bytes, 18446744073709551615u); }},
        {"ZD_REVEV_COMMUNITY_QUOTA_BYTES", "000042", [](const Config& c) { EXPECT_EQ(c.community_quota_bytes, 42u); }},
        {"ZD_REVEV_RATE_API_PER_MIN", "+60", [](const Config& c) { EXPECT_EQ(c.rate_api_per_min, 60u); }},
        {"ZD_REVEV_RATE_API_PER_MIN", "0", [](const Config& c) { EXPECT_EQ(c.rate_api_per_min, 1u); }},
        {"ZD_REVEV_RATE_AUTH_PER_MIN", " 4294967295 ",
         [](const Config& c) { EXPECT_EQ(c.rate_auth_per_min, 4294967295u); }},
        {"ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR", "5", [](const Config& c) { EXPECT_EQ(c.community_publish_per_hour, 5u); }},
        {"ZD_REVEV_CHAT_PER_MIN", "6", [](const Config& c) { EXPECT_EQ(c.chat_per_min, 6u); }},
        {"ZD_REVEV_CHAT_PER_HOUR", "7", [](const Config& c) { EXPECT_EQ(c.chat_per_hour, 7u); }},
        {"ZD_REVEV_CORS_ORIGINS", " https://a.org , ,https://b.org,",
         [](const Config& c) { EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"https://a.org", "https://b.org"})); }},
        {"ZD_REVEV_CORS_ORIGINS", "https://a.org,https://a.org",
         [](const Config& c) { EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"https://a.org", "https://a.org"})); }},
        {"ZD_REVEV_CORS_ORIGINS", "", [](const Config& c) { EXPECT_TRUE(c.cors_origins.empty()); }},
        {"ZD_REVEV_CORS_ORIGINS", "  ", [](const Config& c) { EXPECT_TRUE(c.cors_origins.empty()); }},
        {"ZD_REVEV_ADMIN_USER", "", [](const Config& c) { EXPECT_EQ(c.admin_user, std::optional<std::string>("")); }},
        {"ZD_REVEV_ADMIN_USER", " root ", [](const Config& c) { EXPECT_EQ(c.admin_user, " root "); }},
        {"ZD_REVEV_CONTACT_EMAIL", " a@b ", [](const Config& c) { EXPECT_EQ(c.contact_email, "a@b"); }},
        {"ZD_REVEV_PRIVACY_URL", "https://p", [](const Config& c) { EXPECT_EQ(c.privacy_url, "https://p"); }},
        {"ZD_REVEV_TERMS_URL", "https://t", [](const Config& c) { EXPECT_EQ(c.terms_url, "https://t"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var + "=" + c.value);
        c.check(load_env({{c.var, c.value}}));
    }
}

TEST(ConfigEnv, FailingValuesCarryTheUntrimmedValue) {
    // Several values are one step past a limit: 4294967296 for a u32, 18446744073709551616 for a
    // u64, 65536 for a port. An empty number is an error, not the same as an unset variable.
    // Underscores and hex, which TOML allows in integers, are refused here.
    const std::pair<std::string, std::string> cases[] = {
        {"ZD_REVEV_HSTS", "2"},
        {"ZD_REVEV_HSTS", ""},
        {"ZD_REVEV_TRUST_PROXY", " y "},
        {"ZD_REVEV_RATE_API_PER_MIN", "-1"},
        {"ZD_REVEV_RATE_API_PER_MIN", ""},
        {"ZD_REVEV_RATE_API_PER_MIN", "   "},
        {"ZD_REVEV_RATE_API_PER_MIN", " 1 2 "},
        {"ZD_REVEV_RATE_API_PER_MIN", "+"},
        {"ZD_REVEV_RATE_API_PER_MIN", "++1"},
        {"ZD_REVEV_RATE_API_PER_MIN", "1_000"},
        {"ZD_REVEV_RATE_API_PER_MIN", "1e3"},
        {"ZD_REVEV_RATE_API_PER_MIN", "0x10"},
        {"ZD_REVEV_RATE_API_PER_MIN", "4294967296"},
        {"ZD_REVEV_MAX_BLOB_BYTES", "18446744073709551616"},
        {"ZD_REVEV_CHAT_PER_HOUR", "\xef\xbc\x91"},  // a full-width digit is no ASCII digit
        {"ZD_REVEV_BIND", " localhost:80 "},
        {"ZD_REVEV_BIND", "127.0.0.1"},
        {"ZD_REVEV_BIND", "::1:80"},
        {"ZD_REVEV_BIND", "127.0.0.1:65536"},
        {"ZD_REVEV_BIND", "127.0.0.1:+80"},
    };
    for (const auto& [var, value] : cases) {
        SCOPED_TRACE(var + "=" + value);
        auto e = error_of([&] { load_env({{var, value}}); });
        EXPECT_EQ(e.kind(), ConfigError::Kind::Env);
        EXPECT_EQ(e.subject(), var);
        // Blanks are ignored for parsing only. The error keeps the text as it was set, so " y " is
        // reported with both blanks.
        EXPECT_EQ(e.detail(), value);
        EXPECT_EQ(std::string(e.what()), "invalid value for " + var + ": " + value);
    }
}

TEST(ConfigEnv, OverridesWinOverTheFile) {
    // The file sets all four keys, so each result shows the variable winning. Origins from the
    // variable replace the file's list rather than extend it: x is gone and y remains.
    Config c = load_toml("hsts = true\ncontact_email = \"a@b\"\ncors_origins = [\"x\"]\nrate_auth_per_min = 5\n",
                         {{"ZD_REVEV_HSTS", "false"},
                          {"ZD_REVEV_CONTACT_EMAIL", " \t "},
                          {"ZD_REVEV_CORS_ORIGINS", "y"},
                          {"ZD_REVEV_RATE_AUTH_PER_MIN", "6"}});
    EXPECT_FALSE(c.hsts);
    EXPECT_FALSE(c.contact_email);  // blank removes the file's address
    EXPECT_EQ(c.cors_origins, std::vector<std::string>{"y"});
    EXPECT_EQ(c.rate_auth_per_min, 6u);
}

TEST(ConfigEnv, KeysWithoutOverrideIgnoreLookalikeVariables) {
    // Some of these values would fail if they were read, such as x for a number, so equality with
    // the defaults shows that these names are not overrides. The variable for the community switch
    // is ZD_REVEV_COMMUNITY, without the ENABLED ending.
    Config c = load_env({{"ZD_REVEV_MAX_JSON_BYTES", "1"},
                         {"ZD_REVEV_SNAPSHOT_EVERY", "x"},
                         {"ZD_REVEV_ACCESS_TOKEN_TTL_S", "1"},
                         {"ZD_REVEV_COMMUNITY_ENABLED", "garbage"},
                         {"ZD_REVEV_LOG", "nonsense"},
                         {"ZD_REVEV_ADMIN_PASSWORD", "x"}});
    EXPECT_EQ(c, Config::defaults());
}

TEST(ConfigEnv, OnlyTheFirstFailureInProcessingOrderIsReported) {
    // Both variables are invalid, and the map sorts its entries, so the order written here is
    // irrelevant; load() decides which is tested first. Bind comes before the chat limits, and in
    // the second half the switch comes before the mail port.
    auto e = error_of([] { load_env({{"ZD_REVEV_CHAT_PER_MIN", "x"}, {"ZD_REVEV_BIND", "nope"}}); });
    EXPECT_EQ(e.subject(), "ZD_REVEV_BIND");
    e = error_of([] { load_env({{"ZD_REVEV_SMTP_HOST", "mx"}, {"ZD_REVEV_SMTP_PORT", "x"}, {"ZD_REVEV_HSTS", "x"}}); });
    EXPECT_EQ(e.subject(), "ZD_REVEV_HSTS");
}

TEST(ConfigEnv, NonUtf8ValuesCountAsUnset) {
    // An undecodable value counts as absent, so the file's URL and the built-in values stay. The
    // overlong "1" would switch trust_proxy on if a lenient decoder accepted it, and the mail host
    // would create a relay.
    Config c = load_toml("public_url = \"http://file\"\n",
                         {{"ZD_REVEV_HSTS", "\xff"},
                          {"ZD_REVEV_PUBLIC_URL", "http://\xc3\x28"},
                          {"ZD_REVEV_RATE_API_PER_MIN", "\xed\xa0\x80"},  // an encoded surrogate
                          {"ZD_REVEV_TRUST_PROXY", "\xe0\x80\xb1"},          // an overlong "1"
                          {"ZD_REVEV_SMTP_HOST", "\xc0\xaf"}});           // an overlong form
    EXPECT_FALSE(c.hsts);
    EXPECT_FALSE(c.trust_proxy);
    EXPECT_EQ(c.public_url, "http://file");
    EXPECT_EQ(c.rate_api_per_min, 1200u);
    EXPECT_FALSE(c.smtp);
}

// ---------------------------------------------------------------------------------------------
// Mail settings from the environment

TEST(ConfigSmtpEnv, VariablesWithoutARelayAreIgnored) {
    // With a relay, 65536 and bogus would be errors; with no host from file or environment they
    // are not reported at all.
    Config c = load_env({{"ZD_REVEV_SMTP_PORT", "65536"},
                         {"ZD_REVEV_SMTP_TLS", "bogus"},
                         {"ZD_REVEV_SMTP_USERNAME", "u"},
                         {"ZD_REVEV_SMTP_PASSWORD", "p"},
                         {"ZD_REVEV_SMTP_FROM", "f"}});
    EXPECT_FALSE(c.smtp);
}

TEST(ConfigSmtpEnv, HostCreatesARelayFromDefaults) {
    // A host from the environment is trimmed, unlike one from the file, and is enough to create
    // the mail settings when the file has none.
    Config c = load_env({{"ZD_REVEV_SMTP_HOST", " mail.example.org "}});
    ASSERT_TRUE(c.smtp);
    EXPECT_EQ(c.smtp->host, "mail.example.org");
    EXPECT_EQ(c.smtp->tls, "starttls");
    EXPECT_FALSE(c.smtp->port);
    EXPECT_FALSE(c.smtp->username);
    EXPECT_FALSE(c.smtp->password);
    EXPECT_FALSE(c.smtp->reply_to);
    EXPECT_EQ(c.smtp->from, "Zendrofax Revev <no-reply@localhost>");
}

TEST(ConfigSmtpEnv, BlankHostRemovesTheFileTableAndTheRestIsIgnored) {
    // The blank host takes the relay away, and the port and TLS variables then no longer count;
    // otherwise nonsense and x would raise errors.
    Config c = load_toml("[smtp]\nhost = \"mx\"\ntls = \"tls\"\n",
                         {{"ZD_REVEV_SMTP_HOST", "  "}, {"ZD_REVEV_SMTP_PORT", "nonsense"}, {"ZD_REVEV_SMTP_TLS", "x"}});
    EXPECT_FALSE(c.smtp);
}

TEST(ConfigSmtpEnv, RefinesAnExistingRelay) {
    // Each variable has its own rule. The port text " +0587 " loses its blanks, plus sign and
    // leading zero and becomes 587. The TLS mode is trimmed and lower-cased. A blank user name
    // clears the file's entry, whereas the password keeps its blanks, since they can belong to it.
    Config c = load_toml("[smtp]\nhost = \"mx\"\nusername = \"file-user\"\nreply_to = \"r@x\"\n",
                         {{"ZD_REVEV_SMTP_PORT", " +0587 "},
                          {"ZD_REVEV_SMTP_TLS", " StartTLS "},
                          {"ZD_REVEV_SMTP_USERNAME", "   "},
                          {"ZD_REVEV_SMTP_PASSWORD", "  secret  "},
                          {"ZD_REVEV_SMTP_FROM", "  Me <me@x>  "}});
    ASSERT_TRUE(c.smtp);
    EXPECT_EQ(c.smtp->host, "mx");
    EXPECT_EQ(c.smtp->port, 587);
    EXPECT_EQ(c.smtp->tls, "starttls");
    EXPECT_FALSE(c.smtp->username);             // blank removes
    EXPECT_EQ(c.smtp->password, "  secret  ");  // verbatim
    EXPECT_EQ(c.smtp->from, "Me <me@x>");       // trimmed
    EXPECT_EQ(c.smtp->reply_to, "r@x");         // file only
}

TEST(ConfigSmtpEnv, EmptyPasswordIsSetAndBlankFromIsDerived) {
    // An empty password is still a password that is set, while a blank sender counts as not given.
    // The sender then comes from the overridden public URL, so that override must be applied
    // before normalisation: scheme, port 8443 and path are cut off and the host remains.
    Config c = load_env({{"ZD_REVEV_SMTP_HOST", "mx"},
                         {"ZD_REVEV_SMTP_PASSWORD", ""},
                         {"ZD_REVEV_SMTP_FROM", "   "},
                         {"ZD_REVEV_PUBLIC_URL", "https://sync.example.org:8443/base/"}});
    ASSERT_TRUE(c.smtp);
    EXPECT_EQ(c.smtp->password, std::optional<std::string>(""));
    EXPECT_EQ(c.smtp->from, "Zendrofax Revev <no-reply@sync.example.org>");
}

TEST(ConfigSmtpEnv, PortOutOfRangeFails) {
    auto e = error_of([] { load_env({{"ZD_REVEV_SMTP_HOST", "mx"}, {"ZD_REVEV_SMTP_PORT", "65536"}}); });
    EXPECT_EQ(std::string(e.what()), "invalid value for ZD_REVEV_SMTP_PORT: 65536");
}

TEST(ConfigSmtpEnv, TlsTest) {
    struct Case {
        std::string toml;
        Vars vars;
        // An empty string here expects an error about an empty mode; it is not the same as
        // nullopt, which expects the load to succeed.
        std::optional<std::string> error_value;  // none: loads
    };
    // The file's mode must match exactly, so capitals or a leading blank are refused, while the
    // variable is trimmed and lower-cased before the test. That is why STARTTLS fails from the
    // file and passes from the environment. Either way the error has kind Env and names
    // ZD_REVEV_SMTP_TLS, even when that variable is not set.
    const Case cases[] = {
        {"[smtp]\nhost = \"mx\"\ntls = \"STARTTLS\"\n", {}, "STARTTLS"},
        {"[smtp]\nhost = \"mx\"\ntls = \" tls\"\n", {}, " tls"},
        {"[smtp]\nhost = \"mx\"\ntls = \"\"\n", {}, ""},
        {"[smtp]\nhost = \"mx\"\n", {{"ZD_REVEV_SMTP_TLS", "STARTTLS"}}, std::nullopt},
        {"[smtp]\nhost = \"mx\"\n", {{"ZD_REVEV_SMTP_TLS", " NONE "}}, std::nullopt},
        {"[smtp]\nhost = \"mx\"\n", {{"ZD_REVEV_SMTP_TLS", "ssl"}}, "ssl"},
        // A host-less table is dropped by normalisation, but its tls is still tested first.
        {"[smtp]\nhost = \"  \"\ntls = \"bogus\"\n", {}, "bogus"},
        {"[smtp]\nhost = \"  \"\ntls = \"tls\"\n", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        if (c.error_value) {
            auto e = error_of([&] { load_toml(c.toml, c.vars); });
            EXPECT_EQ(e.kind(), ConfigError::Kind::Env);
            EXPECT_EQ(std::string(e.what()), "invalid value for ZD_REVEV_SMTP_TLS: " + *c.error_value);
        } else {
            Config cfg;
            EXPECT_NO_THROW(cfg = load_toml(c.toml, c.vars));
        }
    }
    Config blank = load_toml("[smtp]\nhost = \"  \"\n");
    EXPECT_FALSE(blank.smtp);  // mail off
}

// ---------------------------------------------------------------------------------------------
// Normalisation

TEST(ConfigNormalize, PublicUrlSnapshotAndRates) {
    struct Case {
        std::string url, want;
    };
    // All trailing slashes go, not just one, so a URL made of slashes alone becomes empty.
    const Case urls[] = {
        {"http://h/", "http://h"}, {"http://h///", "http://h"}, {"///", ""}, {"http://h", "http://h"}, {"", ""}};
    for (const auto& u : urls) {
        Config c;
        c.public_url = u.url;
        c.normalize();
        EXPECT_EQ(c.public_url, u.want) << u.url;
    }
    // Values below 1 are raised to 1. The smallest 64-bit integer is included because negating it
    // or subtracting from it would overflow.
    for (std::int64_t v : {std::int64_t{-5}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min()}) {
        Config c;
        c.snapshot_every = v;
        c.normalize();
        EXPECT_EQ(c.snapshot_every, 1) << v;
    }

    Config c;
    // These eight limits have a floor of 1. The item limit and the access token lifetime are set
    // to 0 and -1 as well, to show that normalisation leaves those two alone.
    c.rate_auth_per_min = c.rate_api_per_min = c.community_publish_per_hour = c.community_reports_per_hour = 0;
    c.community_auto_hide_reports = c.chat_per_min = c.chat_per_hour = c.message_auto_hide_reports = 0;
    c.community_max_items = 0;
    c.access_token_ttl_s = -1;
    c.normalize();
    for (auto v : {c.rate_auth_per_min, c.rate_api_per_min, c.community_publish_per_hour,
                   c.community_reports_per_hour, c.community_auto_hide_reports, c.chat_per_min, c.chat_per_hour,
                   c.message_auto_hide_reports})
        EXPECT_EQ(v, 1u);
    EXPECT_EQ(c.community_max_items, 0u);
    EXPECT_EQ(c.access_token_ttl_s, -1);
}

TEST(ConfigNormalize, SnapshotEveryFromTheFile) {
    // Repeats the floor through load(), which shows that normalisation runs after the file has
    // been read.
    EXPECT_EQ(load_toml("snapshot_every = -5\n").snapshot_every, 1);
    EXPECT_EQ(load_toml("snapshot_every = 0\n").snapshot_every, 1);
    EXPECT_EQ(load_toml("snapshot_every = 7\n").snapshot_every, 7);
}

TEST(ConfigNormalize, DerivedSender) {
    struct Case {
        std::string url;
        std::string host;
    };
    // Trailing slashes are stripped first; the host is then what follows the first "://" up to the
    // next colon or slash. Without "://" it is localhost. A scheme with nothing after it shrinks
    // to "http:" and so ends up as localhost, while a URL with only a port after the separator
    // gives an empty host, not localhost.
    const Case cases[] = {
        {"https://sync.example.org:8443/x/y", "sync.example.org"},
        {"https://sync.example.org/", "sync.example.org"},
        {"https://sync.example.org", "sync.example.org"},
        {"sync.example.org", "localhost"},  // no "://"
        {"http://a://b", "a"},
        {"http://", "localhost"},  // the slashes go first, leaving no "://"
        {"http://:8787", ""},
        {"///", "localhost"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.public_url = c.url;
        cfg.smtp = SmtpConfig::defaults();
        cfg.smtp->host = "mx";
        cfg.smtp->from = " \t";
        cfg.normalize();
        ASSERT_TRUE(cfg.smtp) << c.url;
        EXPECT_EQ(cfg.smtp->from, "Zendrofax Revev <no-reply@" + c.host + ">") << c.url;
    }
}

TEST(ConfigNormalize, BlankHostTurnsMailOffAndKeepsOthersUntouched) {
    Config c;
    c.smtp = SmtpConfig::defaults();
    c.smtp->host = "\t ";
    c.normalize();
    EXPECT_FALSE(c.smtp);

    c.smtp = SmtpConfig::defaults();
    c.smtp->host = "mx";
    c.smtp->from = "x@y";
    c.normalize();
    EXPECT_EQ(c.smtp->from, "x@y");
}

// ---------------------------------------------------------------------------------------------
// Socket addresses

TEST(SocketAddr, Parse) {
    struct Case {
        std::string text;
        std::optional<std::string> shown;  // none: refused
    };
    // Leading zeros are treated in two ways: 080 is a valid port and prints as 80, but 01 is
    // refused as an IPv4 part. IPv6 needs brackets, since without them the port cannot be told
    // from the last group, and IPv4 must not have them. Zone names are refused. So is a leading
    // blank, which means that the trimming seen with ZD_REVEV_BIND happens before parse().
    const Case cases[] = {
        {"127.0.0.1:8787", "127.0.0.1:8787"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"1.2.3.4:080", "1.2.3.4:80"},
        {"[::1]:80", "[::1]:80"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
        {"[::]:443", "[::]:443"},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1: 80", std::nullopt},
        {"127.1:80", std::nullopt},
        {"01.2.3.4:80", std::nullopt},
        {"256.0.0.1:80", std::nullopt},
        {"localhost:80", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1]", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"[fe80::1%eth0]:80", std::nullopt},
        {" 1.2.3.4:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.text);
        if (c.shown) {
            ASSERT_TRUE(a) << c.text;
            // Compares the printed form, which is normalised: the long spelling of the IPv6
            // loopback address comes out in its short form.
            EXPECT_EQ(a->to_string(), *c.shown);
        } else {
            EXPECT_FALSE(a) << c.text;
        }
    }
}

TEST(SocketAddr, Classification) {
    struct Case {
        std::string text;
        bool unspecified, loopback, v6;
    };
    // Loopback is not limited to the usual IPv4 address; another one from the 127 block counts
    // too. An address can also be neither loopback nor unspecified.
    const Case cases[] = {
        {"0.0.0.0:1", true, false, false},   {"[::]:1", true, false, true},
        {"127.0.0.1:1", false, true, false}, {"127.9.8.7:1", false, true, false},
        {"[::1]:1", false, true, true},      {"10.0.0.1:1", false, false, false},
        {"[2001:db8::1]:1", false, false, true},
    };
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->is_unspecified(), c.unspecified) << c.text;
        EXPECT_EQ(a->is_loopback(), c.loopback) << c.text;
        EXPECT_EQ(a->is_v6(), c.v6) << c.text;
    }
}

// The report of a refused file shows the offending line; the SMTP password stays out of it.
TEST(ConfigFile, ParseErrorsNeverShowTheSmtpPassword) {
    // Each text puts the password on the line that the report would quote. In the second, the
    // wrongly typed value would normally be echoed in the message itself, as in the integer rows
    // of the error table. In the third, the fault is another key on the same line.
    const std::string cases[] = {
        "[smtp]\nhost = \"h\"\npassword = \"Hunter2-secret\n",      // unterminated string
        "[smtp]\nhost = \"h\"\npassword = 98765432123\n",           // wrong type
        "smtp = { host = \"h\", password = \"Hunter2-secret\", x = 1 }\n",  // refused key on the line
    };
    for (const auto& toml : cases) {
        SCOPED_TRACE(toml);
        auto e = error_of([&] { load_toml(toml); });
        const std::string text = e.text();
        // Makes sure a parse report was produced at all; otherwise the two absence checks below
        // would pass on unrelated text.
        EXPECT_NE(text.find("TOML parse error"), std::string::npos) << text;
        EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("98765432123"), std::string::npos) << text;
    }
}
