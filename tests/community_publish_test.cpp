// Publishing to the community catalogue against the real server: one publish per kind, the
// refusals with their exact texts, remix rules, new versions with plugin review, the metadata
// patch, deletion, limits and quota, and the thumbnail files a refused request must not leave.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "community/canonical.hpp"
#include "community/thumbs.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "routes/community_publish.hpp"
#include "support/server.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HeaderList;
using test::HttpResponse;
using test::ServerOptions;
using test::TestServer;

// Drives the publishing endpoints of a running server over HTTP, then opens the server's own
// SQLite file to compare the stored rows with what was sent. Requests start from a valid body for
// a kind and change one thing, so an answer can be traced to that change. States that need a
// moderator, an older clock or a blocked author are written straight into the database between two
// requests. Two tests of the publishing gate use a bare temporary database instead, and the last
// test reads the generated API description.
const std::string IMG(64, 'a');    // a PNG in the author's team
const std::string ZIP(64, 'b');    // a zip in the author's team
const std::string WAV(64, 'c');    // a sound in the author's team
const std::string PLUGIN_SRC = "function main() { return 1; }";
// The explicit length of 17 is needed because the text holds zero bytes: built from the literal
// alone, the string would end at the first of them.
const std::string SCRIPT_BLOB("\x01\x00\x00\x00\x01\x00\x00\x00\xFF\xFF\x07\x00\x01\x00\x00\x00\x00", 17);

// Gives the smallest payload the server accepts for a kind. The tests use it twice, once as the
// data they send and once, through canonical, as the text they expect to find stored, so it must
// return equal values on each call. A kind outside the list yields an empty object.
json base_data(const std::string& kind) {
    if (kind == "pattern") return {{"pixels", {"#ff0000", "#00FF00", "#0000ff"}}, {"fit", "repeat"}};
    if (kind == "palette") return {{"stops", {{{"pos", 0}, {"color", "#000000"}}, {{"pos", 1}, {"color", "#ffffff"}}}}};
    if (kind == "picture") return {{"assetId", IMG + ".png"}, {"width", 640}, {"height", 480}};
    if (kind == "rig") return {{"devices", {{{"id", "d1"}, {"profileId", "p1"}}}}, {"groups", json::array()}};
    if (kind == "profile")
        return {{"schemaVersion", 1}, {"id", "acme.par"}, {"type", "par"}, {"pixels", {{"count", 4}}}, {"geometry", json::object()}};
    if (kind == "preset") return {{"preset", {{"effect", "rainbow"}, {"params", json::object()}}}};
    if (kind == "script") return {{"source", "export function render(px) {}"}, {"bytecode", crypto::base64(SCRIPT_BLOB)}};
    if (kind == "plugin")
        return {{"format", "zdplugin"},
                {"formatVersion", 1},
                {"manifest",
                 {{"id", "com.example.my-plugin"},
                  {"version", "1.0.0"},
                  {"kind", "generator"},
                  {"entry", "main.js"},
                  {"permissions", "none"},
                  {"sha256", crypto::sha256_hex(PLUGIN_SRC)}}},
                {"source", PLUGIN_SRC}};
    // The picture and the show name blobs inside their data. Whatever is named here must also be
    // returned by blobs_of, because the server refuses a picture whose image is missing from the
    // attached list.
    if (kind == "show") return {{"project", {{"tracks", json::array()}, {"devices", json::array()}}}, {"assets", {IMG + ".png"}}, {"zdshow", ZIP}};
    return json::object();
}

// Lists the blobs to attach for the payload that base_data builds. The other kinds name no blob,
// so their list is empty, and the size and row counts expected in the first test are computed from
// this same list.
std::vector<std::string> blobs_of(const std::string& kind) {
    if (kind == "picture") return {IMG};
    if (kind == "show") return {IMG, ZIP};
    return {};
}

// Builds a complete request that is accepted as it stands for a user made by Live::user, who has
// the needed blobs in a team. Tests overwrite or add single members afterwards.
json body(const std::string& kind, const std::string& name, const std::string& license = "CC-BY-4.0") {
    return {{"kind", kind}, {"name", name}, {"license", license}, {"data", base_data(kind)}, {"blobs", blobs_of(kind)}};
}

// Canonical text of a value, the form in which the server stores the data. Its byte length goes
// into an item's size and its SHA-256 into the version row, so expected sizes and hashes must be
// taken from this text and not from dump().
std::string canonical(const json& v) { return community::canonical_json(v).text; }

struct User {
    std::string id;
    std::string token;
    // Id of the team found through the user's row in members. add_blob attaches blobs to it, which
    // is what makes them usable in that user's requests.
    std::string team;
};

// A running server with direct access to its database.
struct Live {
    // The server lives as long as the Live object. Its data directory holds both the database and
    // the blob tree that the helpers below inspect.
    TestServer srv;

    explicit Live(HeaderList env = {}, std::optional<std::string> toml = std::nullopt)
        : srv(options(std::move(env), std::move(toml))) {}

    // Raises the two general per-minute rates before adding the test's own settings, so that long
    // runs of requests are not cut off by them and a 429 in these tests comes from the community's
    // hourly limit. Without a toml text the configuration stays at its defaults.
    static ServerOptions options(HeaderList env, std::optional<std::string> toml) {
        ServerOptions o;
        o.env = {{"ZD_REVEV_RATE_API_PER_MIN", "1000000"}, {"ZD_REVEV_RATE_AUTH_PER_MIN", "1000000"}};
        for (auto& e : env) o.env.push_back(std::move(e));
        o.config_toml = std::move(toml);
        return o;
    }

    fs::path db_path() const { return srv.data_dir() / "zd-revev.sqlite3"; }
    // Opens a fresh handle on the file the server is using. A helper therefore sees what the
    // server has committed by the time its answer arrived.
    Db db() const { return Db::open(db_path()); }
    std::int64_t count(const std::string& sql, const Params& p = {}) const {
        Db d = db();
        return test::count(d, sql, p);
    }
    // Writes directly to the tables and so passes by every rule of the endpoints. Tests use it to
    // put an item into a state, such as hidden or an hour old, that the requests under test cannot
    // produce themselves.
    void exec(const std::string& sql, const Params& p = {}) const {
        db().run_sync([&](Tx& tx) { tx.exec(sql, p); });
    }
    // Tells three results apart: no row gives an empty optional, a NULL column gives the text
    // "NULL", and anything else gives the first column's text. Comparing with a plain string thus
    // fails when the row is missing, and a test can ask for NULL by name.
    std::optional<std::string> text(const std::string& sql, const Params& p = {}) const {
        return db().run_sync([&](Tx& tx) {
            return tx.row(sql, p, [](const Row& r) { return r.is_null(0) ? std::string("NULL") : r.text(0); });
        });
    }

    // A user with the PNG, zip and sound blobs in their personal team.
    User user(const std::string& name, bool admin = false) const {
        Db d = db();
        User u;
        // Must come before the lookup of the team: insert_user also leaves a members row for the
        // new user, and the next step dereferences its result without a check.
        u.id = d.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name + " Display", std::nullopt, "x", admin); });
        u.team = *d.run_sync([&](Tx& tx) {
            return tx.row("SELECT team_id FROM members WHERE user_id = ?1", Params{u.id}, [](const Row& r) { return r.text(0); });
        });
        // The session is created in the database and its token used as the bearer token, so no
        // login request is needed.
        u.token = d.run_sync([&](Tx& tx) { return auth::create_session(tx, Config::defaults(), u.id, "127.0.0.1"); }).access_token;
        // The three sizes differ, so a wrong total shows which blob was counted. A show, for
        // instance, attaches the PNG and the zip and must count 100 + 200 = 300 bytes for them.
        add_blob(u, IMG, 100, "image/png");
        add_blob(u, ZIP, 200, "application/zip");
        add_blob(u, WAV, 300, "audio/wav");
        return u;
    }
    // Registers a blob as database rows without writing a file. An empty role_team means the
    // user's own team.
    void add_blob(const User& u, const std::string& sha, std::int64_t size, const std::string& type,
                  const std::string& role_team = {}) const {
        // Blobs are keyed by their hash and shared between users. The second user to be created
        // hits the existing row, which is ignored, so the size and type given first remain in
        // force.
        exec("INSERT OR IGNORE INTO blobs (sha256, size, content_type, created_at) VALUES (?1, ?2, ?3, 1)", {sha, size, type});
        // This row is what entitles a user to attach the blob. Without it the server answers that
        // the blob is not uploaded to any of the caller's teams.
        exec("INSERT OR IGNORE INTO team_blobs (team_id, sha256, created_at, created_by) VALUES (?1, ?2, 1, ?3)",
             {role_team.empty() ? u.team : role_team, sha, u.id});
    }

    // Sends one request. A null user leaves out the authorization header, and a missing payload
    // leaves out the content type as well as the body, so DELETE and GET calls go out bare.
    HttpResponse call(const std::string& method, const std::string& target, const User* u,
                      const std::optional<std::string>& payload = std::nullopt) const {
        HeaderList h;
        if (u) h.emplace_back("authorization", "Bearer " + u->token);
        if (payload) h.emplace_back("content-type", "application/json");
        return srv.request(method, target, h, payload.value_or(""));
    }
    HttpResponse publish(const User& u, const json& b) const { return call("POST", "/api/community/items", &u, b.dump()); }
    // Publishes and returns the answered item (expects 201).
    json published(const User& u, const json& b) const {
        // Uses EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
        // After a failure the caller gets a null value, and the recorded status and body say why.
        auto r = publish(u, b);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? json::parse(r.body) : json();
    }
    HttpResponse version(const User& u, const std::string& id, const json& b) const {
        return call("POST", "/api/community/items/" + id + "/versions", &u, b.dump());
    }
    // Takes raw text instead of a json value, so that a test can send a member twice or control
    // exactly which members are present. A json object could not hold a repeated key.
    HttpResponse patch(const User& u, const std::string& id, const std::string& b) const {
        return call("PATCH", "/api/community/items/" + id, &u, b);
    }
    HttpResponse remove(const User& u, const std::string& id) const {
        return call("DELETE", "/api/community/items/" + id, &u);
    }
    // Counts matches over the whole index, not for one item, so the searched word must be unique
    // within its test. The quotes make the word a phrase, which keeps it from being read as a
    // search operator.
    std::int64_t fts_hits(const std::string& word) const {
        return count("SELECT COUNT(*) FROM community_fts WHERE community_fts MATCH ?1", {"\"" + word + "\""});
    }
    // Files in the blob tree (the tests insert their other blobs as rows only).
    std::size_t blob_files() const {
        // The blobs directory must already exist when this is called, even with nothing stored in
        // it, because the iterator throws on a missing path.
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(srv.data_dir() / "blobs"))
            if (e.is_regular_file()) ++n;
        return n;
    }
};

