/*
 * Tests signed file sharing at three levels: the pure helpers for signatures, names, passwords and
 * request checks, the counting statement on a temporary database, and whole requests against a
 * running server. The helper tests pass in a fixed key and clock, so limits can be checked to the
 * millisecond. The live tests build one Live fixture each, which starts the server, opens its
 * database a second time and reads its key. A test can therefore act over HTTP, change stored rows
 * behind the server's back, sign matching links by hand, and then read the download counter and
 * audit rows. The last test pins the published API description of the same routes.
 */
#include "routes/shares.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "secret.hpp"
#include "support/server.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using namespace routes::shares;

// Fills the key from the seed so that runs repeat exactly: key_of(1) begins 1, 8, 15. The cast
// wraps values past 255. Two seeds below 256 that differ give different keys, because the first
// byte is the seed itself.
SecretKey key_of(std::uint8_t seed) {
    SecretKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

// The id, hash and expiry shared by the tests that need no server. The hash is 64 times 'a', so
// putting a 'b' anywhere in it is certain to change it. The expiry is in milliseconds and lies
// after the clock value that RowsInOrder passes in.
const std::string kSid = "0b8f3c1e-5d2a-4c3b-9e7f-112233445566";
const std::string kSha(64, 'a');
constexpr std::int64_t kExp = 1900000000000;

// The status and message of an ApiError thrown by `f`; 0 when nothing is thrown.
template <class F>
std::pair<int, std::string> refusal(F&& f) {
    // Only ApiError is caught. Another exception type leaves this helper and fails the test, so it
    // can't be mistaken for a refusal.
    try {
        f();
    } catch (const ApiError& e) {
        return {e.status(), e.message()};
    }
    // Status 0 can't be confused with an HTTP status, so tables can use it to mean "accepted".
    return {0, ""};
}

// ---------------------------------------------------------------------------------------------
// Signed links

TEST(ShareSig, LinkVerifiesOnlyForItsOwnValues) {
    const auto key = key_of(1);
    const std::string url = share_url(key, "https://z.example", kSid, kExp, kSha);
    // The expected link is built here from its parts, so a change in parameter order or path shape
    // fails before the signature is looked at.
    const std::string prefix = "https://z.example/s/" + kSid + "?e=" + std::to_string(kExp) + "&sig=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string sig = url.substr(prefix.size());
    // HMAC-SHA256 gives 32 bytes, which is 64 hex characters. The assertion is fatal because the
    // checks below are meaningless on a cut string.
    ASSERT_EQ(sig.size(), 64u);
    // The tag over the documented message, independently computed.
    const std::string message = "zdshare:v1:" + kSid + ":" + std::to_string(kExp) + ":" + kSha;
    EXPECT_EQ(sig, crypto::hex(crypto::hmac_sha256(std::span<const std::uint8_t>(key), message)));
    EXPECT_TRUE(verify_sig(key, kSid, kExp, kSha, sig));

    // The signature is compared by its value and not by its spelling, so upper-case hex must pass
    // too. The inner cast to unsigned char is needed because std::toupper is undefined for
    // negative char values.
    std::string upper = sig;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_sig(key, kSid, kExp, kSha, upper));

    // One changed character anywhere in the id, the expiry or the hash.
    for (std::size_t i = 0; i < kSid.size(); ++i) {
        std::string id = kSid;
        // The replacement always differs from the character it replaces: a '1' becomes '2' and the
        // rest become '1'. Without the choice, positions that already hold '1' would test an
        // unchanged id.
        id[i] = id[i] == '1' ? '2' : '1';
        EXPECT_FALSE(verify_sig(key, id, kExp, kSha, sig)) << id;
    }
    EXPECT_FALSE(verify_sig(key, kSid, kExp + 1, kSha, sig));
    EXPECT_FALSE(verify_sig(key, kSid, kExp - 1000, kSha, sig));
    // Steps of 7 try ten positions, 0, 7 and so on up to 63, so both ends of the hash are covered.
    for (std::size_t i = 0; i < kSha.size(); i += 7) {
        std::string sha = kSha;
        sha[i] = 'b';
        EXPECT_FALSE(verify_sig(key, kSid, kExp, sha, sig));
    }
    // Another server key.
    EXPECT_FALSE(verify_sig(key_of(2), kSid, kExp, kSha, sig));
}

TEST(ShareSig, MalformedSignatures) {
    const auto key = key_of(3);
    const std::string url = share_url(key, "", kSid, kExp, kSha);
    // The marker "&sig=" is five characters long, so adding 5 lands on the first hex digit. The
    // other tests cut the signature out in the same way.
    const std::string sig = url.substr(url.find("&sig=") + 5);
    struct Case {
        std::string sig;
        bool ok;
    };
    // The flipped signature keeps its length and stays valid hex, so only the comparison of the
    // tag can refuse it. The one with 'g', the first letter past the hex digits, must already fail
    // to decode.
    std::string flipped = sig;
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    std::string non_hex = sig;
    non_hex[5] = 'g';
    // The lengths cover both kinds of error: 63 and 65 characters are an odd number of hex digits,
    // while 62 and 66 decode cleanly to the wrong number of bytes. The unchanged signature comes
    // first, to show that the refusals come from the changes.
    const std::vector<Case> cases = {
        {sig, true},
        {sig.substr(0, 63), false},
        {sig + "0", false},
        {sig + "00", false},       // decodes to 33 bytes
        {sig.substr(0, 62), false},  // decodes to 31 bytes
        {flipped, false},
        {non_hex, false},
        {"", false},
    };
    // A malformed signature has to give false. An exception thrown for bad hex would fail this
    // test as well.
    for (const auto& c : cases) EXPECT_EQ(verify_sig(key, kSid, kExp, kSha, c.sig), c.ok) << c.sig;
}

TEST(ShareSig, NegativeExpiryIsSignedInPlainDecimal) {
    const auto key = key_of(4);
    // The minus sign must appear both in the link and in the signed message. If the two wrote the
    // number differently, the link's own signature wouldn't verify.
    const std::string url = share_url(key, "http://h", "x", -5, kSha);
    EXPECT_TRUE(url.starts_with("http://h/s/x?e=-5&sig=")) << url;
    EXPECT_TRUE(verify_sig(key, "x", -5, kSha, url.substr(url.find("&sig=") + 5)));
}

