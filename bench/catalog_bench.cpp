// Catalogue read benchmark client (not a test).
//
//   catalog_bench fill DB_FILE N           stores N public catalogue items (rows, full-text rows,
//                                          tags) and 1000 authors directly (server stopped)
//   catalog_bench run HOST:PORT DB_FILE [PER_ROUND [ROUNDS [DIRECT]]]
//                                          search and listing through the API over one keep-alive
//                                          connection, alternated (unless DIRECT is 0) with the
//                                          listing's first statements run directly on DB_FILE
//                                          with SQLite, in the same run
//
// The direct statements are the listing's own texts (relevance and general query, then the count),
// so the comparison isolates what the HTTP layer, the connection hand-off and the JSON writing cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_conn.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Keeps the fraction, so 1500 microseconds come out as 1.5 rather than being cut to whole
// milliseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::Answer;
using bench::Conn;

// Takes its own copy to sort, so the caller's samples keep their order. It picks the sample at
// rank p times the count: with 600 samples and p = 0.5 that is index 300. The cap at the last
// index keeps p = 1 in range, and an empty list gives 0.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Accepts the good results of every kind of call made here: OK from open, exec and prepare, DONE
// or ROW from a step. Anything else becomes an exception carrying the step's label and SQLite's
// own message, which main prints before exiting with 1.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A vocabulary of 8000 made-up words; words are drawn with a skew (a few common, most rare), as in
// real titles and descriptions.
const char* const kSyllables[] = {"ne", "on", "glo", "lan", "ter", "em", "ber", "fro", "st", "au", "ro", "ra", "pul",
                                  "se", "dri", "ft", "spi", "co", "ba", "vel", "vet", "pri", "sm", "qua"};
// Taken from the array, so adding a syllable changes the vocabulary and needs no edit here. It is
// 24 now.
constexpr int kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
constexpr int kWordCount = 8000;
// Reads i as a number in base 24, lowest digit first, with one syllable per digit. Words below 576
// (24 * 24) have two syllables and the rest have three: word 0 is "nene" and word 600 is "neonon".
// No syllable is shorter than two letters, so a word has at least four.
std::string vocab_word(int i) {
    std::string w = kSyllables[i % kSyllableCount];
    w += kSyllables[(i / kSyllableCount) % kSyllableCount];
    if (i >= kSyllableCount * kSyllableCount) w += kSyllables[(i / (kSyllableCount * kSyllableCount)) % kSyllableCount];
    return w;
}
template <class R>
std::string skewed_word(R& rng) {
    // Cubing a uniform draw pushes it towards 0, which makes low word numbers common. A draw of
    // 0.5 gives word 1000, so half of all draws fall on the first 1000 words, and about 5 % of
    // them (u below 0.05) give word 0.
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return vocab_word(static_cast<int>(kWordCount * u * u * u) % kWordCount);
}
const char* const kKinds[] = {"pattern", "palette", "picture", "rig", "profile", "preset", "script", "plugin", "show"};

