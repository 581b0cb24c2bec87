// The server's configuration: an optional TOML file, then ZD_REVEV_* environment overrides, then
// the tls test and normalisation. Loaded once per command; read-only afterwards.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// A listening address: an IPv4 address or an IPv6 address, and a port.
// `ip` holds the canonical address text without brackets ("127.0.0.1", "::1").
struct SocketAddr {
    std::string ip;
    std::uint16_t port = 0;

    // "1.2.3.4:80" or "[::1]:80"; none when the text is anything else (no host names, no zone ids).
    static std::optional<SocketAddr> parse(std::string_view text);

    bool is_v6() const;
    // "1.2.3.4:80" / "[::1]:80".
    std::string to_string() const;
    // 0.0.0.0 or ::
    bool is_unspecified() const;
    // 127.0.0.0/8 or ::1
    bool is_loopback() const;

    bool operator==(const SocketAddr&) const = default;
};

// The mail relay; present in Config only when mail is configured.
struct SmtpConfig {
    std::string host;
    std::optional<std::uint16_t> port;
    std::string tls = "starttls";  // "tls", "none" or "starttls"
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string from;
    std::optional<std::string> reply_to;

    static SmtpConfig defaults();

    bool operator==(const SmtpConfig&) const = default;
};

// Why loading the configuration failed. what() is the display text printed after "zd-cloud: ".
class ConfigError : public std::exception {
public:
    enum class Kind { Io, Parse, Env };

    // "cannot read " + path + ": " + error
    static ConfigError io(std::string path, std::string error);
    // "invalid config " + path + ": " + report
    static ConfigError parse(std::string path, std::string report);
    // "invalid value for " + variable + ": " + value
    static ConfigError env(std::string variable, std::string value);

    Kind kind() const noexcept { return kind_; }
    // The file path (Io, Parse) or the variable name (Env).
    const std::string& subject() const noexcept { return subject_; }
    // The file-system error (Io), the TOML reader's report (Parse) or the offending value (Env).
    const std::string& detail() const noexcept { return detail_; }

    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ConfigError(Kind kind, std::string subject, std::string detail, std::string text);

    Kind kind_;
    std::string subject_;
    std::string detail_;
    std::string text_;
};

// One key the configuration reader accepts, as the operator's guide lists it.
struct ConfigSetting {
    // The TOML key; keys of the [smtp] table as "smtp.host" and so on.
    std::string key;
    // The environment variable that overrides it; empty when there is none.
    std::string env;
    // The built-in value as text: "true"/"false", decimal numbers, lists joined by ", ", "none" for
    // an absent optional value and "\"\"" for an empty text.
    std::string default_text;

    bool operator==(const ConfigSetting&) const = default;
};

// The name of the loopback host used in the default public URL, origins and derived sender.
inline constexpr std::string_view kLoopbackHost = "localhost";

struct Config {
    // Reads one environment variable: its value, or none when unset.
    using EnvGet = std::function<std::optional<std::string>(std::string_view)>;

    SocketAddr bind{"127.0.0.1", 8787};
    std::string public_url = "http://localhost:8787";
    std::filesystem::path data_dir = "zd-cloud-data";
    bool allow_registration = true;
    std::vector<std::string> cors_origins{
        "http://localhost:5190",     "http://localhost:5191",     "http://localhost:4173",
        "http://localhost:5193",     "http://localhost:4174",     "zendrofax://localhost",
        "http://zendrofax.localhost", "https://zendrofax.localhost",
    };
    std::uint64_t max_blob_bytes = 209715200;
    std::uint64_t max_json_bytes = 16777216;
    std::int64_t access_token_ttl_s = 900;
    std::int64_t refresh_token_ttl_s = 2592000;
    bool trust_proxy = false;
    bool hsts = false;
    std::uint32_t rate_auth_per_min = 20;
    std::uint32_t rate_api_per_min = 1200;
    std::optional<std::string> admin_user;
    std::int64_t snapshot_every = 100;
    std::uint64_t max_document_bytes = 301989888;
    // About how many bytes of stored rows one database transaction of a deletion removes.
    std::uint64_t delete_batch_bytes = 4194304;
    bool community_enabled = true;
    std::uint32_t community_publish_per_hour = 20;
    std::uint32_t community_reports_per_hour = 30;
    std::uint64_t community_quota_bytes = 104857600;
    std::uint32_t community_max_items = 500;
    std::uint64_t community_max_json_bytes = 4194304;
    std::uint64_t community_max_preview_bytes = 1048576;
    bool community_plugin_review = true;
    std::uint32_t community_auto_hide_reports = 5;
    std::optional<SmtpConfig> smtp;
    bool require_verified_email = false;
    std::optional<std::string> contact_email;
    std::optional<std::string> privacy_url;
    std::optional<std::string> terms_url;
    std::uint32_t chat_per_min = 20;
    std::uint32_t chat_per_hour = 300;
    std::uint32_t message_auto_hide_reports = 3;

    // The built-in configuration; the same as a value-initialised Config.
    static Config defaults();

    // Every key the reader accepts, in declaration order, from the same table that reads them.
    static std::vector<ConfigSetting> settings();

    // File (the --config path, else ZD_REVEV_CONFIG, else none), environment overrides, tls test,
    // normalisation. Reads the process environment. Throws ConfigError.
    static Config load(const std::optional<std::string>& path);
    // Same, with the environment read through `env` (raw values; values that are not valid UTF-8
    // are treated as unset for the overrides, but ZD_REVEV_CONFIG is taken as is).
    static Config load(const std::optional<std::string>& path, const EnvGet& env);

    // Reads a configuration from TOML text; `path` only names the file in the error.
    // Throws ConfigError::Parse.
    static Config from_toml(std::string_view text, const std::string& path);

    // Applies the ZD_REVEV_* overrides in place, in their fixed order. Throws the first
    // ConfigError::Env.
    void apply_env(const EnvGet& get);

    // Trailing slashes off public_url, clamps, drops a host-less smtp table, derives smtp.from.
    // Never fails.
    void normalize();

    bool operator==(const Config&) const = default;
};

}  // namespace zd