TEST(ShareSig, PercentEncoding) {
    struct Case {
        std::string in, out;
    };
    // The first row holds characters that stay as they are. The others are escaped byte by byte
    // with upper-case hex, so the two-byte character C3 A9 becomes two escapes. The row with a NUL
    // gives its length explicitly, because a string built from a plain literal would end at the
    // NUL.
    const std::vector<Case> cases = {
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"/", "%2F"},
        {"?", "%3F"},
        {"=", "%3D"},
        {"&", "%26"},
        {"%", "%25"},
        {"+", "%2B"},
        {":", "%3A"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F", 2), "%00%7F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(ShareSig, QrPayloadEncodesTheWholeLink) {
    const std::string url = share_url(key_of(5), "https://z.example", kSid, kExp, kSha);
    const std::string qr = qr_payload(url, kSha);
    const std::string sig = url.substr(url.find("&sig=") + 5);
    // The inner link's own '?', '=' and '&' are escaped, so a reader of the outer query gets the
    // whole link back as the single value u. The hash needs no escaping, as it is plain hex.
    EXPECT_EQ(qr, "zendrofax://show?u=https%3A%2F%2Fz.example%2Fs%2F" + kSid + "%3Fe%3D" + std::to_string(kExp) +
                      "%26sig%3D" + sig + "&sha=" + kSha);
}

// ---------------------------------------------------------------------------------------------
// File names and headers

TEST(ShareNames, Cleaning) {
    struct Case {
        std::string in;
        std::string out;  // empty: refused
    };
    const std::string l130(130, 'x');
    // 118 characters plus ".zdshow" make 125. The cut to 120 leaves "y...y.z", which no longer
    // ends in the extension, so the full ".zdshow" is added after it.
    const std::string l118(118, 'y');
    // The rows fix the order of the steps. The folder part goes first, for both kinds of slash.
    // The cut to 120 characters comes before the trimming: 120 spaces followed by letters leave
    // only spaces and are refused. The extension is added last, unless the name already ends in it
    // in either letter case. A bare "zdshow" has no dot and so gets the extension. The literals
    // split before "1" keep that digit out of the hex escape.
    const std::vector<Case> cases = {
        {"../../a/b\\Show One.zdshow", "Show One.zdshow"},
        {"Show.ZDSHOW", "Show.ZDSHOW"},
        {"..hidden", "hidden.zdshow"},
        {"zdshow", "zdshow.zdshow"},
        {"a:b*c?d", "abcd.zdshow"},
        {"a\"<b>|c", "abc.zdshow"},
        {"tab\there\x7F", "tabhere.zdshow"},
        {"  padded  ", "padded.zdshow"},
        {"\xC5\xA0ou \xE2\x84\x96" "1", "\xC5\xA0ou \xE2\x84\x96" "1.zdshow"},
        {l130, std::string(120, 'x') + ".zdshow"},
        {l118 + ".zdshow", l118 + ".z.zdshow"},
        {std::string(120, ' ') + "letters", ""},
        {"folder/", ""},
        {" ... ", ""},
        {". . .", ""},
        {"", ""},
        {"\x01\x02", ""},
    };
    for (const auto& c : cases) {
        if (c.out.empty()) {
            // The message is compared along with the status, so a 400 for another reason doesn't
            // pass.
            EXPECT_EQ(refusal([&] { clean_file_name(c.in); }), std::pair(400, std::string(kBadFileName))) << c.in;
        } else {
            EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
        }
    }
}

TEST(ShareNames, ContentDisposition) {
    struct Case {
        std::string name, fallback, encoded;
    };
    // The fallback puts one underscore for each character, not for each byte: the two-byte and the
    // three-byte character in the second row become one underscore each. Parentheses stay in the
    // fallback but are escaped in the encoded form. Quotes and backslashes are replaced because
    // they would end or alter the quoted string in the header.
    const std::vector<Case> cases = {
        {"Show One.zdshow", "Show One.zdshow", "Show%20One.zdshow"},
        {"\xC5\xA0ou \xE2\x84\x96" "1.zdshow", "_ou _1.zdshow", "%C5%A0ou%20%E2%84%961.zdshow"},
        {"a'b;c[1].zdshow", "a_b_c_1_.zdshow", "a%27b%3Bc%5B1%5D.zdshow"},
        {"q\"u\\o(t)e.zdshow", "q_u_o(t)e.zdshow", "q%22u%5Co%28t%29e.zdshow"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_fallback(c.name), c.fallback);
        // Both forms go into one header: clients that understand filename* get the exact name, and
        // others use the ASCII fallback.
        EXPECT_EQ(content_disposition(c.name),
                  "attachment; filename=\"" + c.fallback + "\"; filename*=UTF-8''" + c.encoded);
    }
}

TEST(ShareNames, PasswordsTheHeaderCanCarry) {
    struct Case {
        std::string pw;
        bool sendable;
    };
    // A tab or space is accepted inside a password but not at either end, since HTTP strips
    // whitespace around a header value and the password would arrive changed. Control characters,
    // DEL and bytes outside ASCII are refused as well.
    const std::vector<Case> cases = {
        {"correct horse battery", true},
        {"in\tside tab", true},
        {"~!@#$%^&*()_+{}|:\"<>?", true},
        {" leading", false},
        {"trailing ", false},
        {"\ttabbed", false},
        {"p\xC3\xA4ssword", false},
        {"line\nfeed", false},
        {"del\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sendable_password(c.pw), c.sendable) << c.pw;
}

// ---------------------------------------------------------------------------------------------
// Request validation and the link check without a server

CreateShareReq req_with(std::function<void(CreateShareReq&)> f) {
    // The request is filled by position: hash, file name, then four optional fields left unset. A
    // new or moved field in the struct has to be matched here. The callback then changes just what
    // a case is about, so the rest of the request stays valid.
    CreateShareReq r{kSha, "Show", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    f(r);
    return r;
}

TEST(ShareCreate, ValidationInOrder) {
    struct Case {
        std::function<void(CreateShareReq&)> change;
        std::string message;  // empty: accepted
    };
    std::string pw256, pw257;
    // Each round appends two bytes, so the string is 512 bytes but 256 characters long.
    for (int i = 0; i < 256; ++i) pw256 += "\xC3\xA9";
    // The limits are tested on both sides: 59 and 60 seconds, 7776000 and 7776001 seconds (90 days
    // is 7776000), 1 and 1000000 downloads, 256 and 257 password characters. The hash must be 64
    // lower-case hex digits, so the upper-case one is refused. An empty password is accepted.
    const std::vector<Case> cases = {
        {[](CreateShareReq&) {}, ""},
        {[](CreateShareReq& r) { r.sha256 = std::string(64, 'A'); }, std::string(kBadSha)},
        {[](CreateShareReq& r) { r.sha256 = std::string(63, 'a'); }, std::string(kBadSha)},
        {[](CreateShareReq& r) { r.sha256 = std::string(65, 'a'); }, std::string(kBadSha)},
        {[](CreateShareReq& r) { r.expires_in_s = 60; }, ""},
        {[](CreateShareReq& r) { r.expires_in_s = 7776000; }, ""},
        {[](CreateShareReq& r) { r.expires_in_s = 59; }, std::string(kBadExpiry)},
        {[](CreateShareReq& r) { r.expires_in_s = 0; }, std::string(kBadExpiry)},
        {[](CreateShareReq& r) { r.expires_in_s = -60; }, std::string(kBadExpiry)},
        {[](CreateShareReq& r) { r.expires_in_s = 7776001; }, std::string(kBadExpiry)},
        {[](CreateShareReq& r) { r.max_downloads = 1; }, ""},
        {[](CreateShareReq& r) { r.max_downloads = 1000000; }, ""},
        {[](CreateShareReq& r) { r.max_downloads = 0; }, std::string(kBadMaxDownloads)},
        {[](CreateShareReq& r) { r.max_downloads = -1; }, std::string(kBadMaxDownloads)},
        {[](CreateShareReq& r) { r.max_downloads = 1000001; }, std::string(kBadMaxDownloads)},
        {[](CreateShareReq& r) { r.file_name = "dir/"; }, std::string(kBadFileName)},
        {[](CreateShareReq& r) { r.password = std::string(256, 'p'); }, ""},
        {[](CreateShareReq& r) { r.password = std::string(257, 'p'); }, std::string(kPasswordTooLong)},
        // 256 two-byte characters: within the limit by characters, but not sendable.
        {[&](CreateShareReq& r) { r.password = pw256; }, std::string(kPasswordUnsendable)},
        {[](CreateShareReq& r) { r.password = " padded"; }, std::string(kPasswordUnsendable)},
        {[](CreateShareReq& r) { r.password = ""; }, ""},
        // The first failing rule answers.
        {[](CreateShareReq& r) {
             // Two fields are wrong in this request, and the answer must name the hash. The next
             // case does the same for the expiry against the download limit.
             r.sha256 = "x";
             r.expires_in_s = 1;
         },
         std::string(kBadSha)},
        {[](CreateShareReq& r) {
             r.expires_in_s = 1;
             r.max_downloads = 0;
         },
         std::string(kBadExpiry)},
    };
    (void)pw257;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto req = req_with(cases[i].change);
        // The request is built outside the lambda, so an exception from the setup isn't taken for
        // a refusal by validate.
        auto [status, message] = refusal([&] { validate(req); });
        if (cases[i].message.empty()) EXPECT_EQ(status, 0) << i << " " << message;
        else EXPECT_EQ(std::pair(status, message), std::pair(400, cases[i].message)) << i;
    }
    // Fields that were left unset come back filled in: the default lifetime, and the name "Show"
    // cleaned to "Show.zdshow".
    const auto v = validate(req_with([](CreateShareReq&) {}));
    EXPECT_EQ(v.expires_in_s, kDefaultExpiresInS);
    EXPECT_EQ(v.file_name, "Show.zdshow");
}

TEST(ShareCheck, RowsInOrder) {
    const auto key = key_of(9);
    // The clock is an argument of check_row, so the test can stand exactly on the expiry without
    // waiting.
    const std::int64_t now = 1800000000000;
    const std::string url = share_url(key, "", kSid, kExp, kSha);
    // The query that belongs to the base row. Cases change a copy of the row, the query or the
    // clock, and the signature isn't renewed, so a changed e or hash no longer fits it.
    const SigQuery good{kExp, url.substr(url.find("&sig=") + 5)};
    const ShareRow base{"team", kSha, "f.zdshow", 10, kExp, std::nullopt, std::nullopt, 0, false};
    struct Case {
        std::string what;
        std::function<void(ShareRow&, SigQuery&, std::int64_t&)> change;
        int status;
    };
    // The signature is judged before the state of the share: a revoked share with a wrong e
    // answers 403, not 410. Someone without a valid link thus learns nothing about the share. The
    // expiry instant itself already counts as past, so kExp gives 410 and kExp - 1 still passes.
    // With a limit of 3, two earlier downloads leave room for one more and three don't.
    const std::vector<Case> cases = {
        {"usable", [](ShareRow&, SigQuery&, std::int64_t&) {}, 0},
        {"e one ms off", [](ShareRow&, SigQuery& q, std::int64_t&) { q.e += 1; }, 403},
        {"wrong sig", [](ShareRow&, SigQuery& q, std::int64_t&) { q.sig[0] = q.sig[0] == 'a' ? 'b' : 'a'; }, 403},
        {"other file", [](ShareRow& r, SigQuery&, std::int64_t&) { r.sha256 = std::string(64, 'b'); }, 403},
        {"revoked", [](ShareRow& r, SigQuery&, std::int64_t&) { r.revoked = true; }, 410},
        {"revoked and past", [](ShareRow& r, SigQuery&, std::int64_t& n) { r.revoked = true; n = kExp + 5; }, 410},
        {"bad sig beats revoked", [](ShareRow& r, SigQuery& q, std::int64_t&) { r.revoked = true; q.e -= 1; }, 403},
        {"at expiry", [](ShareRow&, SigQuery&, std::int64_t& n) { n = kExp; }, 410},
        {"1 ms before", [](ShareRow&, SigQuery&, std::int64_t& n) { n = kExp - 1; }, 0},
        {"2 of 3", [](ShareRow& r, SigQuery&, std::int64_t&) { r.max_downloads = 3; r.downloads = 2; }, 0},
        {"3 of 3", [](ShareRow& r, SigQuery&, std::int64_t&) { r.max_downloads = 3; r.downloads = 3; }, 410},
        {"unlimited", [](ShareRow& r, SigQuery&, std::int64_t&) { r.downloads = 1000000000; }, 0},
    };
    for (const auto& c : cases) {
        // Fresh copies keep one case's changes out of the next.
        ShareRow row = base;
        SigQuery q = good;
        std::int64_t at = now;
        c.change(row, q, at);
        EXPECT_EQ(refusal([&] { check_row(key, kSid, q, row, at); }).first, c.status) << c.what;
    }
}

// The counting statement itself refuses a revoked or used-up share, so downloads whose checks
// all passed before any of them counted still cannot pass the limit.
TEST(ShareCount, StatementRepeatsRevocationAndLimit) {
    test::TempDb t;
    // The rows are written directly, so a share can start at its limit or revoked without any
    // requests being made.
    t.db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('t', 't', 0, 0)");
        tx.exec("INSERT INTO blobs (sha256, size, content_type, created_at) VALUES (?1, 1, 'application/zip', 0)",
                Params{kSha});
        // The limits are wrapped in SqlValue so that the four tuples have one type, which the
        // braced list requires. An empty SqlValue stores NULL, meaning no limit. The expiry
        // written below is 1, long past, and "open" is still counted: the statement itself doesn't
        // look at the time, which remains the job of the earlier check.
        for (const auto& [id, max, count, revoked] :
             {std::tuple("open", SqlValue(2), 1, 0), std::tuple("full", SqlValue(2), 2, 0),
              std::tuple("revoked", SqlValue(), 0, 1), std::tuple("unlimited", SqlValue(), 99, 0)})
            tx.exec("INSERT INTO shares (id, team_id, sha256, file_name, size, expires_at, max_downloads, downloads, "
                    "revoked, created_at, created_by) VALUES (?1, 't', ?2, 'f', 1, 1, ?3, ?4, ?5, 0, 'u')",
                    Params{id, kSha, max, count, revoked});
    });
    struct Case {
        std::string id;
        bool counted;
        std::int64_t after;
    };
    // The cases build on each other. The first "open" takes the counter from 1 to its limit of 2,
    // so the second is refused and leaves it at 2.
    for (const auto& c : std::vector<Case>{{"open", true, 2}, {"open", false, 2}, {"full", false, 2},
                                           {"revoked", false, 0}, {"unlimited", true, 100}}) {
        // Each count runs in its own transaction, as separate downloads would, and sees what the
        // one before it stored.
        const bool counted = t.db.run_sync([&](Tx& tx) { return count_download(tx, c.id, "t", "10.0.0.1"); });
        EXPECT_EQ(counted, c.counted) << c.id;
        EXPECT_EQ(t.count("SELECT downloads FROM shares WHERE id = ?1", Params{c.id}), c.after) << c.id;
    }
    // One audit row for "open" and one for "unlimited". The refused attempts must leave none, so
    // the counter and the audit log agree.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit WHERE action = 'share.download'"), 2);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit WHERE action = 'share.download' AND target = 'open' AND team_id = 't' "
                      "AND ip = '10.0.0.1' AND user_id IS NULL AND detail IS NULL"),
              1);
}