// Returns the message of a JSON error body, or the whole body when it is not such an object.
// Parsing runs with exceptions off, so a plain-text refusal becomes a discarded value and falls
// through to the raw text.
std::string msg(const HttpResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : r.body;
}
// Returns the error code of a JSON error body, and an empty string for plain text or a body
// without that member.
std::string code(const HttpResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
}

// The main configuration: small JSON and preview limits so their edges are cheap to reach.
const char* kToml = "community_max_json_bytes = 4096\ncommunity_max_preview_bytes = 1000\n";
// The default is 20 publishes an hour, which some tests exceed. In RemixRules one user alone
// publishes 6 + 6 + 1 + 2 + 1 + 6 = 22 accepted remixes in the licence table.
HeaderList many_per_hour() { return {{"ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR", "1000"}}; }

// ---------------------------------------------------------------------------------------------
// One publish per kind

TEST(CommunityPublish, EveryKindPublishesWithItsPreviewAndThumbnail) {
    Live l(many_per_hour(), kToml);
    const User u = l.user("ann");
    const std::vector<std::string> kinds = {"pattern", "palette", "picture", "rig", "profile", "preset", "script", "plugin", "show"};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        // The spaces around the name are there to be trimmed: the answer and the audit entry must
        // both hold "My " and the kind without them.
        json b = body(kind, "  My " + kind + "  ");
        b["summary"] = "short";
        b["description"] = "line one\nline two";
        // Three tags go in and two come out. "#Warm  Colours" loses its #, is lowercased and has
        // its double space turned into one dash, which makes it equal to the second tag, and
        // "Neon" becomes "neon".
        b["tags"] = {"#Warm  Colours", "warm-colours", "Neon"};
        b["changelog"] = "first";
        auto r = l.publish(u, b);
        ASSERT_EQ(r.status, 201) << r.body;
        const json item = json::parse(r.body);
        const std::string id = item["id"];
        EXPECT_EQ(item["kind"], kind);
        EXPECT_EQ(item["name"], "My " + kind);
        EXPECT_EQ(item["license"], "CC-BY-4.0");
        EXPECT_EQ(item["tags"], json({"warm-colours", "neon"}));
        EXPECT_EQ(item["version"], 1);
        EXPECT_EQ(item["author"]["username"], "ann");
        EXPECT_TRUE(item["parent"].is_null());
        const bool plugin = kind == "plugin";
        // Only the plugin waits for review here. Its first version is the item's current one, so
        // the item itself is pending and pending_version stays null; that field is for a later
        // version waiting behind a public one.
        EXPECT_EQ(item["status"], plugin ? "pending" : "public");
        EXPECT_EQ(item["status_reason"], plugin ? json("awaiting review") : json(nullptr));
        EXPECT_EQ(item["pending_version"], json(nullptr));

        const std::string data = canonical(base_data(kind));
        // Rebuilds the expected size from its parts: the canonical data, the attached blobs and
        // the drawn thumbnail. A picture is its data plus 100, a show its data plus 300, and a
        // palette its data plus 24676.
        std::int64_t size = static_cast<std::int64_t>(data.size());
        for (const auto& b2 : blobs_of(kind)) size += b2 == IMG ? 100 : 200;
        const bool drawn = kind == "palette" || kind == "pattern";
        // Byte size of the drawn PNG, the same for both kinds that are drawn. The blobs row
        // checked further down must show the same figure, so a change to the drawing's size or
        // encoding has to be followed in each place.
        if (drawn) size += 24676;
        EXPECT_EQ(item["size"], size);
        EXPECT_EQ(l.text("SELECT sha256 FROM community_versions WHERE item_id = ?1 AND version = 1", {id}),
                  crypto::sha256_hex(data));
        EXPECT_EQ(l.text("SELECT data FROM community_versions WHERE item_id = ?1", {id}), data);
        EXPECT_EQ(l.text("SELECT review FROM community_versions WHERE item_id = ?1", {id}), plugin ? "pending" : "approved");
        EXPECT_EQ(l.text("SELECT changelog FROM community_versions WHERE item_id = ?1", {id}), "first");
        EXPECT_EQ(l.text("SELECT description FROM community_items WHERE id = ?1", {id}), "line one\nline two");
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_tags WHERE item_id = ?1", {id}), 2);
        // A drawn thumbnail is linked to the item like an attached blob, so a palette has one row
        // here although its request lists no blobs.
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_blobs WHERE item_id = ?1", {id}),
                  static_cast<std::int64_t>(blobs_of(kind).size()) + (drawn ? 1 : 0));
        EXPECT_EQ(l.text("SELECT detail FROM audit WHERE action = 'community.publish' AND target = ?1", {id}), kind + " My " + kind);
        // The search index holds the item with its tags and author.
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1) "
                          "AND community_fts MATCH 'neon AND ann'",
                          {id}),
                  1);

        if (drawn) {
            // The test draws the picture again and expects the same hash. That holds only while
            // the drawing is deterministic: equal data must give equal bytes.
            const std::string png = *community::thumbs::draw(kind, base_data(kind));
            const std::string sha = crypto::sha256_hex(png);
            EXPECT_EQ(l.text("SELECT preview_sha FROM community_items WHERE id = ?1", {id}), sha);
            EXPECT_EQ(item["thumb_url"], "/api/community/items/" + id + "/thumb?v=1");
            EXPECT_EQ(l.text("SELECT content_type || ' ' || size FROM blobs WHERE sha256 = ?1", {sha}), "image/png 24676");
            // A blob file lies two directories deep, named after the first two and the next two
            // characters of its hash, with the full hash as the file name.
            EXPECT_TRUE(fs::is_regular_file(l.srv.data_dir() / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha));
        } else {
            // A kind that is not drawn has no thumbnail unless the request brings a preview, and
            // these requests bring none.
            EXPECT_TRUE(item["thumb_url"].is_null());
        }
        // The preview holds the parts a listing needs to show the item without its full data. For
        // a palette and a pattern these are copied from the payload, while a rig has none.
        if (kind == "palette") EXPECT_EQ(item["preview"], json({{"stops", base_data(kind)["stops"]}}));
        if (kind == "pattern") EXPECT_EQ(item["preview"], json({{"fit", "repeat"}, {"pixels", base_data(kind)["pixels"]}}));
        if (kind == "script") EXPECT_EQ(item["preview"]["pixel_budget"], 7);
        if (kind == "rig") EXPECT_TRUE(item["preview"].is_null());
    }
    // An administrator's plugin needs no review.
    const User root = l.user("root", true);
    const json item = l.published(root, body("plugin", "Root plugin"));
    EXPECT_EQ(item["status"], "public");
    EXPECT_TRUE(item["status_reason"].is_null());
}

