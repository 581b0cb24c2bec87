/*
 * Exercises the upload, download and HEAD routes for blobs addressed by their sha256, checking
 * status and body along with database rows, stored files and leftovers in the temporary directory.
 * In-process cases build a Fixture, whose put cuts content into chunks and passes them to send,
 * which feeds them to the service through a body source the test can count or break. Live cases
 * talk to a real server process over sockets, after writing their account straight into its
 * database. The remaining cases check the header helper alone and the generated API description.
 * Users, teams and tokens have to exist before a request is sent, and each case builds its own
 * state, so none depends on another's order.
 */
#include "routes/blobs.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "crypto.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/mod.hpp"
#include "support/async.hpp"
#include "support/file_limit.hpp"
#include "support/server.hpp"
#include "support/tempdb.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;

// Blob size limit in bytes for the Fixture and the Live server. Test sizes are picked around it:
// 69000 stays below, 70000 is the largest accepted and 70001 is the first refused.
constexpr std::uint64_t kMax = 70000;

// A PNG signature followed by deterministic filler: `n` bytes in all.
std::string png(std::size_t n, unsigned seed = 1) {
    // The explicit length 8 gives the exact signature size. A request for fewer than 8 bytes
    // returns only the start of the signature.
    static const std::string sig("\x89PNG\r\n\x1a\n", 8);
    std::string out = sig.substr(0, std::min(n, sig.size()));
    // The 32-bit state wraps on overflow, which unsigned arithmetic defines, so a given seed
    // yields the same bytes on every run. Different seeds give different content and so a
    // different digest, which keeps deduplication from hiding a second upload.
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

// Counts the direct entries of a directory without descending into it. A missing directory makes
// the iterator throw, so a zero means the directory exists and is empty.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Inserts the user through the same function the auth routes provide and returns the new user's
// id, without going through a registration request.
std::string add_user(Db& db, const std::string& username) {
    return db.run_sync(
        [&](Tx& tx) { return routes::auth::insert_user(tx, username, username, std::nullopt, "x", false); });
}

// Takes the team from the user's membership row, so inserting the user must already have created
// one; with no row the dereferenced optional would be empty. The query has no ordering, so call it
// while the user has a single membership. After the Fixture is built that holds for ann and eve,
// but not for ed and vic, who also joined ann's team.
std::string personal_team(Db& db, const std::string& uid) {
    return *db.run_sync([&](Tx& tx) {
        return tx.row("SELECT team_id FROM members WHERE user_id = ?1", Params{uid}, [](const Row& r) { return r.text(0); });
    });
}

// Creates a session directly in the database and keeps just its access token, so tests can
// authenticate without a login request.
std::string token(Db& db, const Config& config, const std::string& uid) {
    return db.run_sync([&](Tx& tx) { return auth::create_session(tx, config, uid, "127.0.0.1"); }).access_token;
}

using zd::test::count;

// The in-process service with a team owned by "ann" (editor "ed", viewer "vic") and a stranger.
struct Fixture {
    // Declared before the service, which is built from this state: members are constructed in this
    // order and destroyed in reverse, so the state outlives the service.
    test::TestState t{[](Config& c) { c.max_blob_bytes = kMax; }};
    // The route's body limit sits 1024 bytes above the blob limit. A body of 70001 bytes therefore
    // passes the route's limit and has to be refused by the blob limit, while a declared 71025 is
    // refused by the route itself.
    http::Service service{t.state(), routes::api_router(kMax + 1024)};
    std::string ann, ed, vic, eve, tid, ann_tok, ed_tok, vic_tok, eve_tok;

    Fixture() {
        Db& db = t.state().db;
        ann = add_user(db, "ann");
        ed = add_user(db, "ed");
        vic = add_user(db, "vic");
        eve = add_user(db, "eve");
        // Read before the extra memberships are added. Eve gets none of them, which is what makes
        // her a stranger to this team.
        tid = personal_team(db, ann);
        db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'editor')", Params{tid, ed});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'viewer')", Params{tid, vic});
        });
        const Config& c = *t.state().config;
        ann_tok = token(db, c, ann);
        ed_tok = token(db, c, ed);
        vic_tok = token(db, c, vic);
        eve_tok = token(db, c, eve);
    }

    Db& db() { return t.state().db; }
    const BlobStore& store() { return t.state().blobs; }
    bool tmp_empty() { return entries(store().tmp_dir()) == 0; }

    // Sends `chunks` as the body; `pulled` counts the pulls of the body source. When `fail_after`
    // is set, the source fails like a vanished client after that many chunks.
    http::Response send(const std::string& method, const std::string& team, const std::string& sha,
                        const std::string& tok, std::vector<std::string> chunks = {},
                        std::optional<std::uint64_t> declared = std::nullopt, std::optional<std::size_t> fail_after = {},
                        std::shared_ptr<int> pulled = std::make_shared<int>(0)) {
        // The request and the body source inside it stay alive in this frame until run_sync
        // returns. That matters because the coroutine below reads its captures from the lambda
        // object.
        http::Request req;
        req.method = method;
        req.target = "/api/teams/" + team + "/blobs/" + sha;
        std::tie(req.path, req.query) = http::split_target(req.target);
        // An empty token sends no authorization header at all, rather than an empty bearer value.
        if (!tok.empty()) req.headers.append("authorization", "Bearer " + tok);
        // Fixed for every request and different from the types the tests expect back, so an answer
        // of image/png shows that the type comes from the bytes and not from this header.
        req.headers.append("content-type", "text/plain");
        // Independent of the chunks: a test may declare a length that differs from what it sends,
        // or leave it out so that the size is known only by counting.
        req.content_length = declared;
        // The position is held through a shared pointer, so copies of the body source carry on
        // from the same chunk instead of starting over.
        auto next = std::make_shared<std::size_t>(0);
        req.body_source = [chunks = std::move(chunks), next, fail_after,
                           pulled]() -> boost::asio::awaitable<std::optional<std::string>> {
            // Counted before anything else, so the pull that finds the end and the pull that fails
            // are included. Zero means the body was never touched.
            ++*pulled;
            // With fail_after = 2, two chunks are delivered and the third pull throws. The text
            // matters, because the service repeats it in its error message.
            if (fail_after && *next >= *fail_after) throw std::runtime_error("connection closed before message completed");
            if (*next >= chunks.size()) co_return std::nullopt;
            co_return chunks[(*next)++];
        };
        return test::run_sync(service.handle(req));
    }

    // Uploads to ann's team under the content's true digest unless another is given, with the
    // correct length declared. The chunk size must be above zero or the loop would not advance;
    // empty content produces no chunks.
    http::Response put(const std::string& tok, const std::string& content, std::size_t chunk = 1 << 16,
                       std::optional<std::string> sha = std::nullopt) {
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < content.size(); i += chunk) chunks.push_back(content.substr(i, chunk));
        return send("PUT", tid, sha.value_or(crypto::sha256_hex(content)), tok, std::move(chunks), content.size());
    }
};