// ---------------------------------------------------------------------------------------------
// Against the real server

std::string zip_bytes(std::size_t n, unsigned seed) {
    // The ZIP signature comes first, and a seeded generator supplies the rest. The same arguments
    // therefore give the same bytes and hash, which CreationRefusals relies on when it builds its
    // second ZIP twice. A size below 4 still returns the four signature bytes.
    std::string out("PK\x03\x04", 4);
    std::uint32_t x = seed * 2654435761u + 7;
    while (out.size() < n) {
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

// Server with a team of ann (owner), ed (editor) and vic (viewer), a stranger eve, a ZIP and a
// PNG uploaded to ann's team, and the server's key read back for making links by hand.
struct Live {
    // Members are initialized in the order they are declared, so srv has to stay first: the
    // database and the key are found through its data directory. The rate limits are raised far
    // above what a test sends, so a burst from one address isn't throttled. The public URL ends in
    // a slash on purpose, to show that links don't double it.
    test::TestServer srv{{.env = {{"ZD_REVEV_PUBLIC_URL", "https://share.example/"},
                                  {"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"},
                                  {"ZD_REVEV_RATE_API_PER_MIN", "100000"}}}};
    // A second handle on the server's own database file. Changes made through it are seen by the
    // next request, and it reads counters without going through the API.
    Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
    SecretKey key = load_or_create_secret(srv.data_dir() / kSecretFileName);
    std::string ann, ed, vic, eve, tid, eve_tid;
    std::string ann_tok, ed_tok, vic_tok, eve_tok;
    // The ZIP must be declared before its hash, which is computed from it during initialization.
    std::string zip = zip_bytes(70000, 1);
    std::string zip_sha = crypto::sha256_hex(zip);
    std::string png_sha;

    // The order matters: users first, then the team ids, then the extra memberships and tokens,
    // and the uploads last because they need the team and ann's token.
    Live() {
        auto add = [&](const std::string& name) {
            return db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", false); });
        };
        // Relies on insert_user having given the user a team, as the result is dereferenced
        // without a check. It is called before the extra memberships are added, for ann and eve,
        // so one row fits each.
        auto personal = [&](const std::string& uid) {
            return *db.run_sync([&](Tx& tx) {
                return tx.row("SELECT team_id FROM members WHERE user_id = ?1", Params{uid},
                              [](const Row& r) { return r.text(0); });
            });
        };
        // Sessions are created directly in the database code, so the tests need neither a login
        // request nor a real password.
        auto token = [&](const std::string& uid) {
            return db.run_sync([&](Tx& tx) { return auth::create_session(tx, Config::defaults(), uid, "127.0.0.1"); })
                .access_token;
        };
        ann = add("ann");
        ed = add("ed");
        vic = add("vic");
        eve = add("eve");
        tid = personal(ann);
        eve_tid = personal(eve);
        db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'editor')", Params{tid, ed});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'viewer')", Params{tid, vic});
        });
        ann_tok = token(ann);
        ed_tok = token(ed);
        vic_tok = token(vic);
        eve_tok = token(eve);
        put_blob(tid, ann_tok, zip);
        // The eight bytes of the PNG signature, followed by filler. CreationRefusals uses this
        // blob to show that a stored file which isn't a ZIP can't be shared.
        const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
        png_sha = crypto::sha256_hex(png);
        put_blob(tid, ann_tok, png);
    }

    // The path carries the hash of the bytes sent. The function returns void because a fatal gtest
    // assertion leaves with a plain return. Such a failure ends just this function, and the caller
    // goes on.
    void put_blob(const std::string& team, const std::string& tok, const std::string& bytes) {
        auto r = srv.request("PUT", "/api/teams/" + team + "/blobs/" + crypto::sha256_hex(bytes), test::bearer(tok), bytes);
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // An empty team means ann's. The raw response is returned, so the same helper serves accepted
    // and refused requests.
    test::HttpResponse create(const std::string& tok, const nlohmann::json& body, const std::string& team = {}) {
        return srv.request("POST", "/api/teams/" + (team.empty() ? tid : team) + "/shares", test::bearer_json(tok),
                           body.dump());
    }
    // Creates a share as ann and answers its record.
    nlohmann::json make(nlohmann::json body = nlohmann::json::object()) {
        if (!body.contains("sha256")) body["sha256"] = zip_sha;
        if (!body.contains("file_name")) body["file_name"] = "Show One";
        auto r = create(ann_tok, body);
        EXPECT_EQ(r.status, 201) << r.body;
        return nlohmann::json::parse(r.body);
    }
    // The path and query of a record's link.
    static std::string target(const nlohmann::json& share) {
        const std::string url = share["url"];
        const std::string base = "https://share.example";
        EXPECT_TRUE(url.starts_with(base + "/s/")) << url;
        return url.substr(base.size());
    }
    // A link made by hand for any stored values.
    std::string link(const std::string& sid, std::int64_t e, const std::string& sha) const {
        return share_url(key, "", sid, e, sha);
    }
    std::int64_t downloads(const std::string& sid) {
        return test::count(db, "SELECT downloads FROM shares WHERE id = ?1", Params{sid});
    }
    std::int64_t audits(const std::string& action, const std::string& target) {
        return test::count(db, "SELECT COUNT(*) FROM audit WHERE action = ?1 AND target = ?2", Params{action, target});
    }
    // Written by hand on a raw connection, since a HEAD answer may announce a content-length with
    // no body after it. A reader that trusted that length would wait for bytes that don't come.
    test::HttpResponse head(const std::string& target, const test::HeaderList& extra = {}) {
        test::RawConn c(srv.port());
        std::string req = "HEAD " + target + " HTTP/1.1\r\nhost: x\r\n";
        for (const auto& [k, v] : extra) req += k + ": " + v + "\r\n";
        c.send(req + "\r\n");
        return c.read_head_response();
    }
};

