#include "security.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "error.hpp"

namespace zd::security {

// ---------------------------------------------------------------------------------------------
// IP addresses

IpAddr IpAddr::from_v4(std::array<std::uint8_t, 4> b) {
    IpAddr a;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

IpAddr IpAddr::from_v6(std::array<std::uint8_t, 16> b) {
    IpAddr a;
    a.v6 = true;
    a.bytes = b;
    return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // inet_pton wants a terminated string; the longest textual IPv6 form with an IPv4 tail is 45
    // characters, so anything longer cannot be an address.
    char buf[64];
    if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';

    // The platform parsers are strict: dotted-decimal IPv4 with exactly four parts and no leading
    // zeros; IPv6 without a zone suffix, brackets or port.
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, buf, v4.data()) == 1) return from_v4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, buf, v6.data()) == 1) return from_v6(v6);
    return std::nullopt;
}

namespace {

void append_dotted(std::string& out, const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(b[i]);
    }
}

void append_hex_group(std::string& out, unsigned v) {
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xF;
        if (d || started || shift == 0) {
            out += digits[d];
            started = true;
        }
    }
}

}  // namespace

std::string IpAddr::to_string() const {
    std::string out;
    if (!v6) {
        append_dotted(out, bytes.data());
        return out;
    }
    // IPv4-mapped: ::ffff:a.b.c.d
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), bytes.begin())) {
        out = "::ffff:";
        append_dotted(out, bytes.data() + 12);
        return out;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];

    // Longest run of zero groups, at least two long; the first one wins a tie.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;

    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (i != 0 && !(best >= 0 && i == best + best_len)) out += ':';
        append_hex_group(out, groups[i]);
    }
    return out;
}

std::size_t IpAddrHash::operator()(const IpAddr& a) const noexcept {
    // FNV-1a over the family and the address bytes.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    mix(a.v6 ? 6 : 4);
    for (auto b : a.bytes) mix(b);
    return static_cast<std::size_t>(h);
}

namespace {

bool visible_ascii_or_tab(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        auto b = static_cast<unsigned char>(ch);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::string_view trim_space_tab(std::string_view v) {
    auto ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!v.empty() && ws(v.front())) v.remove_prefix(1);
    while (!v.empty() && ws(v.back())) v.remove_suffix(1);
    return v;
}

// The address that the nearest proxy appended, when the header value is usable.
std::optional<IpAddr> from_forwarded_for(std::string_view value) {
    if (!visible_ascii_or_tab(value)) return std::nullopt;
    auto comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    return IpAddr::parse(trim_space_tab(last));
}

}  // namespace

IpAddr client_ip(bool trust_proxy, std::optional<std::string_view> first_forwarded_for,
                 const std::optional<IpAddr>& peer) {
    if (trust_proxy && first_forwarded_for) {
        if (auto ip = from_forwarded_for(*first_forwarded_for)) return *ip;
    }
    return peer ? *peer : IpAddr::unspecified_v4();
}

IpAddr client_ip(bool trust_proxy, std::span<const std::string_view> forwarded_for,
                 const std::optional<IpAddr>& peer) {
    std::optional<std::string_view> first;
    if (!forwarded_for.empty()) first = forwarded_for.front();
    return client_ip(trust_proxy, first, peer);
}

std::optional<IpAddr> parse_peer(std::string_view peer_ip) {
    std::string_view t = peer_ip;
    if (!t.empty() && t.front() == '[') {
        // "[addr]" or "[addr]:port"
        auto close = t.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t = t.substr(1, close - 1);
    } else if (auto colon = t.find(':');
               colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
        // A single colon can only be "a.b.c.d:port".
        t = t.substr(0, colon);
    }
    // Link-local peers can carry an interface suffix; the address itself is what counts.
    if (auto pct = t.find('%'); pct != std::string_view::npos) t = t.substr(0, pct);
    return IpAddr::parse(t);
}

std::string client_ip_text(bool trust_proxy, std::optional<std::string_view> first_forwarded_for,
                           std::string_view peer_ip) {
    return client_ip(trust_proxy, first_forwarded_for, parse_peer(peer_ip)).to_string();
}

std::string client_ip_text(bool trust_proxy, std::span<const std::string_view> forwarded_for,
                           std::string_view peer_ip) {
    return client_ip(trust_proxy, forwarded_for, parse_peer(peer_ip)).to_string();
}

// ---------------------------------------------------------------------------------------------
// Security headers

bool is_api_path(std::string_view path) { return path.starts_with("/api/"); }

// ---------------------------------------------------------------------------------------------
// Rate limiting

