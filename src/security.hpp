// Security headers, per-IP rate limiting and the client-IP rule.
//
// These are transport-free building blocks: the HTTP layer hands in plain values (header values,
// the peer address, path, method) and applies what comes back. Nothing here knows about Beast.
//
// How the HTTP layer uses them, outermost first:
//   1. security headers: note `is_api_path(path)` before running the inner service, then call
//      `apply_security_headers(headers, api_path, config.hsts)` on whatever response comes back
//      (handler answers, errors, 404/405, CORS answers, the limiter's 429, websocket 101).
//   2. rate limit: `enforce_rate_limit(limiter, method, path, has_x_share_password,
//      client_ip(config.trust_proxy, forwarded_for, peer))` — throws ApiError::rate_limited(wait),
//      which becomes 429 with "retry-after"; the inner service is not run then.
//   `ClientIp` / `AuthUser.ip` are filled with `client_ip_text(...)` of the same inputs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zd::security {

// ---------------------------------------------------------------------------------------------
// IP addresses

// An IPv4 or IPv6 address value (no port, no zone). An IPv4 address and the same address in
// IPv4-mapped IPv6 form are different values.
struct IpAddr {
    bool v6 = false;
    // IPv4 uses the first 4 bytes, the rest stay zero; network byte order.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr from_v4(std::array<std::uint8_t, 4> b);
    static IpAddr from_v6(std::array<std::uint8_t, 16> b);
    static IpAddr unspecified_v4() { return IpAddr{}; }  // 0.0.0.0

    // Strict text form: dotted-decimal IPv4 (four numbers 0-255, no leading zeros), else IPv6 with
    // optional "::" and dotted IPv4 tail. The whole text must be the address: no port, brackets,
    // zone or surrounding space.
    static std::optional<IpAddr> parse(std::string_view text);

    // Standard text: dotted IPv4; IPv6 per RFC 5952 (lower-case, no leading zeros, longest run of
    // two or more zero groups as "::" — the first on a tie — and IPv4-mapped as "::ffff:a.b.c.d").
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct IpAddrHash {
    std::size_t operator()(const IpAddr& a) const noexcept;
};

// The client's address. With `trust_proxy`, the last element of the FIRST "x-forwarded-for"
// header line when that line is all visible ASCII/tab and its last element (trimmed of spaces and
// tabs) is exactly an address; otherwise, and without `trust_proxy`, the peer address, or 0.0.0.0
// when there is no peer. Earlier list elements and later header lines are never used.
// `forwarded_for`: every "x-forwarded-for" value of the request, in received order.
IpAddr client_ip(bool trust_proxy, std::span<const std::string_view> forwarded_for,
                 const std::optional<IpAddr>& peer);
// Same, for callers that only have the first "x-forwarded-for" value (none when absent).
IpAddr client_ip(bool trust_proxy, std::optional<std::string_view> first_forwarded_for,
                 const std::optional<IpAddr>& peer);

// Text of the client address, as carried by `ClientIp`, `AuthUser.ip` and audit rows.
// `peer_ip` is the peer's address text as a socket library prints it (a "%zone" suffix is
// dropped); empty or unreadable means no peer. Never fails.
std::string client_ip_text(bool trust_proxy, std::span<const std::string_view> forwarded_for,
                           std::string_view peer_ip);
std::string client_ip_text(bool trust_proxy, std::optional<std::string_view> first_forwarded_for,
                           std::string_view peer_ip);

// Peer address text (as printed by a socket library, possibly with a "%zone" suffix or in
// brackets) to an address value; none when it is not an address.
std::optional<IpAddr> parse_peer(std::string_view peer_ip);

// ---------------------------------------------------------------------------------------------
// Security headers

// One protective response header. `replace`: set it even when the response already has one
// (every earlier value is dropped); otherwise a response that has it keeps its own.
struct SecurityHeader {
    std::string_view name;
    std::string_view value;
    bool replace;
};

// The headers in the order they are applied.
inline constexpr SecurityHeader kAlwaysHeaders[] = {
    {"x-content-type-options", "nosniff", true},
    {"x-frame-options", "DENY", true},
    {"referrer-policy", "no-referrer", true},
    {"content-security-policy", "default-src 'none'; frame-ancestors 'none'", false},
    {"cross-origin-resource-policy", "cross-origin", true},
};
// Only for requests whose path begins with "/api/".
inline constexpr SecurityHeader kApiCacheHeader = {"cache-control", "no-store", false};
// Only when `hsts` is configured.
inline constexpr SecurityHeader kHstsHeader = {"strict-transport-security",
                                               "max-age=31536000; includeSubDomains", true};

// True when the request path begins with "/api/". Note it before the request is passed on.
bool is_api_path(std::string_view path);

// Calls `fn(header)` for each header that applies to a response, in order.
template <class Fn>
void for_each_security_header(bool api_path, bool hsts, Fn&& fn) {
    for (const auto& h : kAlwaysHeaders) fn(h);
    if (api_path) fn(kApiCacheHeader);
    if (hsts) fn(kHstsHeader);
}

// Applies the security headers to a response's headers. `Headers` needs
//   bool has(std::string_view name)                          — any value present
//   void set(std::string_view name, std::string_view value)  — drop every value, then set this one
template <class Headers>
void apply_security_headers(Headers& headers, bool api_path, bool hsts) {
    for_each_security_header(api_path, hsts, [&](const SecurityHeader& h) {
        if (h.replace || !headers.has(h.name)) headers.set(h.name, h.value);
    });
}

// ---------------------------------------------------------------------------------------------
// Rate limiting

// Kind of bucket; the value is the index into the rate table.
enum class Class : std::uint8_t { Auth = 0, Api = 1 };

// Authentication path: one of the ten listed authentication endpoints exactly, anything under
// "/account/", or anything under "/s/" when the request carries "x-share-password" (any value,
// also empty). Byte-for-byte, case-sensitive, on the path without its query.
bool is_auth_path(std::string_view path, bool has_share_password);

// Token buckets per (class, client address). A bucket holds at most its class rate (a burst of
// that many requests) and refills at rate/60 tokens per second. One mutex guards the whole table
// for one check; it is never held across I/O, and an exception thrown while it is held (only
// allocation can fail) releases it with the table intact.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Above this many entries a check first drops every bucket that has refilled completely.
    static constexpr std::size_t kPruneAbove = 100000;

