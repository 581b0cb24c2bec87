// Small cryptographic and encoding helpers over OpenSSL: SHA-256, HMAC-SHA256, the random
// source, hexadecimal, base64 and base64url, UUID v4 and constant-time comparison.
//
// Bytes travel as std::string / std::string_view (any byte values); fixed-size digests and keys
// as std::array. Decoders are strict and return none on any malformed input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zd::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Views a byte array as text-typed bytes for the string_view overloads.
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Incremental SHA-256. Copying is disabled; finish() may be called once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes) { update(as_chars(bytes)); }
    Digest finish();
    // 64 lowercase hexadecimal characters.
    std::string finish_hex();

private:
    void* ctx_;  // EVP_MD_CTX*
};

Digest sha256(std::string_view bytes);
// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

Digest hmac_sha256(std::string_view key, std::string_view data);
inline Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
    return hmac_sha256(as_chars(key), data);
}

// `n` bytes from the system's cryptographic random source. Throws ApiError (internal, "io: ")
// when the source fails.
std::string random_bytes(std::size_t n);
void fill_random(std::span<std::uint8_t> out);

// Lowercase hexadecimal.
std::string hex(std::string_view bytes);
inline std::string hex(std::span<const std::uint8_t> bytes) { return hex(as_chars(bytes)); }
// Hexadecimal of either case, even length; none otherwise.
std::optional<std::string> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64(std::string_view bytes);
inline std::string base64(std::span<const std::uint8_t> bytes) { return base64(as_chars(bytes)); }
// Standard alphabet, padding required, no whitespace, canonical trailing bits; none otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64url_nopad(std::string_view bytes);
inline std::string base64url_nopad(std::span<const std::uint8_t> bytes) { return base64url_nopad(as_chars(bytes)); }
// URL-safe alphabet without padding, canonical trailing bits; none otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

// Random UUID version 4, lowercase and hyphenated (36 characters).
std::string uuid_v4();

// Equality whose running time does not depend on where the inputs differ. Different lengths
// compare unequal (the length itself is not treated as secret).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zd::crypto
