/*
 * Hashes, authenticates, encodes and compares byte strings, with OpenSSL doing the cryptography
 * and the text codecs written by hand. The hash class owns one OpenSSL context that goes through
 * update calls to a single finish; the one-shot helpers wrap that sequence. Both base64 variants
 * share one encoder and one decoder, which differ only in the alphabet passed in and in padding.
 * An OpenSSL failure throws through one helper, whereas malformed text yields an empty optional.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "error.hpp"

namespace zd::crypto {

namespace {

// The header holds the context as void*, so code including it needs no OpenSSL headers; this
// restores the type.
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void fail(const char* what) { throw ApiError::io(what); }

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded
    // output may use less.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char stops a byte of 0x80 or more from sign-extending and flooding
    // the higher bits of v.
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46, so "TWFu".
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    // One leftover byte fills two characters, the second ending in four zero bits: "A" becomes
    // "QQ", or "QQ==" padded.
    if (rest == 1) {
        std::uint32_t v = byte(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded base64 text in the given alphabet. Rejects a dangling single character and
// non-zero unused bits, so every byte string has exactly one accepted encoding.
std::optional<std::string> decode64(std::string_view in, const char* alphabet) {
    // A lone last character carries 6 bits, too few for a byte.
    if (in.size() % 4 == 1) return std::nullopt;
    int table[256];
    for (int& t : table) t = -1;
    for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;

    std::string out;
    out.reserve(in.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Old bits fall off the top of the unsigned accumulator harmlessly, since at most 12 low
        // bits are still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The bits left over must be zero: "QQ" decodes to "A" with 0000 left, while "QR" leaves 0001
    // and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released here;
        // freeing null does nothing.
        EVP_MD_CTX_free(ctx_of(ctx_));
        fail("sha256 init failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

// The source is left with null, which its destructor accepts and which update() and finish() turn
// into an exception.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // Without this check, self-assignment would free the context and then store the dangling
    // pointer back.
    if (this != &other) {
        EVP_MD_CTX_free(ctx_of(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (!ctx_) fail("sha256 used after move");
    // An empty view may carry a null pointer, so it is skipped; the hash is the same.
    if (!bytes.empty() && EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) fail("sha256 update failed");
}

Digest Sha256::finish() {
    if (!ctx_) fail("sha256 used after move");
    Digest out{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len) != 1 || len != out.size()) fail("sha256 final failed");
    return out;
}

// The temporary digest lives until the full expression ends, so the span stays valid while hex()
// reads it.
std::string Sha256::finish_hex() { return hex(std::span<const std::uint8_t>(finish())); }

Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex(std::span<const std::uint8_t>(sha256(bytes))); }

Digest hmac_sha256(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned len = 0;
    // HMAC() with a null key pointer would mean "no key"; an empty key must still be a key.
    static const unsigned char kEmpty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out.data(), &len) ||
        len != out.size())
        fail("hmac-sha256 failed");
    return out;
}

void fill_random(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length; large requests go in slices.
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = std::min<std::size_t>(out.size() - done, 1 << 20);
        // A throw here leaves earlier slices already written, so the buffer counts as filled only
        // on normal return.
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) fail("random source failed");
        done += n;
    }
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    fill_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return out;
}

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned iteration keeps c >> 4 within 0 to 15; a negative char would index before the digit
    // table.
    for (unsigned char c : bytes) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        // Checked before combining, because the -1 of a bad digit would otherwise merge into a
        // plausible byte.
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string base64(std::string_view bytes) { return encode64(bytes, kB64, true); }

std::optional<std::string> base64_decode(std::string_view text) {
    // This is what makes padding compulsory, as decode64 itself accepts unpadded text.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two "=" are stripped; a further one stays in the text and is refused as outside the
    // alphabet, so "Q===" fails.
    return decode64(text.substr(0, text.size() - pad), kB64);
}

std::string base64url_nopad(std::string_view bytes) { return encode64(bytes, kB64Url, false); }

// "=" is not in this alphabet, so padded input is refused.
std::optional<std::string> base64url_decode(std::string_view text) { return decode64(text, kB64Url); }

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    fill_random(b);
    // Only the high four bits are replaced, so 0xAB becomes 0x4B and the third group starts with
    // "4".
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string h = hex(std::span<const std::uint8_t>(b));
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Equal lengths are required before the comparison below, which reads a.size() bytes from
    // both.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zd::crypto
