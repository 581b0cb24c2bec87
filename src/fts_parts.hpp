// The inputs of SQLite's full-text relevance (bm25) for one row, and the score made from them.
//
// bm25 of a row depends on the row's own weighted phrase frequencies and token count, and on the
// whole table (row count, token count, rows holding each phrase). A search kept in memory keeps
// each matching row's own inputs, which change only when that row does, and asks SQLite again only
// for the changed rows and the table's totals; the score is then computed here with bm25's own
// arithmetic, operation for operation, so it is the same double SQLite answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct sqlite3;

namespace zd::fts {

// The auxiliary function's name: zd_bm25_parts(table, weight..., totals). Its answer is a blob
// read by parse_row (and, when `totals` is 1, parse_totals).
inline constexpr std::string_view kPartsFunction = "zd_bm25_parts";

// Registers the auxiliary function on the connection; false when the full-text module is missing.
bool register_parts(sqlite3* conn);

// Most phrases a kept search has: the listing's match expressions have at most 8 pieces. Held in
// place, so that a search of 100 000 rows costs no allocation per row.
inline constexpr std::size_t kMaxPhrases = 8;

struct RowParts {
    std::int64_t tokens = 0;  // the row's size in tokens, all columns
    std::uint32_t phrases = 0;
    std::array<double, kMaxPhrases> freq{};  // per phrase: the weights of its instances in the row, summed
};
struct Totals {
    std::int64_t rows = 0;
    std::int64_t tokens = 0;
    std::vector<std::int64_t> hits;  // per phrase: the rows that hold it
};

// The blob's row part, and its table totals when asked for; nothing when malformed or of more
// than kMaxPhrases phrases.
std::optional<RowParts> parse_row(std::string_view blob);
std::optional<Totals> parse_totals(std::string_view blob);

// What bm25 computes once per statement: the average row size and each phrase's IDF.
struct Scorer {
    explicit Scorer(const Totals& t);
    // The row's bm25 value, as SQLite's bm25() answers it.
    double score(const RowParts& row) const;

    double avgdl = 0;
    std::vector<double> idf;
};

}  // namespace zd::fts