nlohmann::ordered_json body_of(const http::Response& r) { return nlohmann::ordered_json::parse(r.body); }

TEST(BlobUpload, StoresRecordsAndAuditsOnlyANewTeamLink) {
    Fixture f;
    const std::string content = png(5120);
    const std::string sha = crypto::sha256_hex(content);

    auto first = f.put(f.ed_tok, content);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers.get("content-type"), "application/json");
    // Compared as text, so the order of the keys is checked as well as their values.
    EXPECT_EQ(first.body, R"({"sha256":")" + sha + R"(","size":5120,"content_type":"image/png","created":true})");
    EXPECT_TRUE(f.store().exists(sha));
    EXPECT_TRUE(f.tmp_empty());
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs WHERE sha256 = ?1 AND size = 5120 AND content_type = 'image/png'", {sha}), 1);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM team_blobs WHERE team_id = ?1 AND sha256 = ?2 AND created_by = ?3",
                    {f.tid, sha, f.ed}),
              1);
    // Takes team, blob and user as parameters so the same check serves both ann's team and eve's
    // team further down. The detail text holds the detected type and the size.
    const std::string audit_sql =
        "SELECT COUNT(*) FROM audit WHERE action = 'blob.upload' AND team_id = ?1 AND target = ?2 AND user_id = ?3 "
        "AND detail = 'image/png 5120 B'";
    EXPECT_EQ(count(f.db(), audit_sql, {f.tid, sha, f.ed}), 1);
    // Kept to show later that an upload to another team leaves the existing blob row as it was,
    // rather than replacing it.
    const auto first_time = count(f.db(), "SELECT created_at FROM blobs WHERE sha256 = ?1", {sha});

    // Again by the owner: deduplicated, no second audit row, the first uploader stays.
    auto again = f.put(f.ann_tok, content);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(body_of(again)["created"], false);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM audit WHERE action = 'blob.upload'"), 1);
    // Still one row for ed after ann's upload: the link between team and blob keeps its first
    // creator.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM team_blobs WHERE created_by = ?1", {f.ed}), 1);
    EXPECT_TRUE(f.tmp_empty());

    // Another team: linked and audited there, content not new, blob row unchanged.
    const std::string other = personal_team(f.db(), f.eve);
    std::vector<std::string> chunks{content};
    auto elsewhere = f.send("PUT", other, sha, f.eve_tok, chunks, content.size());
    ASSERT_EQ(elsewhere.status, 200);
    EXPECT_EQ(body_of(elsewhere)["created"], false);
    EXPECT_EQ(count(f.db(), audit_sql, {other, sha, f.eve}), 1);
    EXPECT_EQ(count(f.db(), "SELECT created_at FROM blobs WHERE sha256 = ?1", {sha}), first_time);
}

