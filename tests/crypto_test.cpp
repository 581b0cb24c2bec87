/*
 * Checks the hashing, encoding, random and comparison helpers of zd::crypto against fixed answers
 * and against each other. Hashes and MACs are compared as lowercase hex with known digests, and
 * feeding a hash in pieces must agree with the one-shot call. The encoders are tested in both
 * directions, then their decoders with malformed text, which must give nullopt instead of a
 * partial result. Random output has no fixed answer, so only its size, shape and distinctness are
 * tested. The tests share no state and can run in any order.
 */
#include "crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

using namespace zd::crypto;

namespace {

std::string hexd(const Digest& d) { return hex(std::span<const std::uint8_t>(d)); }

TEST(Crypto, Sha256KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The 56-byte message leaves no room in its 64-byte block for the padding byte and 8-byte
    // length (56 + 9 = 65), so a second block is needed. The last input carries an explicit length
    // because a plain literal would end at its NUL.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        // On failure this prints the size, since one input is a million bytes long.
        EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size();
        EXPECT_EQ(hexd(sha256(c.input)), c.digest);
    }
}

TEST(Crypto, IncrementalSha256MatchesOneShotWhateverTheSplit) {
    std::string data;
    // 37 is odd, so the first 256 steps yield each byte value once, NUL and bytes above 127
    // included.
    for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 37 % 256);
    const std::string want = sha256_hex(data);
    // 63, 64 and 65 straddle SHA-256's 64-byte block, so pieces end just before, on and just after
    // its edge.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65}, data.size()}) {
        Sha256 h;
        h.update(std::string_view{});  // empty updates change nothing
        for (std::size_t i = 0; i < data.size(); i += step) h.update(std::string_view(data).substr(i, step));
        EXPECT_EQ(h.finish_hex(), want) << "step " << step;
    }
    // The move happens with "ab" already absorbed; the result is the digest of "abc" only if that
    // partial state travels along.
    Sha256 moved_from;
    moved_from.update("ab");
    Sha256 moved = std::move(moved_from);
    moved.update("c");
    EXPECT_EQ(moved.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacSha256Rfc4231) {
    struct Case {
        std::string key, data;
        const char* mac;
    };
    // The 131-byte key exceeds the 64-byte block, so HMAC hashes it first; the shorter keys are
    // zero-padded instead.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexd(hmac_sha256(c.key, c.data)), c.mac) << c.data;

    // The byte-array overload is the same function.
    std::array<std::uint8_t, 4> jefe{'J', 'e', 'f', 'e'};
    EXPECT_EQ(hexd(hmac_sha256(std::span<const std::uint8_t>(jefe), "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HexEncodeAndDecode) {
    EXPECT_EQ(hex(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
    EXPECT_EQ(hex(std::string_view{}), "");
    EXPECT_EQ(hex_decode("00FFaB10"), std::string("\x00\xff\xab\x10", 4));
    EXPECT_EQ(hex_decode(""), std::string());
    for (const char* bad : {"0", "abc", "zz", "0g", " 00", "00 "}) EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
}

TEST(Crypto, Base64Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, enc] : cases) {
        EXPECT_EQ(base64(std::string_view(plain)), enc);
        EXPECT_EQ(base64_decode(enc), std::string(plain)) << enc;
        // The unpadded form is derived from the padded one: "Zg==" becomes "Zg".
        std::string url = enc;
        while (!url.empty() && url.back() == '=') url.pop_back();
        EXPECT_EQ(base64url_nopad(std::string_view(plain)), url);
        EXPECT_EQ(base64url_decode(url), std::string(plain)) << url;
    }
    // The two alphabets differ only in their last two letters.
    const std::string high("\xfb\xff\xbf", 3);
    // The 24 bits split into the six-bit values 62, 63, 62, 63, exactly the two letters that
    // differ.
    EXPECT_EQ(base64(high), "+/+/");
    EXPECT_EQ(base64url_nopad(high), "-_-_");
}

TEST(Crypto, Base64DecodersRejectMalformedText) {
    // "Zh==" has the right length and padding, but h is 33 (100001) and its low four bits belong
    // to no byte, so they must be zero as in "Zg==". "Zm9=" likewise leaves two stray bits.
    for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zh==", "Zm9=", "Zm9v\n", "Zm9v YmFy", "Zm-v", "Zg==Zg==", "=Zg="})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    // Here padding itself is an error, and a lone "Z" holds six bits, too few for a byte.
    for (const char* bad : {"Zg==", "Z", "Zh", "Zm9", "+/8", "Zm9v\n", "Zm 9v"})
        EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

TEST(Crypto, Base64RoundTripsEveryLength) {
    for (std::size_t n = 0; n < 70; ++n) {
        std::string bytes = random_bytes(n);
        EXPECT_EQ(base64_decode(base64(bytes)), bytes);
        EXPECT_EQ(base64url_decode(base64url_nopad(bytes)), bytes);
        EXPECT_EQ(hex_decode(hex(bytes)), bytes);
    }
}

TEST(Crypto, RandomBytesAndUuid) {
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(33).size(), 33u);
    EXPECT_NE(random_bytes(32), random_bytes(32));

    // The fixed 4 is the UUID version; [89ab] is a digit whose top two bits are 10, the variant.
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a repeated id would make it smaller.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Crypto, ConstantTimeEqual) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