// The whole body is compared as text, so an extra field or other spacing fails too.
void expect_error(const test::HttpResponse& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, nlohmann::json({{"error", code}, {"message", message}}).dump()) << r.body;
}

TEST(ShareLive, CreateListAndRevokeByRole) {
    Live l;
    // Editors create; the answer is the full record with its link.
    auto made = l.create(l.ed_tok, {{"sha256", l.zip_sha}, {"file_name", "../x/Show One.zdshow"}, {"max_downloads", 3}});
    ASSERT_EQ(made.status, 201) << made.body;
    // The ordered variant keeps the keys as they were sent. Plain nlohmann::json sorts them, and
    // the check of the field order below would be lost.
    const auto share = nlohmann::ordered_json::parse(made.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : share.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "team_id", "url", "qr_payload", "sha256", "file_name", "size",
                                               "expires_at", "has_password", "downloads", "max_downloads", "revoked",
                                               "created_at", "created_by"}));
    const std::string sid = share["id"];
    EXPECT_EQ(share["team_id"], l.tid);
    EXPECT_EQ(share["file_name"], "Show One.zdshow");
    EXPECT_EQ(share["size"], 70000);
    // With no lifetime in the request the default applies: 7 days of 86400 seconds, or 604800000
    // ms, counted from the creation time.
    EXPECT_EQ(share["expires_at"].get<std::int64_t>(), share["created_at"].get<std::int64_t>() + 604800000);
    EXPECT_EQ(share["has_password"], false);
    EXPECT_EQ(share["downloads"], 0);
    EXPECT_EQ(share["max_downloads"], 3);
    EXPECT_EQ(share["revoked"], false);
    EXPECT_EQ(share["created_by"], "ed");
    // The configured public URL's trailing slash is not doubled.
    const std::string url = share["url"];
    // Builds the same link from the stored values and the server's key, which shows that the
    // hand-made links of the other tests match real ones.
    EXPECT_EQ(url, "https://share.example" + l.link(sid, share["expires_at"], l.zip_sha));
    EXPECT_EQ(share["qr_payload"], qr_payload(url, l.zip_sha));
    EXPECT_EQ(l.audits("share.create", sid), 1);
    EXPECT_EQ(test::count(l.db, "SELECT COUNT(*) FROM audit WHERE action = 'share.create' AND detail = 'Show One.zdshow' "
                                "AND user_id = ?1 AND team_id = ?2",
                          Params{l.ed, l.tid}),
              1);

    // Viewers list but neither create nor revoke; strangers get 404 everywhere.
    expect_error(l.create(l.vic_tok, {{"sha256", l.zip_sha}, {"file_name", "x"}}), 403, "forbidden",
                 "requires the editor role");
    expect_error(l.create(l.eve_tok, {{"sha256", l.zip_sha}, {"file_name", "x"}}), 404, "not_found", "not found");
    const std::string list_path = "/api/teams/" + l.tid + "/shares";
    auto listed = l.srv.get(list_path, test::bearer(l.vic_tok));
    ASSERT_EQ(listed.status, 200);
    // The listing must repeat the creation answer field by field, link included, so a link can be
    // read again later and is still the same.
    EXPECT_EQ(nlohmann::json::parse(listed.body), nlohmann::json::array({nlohmann::json::parse(made.body)}));
    expect_error(l.srv.get(list_path, test::bearer(l.eve_tok)), 404, "not_found", "not found");
    EXPECT_EQ(l.srv.get(list_path).status, 401);
    const std::string one = list_path + "/" + sid;
    expect_error(l.srv.request("DELETE", one, test::bearer(l.vic_tok)), 403, "forbidden", "requires the editor role");
    // A viewer gets 403 even for an id that doesn't exist: the role is checked before the share is
    // looked up, so the answer doesn't reveal which ids exist.
    expect_error(l.srv.request("DELETE", list_path + "/missing", test::bearer(l.vic_tok)), 403, "forbidden",
                 "requires the editor role");
    expect_error(l.srv.request("DELETE", one, test::bearer(l.eve_tok)), 404, "not_found", "not found");
    // Another team's share under the caller's own team is not found and stays untouched.
    expect_error(l.srv.request("DELETE", "/api/teams/" + l.eve_tid + "/shares/" + sid, test::bearer(l.eve_tok)), 404,
                 "not_found", "not found");
    EXPECT_EQ(test::count(l.db, "SELECT revoked FROM shares WHERE id = ?1", Params{sid}), 0);

    // The owner revokes the editor's share, twice; the listing keeps it, marked.
    EXPECT_EQ(l.srv.request("DELETE", one, test::bearer(l.ann_tok)).status, 204);
    // Revoking again isn't an error, but it is recorded again, hence the two audit rows.
    auto again = l.srv.request("DELETE", one, test::bearer(l.ann_tok));
    EXPECT_EQ(again.status, 204);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(l.audits("share.revoke", sid), 2);
    auto after = nlohmann::json::parse(l.srv.get(list_path, test::bearer(l.ann_tok)).body);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["revoked"], true);
    EXPECT_EQ(after[0]["downloads"], 0);
    EXPECT_EQ(after[0]["expires_at"], share["expires_at"]);
    // The public answer for a revoked share is the same as for an expired one, so a visitor can't
    // tell which it was.
    expect_error(l.srv.get(Live::target(share)), 410, "expired", "link expired");
}