TEST(BlobUpload, ChunkingDoesNotChangeDigestOrType) {
    // The PNG signature is split across chunks in every case but the single chunk.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{4095}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        // Built anew for each chunk size, so each upload meets an empty store and is not answered
        // as a duplicate of the previous one.
        Fixture f;
        const std::string content = png(9000);
        auto r = f.put(f.ed_tok, content, chunk);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(body_of(r)["sha256"], crypto::sha256_hex(content));
        EXPECT_EQ(body_of(r)["content_type"], "image/png");
        EXPECT_EQ(body_of(r)["size"], 9000);
    }
}

TEST(BlobUpload, SizeLimitIsExactAndLeavesNoTemporaryFile) {
    Fixture f;
    const std::string exact = png(kMax, 7);
    auto ok = f.put(f.ed_tok, exact, 4096);
    EXPECT_EQ(ok.status, 200) << ok.body;

    // One byte over the limit, with another seed so that it shares no digest with the accepted
    // blob.
    const std::string over = png(kMax + 1, 8);
    const std::string over_sha = crypto::sha256_hex(over);
    // The same body with and without a declared length. Without one, the excess shows up only
    // while reading: 17 chunks of 4096 make 69632 bytes, and the last 369 bring the total to
    // 70001.
    for (auto declared : {std::optional<std::uint64_t>(over.size()), std::optional<std::uint64_t>()}) {
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < over.size(); i += 4096) chunks.push_back(over.substr(i, 4096));
        auto r = f.send("PUT", f.tid, over_sha, f.ed_tok, chunks, declared);
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, R"({"error":"too_large","message":"payload too large"})");
        EXPECT_TRUE(f.tmp_empty());
        EXPECT_FALSE(f.store().exists(over_sha));
    }
    // The single row belongs to the upload of exactly 70000 bytes; neither oversized attempt added
    // one.
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs"), 1);
}

TEST(BlobUpload, DeclaredLengthOverTheRouteLimitIsRefusedUnread) {
    Fixture f;
    auto pulled = std::make_shared<int>(0);
    // Declares 71025 bytes but offers a body of 100, so a refusal can come only from the declared
    // length.
    auto r = f.send("PUT", f.tid, crypto::sha256_hex("x"), f.ed_tok, {png(100)}, kMax + 1024 + 1, std::nullopt, pulled);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(body_of(r)["error"], "too_large");
    EXPECT_EQ(*pulled, 0);
    EXPECT_TRUE(f.tmp_empty());
}