TEST(CommunityPublish, StoredFormsOfDataPreviewAndBlobs) {
    Live l(many_per_hour(), kToml);
    const User u = l.user("bea");
    // Members sorted, whitespace gone, a key repeated inside the data keeps its last value.
    auto r = l.call("POST", "/api/community/items", &u,
                    R"({"kind":"preset","name":"P","license":"MIT","data":{"preset":{"effect":"e","params":{}},"b":1,"a":[1, 2],"b":3}})");
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = json::parse(r.body)["id"];
    // The request was written as raw text because it repeats b, first as 1 and then as 3. The
    // stored text keeps 3, drops the space in the array and puts a, b and preset in order.
    const std::string want = R"({"a":[1,2],"b":3,"preset":{"effect":"e","params":{}}})";
    EXPECT_EQ(l.text("SELECT data FROM community_versions WHERE item_id = ?1", {id}), want);
    EXPECT_EQ(l.text("SELECT tags FROM community_items WHERE id = ?1", {id}), "[]");

    // Repeated blobs are stored once and counted once; an uploaded preview counts too, also when
    // it is listed among the blobs.
    json b = body("picture", "Pic");
    // The same image takes two roles in this request, listed twice as a blob and named once as the
    // preview.
    b["blobs"] = {IMG, IMG};
    b["preview"] = IMG;
    auto pic = l.published(u, b);
    const std::string data = canonical(base_data("picture"));
    // One 100 is for the blob, counted once despite being listed twice, and one for the preview.
    // The two roles are added up separately even though they name the same hash.
    EXPECT_EQ(pic["size"], static_cast<std::int64_t>(data.size()) + 100 + 100);
    EXPECT_EQ(pic["thumb_url"], "/api/community/items/" + pic["id"].get<std::string>() + "/thumb?v=1");
    EXPECT_EQ(l.text("SELECT blobs FROM community_versions WHERE item_id = ?1", {pic["id"].get<std::string>()}), "[\"" + IMG + "\"]");

    // A drawn thumbnail wins over an uploaded preview, which is then not even checked.
    json pal = body("palette", "Pal");
    pal["preview"] = "not a sha";
    // The same kind of value is refused with 400 for a picture in the next test. Here it passes,
    // since the palette's own drawing takes the place of the preview.
    EXPECT_EQ(l.publish(u, pal).status, 201);
}

// ---------------------------------------------------------------------------------------------
// Refusals

struct ErrorCase {
    std::string name;
    // Called when the case runs. Raw text allows bodies that no json value could hold, such as a
    // repeated member or a lone brace.
    std::function<std::string()> payload;  // the raw body
    int status;
    std::string code;     // empty: a plain-text refusal of the body reader
    std::string message;  // exact ErrorBody message, or a prefix of the plain text
};

TEST(CommunityPublish, EveryRefusalWithItsText) {
    Live l(many_per_hour(), kToml);
    const User u = l.user("cid");
    // This user only provides a team of which the caller can be made a viewer.
    const User other = l.user("dan");
    // A blob in a team where the caller is only a viewer.
    const std::string VIEWER_BLOB(64, 'e');
    // Membership alone is not enough to use a team's blobs: the case "blob as viewer" must get the
    // same text as a blob from a team the caller does not belong to.
    l.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'viewer')", {other.team, u.id});
    l.add_blob(other, VIEWER_BLOB, 5, "image/png");
    // A team blob without a blobs row, written past the foreign key on a connection without it.
    const std::string GHOST(64, 'f');
    {
        // SQLite enforces foreign keys per connection and a plain connection leaves them off by
        // default, so this one accepts a row pointing to a blob that does not exist.
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open(l.db_path().c_str(), &c), SQLITE_OK);
        // The server has the same file open, so the insert may find it locked. With this setting
        // it waits for up to five seconds instead of failing at once.
        sqlite3_busy_timeout(c, 5000);
        const std::string sql = "INSERT INTO team_blobs (team_id, sha256, created_at, created_by) VALUES ('" + u.team + "', '" + GHOST + "', 1, 'x')";
        EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(c);
    }
    // These two sit on either side of the preview limit of 1000 bytes set in kToml: 1001 is
    // refused in the table below, and 1000 passes after it.
    const std::string BIG_PREVIEW(64, '9'), EDGE_PREVIEW(64, '8');
    l.add_blob(u, BIG_PREVIEW, 1001, "image/jpeg");
    l.add_blob(u, EDGE_PREVIEW, 1000, "image/webp");

    // Turns a change to a valid body into a case's payload. Kind and change are captured by value
    // because the returned function is called long after the arguments have gone.
    auto with = [](const std::string& kind, std::function<void(json&)> change) {
        return [kind, change] {
            json b = body(kind, "N");
            change(b);
            return b.dump();
        };
    };
    std::vector<std::string> many_blobs;
    // Makes 65 different well-formed hashes, one more than allowed. None of them belongs to a
    // team, so getting the text about the count shows that the number is checked before the single
    // blobs are looked up.
    for (int i = 0; i < 65; ++i) {
        char buf[65];
        // Pads the number with zeros to 64 hex digits; the buffer has one more byte for the
        // terminator.
        std::snprintf(buf, sizeof buf, "%064x", i);
        many_blobs.emplace_back(buf);
    }
    // Right in length and made of hex digits, but a hash must be in lower case.
    const std::string upper(64, 'A');
    // Data whose canonical text is exactly the limit, and one byte more.
    auto sized = [](std::size_t total) {
        // Measures the data with an empty x and fills the rest with one-byte letters. The preset
        // is 43 bytes, or 50 with the empty x, so a total of 4097 takes 4047 letters. A total
        // below 50 would wrap around in the unsigned subtraction.
        json d = base_data("preset");
        const std::size_t base_len = canonical(d).size();
        d["x"] = "";
        const std::size_t with_x = canonical(d).size();
        d["x"] = std::string(total - with_x, 'y');
        (void)base_len;
        return d;
    };

    // The first seven cases fail while the body is being read and get plain text, which is why
    // their code is empty. The others are readable requests refused by the publishing rules, with
    // a JSON error. The 4096-byte limit covers only the data member, so a description of 20001
    // characters still reaches its own check.
    const std::vector<ErrorCase> cases = {
        {"null summary", [] { return R"({"kind":"preset","name":"n","license":"MIT","data":{},"summary":null})"; }, 422, "", "Failed to deserialize the JSON body into the target type"},
        {"missing data", [] { return R"({"kind":"preset","name":"n","license":"MIT"})"; }, 422, "", "Failed to deserialize the JSON body into the target type: missing field `data`"},
        {"member twice", [] { return R"({"kind":"preset","kind":"preset","name":"n","license":"MIT","data":{}})"; }, 422, "", "Failed to deserialize the JSON body into the target type: duplicate field `kind`"},
        {"parent member twice", [] { return R"({"kind":"preset","name":"n","license":"MIT","data":{},"parent":{"id":"x","id":"y","version":1}})"; }, 422, "", "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
        {"parent version text", [] { return R"({"kind":"preset","name":"n","license":"MIT","data":{},"parent":{"id":"x","version":"1"}})"; }, 422, "", "Failed to deserialize"},
        {"short array", [] { return R"(["preset","n","","","MIT",[],{},[],null])"; }, 422, "", "Failed to deserialize"},
        {"not json", [] { return "{"; }, 400, "", "Failed to parse the request body as JSON"},
        {"kind case", with("preset", [](json& b) { b["kind"] = "Palette"; }), 400, "bad_request",
         "kind must be one of pattern, palette, picture, rig, profile, preset, script, plugin, show"},
        {"license case", with("preset", [](json& b) { b["license"] = "cc0-1.0"; }), 400, "bad_request",
         "license must be one of CC0-1.0, CC-BY-4.0, CC-BY-SA-4.0, CC-BY-NC-4.0, CC-BY-NC-SA-4.0, MIT"},
        {"name blank", with("preset", [](json& b) { b["name"] = "   "; }), 400, "bad_request", "name must be 1-120 characters"},
        {"name long", with("preset", [](json& b) { b["name"] = std::string(121, 'n'); }), 400, "bad_request", "name must be 1-120 characters"},
        {"summary long", with("preset", [](json& b) { b["summary"] = std::string(281, 's'); }), 400, "bad_request", "text longer than 280 characters"},
        {"description long", with("preset", [](json& b) { b["description"] = std::string(20001, 'd'); }), 400, "bad_request", "text longer than 20000 characters"},
        {"changelog long", with("preset", [](json& b) { b["changelog"] = std::string(2001, 'c'); }), 400, "bad_request", "text longer than 2000 characters"},
        {"tag invalid", with("preset", [](json& b) { b["tags"] = {"ok", "Sky!"}; }), 400, "bad_request",
         "invalid tag \"sky!\" (letters, digits, - and _, at most 32 characters)"},
        {"tags many", with("preset", [](json& b) { b["tags"] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}; }), 400, "bad_request", "at most 12 tags"},
        {"data too large", with("preset", [&](json& b) { b["data"] = sized(4097); }), 413, "too_large", "payload too large"},
        {"blobs many", with("preset", [&](json& b) { b["blobs"] = many_blobs; }), 400, "bad_request", "at most 64 blobs per item"},
        {"blob upper", with("preset", [&](json& b) { b["blobs"] = {IMG, upper}; }), 400, "bad_request", "blob " + upper + " is not a sha256"},
        {"blob foreign", with("preset", [&](json& b) { b["blobs"] = {std::string(64, '7')}; }), 400, "bad_request",
         "blob " + std::string(64, '7') + " is not uploaded to any of your teams"},
        {"blob as viewer", with("preset", [&](json& b) { b["blobs"] = {VIEWER_BLOB}; }), 400, "bad_request",
         "blob " + VIEWER_BLOB + " is not uploaded to any of your teams"},
        {"blob unknown", with("preset", [&](json& b) { b["blobs"] = {GHOST}; }), 400, "bad_request", "blob " + GHOST + " is unknown"},
        {"payload", with("pattern", [](json& b) { b["data"]["pixels"] = {"#ff0000", "red"}; }), 400, "bad_request", "pattern pixels must be #rrggbb colours"},
        {"picture image missing", with("picture", [](json& b) { b["blobs"] = json::array(); }), 400, "bad_request", "the picture's image must be attached in `blobs`"},
        {"preview not a sha", with("picture", [](json& b) { b["preview"] = "abc"; }), 400, "bad_request", "blob abc is not a sha256"},
        {"preview sound", with("picture", [](json& b) { b["preview"] = WAV; }), 400, "bad_request", "preview must be a png, jpeg, webp or gif image"},
        {"preview large", with("picture", [&](json& b) { b["preview"] = BIG_PREVIEW; }), 400, "bad_request", "preview larger than 1000 bytes"},
        {"parent unknown", with("preset", [](json& b) { b["parent"] = {{"id", "no-such-item"}, {"version", 1}}; }), 404, "not_found", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = l.call("POST", "/api/community/items", &u, c.payload());
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.code.empty()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. Some cases give just the beginning of the reader's text.
            EXPECT_EQ(r.body.rfind(c.message, 0), 0u) << r.body;
        } else {
            EXPECT_EQ(code(r), c.code);
            EXPECT_EQ(msg(r), c.message);
        }
    }
    // Checked once after the whole table: if a refusal had left an item behind, it would show up
    // here.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_items"), 0);

    // The edges that pass.
    json ok = body("preset", "N");
    ok["data"] = sized(4096);
    // Text is trimmed before it is measured: 2 + 278 + 1 = 281 characters are sent and 278 are
    // counted, within the limit of 280.
    ok["summary"] = "  " + std::string(278, 's') + " ";  // 281 only with the surrounding spaces
    EXPECT_EQ(l.publish(u, ok).status, 201);
    json edge = body("picture", "N");
    edge["preview"] = EDGE_PREVIEW;
    EXPECT_EQ(l.publish(u, edge).status, 201);
    std::vector<std::string> sixty_four;
    // Unlike the 65 above, these hashes are added to the caller's team, so the request reaches the
    // end with exactly the allowed number. Starting at 1000 keeps them apart from the earlier
    // ones.
    for (int i = 0; i < 64; ++i) {
        char buf[65];
        std::snprintf(buf, sizeof buf, "%064x", i + 1000);
        sixty_four.emplace_back(buf);
        l.add_blob(u, buf, 1, "image/png");
    }
    json blobs64 = body("preset", "N");
    blobs64["blobs"] = sixty_four;
    EXPECT_EQ(l.publish(u, blobs64).status, 201);
    // Read as an array of the first ten values.
    auto arr = l.call("POST", "/api/community/items", &u, R"(["preset","Arr","","","MIT",[],{"preset":{"effect":"e","params":{}}},[],null,null])");
    // All ten values are needed in this form. The case "short array" above sends nine and is
    // refused, even though the missing last one would only have been null.
    EXPECT_EQ(arr.status, 201) << arr.body;

    // Without a token: 401 before anything else.
    auto anon = l.call("POST", "/api/community/items", nullptr, "{");
    // The same body gets a 400 from a signed-in user, so 401 shows that the caller is checked
    // before the body is read.
    EXPECT_EQ(anon.status, 401);
    // Goes around Live::call, which adds the content type to every payload. A valid body without
    // that header must be refused with 415.
    auto plain = l.srv.request("POST", "/api/community/items", test::bearer(u.token), body("preset", "N").dump());
    EXPECT_EQ(plain.status, 415);
}

