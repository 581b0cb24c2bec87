/*
 * Builds errors through named static builders, the constructor being private, and derives what a
 * client sees from the stored kind. status(), code() and message() each switch over that kind, and
 * body_json() joins the last two into the answer's body. Text meant for clients goes into text_;
 * causes from lower layers go into detail_, which only log_if_internal() writes out here. A new
 * kind needs a case in all three switches.
 */
#include "error.hpp"

#include <nlohmann/json.hpp>

#include "disk_space.hpp"
#include "log.hpp"

namespace zd {

namespace {
// message() returns a reference, so the fixed texts must be strings that outlive the call;
// returning a literal there would bind the reference to a dead temporary.
const std::string kUnauthorized = "authentication required";
const std::string kNotFound = "not found";
const std::string kTooLarge = "payload too large";
const std::string kUnsupported = "unsupported content type";
const std::string kRateLimited = "too many requests";
const std::string kPasswordRequired = "password required";
const std::string kExpired = "link expired";
const std::string kBadSignature = "invalid signature";
const std::string kInternal = "internal error";
const std::string kUnavailable = "the database is busy, try again";
}  // namespace

ApiError ApiError::bad(std::string text) { return {Kind::BadRequest, std::move(text)}; }
ApiError ApiError::unauthorized() { return {Kind::Unauthorized, {}}; }
ApiError ApiError::forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
ApiError ApiError::not_found() { return {Kind::NotFound, {}}; }
ApiError ApiError::conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
ApiError ApiError::too_large() { return {Kind::TooLarge, {}}; }
ApiError ApiError::unsupported_media() { return {Kind::UnsupportedMedia, {}}; }
// The constructor takes no delay, so it is set afterwards; body_json() leaves it out, and callers
// read it through retry_after().
ApiError ApiError::rate_limited(std::uint64_t s) {
    ApiError e{Kind::RateLimited, {}};
    e.retry_after_ = s;
    return e;
}
ApiError ApiError::password_required() { return {Kind::PasswordRequired, {}}; }
ApiError ApiError::expired() { return {Kind::Expired, {}}; }
ApiError ApiError::bad_signature() { return {Kind::BadSignature, {}}; }
ApiError ApiError::quota_exceeded(std::string text) { return {Kind::QuotaExceeded, std::move(text)}; }
// Only the pointer to the code is kept, not a copy, so the text must outlive the error and its
// copies.
ApiError ApiError::coded(const char* code, std::string message) { return {Kind::Coded, std::move(message), code}; }
ApiError ApiError::insufficient_storage(std::string text) { return {Kind::InsufficientStorage, std::move(text)}; }
ApiError ApiError::disk_full() { return insufficient_storage(std::string(kNoSpace)); }
// text_ stays empty because message() has a fixed text for this kind. For "database is locked" the
// detail becomes "db: database is locked", the status 503 and the delay 1.
ApiError ApiError::db_busy(std::string_view what) {
    ApiError e{Kind::Unavailable, {}};
    e.detail_ = "db: " + std::string(what);
    e.retry_after_ = kBusyRetryAfter;
    return e;
}
ApiError ApiError::internal(std::string detail) {
    ApiError e{Kind::Internal, {}};
    e.detail_ = std::move(detail);
    return e;
}
ApiError ApiError::db(std::string_view what) { return internal("db: " + std::string(what)); }
ApiError ApiError::io(std::string_view what) { return internal("io: " + std::string(what)); }
ApiError ApiError::json(std::string_view what) { return internal("json: " + std::string(what)); }
ApiError ApiError::join(std::string_view what) { return internal("join: " + std::string(what)); }

// Some kinds share a status: 401 stands for both Unauthorized and PasswordRequired, 413 for
// TooLarge and QuotaExceeded. Clients tell them apart by code().
int ApiError::status() const noexcept {
    switch (kind_) {
        case Kind::BadRequest: return 400;
        case Kind::Unauthorized: return 401;
        case Kind::Forbidden: return 403;
        case Kind::NotFound: return 404;
        case Kind::Conflict: return 409;
        case Kind::TooLarge: return 413;
        case Kind::UnsupportedMedia: return 415;
        case Kind::RateLimited: return 429;
        case Kind::PasswordRequired: return 401;
        case Kind::Expired: return 410;
        case Kind::BadSignature: return 403;
        case Kind::QuotaExceeded: return 413;
        case Kind::Coded: return 403;
        case Kind::InsufficientStorage: return 507;
        case Kind::Unavailable: return 503;
        case Kind::Internal: return 500;
    }
    // With no default above, compilers can warn about an unhandled kind; this return covers a
    // value outside the enumerators.
    return 500;
}

std::string_view ApiError::code() const noexcept {
    switch (kind_) {
        case Kind::BadRequest: return "bad_request";
        case Kind::Unauthorized: return "unauthorized";
        case Kind::Forbidden: return "forbidden";
        case Kind::NotFound: return "not_found";
        case Kind::Conflict: return "conflict";
        case Kind::TooLarge: return "too_large";
        case Kind::UnsupportedMedia: return "unsupported_media_type";
        case Kind::RateLimited: return "rate_limited";
        case Kind::PasswordRequired: return "password_required";
        case Kind::Expired: return "expired";
        case Kind::BadSignature: return "bad_signature";
        case Kind::QuotaExceeded: return "quota_exceeded";
        // A null code falls back to the text that matches the 403 status.
        case Kind::Coded: return code_ ? code_ : "forbidden";
        case Kind::InsufficientStorage: return "insufficient_storage";
        case Kind::Unavailable: return "unavailable";
        case Kind::Internal: return "internal";
    }
    return "internal";
}

// For kinds that carry their own text the reference points into this object, so it must not be
// used after the error is gone.
const std::string& ApiError::message() const noexcept {
    switch (kind_) {
        case Kind::BadRequest:
        case Kind::Forbidden:
        case Kind::Conflict:
        case Kind::QuotaExceeded:
        case Kind::Coded:
        case Kind::InsufficientStorage: return text_;
        case Kind::Unauthorized: return kUnauthorized;
        case Kind::NotFound: return kNotFound;
        case Kind::TooLarge: return kTooLarge;
        case Kind::UnsupportedMedia: return kUnsupported;
        case Kind::RateLimited: return kRateLimited;
        case Kind::PasswordRequired: return kPasswordRequired;
        case Kind::Expired: return kExpired;
        case Kind::BadSignature: return kBadSignature;
        case Kind::Unavailable: return kUnavailable;
        case Kind::Internal: return kInternal;
    }
    return kInternal;
}

std::string ApiError::body_json() const {
    // Two members in a fixed order; ordered_json keeps "error" before "message".
    nlohmann::ordered_json body;
    body["error"] = std::string(code());
    body["message"] = message();
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw
    // while an error is being answered. The -1 keeps the body on one line: not_found() gives
    // {"error":"not_found","message":"not found"}.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ApiError::log_if_internal() const {
    // An Unavailable error returns at the next check, so no error is logged twice by one call.
    if (kind_ == Kind::Unavailable) log::get("zd_revev::error")->warn("unavailable detail={}", detail_);
    if (kind_ != Kind::Internal) return;
    log::get("zd_revev::error")->error("internal error detail={}", detail_);
}

}  // namespace zd