    // Rates in tokens per minute (authentication, general). A rate of 0 counts as 1.
    RateLimiter(std::uint32_t auth_per_min, std::uint32_t api_per_min);

    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Takes one token of the (class, address) bucket. Returns none when the request may pass, or
    // the whole seconds to wait (1 or more) when the bucket is empty; a refused request only
    // refills the bucket, it is not charged.
    std::optional<std::uint64_t> check(Class c, const IpAddr& ip);
    // Same with an explicit monotonic instant (for tests and callers that already read the clock).
    std::optional<std::uint64_t> check_at(Class c, const IpAddr& ip, Clock::time_point now);

    double rate(Class c) const { return rates_[static_cast<std::size_t>(c)]; }

    // Number of live buckets.
    std::size_t size() const;
    // Tokens of a bucket now stored (without refilling); none when the bucket does not exist.
    std::optional<double> tokens(Class c, const IpAddr& ip) const;

private:
    struct Key {
        Class cls;
        IpAddr ip;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };

    void prune_locked(Clock::time_point now);

    std::array<double, 2> rates_;
    mutable std::mutex mu_;
    std::unordered_map<Key, Bucket, KeyHash> table_;
};

// The rate-limit step of a request: OPTIONS passes uncharged; every other request takes one
// general token and, on an authentication path, one authentication token (the general token is
// not given back when the second is refused). Throws ApiError::rate_limited(wait) on refusal.
void enforce_rate_limit(RateLimiter& limiter, std::string_view method, std::string_view path,
                        bool has_share_password, const IpAddr& ip);
// Same with an explicit monotonic instant for both checks (for tests).
void enforce_rate_limit_at(RateLimiter& limiter, std::string_view method, std::string_view path,
                           bool has_share_password, const IpAddr& ip, RateLimiter::Clock::time_point now);

}  // namespace zd::security