TEST(CommunityPublish, SwitchedOffCatalogueAnswers404AfterCallerAndBody) {
    Live l(HeaderList{{"ZD_REVEV_COMMUNITY", "0"}});
    const User u = l.user("eva");
    // These three requests fix the order of checks with the catalogue off: a missing token still
    // gives 401 and an unreadable body 400 or 422. Only a request that passes both learns that the
    // catalogue is not there.
    EXPECT_EQ(l.call("POST", "/api/community/items", nullptr, body("preset", "N").dump()).status, 401);
    EXPECT_EQ(l.call("POST", "/api/community/items", &u, "{").status, 400);
    EXPECT_EQ(l.call("POST", "/api/community/items", &u, R"({"kind":1})").status, 422);
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"POST", "/api/community/items"}, {"POST", "/api/community/items/x/versions"}, {"PATCH", "/api/community/items/x"},
        {"DELETE", "/api/community/items/x"}, {"GET", "/api/community/me/quota"}};
    for (const auto& [method, path] : calls) {
        SCOPED_TRACE(method + " " + path);
        std::optional<std::string> b;
        // The bodies must be readable for their endpoint. Otherwise the answer would be the body
        // reader's refusal and not the 404 that is being tested.
        if (method == "POST") b = path.ends_with("versions") ? R"({"data":{}})" : body("preset", "N").dump();
        if (method == "PATCH") b = "{}";
        auto r = l.call(method, path, &u, b);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(msg(r), "not found");
        EXPECT_EQ(l.call(method, path, nullptr, b).status, 401);
    }
}

// ---------------------------------------------------------------------------------------------
// Remixes

TEST(CommunityPublish, RemixRules) {
    Live l(many_per_hour());
    const User p = l.user("par");
    const User c = l.user("chi");
    const User root = l.user("root", true);
    // The order of this list is the index of the table below, for rows and columns alike. The row
    // "000110" belongs to CC-BY-NC-4.0 and allows CC-BY-NC-4.0 and CC-BY-NC-SA-4.0, so inserting a
    // licence here means changing every row.
    const std::vector<std::string> lic = {"CC0-1.0", "CC-BY-4.0", "CC-BY-SA-4.0", "CC-BY-NC-4.0", "CC-BY-NC-SA-4.0", "MIT"};
    // Parent down, child across.
    const std::vector<std::string> allowed = {"111111", "111111", "001000", "000110", "000010", "111111"};
    for (std::size_t i = 0; i < lic.size(); ++i) {
        const json parent = l.published(p, body("preset", "Parent", lic[i]));
        const std::string pid = parent["id"];
        // Counts the accepted children of this parent. The stored counter is compared after each
        // attempt, so a refused remix that raised it would be noticed at once.
        std::int64_t remixes = 0;
        for (std::size_t j = 0; j < lic.size(); ++j) {
            SCOPED_TRACE(lic[i] + " -> " + lic[j]);
            json b = body("preset", "Child", lic[j]);
            b["parent"] = {{"id", pid}, {"version", 1}};
            auto r = l.publish(c, b);
            if (allowed[i][j] == '1') {
                ASSERT_EQ(r.status, 201) << r.body;
                ++remixes;
                const json item = json::parse(r.body);
                EXPECT_EQ(item["parent"]["id"], pid);
                EXPECT_EQ(item["parent"]["version"], 1);
                EXPECT_EQ(item["parent"]["name"], "Parent");
                EXPECT_EQ(l.text("SELECT detail FROM audit WHERE target = ?1", {item["id"].get<std::string>()}),
                          "preset Child (remix of " + pid + ")");
            } else {
                EXPECT_EQ(r.status, 400);
                EXPECT_EQ(msg(r), "a remix of a " + lic[i] + " item cannot be published as " + lic[j]);
            }
            EXPECT_EQ(l.count("SELECT remixes FROM community_items WHERE id = ?1", {pid}), remixes);
        }
    }

    const json palette = l.published(p, body("palette", "Pal", "CC0-1.0"));
    const std::string pal = palette["id"];
    // Only the item row is changed, and no rows for versions 2 and 3 exist. A parent version is
    // accepted when it lies between 1 and the item's current version, so 3 passes below while 0,
    // -1 and 4 do not.
    l.exec("UPDATE community_items SET version = 3 WHERE id = ?1", {pal});
    // Parent and child both use CC0-1.0, which rules out the licence as a cause of the refusals
    // that follow.
    auto remix = [&](const User& who, const std::string& pid, std::int64_t v, const std::string& kind = "palette") {
        json b = body(kind, "R", "CC0-1.0");
        b["parent"] = {{"id", pid}, {"version", v}};
        return l.publish(who, b);
    };
    auto kind = remix(c, pal, 1, "pattern");
    EXPECT_EQ(kind.status, 400);
    EXPECT_EQ(msg(kind), "a remix of a palette must be a palette");
    for (std::int64_t v : {0, -1, 4}) {
        auto r = remix(c, pal, v);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(msg(r), "parent version does not exist");
    }
    EXPECT_EQ(remix(c, pal, 3).status, 201);
    EXPECT_EQ(l.count("SELECT remixes FROM community_items WHERE id = ?1", {pal}), 1);

    // Hidden and pending parents: only their own author may remix them; an administrator sees
    // them but may not remix another author's.
    l.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", {pal});
    // Answered as not found and not as forbidden, so the caller does not learn that a hidden item
    // exists.
    EXPECT_EQ(remix(c, pal, 1).status, 404);
    EXPECT_EQ(remix(root, pal, 1).status, 404);
    EXPECT_EQ(remix(p, pal, 1).status, 201);
    const json own = l.published(root, body("palette", "Root's", "CC0-1.0"));
    l.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", {own["id"].get<std::string>()});
    EXPECT_EQ(remix(root, own["id"], 1).status, 201);

    // A parent whose stored licence is not in the table is an internal error.
    l.exec("UPDATE community_items SET status = 'public', license = 'WTFPL' WHERE id = ?1", {pal});
    auto odd = remix(c, pal, 1);
    EXPECT_EQ(odd.status, 500);
    EXPECT_EQ(msg(odd), "internal error");
    // The two are the remix of version 3 and the author's own remix of the hidden item. The failed
    // request has not raised the counter.
    EXPECT_EQ(l.count("SELECT remixes FROM community_items WHERE id = ?1", {pal}), 2);
}

