// The shared application state, its construction from the configuration, and the server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "blobstore.hpp"
#include "config.hpp"
#include "db.hpp"
#include "secret.hpp"
#include "security.hpp"

namespace zd {

// Handed to every handler and task. Copies share every shared member; nothing is replaced after
// start-up.
struct AppState {
    std::shared_ptr<const Config> config;
    Db db;
    BlobStore blobs;
    std::shared_ptr<security::RateLimiter> limiter;
    // hubs, heads and tickets join here with the real-time work.
    std::shared_ptr<const SecretKey> secret;
    // mailer, mail_wake and bus join here with the mail and event work.

    // Until the mailer exists: mail is on exactly when an [smtp] table is configured.
    bool mail_enabled() const { return config->smtp.has_value(); }

    // Data directory, database (with migrations), blob store (stale temporary files removed),
    // server key, rate limiter. Throws ApiError (database, io) on failure.
    static AppState open(Config config);
};

// Loads the configuration and builds the state. Throws ConfigError or ApiError; their what() is
// the text printed after "zd-cloud: ".
AppState open(const std::optional<std::string>& config_path);

// The `serve` command: open, start-up log lines, bind, the listening line on standard output,
// serve until SIGINT or SIGTERM. Returns the exit status (0 after a clean stop, 1 on failure).
int serve(const std::optional<std::string>& config_path);

}  // namespace zd