TEST(ShareLive, ListingOrderNullsAndMissingCreator) {
    Live l;
    EXPECT_EQ(l.srv.get("/api/teams/" + l.tid + "/shares", test::bearer(l.ann_tok)).body, "[]");
    const auto first = l.make({{"password", "a good password"}});
    const auto second = l.make();
    // Creation times may tie within a millisecond; make the order certain.
    l.db.run_sync([&](Tx& tx) {
        // Moves the first share one second back, and names a creator who matches no user, which
        // must be listed as an empty name and not drop the share from the list.
        tx.exec("UPDATE shares SET created_at = created_at - 1000, created_by = 'gone' WHERE id = ?1",
                Params{first["id"].get<std::string>()});
    });
    auto list = nlohmann::json::parse(l.srv.get("/api/teams/" + l.tid + "/shares", test::bearer(l.ann_tok)).body);
    ASSERT_EQ(list.size(), 2u);
    // The newest share comes first.
    EXPECT_EQ(list[0]["id"], second["id"]);
    EXPECT_EQ(list[1]["id"], first["id"]);
    EXPECT_EQ(list[1]["has_password"], true);
    EXPECT_EQ(list[1]["created_by"], "");
    EXPECT_TRUE(list[0]["max_downloads"].is_null());
    EXPECT_EQ(list[0]["url"], second["url"]);
    // Both shares offer the same file, yet their links differ because the id is part of the link
    // and of the signature.
    EXPECT_NE(first["url"], second["url"]);
}