// ---------------------------------------------------------------------------------------------
// New versions and plugin review

json plugin_data(const std::string& src) {
    // The manifest holds the hash of the source, so changing the source alone would leave the two
    // out of step. Both are replaced together here.
    json d = base_data("plugin");
    d["source"] = src;
    d["manifest"]["sha256"] = crypto::sha256_hex(src);
    return d;
}

TEST(CommunityPublish, PluginReviewStateMachine) {
    Live l(many_per_hour());
    const User u = l.user("pia");
    const User root = l.user("root", true);
    const json first = l.published(u, body("plugin", "Plug"));
    const std::string id = first["id"];
    // Reads the review state of one version and gives "none" when there is no such row, so a
    // missing version appears as a clear mismatch in the failure output.
    auto review_of = [&](int v) {
        return l.text("SELECT review FROM community_versions WHERE item_id = ?1 AND version = ?2", {id, v}).value_or("none");
    };

    // Still pending since its creation: the new version replaces it and the item stays pending.
    auto r2 = l.version(u, id, {{"data", plugin_data("function a() {}")}, {"changelog", "two"}});
    ASSERT_EQ(r2.status, 200) << r2.body;
    json item = json::parse(r2.body);
    EXPECT_EQ(item["version"], 2);
    EXPECT_EQ(item["status"], "pending");
    EXPECT_EQ(item["status_reason"], "awaiting review");
    EXPECT_TRUE(item["pending_version"].is_null());
    // The replaced version keeps its row and is marked superseded, which leaves a single version
    // waiting for review.
    EXPECT_EQ(review_of(1), "superseded");
    EXPECT_EQ(review_of(2), "pending");

    // A moderator approves version 2.
    l.exec("UPDATE community_items SET status = 'public', status_reason = NULL WHERE id = ?1", {id});
    l.exec("UPDATE community_versions SET review = 'approved' WHERE item_id = ?1 AND version = 2", {id});

    // On a public item a waiting version leaves the public one in place.
    auto r3 = l.version(u, id, {{"data", plugin_data("function b() {}")}, {"name", "Plug 3"}});
    ASSERT_EQ(r3.status, 200) << r3.body;
    item = json::parse(r3.body);
    EXPECT_EQ(item["version"], 2);
    EXPECT_EQ(item["pending_version"], 3);
    EXPECT_EQ(item["status"], "public");
    // A new name sent with a waiting version does not reach the public item. It is kept in the
    // version's own row, as checked below.
    EXPECT_EQ(item["name"], "Plug");
    EXPECT_EQ(review_of(3), "pending");
    EXPECT_EQ(l.text("SELECT name FROM community_versions WHERE item_id = ?1 AND version = 3", {id}), "Plug 3");

    // A second waiting version supersedes the first.
    auto r4 = l.version(u, id, {{"data", plugin_data("function c() {}")}});
    item = json::parse(r4.body);
    EXPECT_EQ(item["version"], 2);
    EXPECT_EQ(item["pending_version"], 4);
    EXPECT_EQ(review_of(3), "superseded");
    EXPECT_EQ(review_of(4), "pending");

    // Rejected numbers are never reused.
    l.exec("UPDATE community_versions SET review = 'rejected' WHERE item_id = ?1 AND version = 4", {id});
    // Clearing this field finishes the rejection. The next version still gets 5 and not 3: the
    // number follows the highest version row, 4, and not the item's public version, 2.
    l.exec("UPDATE community_items SET pending_version = NULL WHERE id = ?1", {id});
    auto r5 = l.version(u, id, {{"data", plugin_data("function d() {}")}});
    EXPECT_EQ(json::parse(r5.body)["pending_version"], 5);
    EXPECT_EQ(l.text("SELECT detail FROM audit WHERE action = 'community.version' ORDER BY id DESC LIMIT 1"), "v5");
    // The four entries are versions 2 to 5. Creating the item is logged under community.publish
    // and therefore does not count here.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM audit WHERE action = 'community.version' AND target = ?1", {id}), 4);

    // Only the author adds versions, administrators included.
    auto foreign = l.version(root, id, {{"data", plugin_data("function e() {}")}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(msg(foreign), "only the author can publish new versions");

    // An administrator's own plugin version is approved at once and clears a waiting one.
    const json rp = l.published(root, body("plugin", "Root plug"));
    const std::string rid = rp["id"];
    // Sets a waiting version by hand, because an administrator's plugins do not produce one.
    // Without it the null checked below would prove nothing.
    l.exec("UPDATE community_items SET pending_version = 1 WHERE id = ?1", {rid});
    auto ra = l.version(root, rid, {{"data", plugin_data("function f() {}")}});
    item = json::parse(ra.body);
    EXPECT_EQ(item["version"], 2);
    EXPECT_EQ(item["status"], "public");
    EXPECT_TRUE(item["pending_version"].is_null());

    // Hidden: refused to the author; deleted: not found.
    l.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", {id});
    auto hidden = l.version(u, id, {{"data", plugin_data("function g() {}")}});
    EXPECT_EQ(hidden.status, 403);
    EXPECT_EQ(msg(hidden), "this item is hidden by a moderator");
    l.exec("UPDATE community_items SET status = 'deleted' WHERE id = ?1", {id});
    // Even the author gets 404 for a deleted item, whereas a hidden one answers 403 with a reason.
    EXPECT_EQ(l.version(u, id, {{"data", plugin_data("function h() {}")}}).status, 404);
    EXPECT_EQ(l.version(u, "no-such-item", {{"data", plugin_data("function h() {}")}}).status, 404);
}

TEST(CommunityPublish, NewVersionNamesTextsAndPayload) {
    Live l(many_per_hour(), kToml);
    const User u = l.user("nel");
    const json first = l.published(u, body("preset", "Keep"));
    const std::string id = first["id"];
    // A null name counts as no name and keeps the current one. The changelog and the blobs have no
    // such null form: further down, null for either is refused with 422.
    auto v2 = l.version(u, id, {{"data", base_data("preset")}, {"name", nullptr}});
    ASSERT_EQ(v2.status, 200) << v2.body;
    EXPECT_EQ(json::parse(v2.body)["name"], "Keep");
    EXPECT_EQ(json::parse(v2.body)["version"], 2);
    EXPECT_EQ(l.text("SELECT changelog FROM community_versions WHERE item_id = ?1 AND version = 2", {id}), "");
    auto v3 = l.version(u, id, {{"data", base_data("preset")}, {"name", " Zephyrine "}});
    EXPECT_EQ(json::parse(v3.body)["name"], "Zephyrine");
    EXPECT_EQ(l.fts_hits("zephyrine"), 1);
    // The item's index entry is replaced along with the name. If the old entry had stayed, a
    // search for the former name would still find the item.
    EXPECT_EQ(l.fts_hits("keep"), 0);

    auto blank = l.version(u, id, {{"data", base_data("preset")}, {"name", "   "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(msg(blank), "name must be 1-120 characters");
    auto log = l.version(u, id, {{"data", base_data("preset")}, {"changelog", std::string(2001, 'x')}});
    EXPECT_EQ(msg(log), "text longer than 2000 characters");
    EXPECT_EQ(l.call("POST", "/api/community/items/" + id + "/versions", &u, R"({"data":{},"changelog":null})").status, 422);
    EXPECT_EQ(l.call("POST", "/api/community/items/" + id + "/versions", &u, R"({"data":{},"blobs":null})").status, 422);
    // The item's kind decides the payload rules.
    auto bad = l.version(u, id, {{"data", base_data("palette")}});
    EXPECT_EQ(bad.status, 400);
    // The payload is a valid palette, but a new version has no kind of its own and is measured by
    // the item's preset rules.
    EXPECT_EQ(msg(bad), "`preset` is required");
    // Three versions were accepted, and the refused requests in between have used up no number.
    EXPECT_EQ(l.count("SELECT MAX(version) FROM community_versions WHERE item_id = ?1", {id}), 3);
}

TEST(CommunityPublish, PluginVersionsWithoutReviewAreApprovedAndQuotaDefaults) {
    Live l(HeaderList{{"ZD_REVEV_COMMUNITY_PLUGIN_REVIEW", "0"}});
    const User u = l.user("ola");
    auto q = l.call("GET", "/api/community/me/quota", &u);
    ASSERT_EQ(q.status, 200);
    // Compared as text, so the order of the members is fixed too. With no toml text given, these
    // are the defaults: 104857600 bytes is 100 × 1024 × 1024, with 500 items and 20 publishes an
    // hour.
    EXPECT_EQ(q.body, R"({"used_bytes":0,"quota_bytes":104857600,"items":0,"max_items":500,"publishes_last_hour":0,"publish_per_hour":20,"blocked":false})");
    EXPECT_EQ(l.call("GET", "/api/community/me/quota", nullptr).status, 401);

    const json item = l.published(u, body("plugin", "Free"));
    EXPECT_EQ(item["status"], "public");
    const std::string id = item["id"];
    // Plants a waiting version so that the next request has something to clear. With review
    // switched off, a new plugin version takes effect at once and must leave none waiting.
    l.exec("UPDATE community_items SET pending_version = 1 WHERE id = ?1", {id});
    auto r = l.version(u, id, {{"data", plugin_data("function x() {}")}});
    const json v = json::parse(r.body);
    EXPECT_EQ(v["version"], 2);
    EXPECT_TRUE(v["pending_version"].is_null());
    EXPECT_EQ(l.text("SELECT review FROM community_versions WHERE item_id = ?1 AND version = 2", {id}), "approved");
}

// ---------------------------------------------------------------------------------------------
// Limits and quota

TEST(CommunityPublish, HourlyLimitBlockingAndVerifiedEmail) {
    Live l(HeaderList{{"ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR", "1"}, {"ZD_REVEV_REQUIRE_VERIFIED_EMAIL", "1"}});
    const User u = l.user("ria");
    const User root = l.user("root", true);
    // Users from Live::user have no verified address, so with this setting their first publish is
    // refused.
    auto unverified = l.publish(u, body("preset", "N"));
    EXPECT_EQ(unverified.status, 403);
    EXPECT_EQ(code(unverified), "email_unverified");
    EXPECT_EQ(msg(unverified), "verify your email address first");
    // Blocking is checked first.
    l.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 1)", {u.id});
    // The address is still unverified at this point. Getting the text about the block shows that
    // this check comes before the one for the email.
    auto blocked = l.publish(u, body("preset", "N"));
    EXPECT_EQ(blocked.status, 403);
    EXPECT_EQ(code(blocked), "forbidden");
    EXPECT_EQ(msg(blocked), "your account is blocked from publishing to the community library");
    EXPECT_TRUE(json::parse(l.call("GET", "/api/community/me/quota", &u).body)["blocked"].get<bool>());
    // The row stays and only its flag changes, so having an entry in community_authors does not by
    // itself block a user.
    l.exec("UPDATE community_authors SET blocked = 0 WHERE user_id = ?1", {u.id});
    l.exec("UPDATE users SET email_verified_at = 1 WHERE id IN (?1, ?2)", {u.id, root.id});

    const json item = l.published(u, body("preset", "N"));
    const std::string id = item["id"];
    auto limited = l.publish(u, body("preset", "N"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(msg(limited), "too many requests");
    const auto retry = std::stoll(limited.header("retry-after").value_or("0"));
    // The one allowed publish has just happened, so nearly the whole hour remains. The ten seconds
    // below 3600 give a slow machine room between the two requests.
    EXPECT_GE(retry, 3590);
    EXPECT_LE(retry, 3600);
    // The oldest version of the window leaves it in 30 seconds.
    const std::int64_t now = db::now_ms();
    // Makes the version 3,570,000 ms old in a window of 3,600,000 ms, which leaves 30,000 ms or 30
    // seconds. The lower bound of 28 allows for time passing before the request.
    l.exec("UPDATE community_versions SET created_at = ?1 WHERE item_id = ?2", {now - 3570000, id});
    // A new version draws on the same hourly allowance as a new item: this user's single publish
    // also stops the version.
    auto soon = l.version(u, id, {{"data", base_data("preset")}});
    EXPECT_EQ(soon.status, 429);
    const auto retry2 = std::stoll(soon.header("retry-after").value_or("0"));
    EXPECT_GE(retry2, 28);
    EXPECT_LE(retry2, 30);
    auto q = json::parse(l.call("GET", "/api/community/me/quota", &u).body);
    EXPECT_EQ(q["publishes_last_hour"], 1);
    EXPECT_EQ(q["publish_per_hour"], 1);
    // Moves the version to a full hour before the time read above. By the time the request is
    // handled it is at least that old and has left the window.
    l.exec("UPDATE community_versions SET created_at = ?1 WHERE item_id = ?2", {now - 3600000, id});
    EXPECT_EQ(l.version(u, id, {{"data", base_data("preset")}}).status, 200);
    // Administrators are limited like everyone.
    EXPECT_EQ(l.publish(root, body("preset", "A")).status, 201);
    EXPECT_EQ(l.publish(root, body("preset", "A")).status, 429);
}

// The configuration raises a limit of 0 to 1, so the gate itself is asked directly: without any
// version in the window there is no oldest one to wait for.
TEST(CommunityPublish, GateWithoutAnyAllowedPublishWaitsSixtySeconds) {
    test::TempDb t;
    const std::string uid = t.db.run_sync([](Tx& tx) { return routes::auth::insert_user(tx, "zed", "zed", std::nullopt, "x", false); });
    Config config = Config::defaults();
    // Set directly on the configuration object, which skips the loading step that would have
    // raised the value.
    config.community_publish_per_hour = 0;
    try {
        t.db.run_sync([&](Tx& tx) { routes::community::check_limits(tx, config, uid, 1, true); });
        ADD_FAILURE() << "the gate let a publish through";
    } catch (const ApiError& e) {
        // The fixed 60 seconds stands in for the usual calculation, which needs the time of the
        // oldest version in the window.
        EXPECT_EQ(e.status(), 429);
        EXPECT_EQ(e.retry_after(), 60u);
    }
    config.community_publish_per_hour = 1;
    // With a limit of 1 and no version stored, the same call passes, so the refusal above came
    // from the limit alone.
    EXPECT_NO_THROW(t.db.run_sync([&](Tx& tx) { routes::community::check_limits(tx, config, uid, 1, true); }));
}

// An author's versions may be read before the gate's transaction (beside the writing connection)
// and handed to it: an item counts what was read only while its versions are still the same, so
// the figures are those of the transaction whether what was read is missing, stale or current.
TEST(CommunityPublish, VersionsReadBeforeTheGateCountOnlyWhileStillTheItemsOwn) {
    test::TempDb t;
    const std::string uid = t.db.run_sync([](Tx& tx) { return routes::auth::insert_user(tx, "vera", "vera", std::nullopt, "x", false); });
    const std::int64_t now = db::now_ms();
    // Adds the bare item row without a version. The gate finds an author's items through
    // author_id, and the sizes and times come from the version rows added separately.
    auto item = [&](const std::string& id) {
        t.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, "
                    "updated_at) VALUES (?1, 'preset', ?2, ?1, 'MIT', 1, 'public', ?3, ?3)",
                    Params{id, uid, now});
        });
    };
    // Size and creation time are the two figures that matter to the gate: sizes are summed for the
    // quota and times are compared with the hour.
    auto version = [&](const std::string& id, std::int64_t number, std::int64_t size, std::int64_t at) {
        t.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO community_versions (item_id, version, name, data, blobs, size, sha256, created_at) "
                    "VALUES (?1, ?2, 'v', '{}', '[]', ?3, 'x', ?4)",
                    Params{id, number, size, at});
        });
    };
    item("a");
    item("b");
    version("a", 1, 1000, now - 20000);
    version("a", 2, 1000, now - 10000);
    version("b", 1, 500, now - 2 * 3600000);  // outside the hour
    // Reads both items in a transaction of its own and keeps the result, just as a caller would
    // before entering the gate's transaction.
    auto read_all = [&] {
        return t.db.run_sync([](Tx& tx) {
            routes::community::KnownVersions known;
            for (const char* id : {"a", "b"}) known.emplace(id, routes::community::read_item_versions(tx, id));
            return known;
        });
    };
    const routes::community::KnownVersions before = read_all();
    version("a", 3, 1000, now - 5000);  // published after the read
    const routes::community::KnownVersions after = read_all();
    // Lacks item b altogether, so the gate must take one item from what was read and fetch the
    // other itself.
    routes::community::KnownVersions partly = after;
    partly.erase("b");

    Config config = Config::defaults();
    config.community_publish_per_hour = 1000;
    config.community_quota_bytes = 4000;
    // Four states of the earlier reading: absent, outdated, current and incomplete. The expected
    // figures in the loop are the same for all of them.
    const struct {
        const char* what;
        const routes::community::KnownVersions* known;
    } cases[] = {{"nothing read", nullptr}, {"read before a version", &before}, {"read after it", &after},
                 {"one item read", &partly}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto q = t.db.run_sync([&](Tx& tx) { return routes::community::quota_tx(tx, config, uid, c.known); });
        // Three versions of a at 1000 and one of b at 500 make 3500. Trusting the outdated reading
        // would give 2500.
        EXPECT_EQ(q.used_bytes, 3500);
        // Only a's three versions fall within the hour. The one of b is two hours old and still
        // counts towards the bytes above.
        EXPECT_EQ(q.publishes_last_hour, 3);
        EXPECT_EQ(q.items, 2);
        // The gate refuses with the same figure: 3 500 and 600 are over the quota, 2 500 and 600 are not.
        try {
            t.db.run_sync([&](Tx& tx) { routes::community::check_limits(tx, config, uid, 600, false, c.known); });
            ADD_FAILURE() << "the gate let a version over the quota through";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 413);
            EXPECT_EQ(e.message(), "storage quota exceeded (3500 of 4000 bytes used, this publish needs 600)");
        }
        // 3500 + 500 is exactly 4000, and reaching the quota is allowed; only going past it is
        // refused.
        EXPECT_NO_THROW(t.db.run_sync([&](Tx& tx) { routes::community::check_limits(tx, config, uid, 500, false, c.known); }));
    }
}

