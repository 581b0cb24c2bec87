// Project operations: the `Op` record with its JSON form, path addressing, application to a
// project document, and the conflict scan of a push.
//
// A project is one JSON document (object root) changed only by operations. Every function here is
// pure apart from the document it is handed: no I/O, no state between calls. The push calls, for
// each operation in request order, `validate` and then `apply_op` on its private copy of the head
// document; replays of stored revisions call `apply_ops` and ignore its rejects. Applying the
// same operations to the same document always gives the same result, live or replayed.
//
// Paths: a list of segments from the root, the empty list naming the root.
//   "@id"  the first array element (lowest position) that is an object whose "id" member is the
//          string id, byte for byte;
//   "~k"   the object member k (one leading "~" removed: "~~x" is key "~x", "~" the empty key);
//   other  the object member with exactly that key.
//
// JSON form (compact, keys in this order; used in push bodies, stored revisions and answers):
//   {"op":"set","path":[...],"value":V}            `after` absent
//   {"op":"set","path":[...],"value":V,"after":null}  insert a new element at the front
//   {"op":"set","path":[...],"value":V,"after":"b"}   insert directly behind element b
//   {"op":"del","path":[...]}
//   {"op":"order","path":[...],"ids":[...]}
// Reading also accepts the array form ["set", path, value(, after)], ["del", path],
// ["order", path, ids]; the tag may stand anywhere in the object form; unknown members are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonutil.hpp"

namespace zd::ops {

using json = nlohmann::json;

// Static limits checked by `validate`.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentBytes = 256;
inline constexpr std::size_t kMaxOrderIds = 100000;

using PathSegs = std::vector<std::string>;

// One operation. The variant is `Op::Set`, `Op::Del` or `Op::Order`.
struct Op {
    struct Set {
        PathSegs path;
        json value;
        // Three states: absent (nullopt), present as JSON null (optional holding nullopt), or an
        // element id. Only used when the set creates a new array element.
        std::optional<std::optional<std::string>> after;
    };
    struct Del {
        PathSegs path;
    };
    struct Order {
        PathSegs path;
        std::vector<std::string> ids;
    };

    std::variant<Set, Del, Order> v;

    static Op set(PathSegs path, json value, std::optional<std::optional<std::string>> after = std::nullopt) {
        return Op{Set{std::move(path), std::move(value), std::move(after)}};
    }
    static Op del(PathSegs path) { return Op{Del{std::move(path)}}; }
    static Op order(PathSegs path, std::vector<std::string> ids) { return Op{Order{std::move(path), std::move(ids)}}; }

    // "set", "del" or "order".
    std::string_view tag() const noexcept;
    const PathSegs& path() const noexcept;