TEST(ShareLive, CreationRefusals) {
    Live l;
    // A project of eve's team in which ann is a viewer is accepted; missing and deleted ones are not.
    const std::string pid = "proj-1", gone = "proj-2";
    l.db.run_sync([&](Tx& tx) {
        // This also makes ann a member of two teams, which the case of the foreign blob below
        // makes use of.
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'viewer')", Params{l.eve_tid, l.ann});
        for (const auto& [id, deleted] : {std::pair(pid, 0), std::pair(gone, 1)})
            tx.exec("INSERT INTO projects (id, team_id, name, rev, created_at, updated_at, deleted) "
                    "VALUES (?1, ?2, 'p', 0, 0, 0, ?3)",
                    Params{id, l.eve_tid, deleted});
    });
    // This ZIP is stored on the server, but for eve's team. Sharing it from ann's team has to
    // answer as if it had never been uploaded, even though ann is a viewer in eve's team.
    const std::string other_zip_sha = crypto::sha256_hex(zip_bytes(500, 2));
    l.put_blob(l.eve_tid, l.eve_tok, zip_bytes(500, 2));
    struct Case {
        nlohmann::json body;
        int status;
        std::string message;
    };
    // The accepted case shares ann's file under a project of another team, which shows that the
    // project may belong to a team other than the share's. It also sits on the lower limit of 60
    // seconds, next to the refused 59.
    const std::vector<Case> cases = {
        {{{"sha256", l.png_sha}, {"file_name", "x"}}, 415, "unsupported content type"},
        {{{"sha256", other_zip_sha}, {"file_name", "x"}}, 400, std::string(kUploadFirst)},
        {{{"sha256", std::string(64, '0')}, {"file_name", "x"}}, 400, std::string(kUploadFirst)},
        {{{"sha256", l.zip_sha}, {"file_name", "x"}, {"project_id", "nope"}}, 404, "not found"},
        {{{"sha256", l.zip_sha}, {"file_name", "x"}, {"project_id", gone}}, 404, "not found"},
        {{{"sha256", l.zip_sha}, {"file_name", "x"}, {"password", "p\xC3\xA4ssword!!"}}, 400,
         std::string(kPasswordUnsendable)},
        {{{"sha256", l.zip_sha}, {"file_name", "x"}, {"password", "ten chars! "}}, 400, std::string(kPasswordUnsendable)},
        {{{"sha256", l.zip_sha}, {"file_name", "/"}}, 400, std::string(kBadFileName)},
        {{{"sha256", l.zip_sha}, {"file_name", "x"}, {"expires_in_s", 59}}, 400, std::string(kBadExpiry)},
        {{{"sha256", l.zip_sha}, {"file_name", "x"}, {"project_id", pid}, {"expires_in_s", 60}}, 201, ""},
    };
    for (const auto& c : cases) {
        auto r = l.create(l.ann_tok, c.body);
        if (c.status == 201) {
            EXPECT_EQ(r.status, 201) << r.body;
            continue;
        }
        // The error code follows from the status in these cases, so the table doesn't need to
        // spell it out.
        const std::string code = c.status == 415 ? "unsupported_media_type" : c.status == 404 ? "not_found" : "bad_request";
        expect_error(r, c.status, code, c.message);
    }
    // Only the one accepted case may leave a row. A refusal that came after the insert would show
    // up here.
    EXPECT_EQ(test::count(l.db, "SELECT COUNT(*) FROM shares"), 1);
    EXPECT_EQ(test::count(l.db, "SELECT COUNT(*) FROM shares WHERE project_id = ?1", Params{pid}), 1);
}