// Each case breaks one rule, or two where the order matters, and the expected status shows which
// check answers first. The id's form is checked before membership, membership before role, and the
// digest can be compared only after the body has been read.
TEST(BlobUpload, RefusalsInCheckOrder) {
    Fixture f;
    const std::string content = png(300);
    const std::string sha = crypto::sha256_hex(content);
    std::string upper = sha;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string bad_id = R"({"error":"bad_request","message":"blob id must be a lowercase sha256 hex string"})";

    struct Case {
        const char* name;
        std::string team, sha, tok;
        int status;
        std::string body;  // exact body, or empty to skip
        // Whether the request is expected to get far enough to pull from the body source.
        bool reads_body;
    };
    const std::vector<Case> cases{
        {"no token", f.tid, sha, "", 401, R"({"error":"unauthorized","message":"authentication required"})", false},
        {"uppercase id, stranger", f.tid, upper, f.eve_tok, 400, bad_id, false},
        {"63 characters", f.tid, sha.substr(1), f.ed_tok, 400, bad_id, false},
        {"65 characters", f.tid, sha + "0", f.ed_tok, 400, bad_id, false},
        {"stranger", f.tid, sha, f.eve_tok, 404, R"({"error":"not_found","message":"not found"})", false},
        {"unknown team", "no-such-team", sha, f.ann_tok, 404, R"({"error":"not_found","message":"not found"})", false},
        {"viewer", f.tid, sha, f.vic_tok, 403, R"({"error":"forbidden","message":"requires the editor role"})", false},
        {"wrong hash", f.tid, crypto::sha256_hex("other"), f.ed_tok, 400,
         R"({"error":"bad_request","message":"content does not match its sha256"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pulled = std::make_shared<int>(0);
        auto r = f.send("PUT", c.team, c.sha, c.tok, {content}, content.size(), std::nullopt, pulled);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(*pulled > 0, c.reads_body);
        EXPECT_TRUE(f.tmp_empty());
    }
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM blobs"), 0);
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM team_blobs"), 0);
    // The mismatched upload carried this very content under another digest, and it must not end up
    // stored under its true one either.
    EXPECT_FALSE(f.store().exists(sha));
}

TEST(BlobUpload, UnrecognisedContentAndEmptyBody) {
    Fixture f;
    const std::string text = "plain words, not json";
    auto r = f.put(f.ed_tok, text);
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(body_of(r)["message"], "unsupported content type");
    // The digest of the empty body is correct, so the refusal is about the type: with no bytes
    // there is nothing to recognise.
    auto empty = f.send("PUT", f.tid, crypto::sha256_hex(""), f.ed_tok, {}, 0);
    EXPECT_EQ(empty.status, 415);
    // The leading spaces check that JSON is recognised past whitespace, although the request
    // header says text/plain.
    auto json = f.put(f.ed_tok, "  {\"a\": 1}");
    ASSERT_EQ(json.status, 200);
    EXPECT_EQ(body_of(json)["content_type"], "application/json");
    EXPECT_TRUE(f.tmp_empty());
}

TEST(BlobUpload, ABodyThatBreaksOffLeavesNothingBehind) {
    Fixture f;
    const std::string content = png(69000);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < content.size(); i += 4096) chunks.push_back(content.substr(i, 4096));
    // The temporary file exists from before the first chunk; the break comes near the end.
    const std::string sha = crypto::sha256_hex(content);
    // 69000 bytes make 17 chunks, so 15 of them (61440 bytes) arrive and the sixteenth pull
    // throws. The total stays under the size limit and no length is declared, so the break is the
    // only cause of failure.
    auto r = f.send("PUT", f.tid, sha, f.ed_tok, chunks, std::nullopt, chunks.size() - 2);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["message"], "upload failed: connection closed before message completed");
    EXPECT_TRUE(f.tmp_empty());
    EXPECT_FALSE(f.store().exists(sha));
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM team_blobs"), 0);
}

TEST(BlobUpload, LostFileIsRestoredWithoutNewRows) {
    Fixture f;
    const std::string content = png(1000);
    const std::string sha = crypto::sha256_hex(content);
    ASSERT_EQ(f.put(f.ed_tok, content).status, 200);
    // Removes the stored file but leaves its rows, so database and store disagree before the
    // second upload.
    fs::remove(f.store().path(sha));
    auto r = f.put(f.ed_tok, content);
    ASSERT_EQ(r.status, 200);
    // Here created reports that the file had to be written again, although the blob's row was
    // already there. The team link also existed, so the audit count stays at one.
    EXPECT_EQ(body_of(r)["created"], true);
    EXPECT_TRUE(f.store().exists(sha));
    EXPECT_EQ(count(f.db(), "SELECT COUNT(*) FROM audit WHERE action = 'blob.upload'"), 1);
}