    friend bool operator==(const Op& a, const Op& b);
};

// Why an operation was not applied.
enum class Reject { MissingParent, Invalid };

// "missing_parent" or "invalid".
std::string_view reject_text(Reject r) noexcept;
void to_json(nlohmann::json& j, Reject r);
void to_json(nlohmann::ordered_json& j, Reject r);

// The JSON form of an operation, keys in the order above (a set's value keeps its keys sorted).
void to_json(nlohmann::ordered_json& j, const Op& op);
// Writes a value compactly at the end of `out`, in place (a large value costs no second text).
// Throws ApiError::json when it cannot be written (invalid UTF-8 built in code).
void dump_into(std::string& out, const nlohmann::json& v);
// The compact text of one operation, and of a list as one JSON array (the stored `ops` column of a
// revision). Throws ApiError::json when a text cannot be written (invalid UTF-8 built in code).
std::string op_text(const Op& op);
std::string ops_text(std::span<const Op> ops);
// Appends op_text(op) to `out`.
void append_op_text(std::string& out, const Op& op);
// Reads a stored list of operations (a JSON array text, nesting bound of stored texts). Throws
// ApiError::json with the reader's reason when the text does not parse or does not fit.
std::vector<Op> parse_ops(std::string_view text);

// One path segment taken apart.
struct Segment {
    enum class Kind { Key, Id };
    Kind kind;
    std::string_view text;  // the key (without one leading "~") or the id (without the "@")
};
Segment parse_segment(std::string_view segment) noexcept;

// True when the operation passes the static limits: at most 64 segments, each 1 to 256 bytes and
// not exactly "@"; a del needs at least one segment; an order at most 100000 ids.
bool validate(const Op& op) noexcept;

// One path step; nullptr when it does not resolve (wrong kind of value, missing key or id).
json* child_mut(json& value, std::string_view segment);

// Applies one operation in place. nullopt: applied. A reject leaves the document unchanged.
[[nodiscard]] std::optional<Reject> apply_op(json& document, const Op& op);

// As apply_op, but a set's value is moved into the document rather than copied (the operation
// keeps its path and `after`; its value is left null).
[[nodiscard]] std::optional<Reject> apply_op_moving(json& document, Op& op);

// As apply_op_moving, and the compact text of an applied operation, the bytes op_text gave before
// the move, is appended to `text`. A reject changes neither the document, nor the operation, nor
// `text`. What a set replaces or a del removes goes to `removed` when given (to be freed
// elsewhere), else it is freed here. Throws ApiError::json as op_text.
[[nodiscard]] std::optional<Reject> apply_op_into(json& document, Op& op, std::string& text,
                                                  std::vector<json>* removed = nullptr);

// Reorders the array `value`: each id in turn takes the first element not yet taken that is an
// object whose string "id" equals it (unmatched ids are skipped); the remaining elements follow in
// their previous order. Not an array: Reject::Invalid. Linear in the array and the id list.
[[nodiscard]] std::optional<Reject> reorder(json& value, std::span<const std::string> ids);

// Applies the operations in order (no validation) and lists (index, reason) of those rejected.
std::vector<std::pair<std::size_t, Reject>> apply_ops(json& document, std::span<const Op> ops);
// The same, moving each set's value into the document instead of copying it (a replay's own
// operations: the document never holds a value twice).
std::vector<std::pair<std::size_t, Reject>> apply_ops_taking(json& document, std::span<Op> ops);

// ---------------------------------------------------------------------------------------------
// Conflict scan of a push.

// One concurrent revision as the scan sees it; views into the caller's records.
struct ConcurrentBatch {
    std::string_view client_id;
    std::span<const Op> ops;
};

// Pushed operation `index` overlaps operation `op` of `batches[batch]`. The caller builds its
// Conflict {index, batches[batch].ops[op].path(), that batch's rev, client_id, username}.
struct ConflictHit {
    std::size_t index;
    std::size_t batch;
    std::size_t op;
    friend bool operator==(const ConflictHit&, const ConflictHit&) = default;
};

// Two paths overlap when the shorter is the start of the longer, segment texts compared exactly
// as written (the empty path overlaps everything).
bool overlaps(std::span<const std::string> a, std::span<const std::string> b) noexcept;

// For each pushed operation (in order), the first overlapping stored operation found by walking
// `batches` (given ascending by revision) from the newest to the oldest and each batch's
// operations in stored order; batches written under `client_id` are skipped. At most one hit per
// pushed operation, ascending by index. Uses a trie of the pushed paths, so the cost is linear in
// the segments of both sides rather than their product.
std::vector<ConflictHit> find_conflicts(std::span<const Op> pushed, std::string_view client_id,
                                        std::span<const ConcurrentBatch> batches);

// The same over any list of batch records with `client_id` and `ops` members (e.g. RevBatch).
template <class Batches>
    requires requires(const Batches& b) {
        std::string_view(b.begin()->client_id);
        std::span<const Op>(b.begin()->ops);
    }
std::vector<ConflictHit> find_conflicts(std::span<const Op> pushed, std::string_view client_id,
                                        const Batches& batches) {
    std::vector<ConcurrentBatch> views;
    views.reserve(std::size(batches));
    for (const auto& b : batches) views.push_back(ConcurrentBatch{std::string_view(b.client_id), std::span<const Op>(b.ops)});
    return find_conflicts(pushed, client_id, std::span<const ConcurrentBatch>(views));
}

}  // namespace zd::ops

namespace zd {
using ops::Op;
using ops::Reject;
}  // namespace zd

// Request records read `Op` members through this (jsonutil::read / decode).
template <>
struct zd::jsonutil::Reader<zd::ops::Op> {
    static constexpr std::string_view expected = "internally tagged enum Op";
    static zd::ops::Op read(const json& v, const Path& path);
    // The same, taking a set's value over instead of copying it.
    static zd::ops::Op read(json&& v, const Path& path);
};