bool is_auth_path(std::string_view path, bool has_share_password) {
    static constexpr std::string_view exact[] = {
        "/api/auth/login",
        "/api/auth/register",
        "/api/auth/refresh",
        "/api/auth/token-info",
        "/api/auth/verify-email",
        "/api/auth/password-reset",
        "/api/auth/password-reset/request",
        "/api/me/password",
        "/api/me/email",
        "/api/me/email/verify-request",
    };
    if (std::find(std::begin(exact), std::end(exact), path) != std::end(exact)) return true;
    if (path.starts_with("/account/")) return true;
    return has_share_password && path.starts_with("/s/");
}

namespace {

// Seconds from `from` to `to` as whole seconds plus nanoseconds / 1e9; 0 when `to` is earlier.
double elapsed_s(RateLimiter::Clock::time_point from, RateLimiter::Clock::time_point to) {
    if (to <= from) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    auto secs = ns / 1'000'000'000;
    auto nanos = ns % 1'000'000'000;
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

std::uint64_t wait_seconds(double tokens, double per_s) {
    double w = std::ceil((1.0 - tokens) / per_s);
    if (!std::isfinite(w) || !(w > 0.0)) return 1;
    // 2^64 is exactly representable; anything at or beyond it saturates.
    if (w >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(w);
}

}  // namespace

RateLimiter::RateLimiter(std::uint32_t auth_per_min, std::uint32_t api_per_min)
    // A zero rate would make a bucket that can never pass a request; the configuration already
    // raises it to 1, and so does the limiter for any other caller.
    : rates_{static_cast<double>(std::max<std::uint32_t>(auth_per_min, 1)),
             static_cast<double>(std::max<std::uint32_t>(api_per_min, 1))} {}

std::size_t RateLimiter::KeyHash::operator()(const Key& k) const noexcept {
    return IpAddrHash{}(k.ip) * 31u + static_cast<std::size_t>(k.cls);
}

std::optional<std::uint64_t> RateLimiter::check(Class c, const IpAddr& ip) {
    // Read before locking: a check that waited for the lock may carry an instant earlier than
    // the bucket's last refill, which counts as no time passed.
    return check_at(c, ip, Clock::now());
}

void RateLimiter::prune_locked(Clock::time_point now) {
    // Drop buckets that are full again: they are indistinguishable from a new one.
    std::erase_if(table_, [&](const auto& entry) {
        double q = rates_[static_cast<std::size_t>(entry.first.cls)];
        double e = elapsed_s(entry.second.last, now);
        return !(q > entry.second.tokens + (e * q) / 60.0);
    });
}

std::optional<std::uint64_t> RateLimiter::check_at(Class c, const IpAddr& ip, Clock::time_point now) {
    const double r = rates_[static_cast<std::size_t>(c)];
    const double p = r / 60.0;

    std::lock_guard lock(mu_);
    if (table_.size() > kPruneAbove) prune_locked(now);

    auto [it, inserted] = table_.try_emplace(Key{c, ip}, Bucket{r, now});
    Bucket& b = it->second;
    double e = elapsed_s(b.last, now);
    b.tokens = std::min(b.tokens + e * p, r);
    b.last = now;

    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return std::nullopt;
    }
    return wait_seconds(b.tokens, p);
}

std::size_t RateLimiter::size() const {
    std::lock_guard lock(mu_);
    return table_.size();
}

std::optional<double> RateLimiter::tokens(Class c, const IpAddr& ip) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(Key{c, ip});
    if (it == table_.end()) return std::nullopt;
    return it->second.tokens;
}

namespace {

// `now`: none reads the clock for each check, as a live request does.
void enforce(RateLimiter& limiter, std::string_view method, std::string_view path, bool has_share_password,
             const IpAddr& ip, std::optional<RateLimiter::Clock::time_point> now) {
    // Preflights are never charged, whatever the path.
    if (method == "OPTIONS") return;
    const bool auth = is_auth_path(path, has_share_password);
    auto check = [&](Class c) { return now ? limiter.check_at(c, ip, *now) : limiter.check(c, ip); };
    if (auto wait = check(Class::Api)) throw ApiError::rate_limited(*wait);
    // A refusal here keeps the general token already taken.
    if (auth) {
        if (auto wait = check(Class::Auth)) throw ApiError::rate_limited(*wait);
    }
}

}  // namespace

void enforce_rate_limit(RateLimiter& limiter, std::string_view method, std::string_view path,
                        bool has_share_password, const IpAddr& ip) {
    enforce(limiter, method, path, has_share_password, ip, std::nullopt);
}

void enforce_rate_limit_at(RateLimiter& limiter, std::string_view method, std::string_view path,
                           bool has_share_password, const IpAddr& ip, RateLimiter::Clock::time_point now) {
    enforce(limiter, method, path, has_share_password, ip, now);
}

}  // namespace zd::security