TEST(BlobDownload, ServesHeadersAndFileToEveryMember) {
    Fixture f;
    const std::string content = png(69000);
    const std::string sha = crypto::sha256_hex(content);
    ASSERT_EQ(f.put(f.ed_tok, content).status, 200);

    for (const auto& method : {std::string("GET"), std::string("HEAD")}) {
        SCOPED_TRACE(method);
        // Uses the viewer's token, the lowest role in the Fixture, to show that reading does not
        // need the editor role that uploading does.
        auto r = f.send(method, f.tid, sha, f.vic_tok);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.headers.get("content-type"), "image/png");
        EXPECT_EQ(r.headers.get("content-length"), "69000");
        EXPECT_EQ(r.headers.get("content-disposition"), "attachment");
        EXPECT_EQ(r.headers.get("x-content-sha256"), sha);
        // The response carries a file reference instead of bytes, so the body is empty for GET as
        // well; HEAD has neither.
        EXPECT_TRUE(r.body.empty());
        if (method == "GET") {
            ASSERT_TRUE(r.file);
            EXPECT_EQ(r.file->path, f.store().path(sha));
            EXPECT_EQ(r.file->length, 69000u);
        } else {
            EXPECT_FALSE(r.file);
        }
    }

    std::string upper = sha;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    // If the digest starts with a digit, toupper changes nothing and the id would still be valid.
    // The last character then becomes G, which is no hex digit, so the id is malformed either way.
    if (upper == sha) upper[63] = 'G';
    const std::string other = personal_team(f.db(), f.eve);
    struct Case {
        const char* name;
        std::string team, sha, tok;
        int status;
    };
    // Apart from the missing token, each refusal is a plain 404. A malformed id gives 404 here
    // too, where an upload answers 400. In the case of the team without the blob, eve is a member
    // and the file exists, but her team has no link to it.
    const std::vector<Case> cases{
        {"no token", f.tid, sha, "", 401},
        {"stranger", f.tid, sha, f.eve_tok, 404},
        {"uppercase id", f.tid, upper, f.vic_tok, 404},
        {"short id", f.tid, sha.substr(2), f.vic_tok, 404},
        {"team without the blob", other, sha, f.eve_tok, 404},
        {"unknown team", "nope", sha, f.ann_tok, 404},
        {"unknown blob", f.tid, crypto::sha256_hex("zzz"), f.ann_tok, 404},
    };
    for (const auto& c : cases)
        for (const auto& method : {std::string("GET"), std::string("HEAD")}) {
            SCOPED_TRACE(std::string(c.name) + " " + method);
            EXPECT_EQ(f.send(method, c.team, c.sha, c.tok).status, c.status);
        }
}

TEST(BlobDownload, HeadAnswersFromTheDatabaseAlone) {
    Fixture f;
    const std::string content = png(777);
    const std::string sha = crypto::sha256_hex(content);
    ASSERT_EQ(f.put(f.ed_tok, content).status, 200);
    fs::remove(f.store().path(sha));
    // GET needs the file and so fails, while HEAD below still answers 200 with the recorded size.
    auto get = f.send("GET", f.tid, sha, f.ann_tok);
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, R"({"error":"not_found","message":"not found"})");
    auto head = f.send("HEAD", f.tid, sha, f.ann_tok);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-length"), "777");

    // A stored type that is not a valid header value is left out; the rest stays.
    f.db().run_sync([&](Tx& tx) { tx.exec("UPDATE blobs SET content_type = 'image/png\x01' WHERE sha256 = ?1", Params{sha}); });
    head = f.send("HEAD", f.tid, sha, f.ann_tok);
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.headers.has("content-type"));
    EXPECT_EQ(head.headers.get("content-length"), "777");
    EXPECT_EQ(head.headers.get("content-disposition"), "attachment");
    EXPECT_EQ(head.headers.get("x-content-sha256"), sha);
}

TEST(BlobHeaders, ContentTypeOnlyWhenValid) {
    struct Case {
        std::string type;
        // A tab is allowed inside a header value, while a newline and the DEL character 0x7f are
        // not. The empty type counts as valid, so its header is still set.
        bool kept;
    } cases[] = {{"image/png", true}, {"text/plain;\tcharset=utf-8", true}, {"a\nb", false}, {"a\x7f", false},
                 {"", true}};
    for (const auto& c : cases) {
        http::Headers h;
        // Set beforehand so the checks can show that the helper replaces an existing length with
        // 42 instead of adding a second header.
        h.set("content-length", "1");
        routes::blobs::blob_headers(h, "abc", 42, c.type);
        EXPECT_EQ(h.has("content-type"), c.kept) << c.type;
        EXPECT_EQ(h.get("content-length"), "42");
        EXPECT_EQ(h.all("content-length").size(), 1u);
    }
}