int fill(const std::string& file, long n) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    // Everything up to the COMMIT below is one transaction, so the inserts do not each pay for a
    // commit of their own, and a run that stops early leaves no half-filled catalogue. With
    // synchronous off, SQLite does not wait for the disk.
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db, "begin");
    // The seed is fixed, so the same build with the same N draws the same catalogue again and runs
    // stay comparable.
    std::mt19937 rng(7);
    auto word = [&] { return skewed_word(rng); };
    sqlite3_stmt* user = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO users (id, username, display_name, pw_hash, created_at) VALUES (?1, ?1, "
                             "?1, 'x', 1)",
                             -1, &user, nullptr),
          db, "prepare user");
    // The ids author0 to author999 must cover what the item loop draws with rng() % 1000, because
    // the listing joins each item to its user and an item without one would drop out. Parameter ?1
    // fills id, username and display name alike.
    for (int a = 0; a < 1000; ++a) {
        std::string id = "author" + std::to_string(a);
        sqlite3_bind_text(user, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(user), db, "user");
        sqlite3_reset(user);
    }
    sqlite3_stmt *item = nullptr, *fts = nullptr, *tag = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO community_items (id, kind, author_id, name, summary, description, license, "
                             "tags, version, status, likes, downloads, remixes, size, created_at, updated_at) VALUES "
                             "(?1, ?2, ?3, ?4, ?5, ?6, 'CC-BY-4.0', ?7, 1, 'public', ?8, ?9, ?10, 100, ?11, ?11)",
                             -1, &item, nullptr),
          db, "prepare item");
    // Gives the full-text row the rowid of the item inserted just before it, which is how the
    // search joins the two tables. It must therefore run straight after the item insert and before
    // the tag inserts, since those would change last_insert_rowid().
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO community_fts (rowid, name, summary, description, tags, author) VALUES "
                             "(last_insert_rowid(), ?1, ?2, ?3, ?4, ?5)",
                             -1, &fts, nullptr),
          db, "prepare fts");
    check(sqlite3_prepare_v2(db, "INSERT INTO community_tags (item_id, tag) VALUES (?1, ?2)", -1, &tag, nullptr), db,
          "prepare tag");
    const long long base = 1'700'000'000'000LL;
    // One pass stores one item: its row, then its full-text row, then its one or two tags.
    for (long i = 0; i < n; ++i) {
        const std::string id = "item" + std::to_string(i);
        const std::string author = "author" + std::to_string(rng() % 1000);
        const std::string name = word() + " " + word();
        const std::string summary = word() + " " + word() + " " + word();
        std::string description;
        for (int w = 0; w < 20; ++w) description += word() + " ";
        const std::string t1 = word(), t2 = word();
        // Plain concatenation gives valid JSON here because vocabulary words consist of letters
        // only and need no escaping.
        const std::string tags_json = "[\"" + t1 + "\",\"" + t2 + "\"]";
        sqlite3_bind_text(item, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        // The 9 must equal the number of entries in kKinds. The names are string literals that
        // live as long as the program, so SQLite may keep the pointer instead of copying the text.
        sqlite3_bind_text(item, 2, kKinds[rng() % 9], -1, SQLITE_STATIC);
        sqlite3_bind_text(item, 3, author.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 4, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 5, summary.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 6, description.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 7, tags_json.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(item, 8, rng() % 500);
        sqlite3_bind_int64(item, 9, rng() % 5000);
        sqlite3_bind_int64(item, 10, rng() % 20);
        // Items are one minute apart in milliseconds, so item 3 is dated 180000 after the base. A
        // higher number is newer, and no two items of a run share a creation time.
        sqlite3_bind_int64(item, 11, base + static_cast<long long>(i) * 60000);
        check(sqlite3_step(item), db, "item");
        // A stepped statement has to be reset before it can be bound again for the next item.
        sqlite3_reset(item);
        // The full-text row takes the tags as plain words, while the item row holds them as a JSON
        // array.
        const std::string fts_tags = t1 + " " + t2;
        sqlite3_bind_text(fts, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fts, 2, summary.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fts, 3, description.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fts, 4, fts_tags.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fts, 5, author.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(fts), db, "fts");
        sqlite3_reset(fts);
        for (const auto* t : {&t1, &t2}) {
            // Both tags may be the same word, which is likely with the skewed draw. The second one
            // is then left out, so an item has one row per distinct tag and counts once in the tag
            // cloud.
            if (t == &t2 && t2 == t1) break;
            sqlite3_bind_text(tag, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(tag, 2, t->c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(tag), db, "tag");
            sqlite3_reset(tag);
        }
    }
    // All statements are finalized before the close, because sqlite3_close refuses to close a
    // connection that still has open ones.
    sqlite3_finalize(user);
    sqlite3_finalize(item);
    sqlite3_finalize(fts);
    sqlite3_finalize(tag);
    // After the commit the checkpoint moves the write-ahead log into the database file and cuts
    // the log to zero length, so later readers find the data in the main file.
    check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    std::printf("stored %ld items\n", n);
    return 0;
}

// The listing's statements, as the server runs them.
const std::string kSelect =
    "SELECT i.id, i.kind, i.name, i.summary, i.license, i.tags, i.version, i.author_id, u.username, "
    "u.display_name, i.parent_id, i.parent_version, CASE WHEN p.status = 'public' THEN p.name END, "
    "pu.username, i.status, i.status_reason, i.likes, i.downloads, i.remixes, i.preview_sha, "
    "i.preview_json, i.size, i.created_at, i.updated_at, i.description, COALESCE(a.blocked, 0), "
    "u.disabled, EXISTS (SELECT 1 FROM community_likes l WHERE l.item_id = i.id AND l.user_id = "
    ":viewer), CASE WHEN i.author_id = :viewer THEN i.pending_version END, i.pending_version FROM "
    "community_items i JOIN users u ON u.id = i.author_id LEFT JOIN community_authors a ON "
    "a.user_id = i.author_id LEFT JOIN community_items p ON p.id = i.parent_id LEFT JOIN users pu "
    "ON pu.id = p.author_id";
// Two cases chosen by :mine. With 1 the viewer sees their own items in any state but deleted; with
// 0, the case bound below, only public items of authors who are neither disabled nor blocked.
// COALESCE counts an author without a community_authors row as not blocked. The text relies on the
// aliases i, u and a of the query around it.
const std::string kVisible =
    "((:mine = 1 AND i.author_id = :viewer AND i.status != 'deleted') OR (:mine = 0 AND i.status = 'public' AND "
    "u.disabled = 0 AND COALESCE(a.blocked, 0) = 0))";
// A NULL parameter switches its filter off. Direct::run leaves all four unbound, so these
// conditions are evaluated but let every row through.
const std::string kFilters =
    " AND (:kind IS NULL OR i.kind = :kind) AND (:tag IS NULL OR EXISTS (SELECT 1 FROM community_tags ct WHERE "
    "ct.item_id = i.id AND ct.tag = :tag)) AND (:license IS NULL OR i.license = :license) AND (:author IS NULL OR "
    "u.username = :author)";
// Same convention: a NULL :q means no search. The subquery yields only rowids, so the general
// query and the count can use it without joining the full-text table.
const std::string kText = " AND (:q IS NULL OR i.rowid IN (SELECT rowid FROM community_fts WHERE community_fts MATCH :q))";
// bm25 returns smaller values for better matches, so the ascending order puts the best first. The
// weights apply to the full-text columns in turn, a hit in the first counting ten times one in the
// third. Equal ranks fall back to the newest item, then to the rowid, which keeps pages stable.
const std::string kRelevance = kSelect + " JOIN community_fts f ON f.rowid = i.rowid WHERE community_fts MATCH :q AND " +
                               kVisible + kFilters +
                               " ORDER BY bm25(community_fts, 10.0, 4.0, 1.0, 6.0, 2.0), i.created_at DESC, i.rowid "
                               "DESC LIMIT :limit OFFSET :offset";
// A CASE whose sort is not chosen gives NULL for every row, so that key ties and the next one
// decides; 'new' thus falls through to created_at. For 'popular' the score shrinks with age in
// days: 10 likes, 50 downloads and 2 remixes after 3 days give (30 + 50 + 10) / (3 + 2) = 18.
const std::string kGeneral =
    kSelect + " WHERE " + kVisible + kFilters + kText +
    " ORDER BY CASE WHEN :sort = 'top' THEN i.likes END DESC, CASE WHEN :sort = 'downloads' THEN i.downloads END "
    "DESC, CASE WHEN :sort = 'popular' THEN (i.likes * 3 + i.downloads + i.remixes * 5) * 1.0 / ((:now - "
    "i.created_at) / 86400000.0 + 2.0) END DESC, CASE WHEN :sort IN ('top', 'downloads') THEN i.downloads END DESC, "
    "i.created_at DESC, i.rowid DESC LIMIT :limit OFFSET :offset";
// Built from the same conditions as the page queries, so the total covers just the rows that
// paging could reach. It drops the joins that only supply output columns.
const std::string kCount =
    "SELECT COUNT(*) FROM community_items i JOIN users u ON u.id = i.author_id LEFT JOIN community_authors a ON "
    "a.user_id = i.author_id WHERE " +
    kVisible + kFilters + kText;

// The tag cloud's statement.
const std::string kTags =
    "SELECT ct.tag, COUNT(*) AS n FROM community_tags ct JOIN community_items i ON i.id = ct.item_id JOIN users u "
    "ON u.id = i.author_id LEFT JOIN community_authors a ON a.user_id = i.author_id WHERE i.status = 'public' AND "
    "u.disabled = 0 AND COALESCE(a.blocked, 0) = 0 AND (?1 IS NULL OR i.kind = ?1) GROUP BY ct.tag ORDER BY n "
    "DESC, ct.tag LIMIT 100";

// Owns one connection and its four statements. They are prepared once in the constructor, so the
// timed calls measure binding and stepping but no SQL parsing.
struct Direct {
    sqlite3* db = nullptr;
    sqlite3_stmt *rel = nullptr, *gen = nullptr, *cnt = nullptr, *tags = nullptr;
    explicit Direct(const std::string& file) {
        // Read-only and without the create flag: the benchmark cannot change the data, and a
        // missing file is an error instead of a new empty database.
        check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
        check(sqlite3_prepare_v2(db, kRelevance.c_str(), -1, &rel, nullptr), db, "prepare relevance");
        check(sqlite3_prepare_v2(db, kGeneral.c_str(), -1, &gen, nullptr), db, "prepare general");
        check(sqlite3_prepare_v2(db, kCount.c_str(), -1, &cnt, nullptr), db, "prepare count");
        check(sqlite3_prepare_v2(db, kTags.c_str(), -1, &tags, nullptr), db, "prepare tags");
    }
    // The statements go first, since the connection cannot close while they exist.
    ~Direct() {
        sqlite3_finalize(rel);
        sqlite3_finalize(gen);
        sqlite3_finalize(cnt);
        sqlite3_finalize(tags);
        sqlite3_close(db);
    }
    // The kind parameter ?1 is never bound and so stays NULL, which counts tags over all kinds.
    // The statement's own limit keeps the result to 100 rows at most.
    long run_tags() {
        sqlite3_reset(tags);
        long rows = 0;
        while (sqlite3_step(tags) == SQLITE_ROW) ++rows;
        return rows;
    }
    // Binds by name and quietly skips a name the statement lacks, so the same calls serve
    // statements with different parameters: the count has no :sort, for example. A null pointer
    // binds SQL NULL, which turns the matching filter off.
    static void bind(sqlite3_stmt* st, const char* name, const std::string* text) {
        int i = sqlite3_bind_parameter_index(st, name);
        if (i == 0) return;
        if (text) sqlite3_bind_text(st, i, text->c_str(), -1, SQLITE_TRANSIENT);
        else sqlite3_bind_null(st, i);
    }
    static void bind_int(sqlite3_stmt* st, const char* name, long long v) {
        if (int i = sqlite3_bind_parameter_index(st, name)) sqlite3_bind_int64(st, i, v);
    }
    // Steps through the page (reading every column, as the mapper does) and the count.
    long run(sqlite3_stmt* page, const std::string* q, const std::string& sort, long long now) {
        const std::string empty;
        for (sqlite3_stmt* st : {page, cnt}) {
            sqlite3_reset(st);
            // A reset keeps the old bindings. Clearing them returns the filters that are not set
            // below to NULL, which is their off state.
            sqlite3_clear_bindings(st);
            bind(st, ":viewer", &empty);
            bind_int(st, ":mine", 0);
            bind(st, ":q", q);
            bind(st, ":sort", &sort);
            bind_int(st, ":now", now);
            bind_int(st, ":limit", 24);
            bind_int(st, ":offset", 0);
        }
        long rows = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
            // Fetching each column makes SQLite decode the whole row, so the direct side also pays
            // for reading the values.
            for (int c = 0; c < sqlite3_column_count(page); ++c) sqlite3_column_text(page, c);
            ++rows;
        }
        long total = -1;
        if (sqlite3_step(cnt) == SQLITE_ROW) total = sqlite3_column_int64(cnt, 0);
        // Page rows plus total, such as 24 + 5000 = 5024. The sum only shows that both statements
        // were stepped, and the caller ignores it.
        return rows + total;
    }
};

// Milliseconds per call, one entry for each measured request. The direct list stays empty when
// DIRECT is 0.
struct Series {
    std::vector<double> api, direct;
};

void report(const char* name, const Series& s) {
    // Calls per second of time spent inside the calls: 600 calls taking 300 ms in total give 2000.
    // Time between calls does not count, and an empty list gives 0.
    auto rate = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum > 0 ? 1000.0 * static_cast<double>(v.size()) / sum : 0;
    };
    const double api_rate = rate(s.api), direct_rate = rate(s.direct);
    if (s.direct.empty()) {
        std::printf("%-28s API p50 %7.3f ms p99 %7.3f ms %8.0f req/s\n", name, pct(s.api, 0.5), pct(s.api, 0.99), api_rate);
        return;
    }
    // The last figure is the API rate as a share of the direct rate: 2000 against 4000 requests
    // per second prints 50.0 %.
    std::printf("%-28s API p50 %7.3f ms p99 %7.3f ms %8.0f req/s | direct p50 %7.3f ms p99 %7.3f ms %8.0f q/s | API/direct "
                "%5.1f %%\n",
                name, pct(s.api, 0.5), pct(s.api, 0.99), api_rate, pct(s.direct, 0.5), pct(s.direct, 0.99), direct_rate,
                100.0 * api_rate / direct_rate);
}