TEST(CommunityPublish, ItemLimitAndStorageQuotaAtTheirEdges) {
    const std::int64_t len = static_cast<std::int64_t>(canonical(base_data("preset")).size());
    // The quota is derived from the payload's own length, so two presets fill it to the last byte:
    // 2 × 43 = 86.
    const std::int64_t quota = 2 * len;
    Live l(HeaderList{{"ZD_REVEV_COMMUNITY_QUOTA_BYTES", std::to_string(quota)}, {"ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR", "1000"}},
           std::string("community_max_items = 2\n"));
    const User u = l.user("qua");
    const json a = l.published(u, body("preset", "A"));
    const json b = l.published(u, body("preset", "B"));  // exactly at the quota
    // A third item breaks both limits, as no byte is left either. The text about the items shows
    // that their number is checked first.
    auto items = l.publish(u, body("preset", "C"));
    EXPECT_EQ(items.status, 413);
    EXPECT_EQ(code(items), "quota_exceeded");
    EXPECT_EQ(msg(items), "item limit reached (2 items)");
    // A new version adds no item, so the item limit does not apply and the bytes decide: 86 of 86
    // are used and 43 more are needed.
    auto bytes = l.version(u, a["id"], {{"data", base_data("preset")}});
    EXPECT_EQ(bytes.status, 413);
    EXPECT_EQ(code(bytes), "quota_exceeded");
    EXPECT_EQ(msg(bytes), "storage quota exceeded (" + std::to_string(quota) + " of " + std::to_string(quota) +
                              " bytes used, this publish needs " + std::to_string(len) + ")");
    auto q = l.call("GET", "/api/community/me/quota", &u);
    EXPECT_EQ(q.body, "{\"used_bytes\":" + std::to_string(quota) + ",\"quota_bytes\":" + std::to_string(quota) +
                          ",\"items\":2,\"max_items\":2,\"publishes_last_hour\":2,\"publish_per_hour\":1000,\"blocked\":false}");
    // Deleting frees the item slot but not the bytes.
    EXPECT_EQ(l.remove(u, a["id"]).status, 204);
    // With one of two item slots taken, the request now gets past the item limit and fails on the
    // bytes, which the deleted item's version still occupies.
    auto again = l.publish(u, body("preset", "C"));
    EXPECT_EQ(again.status, 413);
    EXPECT_EQ(msg(again).rfind("storage quota exceeded (", 0), 0u);
    EXPECT_EQ(json::parse(l.call("GET", "/api/community/me/quota", &u).body)["items"], 1);
}