TEST(BlobUpload, AFullDiskAnswers507AndRecordsNothing) {
    Fixture f;
    const std::string content = png(kMax);
    // Adds up the rows of three tables and is compared before and after, so audit rows from the
    // setup, if there are any, do not matter.
    const auto rows = [&] {
        return count(f.db(), "SELECT (SELECT COUNT(*) FROM blobs) + (SELECT COUNT(*) FROM team_blobs) + "
                             "(SELECT COUNT(*) FROM audit)");
    };
    const auto before = rows();
    {
        // Files may not grow past 16 KiB: the upload's file fails half way.
        test::FileSizeLimit full(16 << 10);
        auto r = f.put(f.ann_tok, content, 4096);
        EXPECT_EQ(r.status, 507);
        EXPECT_EQ(r.body, R"({"error":"insufficient_storage","message":"no space left on the server's disk"})");
    }
    EXPECT_EQ(rows(), before);
    EXPECT_TRUE(f.tmp_empty());
    EXPECT_EQ(f.store().space().held(), 0u) << "the failed upload holds nothing of the disk";
    EXPECT_FALSE(f.store().exists(crypto::sha256_hex(content)));
    // Once there is room again the same upload goes through.
    EXPECT_EQ(f.put(f.ann_tok, content).status, 200);
}

TEST(BlobUpload, OneUsersUploadsInProgressStopAtTheirShareWhileAnothersGoThrough) {
    Fixture f;
    // 8 MiB above the reserve and nothing else held: each client may hold an eighth of it, 1 MiB.
    const std::uint64_t size = std::uint64_t{4} << 30;
    const std::uint64_t free = DiskSpace::reserve_for(size) + (8 << 20);
    // Supplies made-up disk figures, so the result does not depend on the disk of the machine
    // running the test.
    f.store().space().probe_with([&] { return std::optional<DiskFigures>(DiskFigures{size, free}); }, std::chrono::hours(1));
    // Ann's other uploads in progress hold all but 40 000 bytes of her share.
    DiskHold others = f.store().space().hold("u:" + f.ann, kMax);
    // 1048576 - 40000 leaves 40000 bytes of the share free, so ann's 70000-byte upload is refused
    // and her 30000-byte one below fits.
    others.grow((1 << 20) - 40000);

    auto refused = f.put(f.ann_tok, png(kMax, 2));
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body, R"({"error":"insufficient_storage","message":")" + std::string(kShareSpent) + R"("})");
    EXPECT_TRUE(f.tmp_empty());
    EXPECT_EQ(f.store().space().held("u:" + f.ann), others.bytes()) << "the refused upload gave back what it took";
    // Another user's upload of the same size goes through, and so does a small one of Ann's.
    EXPECT_EQ(f.put(f.ed_tok, png(kMax, 3)).status, 200);
    EXPECT_EQ(f.put(f.ann_tok, png(30000, 4)).status, 200);
    // Compares the total over all users, so whatever ed's and ann's finished uploads took must
    // have been given back.
    EXPECT_EQ(f.store().space().held(), others.bytes()) << "finished uploads hold nothing";
}

// ---------------------------------------------------------------------------------------------
// Against the real server

struct Live {
    // The limit reaches the server process through its environment, so the sizes used in process
    // apply here as well.
    test::TestServer srv{{.env = {{"ZD_REVEV_MAX_BLOB_BYTES", std::to_string(kMax)}}}};
    std::string tid, tok;

    Live() {
        // The account is made directly in the server's database (the server is idle meanwhile).
        Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
        const auto uid = add_user(db, "liv");
        tid = personal_team(db, uid);
        tok = token(db, Config::defaults(), uid);
    }
    test::HeaderList auth() const { return test::bearer(tok); }
    std::string path(const std::string& sha) const { return "/api/teams/" + tid + "/blobs/" + sha; }
    bool tmp_empty() const { return entries(srv.data_dir() / "tmp") == 0; }
};