TEST(ShareLive, DownloadHeadersBodyCountAndAudit) {
    Live l;
    const auto share = l.make({{"file_name", "\xC5\xA0ou \xE2\x84\x96" "1"}});
    const std::string sid = share["id"];
    // Neither header may matter: the range is ignored, so the whole file comes back with 200
    // instead of a part with 206, and a password sent to a share without one does no harm.
    auto r = l.srv.request("GET", Live::target(share), {{"range", "bytes=0-9"}, {"x-share-password", "ignored"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, l.zip);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-length"), "70000");
    EXPECT_EQ(r.header("content-disposition"),
              "attachment; filename=\"_ou _1.zdshow\"; filename*=UTF-8''%C5%A0ou%20%E2%84%961.zdshow");
    EXPECT_EQ(r.header("x-content-sha256"), l.zip_sha);
    EXPECT_EQ(r.header("cache-control"), "private, no-store");
    EXPECT_EQ(l.downloads(sid), 1);
    // A download is public, so its audit row has no user, but it does keep the team and the
    // client's address.
    EXPECT_EQ(test::count(l.db,
                          "SELECT COUNT(*) FROM audit WHERE action = 'share.download' AND target = ?1 AND team_id = ?2 "
                          "AND user_id IS NULL AND detail IS NULL AND ip = '127.0.0.1'",
                          Params{sid, l.tid}),
              1);

    // The description agrees with the download and costs nothing.
    auto info = l.srv.get(Live::target(share).replace(Live::target(share).find('?'), 0, "/info"));
    ASSERT_EQ(info.status, 200) << info.body;
    // Compared as text from an ordered object, so the order of the fields is checked along with
    // their values.
    EXPECT_EQ(info.body, nlohmann::ordered_json({{"file_name", share["file_name"]},
                                                 {"size", 70000},
                                                 {"sha256", l.zip_sha},
                                                 {"expires_at", share["expires_at"]},
                                                 {"password_required", false}})
                             .dump());
    EXPECT_EQ(l.downloads(sid), 1);
}

TEST(ShareLive, LinkCheckRows) {
    Live l;
    const auto share = l.make({{"max_downloads", 2}});
    const std::string sid = share["id"];
    const std::int64_t e = share["expires_at"];
    const std::string good = Live::target(share);
    const std::string sig = good.substr(good.find("&sig=") + 5);
    std::string upper = sig;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string what, query;
        int status;
    };
    const std::string es = std::to_string(e);
    // This signature is correct for its own e, but the share stores another expiry. It must still
    // be refused, so the stored value decides and not the one in the link.
    const std::string resigned = l.link(sid, e + 1000, l.zip_sha);
    // A signature that doesn't fit gives 403, while a query that can't be read gives 400.
    // Parameter order and unknown keys don't matter, but a repeated key is an error, even with the
    // same value twice.
    const std::vector<Case> cases = {
        {"upper-case signature", "?e=" + es + "&sig=" + upper, 200},
        {"keys reversed, extra key", "?x=1&sig=" + sig + "&e=" + es, 200},
        {"63-character sig", "?e=" + es + "&sig=" + sig.substr(1), 403},
        {"65-character sig", "?e=" + es + "&sig=" + sig + "0", 403},
        {"e one ms later", "?e=" + std::to_string(e + 1) + "&sig=" + sig, 403},
        {"e changed and re-signed", resigned.substr(resigned.find('?')), 403},
        {"missing e", "?sig=" + sig, 400},
        {"empty e", "?e=&sig=" + sig, 400},
        {"fractional e", "?e=1.0&sig=" + sig, 400},
        {"repeated sig", "?e=" + es + "&sig=" + sig + "&sig=" + sig, 400},
    };
    for (const auto& c : cases) {
        // Both public routes have to refuse in the same way. The accepted cases are tried on the
        // description only, as the share allows just two downloads and both are needed further
        // down.
        for (const std::string suffix : {"/info", ""}) {
            if (c.status == 200 && suffix.empty()) continue;  // downloads are counted below
            auto r = l.srv.get("/s/" + sid + suffix + c.query);
            EXPECT_EQ(r.status, c.status) << c.what << suffix << " " << r.body;
            if (c.status == 403) {
                EXPECT_EQ(r.body, R"({"error":"bad_signature","message":"invalid signature"})");
            }
            // These answers are plain text from reading the query, not the JSON error object.
            if (c.status == 400) {
                EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
            }
        }
    }
    auto missing = l.srv.get("/s/" + sid + "/info?sig=" + sig);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `e`");

    // Unknown and over-long ids are 403, never 404.
    const std::string stranger = "11111111-2222-4333-8444-555555555555";
    // The signature is right for an id that doesn't exist. Answering 404 here would tell the
    // caller whether an id is in use.
    expect_error(l.srv.get(l.link(stranger, e, l.zip_sha)), 403, "bad_signature", "invalid signature");
    const std::string long_id(65, 'a');
    expect_error(l.srv.get(l.link(long_id, e, l.zip_sha)), 403, "bad_signature", "invalid signature");

    // Past its expiry (re-signed, so only the time refuses it).
    const std::int64_t past = db::now_ms() - 1;
    l.db.run_sync([&](Tx& tx) { tx.exec("UPDATE shares SET expires_at = ?1 WHERE id = ?2", Params{past, sid}); });
    expect_error(l.srv.get(l.link(sid, past, l.zip_sha)), 410, "expired", "link expired");
    expect_error(l.srv.get(l.link(sid, past, l.zip_sha).insert(l.link(sid, past, l.zip_sha).find('?'), "/info")), 410,
                 "expired", "link expired");
    // Puts the original expiry back, so that the first link works again for the count below.
    l.db.run_sync([&](Tx& tx) { tx.exec("UPDATE shares SET expires_at = ?1 WHERE id = ?2", Params{e, sid}); });

    // Used up by its two downloads: both routes answer 410; the checks above counted nothing.
    EXPECT_EQ(l.downloads(sid), 0);
    EXPECT_EQ(l.srv.get(good).status, 200);
    EXPECT_EQ(l.srv.get(good).status, 200);
    expect_error(l.srv.get(good), 410, "expired", "link expired");
    expect_error(l.srv.get("/s/" + sid + "/info" + good.substr(good.find('?'))), 410, "expired", "link expired");
    EXPECT_EQ(l.downloads(sid), 2);
    EXPECT_EQ(l.audits("share.download", sid), 2);
}

TEST(ShareLive, PasswordProtectedDownloads) {
    Live l;
    // The tab inside the password checks that it reaches the server unchanged in a header.
    const std::string pw = "open\tsesame 42";
    const auto share = l.make({{"password", pw}});
    const std::string sid = share["id"];
    const std::string t = Live::target(share);
    EXPECT_EQ(share["has_password"], true);
    auto info = nlohmann::json::parse(l.srv.get(t.substr(0, t.find('?')) + "/info" + t.substr(t.find('?'))).body);
    EXPECT_EQ(info["password_required"], true);

    // No header, a wrong password, an empty one, and the right one without its last character. All
    // get the same answer, so a missing password can't be told from a wrong one.
    const std::vector<test::HeaderList> refused = {
        {},
        {{"x-share-password", "wrong password"}},
        {{"x-share-password", ""}},
        {{"x-share-password", "open\tsesame 4"}},
    };
    for (const auto& h : refused)
        expect_error(l.srv.request("GET", t, h), 401, "password_required", "password required");
    // Failed attempts cost nothing, so guessing can't use up a limited share.
    EXPECT_EQ(l.downloads(sid), 0);
    EXPECT_EQ(l.audits("share.download", sid), 0);

    auto ok = l.srv.request("GET", t, {{"x-share-password", pw}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, l.zip);
    EXPECT_EQ(l.downloads(sid), 1);
    EXPECT_EQ(l.audits("share.download", sid), 1);
}

// A HEAD shows what a download would answer without taking one: link previews must not use up
// a one-shot link.
TEST(ShareLive, HeadCountsNothing) {
    Live l;
    const auto share = l.make({{"max_downloads", 1}});
    const std::string sid = share["id"];
    const std::string t = Live::target(share);
    // Two rounds on a share that allows one download: if HEAD counted, the second round would
    // already answer 410.
    for (int i = 0; i < 2; ++i) {
        auto h = l.head(t);
        EXPECT_EQ(h.status, 200);
        EXPECT_TRUE(h.body.empty());
        EXPECT_EQ(h.header("content-length"), "70000");
        EXPECT_EQ(h.header("x-content-sha256"), l.zip_sha);
        EXPECT_TRUE(h.header("content-disposition").value_or("").starts_with("attachment; filename=\"Show One.zdshow\""));
    }
    EXPECT_EQ(l.downloads(sid), 0);
    EXPECT_EQ(l.audits("share.download", sid), 0);
    // The single download is still there after the HEAD requests. Once it is taken, GET and HEAD
    // both report the link as used up.
    EXPECT_EQ(l.srv.get(t).status, 200);
    EXPECT_EQ(l.srv.get(t).status, 410);
    EXPECT_EQ(l.head(t).status, 410);
    EXPECT_EQ(l.downloads(sid), 1);

    // A password-protected link answers HEAD like GET: 401 without the password.
    const auto locked = l.make({{"password", "a good password"}});
    EXPECT_EQ(l.head(Live::target(locked)).status, 401);
    // The right password makes HEAD answer 200, and that isn't counted either.
    EXPECT_EQ(l.head(Live::target(locked), {{"x-share-password", "a good password"}}).status, 200);
    EXPECT_EQ(l.downloads(locked["id"]), 0);
}

// A blob that has gone from the store answers 404 and leaves the link's downloads untouched.
TEST(ShareLive, MissingFileUsesUpNothing) {
    Live l;
    const auto share = l.make({{"max_downloads", 1}});
    const std::string sid = share["id"];
    // The store keeps a blob in two levels of folders named after the first four characters of its
    // hash, so a hash starting "abcd" lies under ab/cd.
    const fs::path file = l.srv.data_dir() / "blobs" / l.zip_sha.substr(0, 2) / l.zip_sha.substr(2, 2) / l.zip_sha;
    ASSERT_TRUE(fs::exists(file));
    // The file is moved within its own folder while its database row stays. The server thus still
    // believes that the blob exists and finds out only when it opens the file.
    const fs::path aside = file.string() + ".aside";
    fs::rename(file, aside);
    expect_error(l.srv.get(Live::target(share)), 404, "not_found", "not found");
    EXPECT_EQ(l.downloads(sid), 0);
    EXPECT_EQ(l.audits("share.download", sid), 0);
    fs::rename(aside, file);
    // With the file back in place, the share's only download must still be available.
    EXPECT_EQ(l.srv.get(Live::target(share)).status, 200);
}

TEST(ShareLive, ParallelDownloadsNeverPassTheLimit) {
    Live l;
    const auto share = l.make({{"max_downloads", 5}});
    const std::string sid = share["id"];
    const std::string t = Live::target(share);
    // The threads only add to atomic counters, and the checks wait until all have been joined.
    std::atomic<int> ok{0}, gone{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&] {
            auto r = l.srv.get(t);
            // A 200 counts only with the complete body. A cut or mixed-up file lands in "other"
            // and fails the test.
            if (r.status == 200 && r.body == l.zip) ++ok;
            else if (r.status == 410) ++gone;
            else ++other;
        });
    }
    for (auto& th : threads) th.join();
    // 5 of the 32 requests succeed and the remaining 27 get 410. The counter and the audit rows
    // must show the same 5, so a download can't be served without being counted.
    EXPECT_EQ(ok.load(), 5);
    EXPECT_EQ(gone.load(), 27);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(l.downloads(sid), 5);
    EXPECT_EQ(l.audits("share.download", sid), 5);
}