int run(const std::string& addr, const std::string& file, int per_round, int rounds, bool direct) {
    auto colon = addr.rfind(':');
    const std::string host = addr.substr(0, colon);
    const int port = std::atoi(addr.c_str() + colon + 1);
    std::unique_ptr<Conn> c;
    // Opened and prepared even when DIRECT is 0, so the database file must exist and hold the
    // tables in either case.
    Direct d(file);
    // One generator feeds both sides in turn. They search for different words drawn from the same
    // distribution, so only the figures over many calls compare, not single calls.
    std::mt19937 rng(11);
    // Uses the system clock because the popularity formula subtracts created_at, which is in
    // milliseconds since the epoch; the steady clock has no such origin. It is read once, so all
    // direct calls rank with the same age.
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    struct Kind {
        const char* name;
        bool search;
        const char* sort;
    };
    // Kind 1 adds a prefix of a second word; kind 2 always searches for the most common word; the
    // last kind is the tag cloud.
    const Kind kinds[] = {{"search (relevance, 1 word)", true, "relevance"},
                          {"search (relevance, 2 words)", true, "relevance"},
                          {"search (common word)", true, "relevance"},
                          {"listing new", false, "new"},
                          {"listing popular", false, "popular"},
                          {"listing top", false, "top"},
                          {"listing downloads", false, "downloads"},
                          {"tag cloud", false, ""}};
    // The loop below picks out kinds by position: 1, 2 and this last one. A new kind belongs
    // between the searches and the tag cloud, or those numbers must change with it.
    const std::size_t tag_kind = std::size(kinds) - 1;
    std::vector<Series> series(std::size(kinds));
    for (int round = 0; round < rounds + 1; ++round) {  // round 0 warms the caches
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            // Side 0 is the API and side 1 the direct statements. Their batches follow each other
            // for each kind, so a slow drift of the machine touches both alike.
            for (int side = 0; side < (direct ? 2 : 1); ++side) {
                // A new connection per batch: an idle keep-alive connection is closed after 30 s.
                if (side == 0) c = std::make_unique<Conn>(host, port);
                for (int i = 0; i < per_round; ++i) {
                    std::string words = k == 2 ? vocab_word(0) : skewed_word(rng);
                    std::string target = "/api/community/items?sort=" + std::string(kinds[k].sort);
                    // The quotes make the word a full-text string that cannot be read as an
                    // operator, and the star after them matches any word that begins with it.
                    std::string match = "\"" + words + "\"*";
                    if (k == 1) {
                        const std::string second = skewed_word(rng);
                        // Only the first three letters are sent, so "neonon" is searched as "neo".
                        // The plus sign stands for a space in a query string, and in the match
                        // text two terms side by side must both occur.
                        target += "&q=" + words + "+" + second.substr(0, 3);
                        match += " \"" + second.substr(0, 3) + "\"*";
                    } else if (kinds[k].search) {
                        target += "&q=" + words;
                    }
                    // Replaces the target built above. The word was still drawn, which does no
                    // harm beyond moving the generator on.
                    if (k == tag_kind) target = "/api/community/tags";
                    // Starts only after the strings are built, so making up the query is not
                    // charged to either side.
                    const auto t0 = Clock::now();
                    if (side == 1 && k == tag_kind) {
                        d.run_tags();
                    } else if (side == 0) {
                        Answer a = c->call("GET", target);
                        if (a.status != 200) throw std::runtime_error(target + ": " + std::to_string(a.status) + " " + a.body);
                    } else {
                        // Searches use the relevance statement with the match text. Listings use
                        // the general one with a null :q, which leaves the text filter off.
                        d.run(kinds[k].search ? d.rel : d.gen, kinds[k].search ? &match : nullptr, kinds[k].sort, now);
                    }
                    const double t = ms(Clock::now() - t0);
                    // Round 0 is run but not recorded. With the defaults this leaves 3 rounds of
                    // 200, or 600 samples per kind and side.
                    if (round > 0) (side == 0 ? series[k].api : series[k].direct).push_back(t);
                }
            }
        }
    }
    for (std::size_t k = 0; k < std::size(kinds); ++k) report(kinds[k].name, series[k]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "fill") == 0) return fill(argv[2], std::atol(argv[3]));
        // The optional arguments default to 200 calls per batch, 3 measured rounds and the direct
        // side on. The program exits with 0 on success, 1 after an exception and 2 for a wrong
        // command line.
        if (argc >= 4 && std::strcmp(argv[1], "run") == 0)
            return run(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 200, argc > 5 ? std::atoi(argv[5]) : 3,
                       argc > 6 ? std::atoi(argv[6]) != 0 : true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "catalog_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: catalog_bench fill DB N | run HOST:PORT DB [PER_ROUND [ROUNDS [DIRECT]]]\n");
    return 2;
}