// ---------------------------------------------------------------------------------------------
// Metadata patch and deletion

TEST(CommunityPublish, MetadataPatch) {
    Live l(many_per_hour());
    const User u = l.user("pat");
    const User other = l.user("oth");
    const User root = l.user("root", true);
    json b = body("preset", "Original");
    b["tags"] = {"one", "two"};
    const json item = l.published(u, b);
    const std::string id = item["id"];
    const auto before = l.count("SELECT updated_at FROM community_items WHERE id = ?1", {id});

    auto empty = l.patch(u, id, "{}");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(json::parse(empty.body)["name"], "Original");
    // Not strictly greater, because the patch may fall in the same millisecond as the publish.
    EXPECT_GE(l.count("SELECT updated_at FROM community_items WHERE id = ?1", {id}), before);

    // Covers the different meanings of a member: an empty summary clears the text, while a null
    // licence leaves the current one. In the description the line ending \r\n becomes \n and the
    // tab is kept.
    auto r = l.patch(u, id, R"({"name":" Quokka ","summary":"","description":"a\tb\r\nc","tags":["#Neon"],"license":null})");
    ASSERT_EQ(r.status, 200) << r.body;
    const json p = json::parse(r.body);
    EXPECT_EQ(p["name"], "Quokka");
    EXPECT_EQ(p["summary"], "");
    EXPECT_EQ(p["tags"], json({"neon"}));
    EXPECT_EQ(p["license"], "CC-BY-4.0");
    EXPECT_EQ(l.text("SELECT description FROM community_items WHERE id = ?1", {id}), "a\tb\nc");
    EXPECT_EQ(l.fts_hits("quokka"), 1);
    EXPECT_EQ(l.fts_hits("original"), 0);
    EXPECT_EQ(l.fts_hits("neon"), 1);
    // Tags are part of the search entry, so replacing them must also remove the old words from it.
    EXPECT_EQ(l.fts_hits("two"), 0);
    // An empty list removes the tags, in contrast to leaving the member out, which keeps them.
    EXPECT_EQ(json::parse(l.patch(u, id, R"({"tags":[]})").body)["tags"], json::array());
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_tags WHERE item_id = ?1", {id}), 0);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM audit WHERE action LIKE 'community.patch%'"), 0);

    // The second entry has two faults, a long summary and an unknown licence. Its expected text
    // fixes the order, with the summary checked before the licence.
    const std::vector<std::tuple<std::string, int, std::string>> refusals = {
        {R"({"name":"  "})", 400, "name must be 1-120 characters"},
        {R"({"summary":")" + std::string(281, 's') + R"(","license":"nope"})", 400, "text longer than 280 characters"},
        {R"({"license":"nope"})", 400, "unknown license"},
        {R"({"tags":["a b!"]})", 400, "invalid tag \"a-b!\" (letters, digits, - and _, at most 32 characters)"},
    };
    for (const auto& [text, status, message] : refusals) {
        SCOPED_TRACE(text);
        auto rr = l.patch(u, id, text);
        EXPECT_EQ(rr.status, status);
        EXPECT_EQ(msg(rr), message);
    }
    EXPECT_EQ(l.patch(u, id, R"({"name":"x","name":"y"})").status, 422);
    auto by_admin = l.patch(root, id, R"({"name":"x"})");
    EXPECT_EQ(by_admin.status, 403);
    EXPECT_EQ(msg(by_admin), "only the author can edit an item");
    EXPECT_EQ(l.patch(other, id, R"({"name":"x"})").status, 403);
    l.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", {id});
    // The same request got 403 while the item was public. Once hidden, it is reported as not found
    // to anyone who may not see it.
    EXPECT_EQ(l.patch(other, id, R"({"name":"x"})").status, 404);
    // Hiding does not stop the author from editing the metadata, although it does stop new
    // versions.
    EXPECT_EQ(l.patch(u, id, R"({"name":"x"})").status, 200);

    // A remix keeps to its parent's current licence.
    const json parent = l.published(other, body("preset", "Par", "CC-BY-NC-4.0"));
    json rb = body("preset", "Remix", "CC-BY-NC-4.0");
    rb["parent"] = {{"id", parent["id"]}, {"version", 1}};
    const std::string rid = l.published(u, rb)["id"];
    // Stricter terms than the parent's are allowed here: the NC parent accepts a remix under
    // NC-SA, but not one under plain CC-BY as tried next.
    EXPECT_EQ(l.patch(u, rid, R"({"license":"CC-BY-NC-SA-4.0"})").status, 200);
    auto refused = l.patch(u, rid, R"({"license":"CC-BY-4.0"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(msg(refused), "a remix of a CC-BY-NC-4.0 item cannot be licensed CC-BY-4.0");
    // Changes the parent's licence and deletes it in one step. The remix is still measured against
    // that row, so deletion does not release it from the parent's terms.
    l.exec("UPDATE community_items SET license = 'CC-BY-SA-4.0', status = 'deleted' WHERE id = ?1", {parent["id"].get<std::string>()});
    auto resend = l.patch(u, rid, R"({"license":"CC-BY-NC-SA-4.0"})");
    // Sending the licence the remix already has is checked like a new one, and it fails because
    // the parent's has changed since.
    EXPECT_EQ(msg(resend), "a remix of a CC-BY-SA-4.0 item cannot be licensed CC-BY-NC-SA-4.0");
    EXPECT_EQ(l.patch(u, rid, R"({"license":"CC-BY-SA-4.0"})").status, 200);
    // A patch without a licence never looks at the parent.
    EXPECT_EQ(l.patch(u, rid, R"({"summary":"s"})").status, 200);
}