TEST(BlobLive, UploadDownloadAndHeadOverHttp) {
    Live l;
    const std::string content = png(kMax);
    const std::string sha = crypto::sha256_hex(content);
    auto headers = l.auth();
    headers.emplace_back("content-type", "text/plain");
    auto up = l.srv.request("PUT", l.path(sha), headers, content);
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(nlohmann::json::parse(up.body)["content_type"], "image/png");

    auto ranged = l.auth();
    // The range is not honoured: the answer is 200 with the whole content, not 206 with ten bytes.
    ranged.emplace_back("range", "bytes=0-9");
    auto down = l.srv.request("GET", l.path(sha), ranged);
    ASSERT_EQ(down.status, 200);
    EXPECT_EQ(down.body, content);
    EXPECT_EQ(down.header("content-length"), std::to_string(kMax));
    EXPECT_EQ(down.header("content-type"), "image/png");
    EXPECT_EQ(down.header("content-disposition"), "attachment");
    EXPECT_EQ(down.header("x-content-sha256"), sha);

    // A raw connection shows what the server really sends for HEAD: the full length in the header
    // and no body after it.
    test::RawConn c(l.srv.port());
    c.send("HEAD " + l.path(sha) + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + l.tok + "\r\n\r\n");
    auto head = c.read_head_response();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(kMax));
    EXPECT_TRUE(head.body.empty());

    auto over = l.srv.request("PUT", l.path(crypto::sha256_hex(png(kMax + 1))), l.auth(), png(kMax + 1));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"error":"too_large","message":"payload too large"})");
    EXPECT_TRUE(l.tmp_empty());
}

