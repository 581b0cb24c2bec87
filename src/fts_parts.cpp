/*
 * Carries the inputs of SQLite's bm25 out of a full-text query as a blob of 8-byte values, and
 * turns such blobs back into numbers and a score. register_parts hooks parts into a connection;
 * parse_row and parse_totals read its answer through Reader, and a Scorer built from the totals
 * then scores the rows. The layout has no version mark and uses the machine's byte order, so a
 * change in what parts writes needs the same change in read_row and parse_totals. Phrases are
 * matched by position throughout.
 */
#include "fts_parts.hpp"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace zd::fts {

namespace {

// Called by xQueryPhrase once per matching row, with the counter as user data. Any other return
// value would end that query early.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
    ++*static_cast<sqlite3_int64*>(user);
    return SQLITE_OK;
}

// zd_bm25_parts(table, weight..., totals): the row's phrase frequencies, weighted by column as
// bm25 weights them, and its size; with totals = 1 also the table's row and token counts and the
// rows holding each phrase (what bm25 reads once per statement).
void parts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n, sqlite3_value** args) {
    if (n < 1) {
        sqlite3_result_error(ctx, "zd_bm25_parts: the totals flag is missing", -1);
        return;
    }
    const int weights = n - 1;
    const bool totals = sqlite3_value_int(args[n - 1]) != 0;
    const std::int64_t phrases = api->xPhraseCount(fts);
    if (phrases < 0 || static_cast<std::size_t>(phrases) > kMaxPhrases) {
        sqlite3_result_error(ctx, "zd_bm25_parts: too many phrases", -1);
        return;
    }
    std::array<double, kMaxPhrases> freq{};
    int inst = 0;
    int rc = api->xInstCount(fts, &inst);
    for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
        int phrase = 0, col = 0, off = 0;
        rc = api->xInst(fts, i, &phrase, &col, &off);
        // A column without a weight counts as 1.0. With weights 10 and 5, two instances in column
        // 0 and one in column 2 give 10 + 10 + 1 = 21.
        if (rc == SQLITE_OK) freq[static_cast<std::size_t>(phrase)] += weights > col ? sqlite3_value_double(args[col]) : 1.0;
    }
    int size = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &size);
    // The row part: phrases, tokens, one frequency per phrase; then rows, tokens, one hit count
    // per phrase.
    std::array<char, 8 * (4 + 2 * kMaxPhrases)> buf;
    // Two phrases take 2 + 2 = 4 values, 32 bytes, or 64 with totals; eight phrases with totals
    // fill all 160 bytes, which is why the phrase limit is checked first.
    std::size_t len = 0;
    auto put = [&](const void* p) {
        std::memcpy(buf.data() + len, p, 8);
        len += 8;
    };
    const std::int64_t tokens = size;
    put(&phrases);
    put(&tokens);
    for (std::int64_t i = 0; i < phrases; ++i) put(&freq[static_cast<std::size_t>(i)]);
    // Each phrase costs a query of its own here, so the totals are made only on request.
    if (totals && rc == SQLITE_OK) {
        sqlite3_int64 rows = 0, all = 0;
        rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &all);
        put(&rows);
        put(&all);
        for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
            sqlite3_int64 hits = 0;
            rc = api->xQueryPhrase(fts, i, &hits, &count_row);
            put(&hits);
        }
    }
    // One check serves all the steps above: after a failure the buffer may hold unfinished values,
    // and it is dropped here.
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as the buffer ends with this call.
    sqlite3_result_blob64(ctx, buf.data(), len, SQLITE_TRANSIENT);
}

// Takes 8-byte values off the front. A short read yields zero and clears ok, which stays cleared,
// so callers may read several values and check once.
struct Reader {
    std::string_view b;
    bool ok = true;
    template <class T>
    T next() {
        T v{};
        if (b.size() < 8) {
            ok = false;
            return v;
        }
        std::memcpy(&v, b.data(), 8);
        b.remove_prefix(8);
        return v;
    }
};

// Leaves the reader just past the row part, where parse_totals goes on.
std::optional<RowParts> read_row(Reader& r) {
    const auto phrases = r.next<std::int64_t>();
    // Checked before the loop, since the count indexes the fixed freq array.
    if (!r.ok || phrases < 0 || static_cast<std::size_t>(phrases) > kMaxPhrases) return std::nullopt;
    RowParts row;
    row.phrases = static_cast<std::uint32_t>(phrases);
    row.tokens = r.next<std::int64_t>();
    for (std::int64_t i = 0; i < phrases; ++i) row.freq[static_cast<std::size_t>(i)] = r.next<double>();
    if (!r.ok) return std::nullopt;
    return row;
}

}  // namespace

bool register_parts(sqlite3* conn) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return false;
    // SQLite hands the pointer over only under this exact type name; fts5() then stores its API in
    // it. Without the module it stays null, which is tested below instead of the step's result.
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (!api || api->iVersion < 2) return false;
    return api->xCreateFunction(api, std::string(kPartsFunction).c_str(), nullptr, &parts, nullptr) == SQLITE_OK;
}

// Bytes after the row part are ignored, so a blob with totals is accepted too.
std::optional<RowParts> parse_row(std::string_view blob) {
    Reader r{blob};
    return read_row(r);
}

std::optional<Totals> parse_totals(std::string_view blob) {
    Reader r{blob};
    const auto row = read_row(r);
    if (!row) return std::nullopt;
    Totals t;
    t.rows = r.next<std::int64_t>();
    t.tokens = r.next<std::int64_t>();
    for (std::uint32_t i = 0; i < row->phrases; ++i) t.hits.push_back(r.next<std::int64_t>());
    // The blob must end exactly here; one made without totals runs short and gives nothing.
    if (!r.ok || !r.b.empty()) return std::nullopt;
    return t;
}

// The arithmetic below is bm25's (SQLite's fts5 auxiliary functions), in its order of operations
// and without contracting multiply-adds, so that every value rounds as SQLite's does.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

Scorer::Scorer(const Totals& t) {
    avgdl = static_cast<double>(t.tokens) / static_cast<double>(t.rows);
    for (std::int64_t hits : t.hits) {
        double v = std::log((static_cast<double>(t.rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
        // A phrase held by half the rows or more would get a zero or negative weight; this keeps
        // its matches counting slightly. Of 10 rows, 1 hit gives log(9.5 / 1.5), about 1.85, while
        // 8 hits give log(2.5 / 8.5), below zero, so 1e-6.
        if (v <= 0.0) v = 1e-6;
        idf.push_back(v);
    }
}

// Negated, so better matches are smaller and ascending order puts them first. One instance of
// weight 1 in a row of average size gives 2.2 / 2.2, so the phrase adds just its IDF.
double Scorer::score(const RowParts& row) const {
    const double k1 = 1.2;
    const double b = 0.75;
    const double d = static_cast<double>(row.tokens);
    double sum = 0.0;
    for (std::size_t i = 0; i < idf.size() && i < row.phrases; ++i)
        sum += idf[i] * ((row.freq[i] * (k1 + 1.0)) / (row.freq[i] + k1 * (1 - b + b * d / avgdl)));
    return -1.0 * sum;
}

#pragma GCC pop_options

}  // namespace zd::fts