TEST(CommunityPublish, SoftDeletion) {
    Live l(many_per_hour());
    const User u = l.user("del");
    const User other = l.user("oth");
    const User root = l.user("root", true);
    // A picture is used because it attaches a blob, so the check on community_blobs has a row that
    // could be lost.
    json b = body("picture", "Vanishing");
    b["tags"] = {"gone"};
    const std::string id = l.published(u, b)["id"];
    EXPECT_EQ(l.fts_hits("vanishing"), 1);
    auto foreign = l.remove(other, id);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(msg(foreign), "only the author or an administrator can delete an item");

    auto r = l.remove(u, id);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    // Deletion only changes the status and takes the item out of the search index. The version,
    // tag and blob rows remain, as the next checks show.
    EXPECT_EQ(l.text("SELECT status FROM community_items WHERE id = ?1", {id}), "deleted");
    EXPECT_EQ(l.fts_hits("vanishing"), 0);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_versions WHERE item_id = ?1", {id}), 1);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_tags WHERE item_id = ?1", {id}), 1);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM community_blobs WHERE item_id = ?1", {id}), 1);
    EXPECT_EQ(l.remove(u, id).status, 404);
    // An administrator can still reach a deleted item, and deleting it again succeeds. That is why
    // two audit entries are expected although the author's second attempt got 404.
    EXPECT_EQ(l.remove(root, id).status, 204);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM audit WHERE action = 'community.delete' AND target = ?1", {id}), 2);
    EXPECT_EQ(l.text("SELECT detail FROM audit WHERE action = 'community.delete' AND target = ?1", {id}), "NULL");

    const std::string hidden = l.published(u, body("preset", "Hid"))["id"];
    l.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", {hidden});
    // Someone who may not see the hidden item gets 404 and not the 403 given for a public one,
    // while its author can still delete it.
    EXPECT_EQ(l.remove(other, hidden).status, 404);
    EXPECT_EQ(l.remove(u, hidden).status, 204);
}

// ---------------------------------------------------------------------------------------------
// Thumbnail files of refused requests

TEST(CommunityPublish, RefusedRequestsLeaveNoThumbnailFile) {
    Live l(many_per_hour());
    const User u = l.user("thu");
    const User root = l.user("root", true);
    // Drawable stops, plus one the payload rules refuse (the drawing skips it).
    json bad = body("palette", "Bad");
    // The first two stops can be drawn, so a thumbnail is possible even though the request is
    // refused. This makes the case able to catch a file written too early.
    bad["data"]["stops"].push_back({{"pos", "x"}, {"color", "#123456"}});
    auto r = l.publish(u, bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(msg(r), "stop `pos` must be a number");
    // The pattern is valid and can be drawn, but its parent does not exist. The refusal therefore
    // comes from the remix rules and not from the payload.
    json remix = body("pattern", "R");
    remix["parent"] = {{"id", "missing"}, {"version", 1}};
    EXPECT_EQ(l.publish(u, remix).status, 404);
    EXPECT_EQ(l.blob_files(), 0u);
    // Looks for a thumbnail by its type and size in the blobs table, since a refused request must
    // not leave a row either.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM blobs WHERE content_type = 'image/png' AND size = 24676"), 0);

    const json item = l.published(u, body("palette", "Good"));
    EXPECT_EQ(l.blob_files(), 1u);
    const std::string id = item["id"];
    // The colours must differ from the published palette. Equal data would give the same hash and
    // the same file, and a thumbnail left by a refused request would not change the count.
    json other_colours = {{"data", {{"stops", {{{"pos", 0}, {"color", "#ff0000"}}}}}}};
    EXPECT_EQ(l.version(root, id, other_colours).status, 403);  // not the author
    l.exec("UPDATE community_items SET status = 'hidden' WHERE id = ?1", {id});
    EXPECT_EQ(l.version(u, id, other_colours).status, 403);  // hidden
    l.exec("UPDATE community_items SET status = 'public' WHERE id = ?1", {id});
    l.exec("INSERT INTO community_authors (user_id, blocked, updated_at) VALUES (?1, 1, 1)", {u.id});
    EXPECT_EQ(l.version(u, id, other_colours).status, 403);  // blocked
    // Checks the same for a new item, as the refusals just before it concern new versions.
    EXPECT_EQ(l.publish(u, body("pattern", "Blocked")).status, 403);
    EXPECT_EQ(l.blob_files(), 1u);
    l.exec("UPDATE community_authors SET blocked = 0 WHERE user_id = ?1", {u.id});
    auto ok = l.version(u, id, other_colours);
    ASSERT_EQ(ok.status, 200) << ok.body;
    // The new version adds its own thumbnail and the first version's file stays, which makes two.
    EXPECT_EQ(l.blob_files(), 2u);
    // The item's preview follows the new version, and the file it names must really exist on disk.
    const std::string sha = *l.text("SELECT preview_sha FROM community_items WHERE id = ?1", {id});
    EXPECT_TRUE(fs::is_regular_file(l.srv.data_dir() / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha));
}

// ---------------------------------------------------------------------------------------------
// API description

TEST(CommunityPublishDoc, OperationsAndSchemas) {
    // The ordered type keeps the members as they were written, so the comparisons by dump() below
    // also fix their order.
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    const auto& paths = doc["paths"];
    // Collects the documented status codes of an operation in the order of the document. The lists
    // are compared whole, so adding or dropping a documented status needs a change here as well.
    auto statuses = [](const nlohmann::ordered_json& op) {
        std::vector<std::string> out;
        for (auto& [k, v] : op["responses"].items()) out.push_back(k);
        return out;
    };
    const auto& publish = paths["/api/community/items"]["post"];
    EXPECT_EQ(publish["operationId"], "publish");
    EXPECT_EQ(publish["tags"].dump(), R"(["community"])");
    EXPECT_EQ(publish["security"].dump(), R"([{"bearer":[]}])");
    EXPECT_EQ(statuses(publish), (std::vector<std::string>{"201", "400", "403", "413", "429"}));
    EXPECT_FALSE(publish.contains("summary"));
    EXPECT_EQ(publish["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/PublishReq");
    const auto& nv = paths["/api/community/items/{id}/versions"]["post"];
    EXPECT_EQ(nv["operationId"], "new_version");
    EXPECT_EQ(statuses(nv), (std::vector<std::string>{"200", "403", "429"}));
    EXPECT_EQ(nv["parameters"].dump(), R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}}])");
    const auto& item = paths["/api/community/items/{id}"];
    EXPECT_EQ(item["patch"]["operationId"], "patch_item");
    EXPECT_EQ(statuses(item["patch"]), (std::vector<std::string>{"200", "403"}));
    EXPECT_EQ(item["delete"]["operationId"], "delete_item");
    // The empty description is expected as such, and comparing the whole object also rules out a
    // content entry for the 204.
    EXPECT_EQ(item["delete"]["responses"]["204"].dump(), R"({"description":""})");
    const auto& quota = paths["/api/community/me/quota"]["get"];
    EXPECT_EQ(quota["operationId"], "quota");
    EXPECT_EQ(statuses(quota), (std::vector<std::string>{"200"}));
    EXPECT_FALSE(quota.contains("parameters"));

    const auto& s = doc["components"]["schemas"];
    EXPECT_EQ(s["PublishReq"]["required"].dump(), R"(["kind","name","license","data"])");
    // The parent may be null or a reference, which agrees with its absence from the required list
    // above.
    EXPECT_EQ(s["PublishReq"]["properties"]["parent"].dump(),
              R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ParentReq","description":"Remix/fork of this item version."}]})");
    EXPECT_EQ(s["ParentReq"]["required"].dump(), R"(["id","version"])");
    EXPECT_EQ(s["NewVersionReq"]["required"].dump(), R"(["data"])");
    EXPECT_FALSE(s["PatchReq"].contains("required"));
    // Null is a documented value for the tags of a patch, where every member may be left out; that
    // is why the schema has no required list at all.
    EXPECT_EQ(s["PatchReq"]["properties"]["tags"]["type"].dump(), R"(["array","null"])");
    EXPECT_EQ(s["Quota"]["required"].dump(),
              R"(["used_bytes","quota_bytes","items","max_items","publishes_last_hour","publish_per_hour","blocked"])");
    // Compared as text, so format and minimum must appear in this order too.
    EXPECT_EQ(s["Quota"]["properties"]["max_items"].dump(), R"({"type":"integer","format":"int32","minimum":0})");
    EXPECT_TRUE(s.contains("CommunityItem"));
    EXPECT_TRUE(s.contains("ErrorBody"));
}

}  // namespace
}  // namespace zd