TEST(ShareLive, PublicRoutesHaveOpenCorsRules) {
    Live l;
    const auto share = l.make();
    auto r = l.srv.request("GET", Live::target(share), {{"origin", "https://anywhere.example"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // Scripts on other sites can read just a few headers of a cross-origin answer by default, so
    // the file name, length and hash have to be exposed by name.
    EXPECT_EQ(r.header("access-control-expose-headers"), "content-disposition,content-length,x-content-sha256");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    // A browser sends this request first when a page wants to add the password header. It carries
    // no signature and must succeed without one.
    auto pre = l.srv.request("OPTIONS", "/s/" + share["id"].get<std::string>(),
                             {{"origin", "https://anywhere.example"}, {"access-control-request-method", "GET"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,HEAD");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "x-share-password");
    // Only the GET has counted, not the preflight request.
    EXPECT_EQ(l.downloads(share["id"]), 1);
    // Other methods are not served.
    EXPECT_EQ(l.srv.request("POST", Live::target(share)).status, 405);
}

TEST(SharesDoc, FiveEntriesAndThreeSchemas) {
    // Parsed in order, because several checks below compare lists or text in which the sequence
    // counts.
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    // Lists a path's operations as "method:operationId" in document order. The path must exist,
    // because operator[] on a constant JSON object doesn't allow a missing key.
    auto ops = [&](const std::string& p) {
        std::vector<std::string> out;
        for (const auto& [m, op] : paths[p].items()) out.push_back(m + ":" + op["operationId"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ops("/api/teams/{tid}/shares"), (std::vector<std::string>{"get:list", "post:create"}));
    EXPECT_EQ(ops("/api/teams/{tid}/shares/{sid}"), (std::vector<std::string>{"delete:revoke"}));
    EXPECT_EQ(ops("/s/{sid}"), (std::vector<std::string>{"get:download"}));
    EXPECT_EQ(ops("/s/{sid}/info"), (std::vector<std::string>{"get:info"}));

    const auto& dl = paths["/s/{sid}"]["get"];
    // The download and its description must carry no security entry, since the signature in the
    // link takes the place of a login. The team routes do ask for the bearer token.
    EXPECT_FALSE(dl.contains("security"));
    EXPECT_FALSE(paths["/s/{sid}/info"]["get"].contains("security"));
    EXPECT_EQ(paths["/api/teams/{tid}/shares"]["get"]["security"], nlohmann::json::parse(R"([{"bearer":[]}])"));
    EXPECT_EQ(dl["tags"], nlohmann::json::array({"shares"}));
    // Compared as text, so the order of the parameters, their wording and the nullable type of the
    // password header are all fixed.
    EXPECT_EQ(dl["parameters"].dump(),
              R"([{"name":"sid","in":"path","required":true,"schema":{"type":"string"}},)"
              R"({"name":"e","in":"query","description":"Expiry (unix ms) covered by the signature.","required":true,"schema":{"type":"integer","format":"int64"}},)"
              R"({"name":"sig","in":"query","description":"hex HMAC-SHA256.","required":true,"schema":{"type":"string"}},)"
              R"({"name":"x-share-password","in":"header","required":false,"schema":{"type":["string","null"]}}])");
    EXPECT_EQ(dl["responses"]["200"].dump(), R"({"description":"","content":{"application/octet-stream":{}}})");
    std::vector<std::string> statuses;
    for (const auto& [s, v] : dl["responses"].items()) statuses.push_back(s);
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "401", "403", "410"}));
    // Revoking answers without a body, so the description may not promise one.
    EXPECT_FALSE(paths["/api/teams/{tid}/shares/{sid}"]["delete"]["responses"]["204"].contains("content"));
    EXPECT_EQ(paths["/api/teams/{tid}/shares"]["get"]["responses"]["200"]["content"]["application/json"]["schema"].dump(),
              R"({"type":"array","items":{"$ref":"#/components/schemas/Share"}})");

    const auto& schemas = doc["components"]["schemas"];
    // The field max_downloads is missing from the required list and may be null, as the next check
    // shows.
    EXPECT_EQ(schemas["Share"]["required"],
              nlohmann::json::parse(R"(["id","team_id","url","qr_payload","sha256","file_name","size","expires_at",
                                        "has_password","downloads","revoked","created_at","created_by"])"));
    EXPECT_EQ(schemas["Share"]["properties"]["max_downloads"].dump(), R"({"type":["integer","null"],"format":"int64"})");
    EXPECT_EQ(schemas["CreateShareReq"]["required"], nlohmann::json::parse(R"(["sha256","file_name"])"));
    EXPECT_EQ(schemas["ShareInfo"]["required"],
              nlohmann::json::parse(R"(["file_name","size","sha256","expires_at","password_required"])"));
}

}  // namespace
}  // namespace zd
