/*
 * Checks address parsing, the choice of client address, response security headers, the
 * classification of authentication paths and the token-bucket rate limiter. Most tests run a table
 * of cases through a function and print the failing row, while the limiter tests pass explicit
 * instants so that refill and waiting times can be worked out by hand. Those instants all derive
 * from one fixed starting point through a small helper; only the tests of the request step that
 * leave the instant out run on the live clock. The last group drives the limiter through that
 * request step, which signals a refusal by throwing, and then reads the buckets to see which of
 * them were charged. Each test builds its own limiter, so no bucket state passes from one test to
 * another.
 */
#include "security.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"

namespace sec = zd::security;
using sec::Class;
using sec::IpAddr;
using sec::RateLimiter;
using namespace std::chrono_literals;

namespace {

IpAddr ip(std::string_view text) {
    auto a = IpAddr::parse(text);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. A
    // bad literal therefore fails the test but lets it run on with a default-constructed address.
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddr{});
}

// A distinct IPv4 address per number, for filling the bucket table.
IpAddr nth_ip(std::uint32_t n) {
    // The low 24 bits of the number become the last three octets, so addresses are distinct up to
    // 16777215 and repeat after that. For example 40000 is 0x9C40 and gives 10.0.156.64.
    return IpAddr::from_v4({10, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
}

// A constant instant makes the refill between two checks depend only on the offsets written in the
// test, not on how fast the machine runs.
const RateLimiter::Clock::time_point t0 = RateLimiter::Clock::time_point{} + 1000s;

template <class D>
RateLimiter::Clock::time_point at(D d) {
    // The cast lets callers pass any unit, milliseconds or hours alike. It truncates whatever is
    // finer than the clock's own tick.
    return t0 + std::chrono::duration_cast<RateLimiter::Clock::duration>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Address text

TEST(IpAddrText, ParsesStrictlyAndWritesStandardForm) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: not an address
    };
    const Case cases[] = {
        {"192.0.2.10", "192.0.2.10"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"fd00::1", "fd00::1"},
        {"FD00:0:0:0:0:0:0:0001", "fd00::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        // A single zero group is not compressed.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        // Equal runs: the first is compressed.
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        // The longest run wins even when it comes later.
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},
        // IPv4-mapped keeps the dotted tail; other embedded forms are plain hexadecimal.
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::c000:201"},
        {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
        {"::ffff:0:192.0.2.1", "::ffff:0:c000:201"},
        // Not addresses.
        {"", nullptr},
        {"192.0.2", nullptr},
        {"192.0.2.10.1", nullptr},
        {"256.0.0.1", nullptr},
        {"01.2.3.4", nullptr},
        {"192.0.2.10:443", nullptr},
        {"[fd00::1]", nullptr},
        {"fe80::1%eth0", nullptr},
        {" 192.0.2.10", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {"12345::1", nullptr},
        {"unknown", nullptr},
        {"::ffff:1.2.3.04", nullptr},
    };
    for (const auto& c : cases) {
        auto a = IpAddr::parse(c.in);
        if (!c.out) {
            // The message dereferences the optional, which works because the streamed operands are
            // evaluated only when the expectation fails, that is when a value is present.
            EXPECT_FALSE(a.has_value()) << "'" << c.in << "' parsed as " << a->to_string();
            continue;
        }
        // ASSERT, since the lines below dereference the result and must not run on an empty
        // optional.
        ASSERT_TRUE(a.has_value()) << c.in;
        EXPECT_EQ(a->to_string(), c.out) << c.in;
        // The standard form reads back as the same value.
        EXPECT_EQ(IpAddr::parse(a->to_string()), a) << c.in;
    }
}

TEST(IpAddrText, MappedAndPlainIpv4AreDifferentValues) {
    EXPECT_NE(ip("192.0.2.1"), ip("::ffff:192.0.2.1"));
    // Both addresses consist of zero bits only, so the hashes can differ only if something beyond
    // the bits, such as the family or the length, goes into them.
    EXPECT_NE(sec::IpAddrHash{}(ip("0.0.0.0")), sec::IpAddrHash{}(ip("::")));
    EXPECT_EQ(ip("fd00::1"), ip("fd00:0::0:1"));
}

// ---------------------------------------------------------------------------------------------
// Client IP rule

TEST(ClientIp, Rule) {
    using Lines = std::vector<std::string_view>;
    // The escape ends at the comma, so exactly one byte 0x80 follows the first address. The last
    // element stays well formed, which shows that a bad byte anywhere in the line rules out the
    // whole line.
    const std::string high_byte = std::string("203.0.113.9\x80, 192.0.2.10");
    // The literal is split because a hexadecimal escape takes every hex digit that follows;
    // written in one piece, the 192 would become part of the escape. Both strings are named
    // variables because the table keeps only views of them.
    const std::string del_byte = std::string("\x7f") + "192.0.2.10";
    struct Case {
        const char* name;
        bool trust;
        // Header lines in the order received, each possibly a comma-separated list. An empty
        // vector means the header is absent, which differs from one line holding an empty string.
        Lines xff;
        const char* peer;
        const char* want;
    };
    const Case cases[] = {
        {"ignored without trust", false, {"192.0.2.10"}, "203.0.113.5", "203.0.113.5"},
        {"ignored without trust, ipv6 peer", false, {"192.0.2.10"}, "2001:db8::5", "2001:db8::5"},
        {"no header", true, {}, "203.0.113.5", "203.0.113.5"},
        {"single element", true, {"192.0.2.10"}, "203.0.113.5", "192.0.2.10"},
        {"last of a list", true, {"198.51.100.7, 192.0.2.10"}, "203.0.113.5", "192.0.2.10"},
        {"last of three", true, {"203.0.113.1, 198.51.100.7,192.0.2.10"}, "203.0.113.5", "192.0.2.10"},
        {"ipv6 last of three", true, {"192.0.2.1, fd00::7, 2001:DB8::9"}, "203.0.113.5", "2001:db8::9"},
        {"tabs around", true, {"198.51.100.7,\t192.0.2.10\t"}, "203.0.113.5", "192.0.2.10"},
        {"empty last element", true, {"192.0.2.10,  "}, "203.0.113.5", "203.0.113.5"},
        {"empty value", true, {""}, "203.0.113.5", "203.0.113.5"},
        {"ipv6 with spaces", true, {"  fd00::1  "}, "203.0.113.5", "fd00::1"},
        {"ipv6 long form", true, {"FD00:0000:0:0:0:0:0:1"}, "203.0.113.5", "fd00::1"},
        {"mapped ipv6", true, {"::ffff:192.0.2.10"}, "203.0.113.5", "::ffff:192.0.2.10"},
        {"port", true, {"192.0.2.10:443"}, "203.0.113.5", "203.0.113.5"},
        {"brackets", true, {"[fd00::1]"}, "203.0.113.5", "203.0.113.5"},
        {"bracketed with port", true, {"[fd00::1]:443"}, "203.0.113.5", "203.0.113.5"},
        {"zone", true, {"fe80::1%eth0"}, "203.0.113.5", "203.0.113.5"},
        {"garbage last, earlier good", true, {"192.0.2.10, unknown"}, "203.0.113.5", "203.0.113.5"},
        {"byte 0x80 in an earlier element", true, {high_byte}, "203.0.113.5", "203.0.113.5"},
        {"byte 0x7f", true, {del_byte}, "203.0.113.5", "203.0.113.5"},
        {"only first line counts", true, {"unknown", "192.0.2.10"}, "203.0.113.5", "203.0.113.5"},
        {"first line wins", true, {"192.0.2.10", "198.51.100.7"}, "203.0.113.5", "192.0.2.10"},
        {"no peer, no header", false, {}, "", "0.0.0.0"},
        {"no peer, unusable header", true, {"nope"}, "", "0.0.0.0"},
        {"no peer, usable header", true, {"192.0.2.10"}, "", "192.0.2.10"},
        {"dual-stack peer", false, {}, "::ffff:198.51.100.7", "::ffff:198.51.100.7"},
        {"peer with zone", false, {}, "fe80::1%2", "fe80::1"},
        {"peer with port", false, {}, "198.51.100.7:55000", "198.51.100.7"},
        {"bracketed peer with port", false, {}, "[2001:db8::7]:55000", "2001:db8::7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sec::client_ip_text(c.trust, std::span<const std::string_view>(c.xff), c.peer), c.want)
            << c.name;
        // The value form agrees with the text form, and the first-line overload with the list one.
        std::optional<std::string_view> first;
        // The optional stays empty when there are no lines, both to tell the overload that the
        // header is absent and because front() on an empty vector is undefined.
        if (!c.xff.empty()) first = c.xff.front();
        // The peer goes through parse_peer here, so this also checks that cutting off port,
        // brackets and zone gives the same address as the text form does.
        EXPECT_EQ(sec::client_ip(c.trust, first, sec::parse_peer(c.peer)).to_string(), c.want) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Security headers

namespace {

// Response headers as a list of lines, like an HTTP message holds them.
struct FakeHeaders {
    // A vector of pairs rather than a map, so that order and repeated names remain visible to the
    // tests. Names are compared exactly, case included, unlike in HTTP, so the tests must use the
    // same lowercase names as the code under test.
    std::vector<std::pair<std::string, std::string>> lines;

    bool has(std::string_view name) const {
        for (auto& l : lines)
            if (l.first == name) return true;
        return false;
    }
    void set(std::string_view name, std::string_view value) {
        // Every line of that name goes before the new one is appended, so a replaced header ends
        // up last and single. Erasing only the first match would let duplicates from a handler
        // survive.
        std::erase_if(lines, [&](const auto& l) { return l.first == name; });
        lines.emplace_back(name, value);
    }
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.first == name) out.push_back(l.second);
        return out;
    }
};

using Lines = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(SecurityHeaders, FullSetInOrderForApiWithHsts) {
    FakeHeaders h;
    sec::apply_security_headers(h, sec::is_api_path("/api/health"), true);
    const Lines want = {
        {"x-content-type-options", "nosniff"},
        {"x-frame-options", "DENY"},
        {"referrer-policy", "no-referrer"},
        {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"},
        {"cross-origin-resource-policy", "cross-origin"},
        {"cache-control", "no-store"},
        {"strict-transport-security", "max-age=31536000; includeSubDomains"},
    };
    // Comparing the whole list checks names, values and order at once, and also that no further
    // header was added.
    EXPECT_EQ(h.lines, want);
}

TEST(SecurityHeaders, CacheControlOnlyUnderApiAndHstsOnlyWhenConfigured) {
    struct Case {
        const char* path;
        bool hsts;
        bool cache;
    };
    // The prefix must match with its slash and in lowercase: "/api/" counts, while "/api",
    // "/apix/" and "/API/health" do not. The hsts flag varies independently of the path, so
    // neither header can hide behind the other.
    const Case cases[] = {
        {"/api/health", false, true},   {"/api/", false, true},         {"/api", false, false},
        {"/apix/", false, false},        {"/API/health", false, false},  {"/s/abc", false, false},
        {"/account/verify", true, false}, {"/nowhere", true, false},     {"/api/me", true, true},
    };
    for (const auto& c : cases) {
        FakeHeaders h;
        sec::apply_security_headers(h, sec::is_api_path(c.path), c.hsts);
        EXPECT_EQ(h.has("cache-control"), c.cache) << c.path;
        EXPECT_EQ(h.has("strict-transport-security"), c.hsts) << c.path;
        EXPECT_EQ(h.values("x-frame-options"), std::vector<std::string>{"DENY"}) << c.path;
        // Five headers are unconditional and each bool adds 0 or 1, so "/api/me" with hsts expects
        // 7 and "/s/abc" without it expects 5.
        EXPECT_EQ(h.lines.size(), 5u + c.cache + c.hsts) << c.path;
    }
}

TEST(SecurityHeaders, HandlerValuesReplacedOrKeptPerHeader) {
    FakeHeaders h;
    // Every header the function can set is already present with a different value, and
    // x-frame-options appears twice, so a replacement that removed only one line would be noticed.
    h.lines = {
        {"x-frame-options", "SAMEORIGIN"},
        {"x-frame-options", "ALLOW-FROM https://x"},
        {"content-security-policy", "default-src 'self'"},
        {"cache-control", "public, max-age=60"},
        {"x-content-type-options", "sniff"},
        {"referrer-policy", "origin"},
        {"cross-origin-resource-policy", "same-origin"},
        {"strict-transport-security", "max-age=1"},
        {"content-type", "text/html"},
    };
    sec::apply_security_headers(h, true, true);
    // Replaced: every earlier value is gone, the one fixed value remains.
    EXPECT_EQ(h.values("x-frame-options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(h.values("x-content-type-options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(h.values("referrer-policy"), std::vector<std::string>{"no-referrer"});
    EXPECT_EQ(h.values("cross-origin-resource-policy"), std::vector<std::string>{"cross-origin"});
    EXPECT_EQ(h.values("strict-transport-security"),
              std::vector<std::string>{"max-age=31536000; includeSubDomains"});
    // Kept: the handler's own policy and caching stay and nothing is added.
    EXPECT_EQ(h.values("content-security-policy"), std::vector<std::string>{"default-src 'self'"});
    EXPECT_EQ(h.values("cache-control"), std::vector<std::string>{"public, max-age=60"});
    // A header outside the fixed set has to come through untouched.
    EXPECT_EQ(h.values("content-type"), std::vector<std::string>{"text/html"});
}

TEST(SecurityHeaders, HandlerHstsReplacedEvenWhenOff) {
    // Without hsts the server adds nothing and leaves a handler's own header alone.
    FakeHeaders h;
    h.lines = {{"strict-transport-security", "max-age=1"}};
    sec::apply_security_headers(h, false, false);
    EXPECT_EQ(h.values("strict-transport-security"), std::vector<std::string>{"max-age=1"});
}

// ---------------------------------------------------------------------------------------------
// Authentication paths

TEST(AuthPath, Table) {
    struct Case {
        const char* path;
        // Changes the answer only for paths below "/s/": "/s/abc" is false without it and true
        // with it, whereas "/s", "/share/abc" and "/api/health" stay false even when it is set.
        bool share_pw;
        bool want;
    };
    // The API entries match as whole strings, so a trailing slash, another case or an extra
    // character makes them ordinary paths. "/account/" works as a prefix instead and covers paths
    // that no route serves.
    const Case cases[] = {
        {"/api/auth/login", false, true},
        {"/api/auth/register", false, true},
        {"/api/auth/refresh", false, true},
        {"/api/auth/token-info", false, true},
        {"/api/auth/verify-email", false, true},
        {"/api/auth/password-reset", false, true},
        {"/api/auth/password-reset/request", false, true},
        {"/api/me/password", false, true},
        {"/api/me/email", false, true},
        {"/api/me/email/verify-request", false, true},
        {"/api/auth/logout", false, false},
        {"/api/auth/login/", false, false},
        {"/api/auth/Login", false, false},
        {"/API/auth/login", false, false},
        {"/api/auth/login2", false, false},
        {"/api/me", false, false},
        {"/api/me/email/verify", false, false},
        {"/api/health", true, false},
        {"/account/verify", false, true},
        {"/account/anything/unmatched", false, true},
        {"/account/", false, true},
        {"/account", false, false},
        {"/s/abc", false, false},
        {"/s/abc", true, true},
        {"/s/abc/info", true, true},
        {"/s", true, false},
        {"/share/abc", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sec::is_auth_path(c.path, c.share_pw), c.want) << c.path << " " << c.share_pw;
}

// ---------------------------------------------------------------------------------------------
// Token buckets

TEST(RateLimiter, NewBucketStartsFullAndAllowsABurstOfTheRate) {
    // The arguments are tokens per minute, for the auth class first and the api class second. The
    // rate is also the bucket's capacity, and 1200 per minute refills 20 tokens a second.
    RateLimiter lim(20, 1200);
    const auto a = ip("192.0.2.1");
    EXPECT_EQ(lim.check_at(Class::Api, a, t0), std::nullopt);
    EXPECT_EQ(lim.tokens(Class::Api, a), 1199.0);
    // Starts at 1 because one token is already spent; the 1199 passes here empty the bucket
    // without any time passing.
    for (int i = 1; i < 1200; ++i) ASSERT_EQ(lim.check_at(Class::Api, a, t0), std::nullopt) << i;
    // The missing token takes 1/20 s to refill, and waits are rounded up to whole seconds, hence 1
    // rather than 0.
    EXPECT_EQ(lim.check_at(Class::Api, a, t0), std::optional<std::uint64_t>(1));
    // The refusal changed nothing.
    EXPECT_EQ(lim.tokens(Class::Api, a), 0.0);
    // Other classes and addresses have buckets of their own.
    EXPECT_EQ(lim.check_at(Class::Auth, a, t0), std::nullopt);
    // The IPv4-mapped form is a different address value from the plain one, so it draws on a full
    // bucket although it names the same host.
    EXPECT_EQ(lim.check_at(Class::Api, ip("::ffff:192.0.2.1"), t0), std::nullopt);
    EXPECT_EQ(lim.size(), 3u);
}

TEST(RateLimiter, AuthBurstWithinASecondWaitsThreeSeconds) {
    RateLimiter lim(20, 1200);
    const auto a = ip("192.0.2.1");
    // The last of these runs at 855 ms. With 20 tokens a minute, 950 ms refills about 0.317 of a
    // token; the missing 0.683 takes about 2.05 s, which rounds up to the 3 expected below.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(lim.check_at(Class::Auth, a, at(i * 45ms)), std::nullopt) << i;
    // 20 requests over 0.9 s refilled 0.3 tokens: less than one third of a token is left.
    EXPECT_EQ(lim.check_at(Class::Auth, a, at(950ms)), std::optional<std::uint64_t>(3));
}

TEST(RateLimiter, RefillArithmeticAndWaitRounding) {
    RateLimiter lim(30, 60);  // auth: 0.5 tokens/s, api: 1 token/s
    const auto a = ip("2001:db8::1");
    for (int i = 0; i < 30; ++i) ASSERT_EQ(lim.check_at(Class::Auth, a, t0), std::nullopt);
    EXPECT_EQ(lim.check_at(Class::Auth, a, t0), std::optional<std::uint64_t>(2));  // 1 / 0.5
    // 0.5 s later: 0.25 tokens, (1 - 0.25) / 0.5 = 1.5 rounds up to 2.
    EXPECT_EQ(lim.check_at(Class::Auth, a, at(500ms)), std::optional<std::uint64_t>(2));
    // The refused check stored the refill it had computed. Comparing doubles for equality works
    // here because 0.5 and 0.25 are exact in binary.
    EXPECT_EQ(lim.tokens(Class::Auth, a), 0.25);
    // 1.5 s after that: exactly one token, which the request takes.
    EXPECT_EQ(lim.check_at(Class::Auth, a, at(2s)), std::nullopt);
    // The 0.25 kept from the refused check plus 1.5 s at 0.5 tokens a second makes 1.0, so taking
    // one leaves nothing. Had the refusal thrown away the partial refill, this request would have
    // been refused.
    EXPECT_EQ(lim.tokens(Class::Auth, a), 0.0);
    // 1.75 s later: 0.875 tokens, (1 - 0.875) / 0.5 = 0.25 rounds up to 1.
    EXPECT_EQ(lim.check_at(Class::Auth, a, at(3750ms)), std::optional<std::uint64_t>(1));
    EXPECT_EQ(lim.tokens(Class::Auth, a), 0.875);

    // Sub-second nanoseconds count.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(lim.check_at(Class::Api, a, t0), std::nullopt);
    // One nanosecond short of a second leaves the bucket a billionth of a token short, which is
    // still a refusal. The following check supplies that last nanosecond.
    EXPECT_EQ(lim.check_at(Class::Api, a, at(999'999'999ns)), std::optional<std::uint64_t>(1));
    EXPECT_EQ(lim.check_at(Class::Api, a, at(1s)), std::nullopt);
}

TEST(RateLimiter, CapacityIsTheRateAfterLongIdle) {
    RateLimiter lim(5, 60);
    const auto a = ip("192.0.2.1");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(lim.check_at(Class::Auth, a, t0), std::nullopt);
    // An hour refills far more than five tokens; the bucket holds five.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(lim.check_at(Class::Auth, a, at(1h)), std::nullopt) << i;
    // Five tokens a minute is one every 12 s. An uncapped bucket would have gained 300 tokens in
    // the hour and let this sixth request through.
    EXPECT_EQ(lim.check_at(Class::Auth, a, at(1h)), std::optional<std::uint64_t>(12));
}

TEST(RateLimiter, RateOfOneWaitsSixtySecondsAndZeroCountsAsOne) {
    // A rate of zero taken literally would give a bucket without capacity and no finite time to
    // wait, so both inputs have to behave as one request a minute.
    for (std::uint32_t rate : {0u, 1u}) {
        RateLimiter lim(rate, rate);
        const auto a = ip("192.0.2.1");
        EXPECT_EQ(lim.rate(Class::Auth), 1.0);
        EXPECT_EQ(lim.check_at(Class::Auth, a, t0), std::nullopt) << rate;
        EXPECT_EQ(lim.check_at(Class::Auth, a, t0), std::optional<std::uint64_t>(60)) << rate;
        // After 59.5 s the bucket holds 59.5/60 of a token; the rest takes half a second, reported
        // as 1. The refusal keeps that fraction, so the request at 60 s passes.
        EXPECT_EQ(lim.check_at(Class::Auth, a, at(59500ms)), std::optional<std::uint64_t>(1)) << rate;
        EXPECT_EQ(lim.check_at(Class::Auth, a, at(60s)), std::nullopt) << rate;
    }
}

TEST(RateLimiter, EarlierInstantCountsAsNoTimeAndMovesLastBack) {
    RateLimiter lim(60, 60);  // 1 token/s
    const auto a = ip("192.0.2.1");
    // Empties the bucket at an instant well after t0, which leaves room for the check at 5 s to
    // lie before it.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(lim.check_at(Class::Api, a, at(10s)), std::nullopt);
    // A check that read the clock before the previous one got the lock.
    EXPECT_EQ(lim.check_at(Class::Api, a, at(5s)), std::optional<std::uint64_t>(1));
    // A negative elapsed time must not be turned into a negative refill, or the balance would fall
    // below zero and lengthen the wait.
    EXPECT_EQ(lim.tokens(Class::Api, a), 0.0);
    // Elapsed time now counts from the earlier instant: one second later there is a token.
    EXPECT_EQ(lim.check_at(Class::Api, a, at(6s)), std::nullopt);
}

TEST(RateLimiter, PruneDropsExactlyTheRefilledBucketsOnceAboveTheLimit) {
    RateLimiter lim(6, 60);  // auth 0.1 tokens/s, api 1 token/s
    // Api buckets, each holding 59 tokens after one request:
    //   full:     made at t0, 60 s later far beyond full;
    //   boundary: made at t0+59s, one second later exactly 60 = full (removed);
    //   partial:  made at t0+59.5s, half a second later 59.5 (kept).
    // Auth buckets, each holding 5 tokens: made at t0 are full at t0+60s; at t0+59.5s are not.
    std::uint32_t n = 0;
    const std::uint32_t full = 40000, boundary = 10000, auth_full = 5000, auth_partial = 5000;
    // Comes to 40001, which brings the table to exactly one entry above the limit. Api keys 0 to
    // 39999 are the full group, 40000 to 49999 the boundary group and 50000 to 90000 the partial
    // group.
    const std::uint32_t partial = RateLimiter::kPruneAbove + 1 - full - boundary - auth_full - auth_partial;
    for (std::uint32_t i = 0; i < full; ++i) ASSERT_FALSE(lim.check_at(Class::Api, nth_ip(n++), t0));
    for (std::uint32_t i = 0; i < boundary; ++i) ASSERT_FALSE(lim.check_at(Class::Api, nth_ip(n++), at(59s)));
    for (std::uint32_t i = 0; i < partial; ++i) ASSERT_FALSE(lim.check_at(Class::Api, nth_ip(n++), at(59500ms)));
    // Addresses start again from 0, already used for Api; the class is part of the key, so these
    // are new entries. The instant also steps back to t0, which has no effect on a bucket being
    // created.
    for (std::uint32_t i = 0; i < auth_full; ++i) ASSERT_FALSE(lim.check_at(Class::Auth, nth_ip(i), t0));
    for (std::uint32_t i = 0; i < auth_partial; ++i)
        ASSERT_FALSE(lim.check_at(Class::Auth, nth_ip(auth_full + i), at(59500ms)));
    // Reaching 100001 entries did not prune: pruning happens only above 100000.
    ASSERT_EQ(lim.size(), RateLimiter::kPruneAbove + 1);

    // The next check prunes, then handles its own (removed, so new and full) key.
    const auto first = nth_ip(0);
    EXPECT_EQ(lim.check_at(Class::Api, first, at(60s)), std::nullopt);
    // The 40001 partial Api and 5000 partial Auth buckets remain, plus the one just made: 45002.
    // The kept Auth buckets stand at 5 + 0.5 * 0.1 = 5.05 of 6 tokens when the prune looks at
    // them.
    EXPECT_EQ(lim.size(), partial + auth_partial + 1);
    EXPECT_EQ(lim.tokens(Class::Api, first), 59.0);
    EXPECT_EQ(lim.tokens(Class::Api, nth_ip(1)), std::nullopt);                // full
    EXPECT_EQ(lim.tokens(Class::Api, nth_ip(full)), std::nullopt);             // boundary
    // Still 59 and not 59.5: pruning works out the refill to decide but does not write it back to
    // the buckets it keeps.
    EXPECT_EQ(lim.tokens(Class::Api, nth_ip(full + boundary)), 59.0);          // partial, untouched
    EXPECT_EQ(lim.tokens(Class::Auth, nth_ip(0)), std::nullopt);               // auth full
    EXPECT_EQ(lim.tokens(Class::Auth, nth_ip(auth_full)), 5.0);                // auth partial

    // Below the limit nothing is pruned, however full the buckets are.
    EXPECT_EQ(lim.check_at(Class::Api, nth_ip(n + 1), at(1h)), std::nullopt);
    // Only the new key is added, giving 45003, although after an hour every older bucket would
    // count as full. The table is swept on size alone, not on age.
    EXPECT_EQ(lim.size(), partial + auth_partial + 2);
}

TEST(RateLimiter, ConcurrentChecksNeverOverspend) {
    // The general bucket holds 1000 tokens, and 8 threads with 500 tries each make 4000 requests
    // for them.
    RateLimiter lim(1, 1000);
    const auto a = ip("192.0.2.1");
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // All threads use the same frozen instant, so nothing refills during the run and the
            // number of passes is exact whatever the scheduling.
            for (int i = 0; i < 500; ++i)
                if (!lim.check_at(Class::Api, a, t0)) ++passed;
        });
    // Joining comes before the count is read, so every increment is in it; destroying a thread
    // that is still joinable would also terminate the process.
    for (auto& th : threads) th.join();
    // More than 1000 would mean two threads spent the same token, fewer that a token was lost; the
    // other 3000 requests must have been refused.
    EXPECT_EQ(passed.load(), 1000);
}

// ---------------------------------------------------------------------------------------------
// The rate-limit step of a request

namespace {

// Seconds of the refusal, or none when the request passed.
std::optional<std::uint64_t> refused(RateLimiter& lim, std::string_view method, std::string_view path,
                                     bool share_pw, const IpAddr& a,
                                     std::optional<RateLimiter::Clock::time_point> now = std::nullopt) {
    // Turns the exception into a return value so that tests can compare waits directly. The kind
    // and status are checked on every refusal, and an exception of another type passes through and
    // fails the test.
    try {
        if (now)
            sec::enforce_rate_limit_at(lim, method, path, share_pw, a, *now);
        else
            sec::enforce_rate_limit(lim, method, path, share_pw, a);
        return std::nullopt;
    } catch (const zd::ApiError& e) {
        EXPECT_EQ(e.kind(), zd::ApiError::Kind::RateLimited);
        EXPECT_EQ(e.status(), 429);
        return e.retry_after();
    }
}

}  // namespace

TEST(EnforceRateLimit, LoginBurstChargesBothBuckets) {
    RateLimiter lim(20, 1200);
    const auto a = ip("192.0.2.1");
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(refused(lim, "POST", "/api/auth/login", false, a, at(i * 10ms)), std::nullopt) << i;
    // At 200 ms the auth bucket has regained about 0.067 of a token. The missing 0.933 at a third
    // of a token per second takes 2.8 s, rounded up to 3.
    EXPECT_EQ(refused(lim, "POST", "/api/auth/login", false, a, at(200ms)), std::optional<std::uint64_t>(3));
    // All 21 took a general token, the refused one too (0.2 s refilled 4 general tokens).
    ASSERT_TRUE(lim.tokens(Class::Api, a).has_value());
    // The expected 1183 is built from many small refills of 0.2 tokens per 10 ms, which are not
    // exact in binary, so a tolerance replaces the equality used elsewhere.
    EXPECT_NEAR(*lim.tokens(Class::Api, a), 1200.0 - 21 + 4, 1e-9);
    // Other paths still pass.
    EXPECT_EQ(refused(lim, "GET", "/api/health", false, a, at(200ms)), std::nullopt);
    // Logout is not an authentication path, so it passes on the general bucket alone while the
    // auth bucket is still short of a token.
    EXPECT_EQ(refused(lim, "POST", "/api/auth/logout", false, a, at(200ms)), std::nullopt);
    // Another address is unaffected.
    EXPECT_EQ(refused(lim, "POST", "/api/auth/login", false, ip("192.0.2.2"), at(200ms)), std::nullopt);
}

TEST(EnforceRateLimit, LiveClock) {
    RateLimiter lim(1, 1200);
    const auto a = ip("192.0.2.1");
    EXPECT_EQ(refused(lim, "POST", "/api/auth/login", false, a), std::nullopt);
    // The wait is slightly under 60 s by now and rounds up to 60. That holds as long as less than
    // a second passes between the two calls.
    EXPECT_EQ(refused(lim, "POST", "/api/auth/login", false, a), std::optional<std::uint64_t>(60));
    EXPECT_EQ(refused(lim, "GET", "/api/health", false, a), std::nullopt);
}

TEST(EnforceRateLimit, OptionsIsNeverChargedOrRefused) {
    RateLimiter lim(1, 1);
    const auto a = ip("192.0.2.1");
    // With both rates at 1, a charged request would be refused on its second try, so three tries
    // per path would show it. The share flag is on to make "/s/x" an authentication path as well.
    for (const char* path : {"/api/auth/login", "/api/health", "/s/x", "/account/verify", "/nowhere"})
        for (int i = 0; i < 3; ++i) EXPECT_EQ(refused(lim, "OPTIONS", path, true, a), std::nullopt) << path;
    // Not even a full, untouched bucket may be created, so preflight requests cannot make the
    // table grow.
    EXPECT_EQ(lim.size(), 0u);
}

TEST(EnforceRateLimit, AuthBucketOnlyOnAuthPaths) {
    struct Case {
        const char* method;
        const char* path;
        bool share_pw;
        bool auth;
    };
    const Case cases[] = {
        {"GET", "/s/abc", false, false},
        {"GET", "/s/abc", true, true},
        {"GET", "/account/unmatched", false, true},
        {"POST", "/api/auth/logout", false, false},
        {"GET", "/api/me", false, false},
        {"POST", "/api/me/password", false, true},
        {"GET", "/api/auth/login/", false, false},
    };
    for (const auto& c : cases) {
        // A fresh limiter per row, because the last check asks whether an Auth bucket exists, and
        // one left by an earlier row for the same address would answer for this one.
        RateLimiter lim(20, 1200);
        const auto a = ip("192.0.2.1");
        EXPECT_EQ(refused(lim, c.method, c.path, c.share_pw, a), std::nullopt) << c.path;
        EXPECT_TRUE(lim.tokens(Class::Api, a).has_value()) << c.path;
        // A bucket comes into being with its first check, so its mere presence shows that the
        // request was charged to that class.
        EXPECT_EQ(lim.tokens(Class::Auth, a).has_value(), c.auth) << c.path;
    }
}

TEST(EnforceRateLimit, RefusedByGeneralBucketLeavesAuthBucketAlone) {
    // The general bucket holds a single token, so the second login is refused there while four
    // auth tokens are still left.
    RateLimiter lim(5, 1);
    const auto a = ip("192.0.2.1");
    EXPECT_EQ(refused(lim, "POST", "/api/auth/login", false, a, t0), std::nullopt);
    EXPECT_EQ(lim.tokens(Class::Auth, a), 4.0);
    EXPECT_EQ(refused(lim, "POST", "/api/auth/login", false, a, t0), std::optional<std::uint64_t>(60));
    // The general bucket is asked first and its refusal ends the step. In the opposite order the
    // refused login would have spent an auth token and left 3.
    EXPECT_EQ(lim.tokens(Class::Auth, a), 4.0);
}
