// The error type: statuses, codes, display texts, the JSON body and the retry-after header.
#include "error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "http/request.hpp"

namespace {

using zd::ApiError;

// A row's code and message are pasted unescaped into the expected JSON body, so a new row needs
// texts without quotes, backslashes or control characters. The escaping has a test of its own.
struct Case {
    ApiError error;
    int status;
    std::string code;
    std::string message;
};

// A status does not identify a variant: 401 stands for both `unauthorized` and
// `password_required`, so the code is compared too. The arguments of `db_busy` and `internal` are
// details, which is why their expected messages differ from what is passed in. The logging test
// reuses this table and picks its silent rows by status.
std::vector<Case> all_variants() {
    return {
        {ApiError::bad("invalid email"), 400, "bad_request", "invalid email"},
        {ApiError::unauthorized(), 401, "unauthorized", "authentication required"},
        {ApiError::forbidden("requires the admin role"), 403, "forbidden", "requires the admin role"},
        {ApiError::not_found(), 404, "not_found", "not found"},
        {ApiError::conflict("username taken"), 409, "conflict", "username taken"},
        {ApiError::too_large(), 413, "too_large", "payload too large"},
        {ApiError::unsupported_media(), 415, "unsupported_media_type", "unsupported content type"},
        {ApiError::rate_limited(7), 429, "rate_limited", "too many requests"},
        {ApiError::password_required(), 401, "password_required", "password required"},
        {ApiError::expired(), 410, "expired", "link expired"},
        {ApiError::bad_signature(), 403, "bad_signature", "invalid signature"},
        {ApiError::quota_exceeded("quota of 100 MiB reached"), 413, "quota_exceeded", "quota of 100 MiB reached"},
        {ApiError::coded("muted", "you are muted by a moderator"), 403, "muted", "you are muted by a moderator"},
        {ApiError::disk_full(), 507, "insufficient_storage", "no space left on the server's disk"},
        {ApiError::insufficient_storage("no room"), 507, "insufficient_storage", "no room"},
        {ApiError::db_busy("database is locked"), 503, "unavailable", "the database is busy, try again"},
        {ApiError::internal("db: disk I/O error"), 500, "internal", "internal error"},
    };
}

TEST(ApiError, EveryVariantHasItsStatusCodeAndMessage) {
    for (const auto& c : all_variants()) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.error.status(), c.status);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        // The display text (what the command line prints) is the message, never a detail.
        EXPECT_EQ(std::string(c.error.what()), c.message);

        zd::http::Response r = zd::http::Response::error(c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.get("content-type"), "application/json");
        // The whole body is compared, which fixes the key order and the absence of spaces:
        // `not_found()` has to give `{"error":"not_found","message":"not found"}`.
        EXPECT_EQ(r.body, R"({"error":")" + c.code + R"(","message":")" + c.message + R"("})");
        // Only the rate limit's and the busy database's answers carry a header of their own; no 401
        // has a challenge.
        EXPECT_EQ(r.headers.has("retry-after"), c.status == 429 || c.status == 503);
        EXPECT_FALSE(r.headers.has("www-authenticate"));
    }
}

TEST(ApiError, CarriedTextsAreEscapedInTheBodyOnly) {
    const std::string text = "a \"quoted\" \\ back\nslash\t\x01";
    for (const ApiError& e : {ApiError::bad(text), ApiError::forbidden(text), ApiError::conflict(text),
                              ApiError::quota_exceeded(text), ApiError::coded("muted", text)}) {
        EXPECT_EQ(e.message(), text);
        EXPECT_EQ(std::string(e.what()), text);
        auto r = zd::http::Response::error(e);
        // The expected text is a raw string: where `message()` holds one newline byte, the body
        // holds a backslash followed by an n.
        EXPECT_EQ(r.body, R"({"error":")" + std::string(e.code()) +
                              R"(","message":"a \"quoted\" \\ back\nslash\t\u0001"})");
    }
    // An empty message keeps its key with an empty string instead of being left out.
    auto empty = zd::http::Response::error(ApiError::bad(""));
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"bad_request","message":""})");
}

TEST(ApiError, RetryAfterIsThePlainDecimalSeconds) {
    // The largest value, 2^64 - 1, would turn negative in a signed type and lose digits in a
    // double, so it shows that the seconds stay unsigned integers up to the header.
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {0, "0"},
        {7, "7"},
        {60, "60"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto& [seconds, header] : cases) {
        auto r = zd::http::Response::error(ApiError::rate_limited(seconds));
        EXPECT_EQ(r.status, 429);
        // `all` is compared with a list of one value, so a second retry-after header would fail
        // here as well as a wrong number.
        EXPECT_EQ(r.headers.all("retry-after"), std::vector<std::string_view>{header});
        EXPECT_EQ(r.body, R"({"error":"rate_limited","message":"too many requests"})");
    }
}

TEST(ApiError, ConversionsPrefixTheDetailAndHideIt) {
    const std::vector<std::pair<ApiError, std::string>> cases{
        {ApiError::db("no such table: x"), "db: no such table: x"},
        {ApiError::io("Permission denied"), "io: Permission denied"},
        {ApiError::json("syntax error"), "json: syntax error"},
        {ApiError::join("task cancelled"), "join: task cancelled"},
    };
    // The four conversions share one kind, so the prefix in `detail()` is what tells their sources
    // apart; `what()` gives the same text for all of them.
    for (const auto& [e, detail] : cases) {
        EXPECT_EQ(e.kind(), ApiError::Kind::Internal);
        EXPECT_EQ(e.detail(), detail);
        EXPECT_EQ(std::string(e.what()), "internal error");
    }
}

TEST(ApiError, InternalDetailIsLoggedOnceAtErrorAndNeverAnswered) {
    ::testing::internal::CaptureStderr();
    auto r = zd::http::Response::error(ApiError::db("secret \"table\" gone"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal","message":"internal error"})");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    // One line, error level, the error target, the detail in its plain form.
    EXPECT_NE(log.find("error zd_revev::error: internal error detail=db: secret \"table\" gone\n"), std::string::npos)
        << log;
    // The first newline being the last character means exactly one line. For an empty log both
    // sides would be `npos`, so the search above is what proves that something was written.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;

    // Other variants log nothing.
    ::testing::internal::CaptureStderr();
    // The rows with 500 and 503 are left out because they do log, as this test and the next one
    // check. The two 507 rows stay in, so a full disk has to be answered without a log line.
    for (const auto& c : all_variants())
        if (c.status != 500 && c.status != 503) (void)zd::http::Response::error(c.error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A busy database is a moment's conflict: 503 with a retry-after of a second, its detail logged
// once at warning level and never answered.
TEST(ApiError, BusyDatabaseAnswers503WithRetryAfterAndLogsItsDetailOnly) {
    ::testing::internal::CaptureStderr();
    auto r = zd::http::Response::error(ApiError::db_busy("database is locked"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 503);
    // Unlike `rate_limited`, `db_busy` takes no number of seconds; the one second is fixed.
    EXPECT_EQ(r.headers.all("retry-after"), std::vector<std::string_view>{"1"});
    EXPECT_EQ(r.body, R"({"error":"unavailable","message":"the database is busy, try again"})");
    // The caller passes "database is locked" alone, so the `db: ` in front shows that `db_busy`
    // prefixes its detail as `db` does.
    EXPECT_NE(log.find("warning zd_revev::error: unavailable detail=db: database is locked\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

}  // namespace
