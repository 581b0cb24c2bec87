// The one error type of request handling and its JSON body.
//
// Convention: code that fails with an ApiError throws it. Handlers, extractors and database
// closures throw; the HTTP layer turns it into a response (into_response), the command line
// prints its display text. Nothing but ApiError crosses a handler boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace zd {

struct HttpAnswer;  // defined by the HTTP layer; see into_response

class ApiError : public std::exception {
public:
    enum class Kind {
        BadRequest,
        Unauthorized,
        Forbidden,
        NotFound,
        Conflict,
        TooLarge,
        UnsupportedMedia,
        RateLimited,
        PasswordRequired,
        Expired,
        BadSignature,
        QuotaExceeded,
        Coded,
        InsufficientStorage,
        Unavailable,
        Internal,
    };

    // Builders, one per variant.
    static ApiError bad(std::string text);
    static ApiError unauthorized();
    static ApiError forbidden(std::string text);
    static ApiError not_found();
    static ApiError conflict(std::string text);
    static ApiError too_large();
    static ApiError unsupported_media();
    static ApiError rate_limited(std::uint64_t retry_after_s);
    static ApiError password_required();
    static ApiError expired();
    static ApiError bad_signature();
    static ApiError quota_exceeded(std::string text);
    // `code` must be a compile-time constant text such as "email_unverified".
    static ApiError coded(const char* code, std::string message);
    // 507 "insufficient_storage": a write refused for want of disk space.
    static ApiError insufficient_storage(std::string text);
    // The same with "no space left on the server's disk".
    static ApiError disk_full();
    // 503 "unavailable" with a retry-after of kBusyRetryAfter seconds: the database reported itself
    // busy (SQLite's "database is locked": another connection held the lock it needs for longer
    // than the busy timeout). A moment's conflict, not a fault: the client tries again. The
    // database's text, "db: " first, is the detail that goes to the log only.
    static ApiError db_busy(std::string_view what);
    // The connection waited the whole busy timeout already; whoever held the lock (a copy of the
    // log and its syncs, another process's command) is usually done within a second, the least a
    // retry-after other than "at once" can say.
    static constexpr std::uint64_t kBusyRetryAfter = 1;
    static ApiError internal(std::string detail);

    // Conversions of lower-layer failures: "db: ", "io: ", "json: ", "join: " + the failure's text.
    static ApiError db(std::string_view what);
    static ApiError io(std::string_view what);
    static ApiError json(std::string_view what);
    static ApiError join(std::string_view what);

    Kind kind() const noexcept { return kind_; }
    int status() const noexcept;
    // Machine-readable code ("not_found", or the carried code of Coded).
    std::string_view code() const noexcept;
    // Display text: the message sent to clients; "internal error" for Internal.
    const std::string& message() const noexcept;
    // Only for Internal and Unavailable: the detail that goes to the log, never to a client.
    const std::string& detail() const noexcept { return detail_; }
    std::uint64_t retry_after() const noexcept { return retry_after_; }

    const char* what() const noexcept override { return message().c_str(); }

    // {"error":code,"message":message}, compact, "error" first.
    std::string body_json() const;
    // Logs the detail of an Internal error (target zd_revev::error), and at warning level that of
    // an Unavailable one; a no-op for other kinds.
    void log_if_internal() const;

private:
    ApiError(Kind k, std::string text, const char* code = nullptr) : kind_(k), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    std::string detail_;
    const char* code_ = nullptr;
    std::uint64_t retry_after_ = 0;
};

}  // namespace zd
