// Texts that the project routes' stored state and their handlers both write and measure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "hub.hpp"
#include "json_cost.hpp"
#include "ops.hpp"
#include "ops_cache.hpp"
#include "routes/projects.hpp"

namespace zd::routes::projects {

constexpr std::string_view kInsertSnapshotSql =
    "INSERT OR IGNORE INTO snapshots (project_id, rev, data) VALUES (?1, ?2, ?3)";

// Compact text of a document; strict, so a text that cannot be written fails the transaction.
// Sized first (`text_size`: the text's size when the caller knows it, else measured): a text grown as
// it is written keeps up to twice its size, and holds its last two sizes at once while it grows.
inline std::string document_text(const nlohmann::json& document, std::optional<std::uint64_t> text_size = std::nullopt) {
    std::string text;
    text.reserve(text_size ? *text_size : jsonutil::document_size(document).text);
    ops::dump_into(text, document);
    return text;
}

template <class T>
nlohmann::ordered_json json_array(const std::vector<T>& items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// A record's answer text, invalid UTF-8 replaced as in every answer.
template <class J>
std::string answer_text(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A document's text measured in one pass: its size, and what a rebuild reading it costs.
struct TextMeasure {
    jsonutil::DocumentSize size;
    TextCost cost;
};
inline TextMeasure measure_text(std::string_view text) {
    jsonutil::TreeCost tree;
    tree.feed(text);
    return TextMeasure{{text.size(), tree.tree_bytes()}, {text.size(), tree.bytes()}};
}

// A snapshot's text, with what a rebuild reading it costs.
inline std::pair<std::string, TextCost> with_cost(std::string text) {
    const TextCost cost = measure_text(text).cost;
    return {std::move(text), cost};
}

// The members of a batch before its operations, up to `"ops":`.
void append_batch_head(std::string& out, std::int64_t rev, std::string_view client_id, std::string_view user_id,
                       std::string_view username, std::int64_t at);
// A stored operation list not in the written form, written as the operations it reads as.
std::string rewritten_ops_text(std::string_view stored);
// Appends a batch with its stored operation text to an answer in pieces, whose own bytes gather
// in `run` between the shared texts: a text in the written form goes in as it is (shared, not
// copied, when at least kSharedPiece long); any other is replaced by the operations it reads as.
void append_stored_batch(std::vector<http::BodyPiece>& out, std::string& run, std::int64_t rev,
                         std::string_view client_id, std::string_view user_id, std::string_view username,
                         std::int64_t at, const OpsText& ops);
// Appends the batch of a push's new revision to an answer in pieces (see append_stored_batch): its
// stored text moved in from `written`, else its operations written.
void append_new_batch(std::vector<http::BodyPiece>& out, std::string& run, const RevBatch& b, PushWritten& written);
// Calls `each(text)` with the stored operation text of revision `rev` where the connection holds
// it, without a copy. False, without a call, when that row is gone or is no longer the one at
// `rowid` (a row id can be taken again once its row is gone), or its project is deleted (its
// texts may be overwritten in place from then on).
bool read_in_place(Tx& tx, std::string_view pid, std::int64_t rev, std::int64_t rowid,
                   const std::function<void(std::string_view)>& each);
// The paths of a stored list in the written form, as operations with their paths only, read
// without a tree of its values; none for a text in any other form.
std::optional<std::vector<Op>> written_op_paths(std::string_view stored);

// `items` in groups of about kStreamPiece bytes (a larger one alone), in order: what one read unit
// of texts left where they lie takes. `bytes(item)` is an item's size, none for one left out.
template <class T, class Bytes>
std::vector<std::vector<T*>> piece_groups(std::vector<T>& items, Bytes bytes) {
    std::vector<std::vector<T*>> out;
    std::uint64_t in_group = 0;
    for (T& item : items) {
        const std::optional<std::uint64_t> n = bytes(item);
        if (!n) continue;
        if (out.empty() || in_group + *n > kStreamPiece) {
            out.emplace_back();
            in_group = 0;
        }
        out.back().push_back(&item);
        in_group += *n;
    }
    return out;
}

// The members of a push answer before and after its batches.
std::string push_answer_head(const PushResult& r);
std::string push_answer_tail(const PushResult& r);
// The members of a pull answer before and after its batches.
std::string pull_answer_head(const PullWindow& w);
std::string pull_answer_tail(const PullWindow& w);

}  // namespace zd::routes::projects