TEST(BlobLive, ClientThatDisconnectsMidBodyLeavesNoTemporaryFile) {
    Live l;
    const std::string content = png(kMax);
    const std::string sha = crypto::sha256_hex(content);
    {
        test::RawConn c(l.srv.port());
        c.send("PUT " + l.path(sha) + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + l.tok +
               "\r\ncontent-length: " + std::to_string(content.size()) + "\r\n\r\n");
        c.send(content.substr(0, content.size() / 2));
        // Give the server time to start the temporary file before the client goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool clean = false;
    // The server notices the disconnect in its own time, so the directory is polled for up to 100
    // waits of 50 ms, about five seconds, rather than checked once.
    for (int i = 0; i < 100 && !clean; ++i) {
        clean = l.tmp_empty();
        if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(clean);
    EXPECT_EQ(l.srv.request("HEAD", l.path(sha), l.auth()).status, 404);
    // The server is still healthy and stores the next upload.
    EXPECT_EQ(l.srv.request("PUT", l.path(sha), l.auth(), content).status, 200);
    EXPECT_TRUE(l.tmp_empty());
}

TEST(BlobLive, AServerKilledMidUploadLeavesNothingInTmp) {
    test::TestServer srv;
    std::string tid, tok;
    {
        Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
        const auto uid = add_user(db, "kim");
        tid = personal_team(db, uid);
        tok = token(db, Config::defaults(), uid);
    }
    const std::string content = png(4 << 20);
    test::RawConn c(srv.port());
    c.send("PUT /api/teams/" + tid + "/blobs/" + crypto::sha256_hex(content) + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
           tok + "\r\ncontent-length: " + std::to_string(content.size()) + "\r\n\r\n");
    // Sends half of the 4 MiB declared and keeps the connection open, so the upload is still
    // waiting for data when the server is killed.
    c.send(content.substr(0, 2 << 20));
    // Until the server holds a file of at least 1 MiB in tmp/, named or not.
    const fs::path tmp = srv.data_dir() / "tmp";
    // Looks through the server's open descriptors in /proc instead of listing tmp, because a file
    // without a name shows up in no directory. Its descriptor link still reads as a path under
    // tmp, so the prefix test matches it.
    auto writing = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(srv.pid()) + "/fd", ec)) {
            const fs::path target = fs::read_symlink(e.path(), ec);
            struct stat st {};
            // A descriptor may close between the listing and this read, in which case the error
            // code skips it. Calling stat on the /proc entry reaches the open file itself, so the
            // size is available even when the file has no name.
            if (!ec && target.string().starts_with(tmp.string()) && ::stat(e.path().c_str(), &st) == 0 &&
                st.st_size >= (1 << 20))
                return true;
        }
        return false;
    };
    bool seen = false;
    // Tries up to 200 times, 25 ms apart. The assignment inside the condition ends the loop
    // without another sleep once the file is found.
    for (int i = 0; i < 200 && !(seen = writing()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(seen) << "the upload never reached its temporary file";
    // SIGKILL cannot be caught, so the server gets no chance to clean up. The expected value is
    // the shell's convention for death by signal, 128 + 9 = 137.
    EXPECT_EQ(srv.stop(SIGKILL), 128 + SIGKILL);
    // Checked without restarting the server, so no cleanup at startup can account for the empty
    // directory.
    EXPECT_EQ(entries(tmp), 0u) << "a crash leaves no partial upload behind";
}

// ---------------------------------------------------------------- API description

TEST(BlobsDoc, OperationsAndRecordInTheDocument) {
    // The ordered JSON type keeps keys as they were written, which lets the checks below compare
    // key order and whole dumped fragments.
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    const auto& item = doc["paths"]["/api/teams/{tid}/blobs/{sha}"];
    // One path item serves the three methods, written get, put, head.
    std::vector<std::string> methods;
    for (auto& [k, v] : item.items()) methods.push_back(k);
    EXPECT_EQ(methods, (std::vector<std::string>{"get", "put", "head"}));

    const std::string tid = R"({"name":"tid","in":"path","required":true,"schema":{"type":"string"}})";
    const std::string sha = R"({"name":"sha","in":"path","required":true,"schema":{"type":"string"}})";
    const std::string error =
        R"({"description":"","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorBody"}}}})";
    const std::string bearer = R"("security":[{"bearer":[]}])";
    EXPECT_EQ(item["get"].dump(),
              R"({"tags":["blobs"],"operationId":"download","parameters":[)" + tid + "," + sha +
                  R"(],"responses":{"200":{"description":"","content":{"application/octet-stream":{}}},"404":)" +
                  error + "}," + bearer + "}");
    // The 404 of HEAD has no content schema, unlike that of GET, because a HEAD response carries
    // no body.
    EXPECT_EQ(item["head"].dump(), R"({"tags":["blobs"],"operationId":"head","parameters":[)" + tid + "," + sha +
                                       R"(],"responses":{"200":{"description":""},"404":{"description":""}},)" +
                                       bearer + "}");

    const auto& put = item["put"];
    EXPECT_EQ(put["operationId"], "upload");
    EXPECT_EQ(put["tags"], nlohmann::ordered_json::parse(R"(["blobs"])"));
    ASSERT_EQ(put["parameters"].size(), 2u);
    EXPECT_EQ(put["parameters"][0].dump(), tid);
    // Checked field by field because this parameter has a description here, so the text shared by
    // get and head would not match.
    EXPECT_EQ(put["parameters"][1]["name"], "sha");
    EXPECT_EQ(put["parameters"][1]["description"], "lowercase sha256 hex of the body");
    EXPECT_EQ(put["parameters"][1]["required"], true);
    // Raw bytes: an array of integers, under the octet-stream type only.
    const auto& content = put["requestBody"]["content"];
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content["application/octet-stream"]["schema"]["type"], "array");
    EXPECT_EQ(content["application/octet-stream"]["schema"]["items"]["type"], "integer");
    std::vector<std::string> statuses;
    for (auto& [k, v] : put["responses"].items()) statuses.push_back(k);
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "413", "415"}));
    EXPECT_EQ(put["responses"]["200"].dump(),
              R"({"description":"","content":{"application/json":{"schema":{"$ref":"#/components/schemas/BlobInfo"}}}})");
    for (const char* s : {"400", "413", "415"}) EXPECT_EQ(put["responses"][s].dump(), error) << s;
    EXPECT_EQ(put["security"].dump(), R"([{"bearer":[]}])");

    // The required list runs in a different order from the properties, which are sorted by name;
    // the text comparison fixes both orders.
    EXPECT_EQ(doc["components"]["schemas"]["BlobInfo"].dump(),
              R"({"type":"object","required":["sha256","size","content_type","created"],"properties":{)"
              R"("content_type":{"type":"string"},)"
              R"("created":{"type":"boolean","description":"False when the content was already stored (dedupe)."},)"
              R"("sha256":{"type":"string"},"size":{"type":"integer","format":"int64","minimum":0}}})");
}

}  // namespace
}  // namespace zd
