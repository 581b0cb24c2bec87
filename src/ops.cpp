/*
 * Reads, writes, applies and compares edit operations (set, del, order) on a JSON document whose
 * places are named by segment paths. Text enters through parse_ops, which hands each element to
 * the Reader specialisations at the end, and leaves through append_op, which the text functions
 * share. Applying runs through apply_with, behind three entry points that differ in whether the
 * set value is copied or moved and in what is reported back. A rejected operation leaves the
 * document as it was, and the batch functions carry on with the next one. find_conflicts is
 * separate from applying: it looks only at paths, matching pushed operations against other
 * clients' batches with a trie.
 */
#include "ops.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "error.hpp"

namespace zd::ops {

namespace {

using jsonutil::Misfit;
using jsonutil::Path;
using jsonutil::PathSeg;

// The largest size_t, which no real index can reach. It means "not found" in find_id and ends the
// position chains in reorder.
constexpr std::size_t npos = std::size_t(-1);

// The "id" string of an object element, or none.
const std::string* id_of(const json& element) {
    // The type test comes first because find("id") on a non-object gives no member to look at. The
    // returned pointer refers to the string inside the element, so it is good only until that
    // element is moved or changed.
    if (!element.is_object()) return nullptr;
    auto it = element.find("id");
    if (it == element.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// An object element whose "id" member is the string `id`.
bool has_id(const json& element, std::string_view id) {
    const std::string* own = id_of(element);
    // An element without a string id matches nothing, not even an empty `id`, because the null
    // pointer is tested first.
    return own && *own == id;
}

// Position of the first element carrying `id`, or npos.
std::size_t find_id(const json::array_t& arr, std::string_view id) {
    // A linear scan that stops at the first match, so with duplicate ids the earliest element is
    // the one addressed by child_mut and by a set.
    for (std::size_t i = 0; i < arr.size(); ++i)
        if (has_id(arr[i], id)) return i;
    return npos;
}

}  // namespace

// Appends to `out` rather than returning a string, so nested parts are written into one buffer.
// The strict handler throws on text that is not valid UTF-8; by then `out` may already hold part
// of the value, so a caller that catches the error must not use the buffer as complete JSON.
void dump_into(std::string& out, const json& v) {
    try {
        nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                 json::error_handler_t::strict);
        // The arguments ask for no pretty printing, no escaping of non-ASCII characters and no
        // indentation, which gives compact UTF-8 text.
        writer.dump(v, false, false, 0);
    } catch (const json::exception& e) {
        std::string what = e.what();
        auto close = what.find("] ");
        // Library messages start with a bracketed exception id. For
        // "[json.exception.type_error.316] invalid" the "] " is found and everything through the
        // blank goes, leaving "invalid". A message without that prefix is kept whole.
        if (!what.empty() && what.front() == '[' && close != std::string::npos) what.erase(0, close + 2);
        throw ApiError::json(what);
    }
}

namespace {

void append_strings(std::string& out, const std::vector<std::string>& list) {
    // One array value: nlohmann escapes the texts exactly as everywhere else.
    json arr = json::array();
    arr.get_ref<json::array_t&>().reserve(list.size());
    for (const auto& s : list) arr.push_back(s);
    dump_into(out, arr);
}

// The compact text of an operation whose set value is `value` (the operation's own, or where it
// was moved to).
void append_op(std::string& out, const Op& op, const json* value) {
    // The tag needs no escaping since it is one of three fixed words, while path, value and ids go
    // through the serializer. Members come out in a fixed order: a del of path ["a"] gives
    // {"op":"del","path":["a"]}.
    out += "{\"op\":\"";
    out += op.tag();
    out += "\",\"path\":";
    append_strings(out, op.path());
    if (const auto* s = std::get_if<Op::Set>(&op.v)) {
        out += ",\"value\":";
        dump_into(out, value ? *value : s->value);
        // `after` has three states: not given writes no member, given but empty writes null, and
        // an id writes the string. The first two must stay apart, because applying them puts a new
        // element at the end or at the front of the array.
        if (s->after) {
            out += ",\"after\":";
            if (*s->after) dump_into(out, json(**s->after));
            else out += "null";
        }
    } else if (const auto* o = std::get_if<Op::Order>(&op.v)) {
        out += ",\"ids\":";
        append_strings(out, o->ids);
    }
    out += '}';
}

// For operations that still hold their own value. apply_op_into calls the longer form, as its
// value has moved into the document by then.
void append_op(std::string& out, const Op& op) { append_op(out, op, nullptr); }

// ---- reading ---------------------------------------------------------------------------------

enum class Tag { Set, Del, Order };

Tag read_tag(const json& v, const Path& path) {
    if (!v.is_string()) jsonutil::detail::invalid_type(path, v, "variant identifier");
    const auto& s = v.get_ref<const std::string&>();
    if (s == "set") return Tag::Set;
    if (s == "del") return Tag::Del;
    if (s == "order") return Tag::Order;
    throw Misfit(path, "unknown variant `" + s + "`, expected one of `set`, `del`, `order`");
}

// Returns a lengthened copy and leaves the base path alone, so the readers can name the place of
// each member in an error without having to undo a push.
Path with(const Path& base, PathSeg seg) {
    Path p = base;
    p.push_back(std::move(seg));
    return p;
}

template <class T>
T read_member(const json& v, const Path& at) {
    // jsonutil::read is given a path of its own to work on, so the caller's path stays as it was.
    Path p = at;
    return jsonutil::read<T>(v, p);
}

// An empty result stands for an explicit null. The caller assigns it to an optional of an
// optional, so null gives a set outer value with an empty inner one, while a missing member leaves
// the outer one empty.
std::optional<std::string> read_after(const json& v, const Path& at) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) jsonutil::detail::invalid_type(at, v, "a string or null");
    return v.get_ref<const std::string&>();
}

Op read_object(const json& v, const Path& path) {
    auto tag_it = v.find("op");
    // The tag is read before anything else because it decides which members are needed. A missing
    // member has no place of its own, so the error is anchored at the end of the object.
    if (tag_it == v.end()) throw Misfit(path, "missing field `op`", Misfit::Anchor::End);
    const Tag tag = read_tag(*tag_it, with(path, PathSeg{"op", std::nullopt}));
    // Looks up a member that must be present and reports its name if it is not. The calls run in
    // the order path, then value or ids, so an object lacking both reports the missing path.
    // Members that no case asks for are ignored.
    auto required = [&](const char* name) -> const json& {
        auto it = v.find(name);
        if (it == v.end()) throw Misfit(path, std::string("missing field `") + name + "`", Misfit::Anchor::End);
        return *it;
    };
    auto at = [&](const char* name) { return with(path, PathSeg{name, std::nullopt}); };
    switch (tag) {
        case Tag::Set: {
            Op::Set s;
            s.path = read_member<PathSegs>(required("path"), at("path"));
            s.value = required("value");
            // Only a missing member leaves `after` unset; a member that is null is read and kept
            // as "place first".
            if (auto it = v.find("after"); it != v.end()) s.after = read_after(*it, at("after"));
            return Op{std::move(s)};
        }
        case Tag::Del: return Op::del(read_member<PathSegs>(required("path"), at("path")));
        case Tag::Order: {
            Op::Order o;
            o.path = read_member<PathSegs>(required("path"), at("path"));
            o.ids = read_member<std::vector<std::string>>(required("ids"), at("ids"));
            return Op{std::move(o)};
        }
    }
    return Op{};
}

// The positional form of an operation: ["set", path, value, after], ["del", path] or ["order",
// path, ids]. Unlike the object form it accepts no extras, so the length is checked against the
// tag before the fields are read, and ["del", path, 1] fails with "invalid length 3".
Op read_array(const json& v, const Path& path) {
    const auto n = v.size();
    if (n == 0) throw Misfit(path, "invalid length 0, expected an operation tag and its fields", Misfit::Anchor::End);
    auto at = [&](std::size_t i) { return with(path, PathSeg{{}, i}); };
    const Tag tag = read_tag(v[0], at(0));
    auto length = [&](bool ok, const char* expected) {
        if (!ok) throw Misfit(path, "invalid length " + std::to_string(n) + ", expected " + expected, Misfit::Anchor::End);
    };
    switch (tag) {
        case Tag::Set: {
            length(n == 3 || n == 4, "3 or 4 elements (tag, path, value, optional after)");
            Op::Set s;
            s.path = read_member<PathSegs>(v[1], at(1));
            s.value = v[2];
            // With three elements `after` stays unset; a fourth element of null means the front of
            // the array.
            if (n == 4) s.after = read_after(v[3], at(3));
            return Op{std::move(s)};
        }
        case Tag::Del:
            length(n == 2, "2 elements (tag, path)");
            return Op::del(read_member<PathSegs>(v[1], at(1)));
        case Tag::Order: {
            length(n == 3, "3 elements (tag, path, ids)");
            Op::Order o;
            o.path = read_member<PathSegs>(v[1], at(1));
            o.ids = read_member<std::vector<std::string>>(v[2], at(2));
            return Op{std::move(o)};
        }
    }
    return Op{};
}

// ---- conflict trie ---------------------------------------------------------------------------

// Trie of the pushed paths. `open` counts the pushed operations in a node's subtree that have no
// conflict yet, so finished subtrees are never walked again.
class PushedTrie {
public:
    // Each path adds one to `open` at the root and at every node it passes. Pushing ["a"] and
    // ["a","b"] gives root 2, a 2 and b 1. Edges keep views of the segments instead of copies, so
    // the pushed operations must outlive the trie and stay unchanged.
    explicit PushedTrie(std::span<const Op> pushed) {
        nodes_.push_back(Node{});
        for (std::size_t i = 0; i < pushed.size(); ++i) {
            std::uint32_t n = 0;
            ++nodes_[0].open;
            for (const auto& seg : pushed[i].path()) {
                // The index offered is the one the next node will get, and it is used only when
                // the edge is new. The node must therefore be appended straight after, or later
                // edges would point at the wrong nodes.
                auto [it, fresh] = edges_.try_emplace(Edge{n, seg}, static_cast<std::uint32_t>(nodes_.size()));
                if (fresh) {
                    nodes_.push_back(Node{});
                    nodes_.back().parent = n;
                    nodes_[n].children.push_back(it->second);
                }
                n = it->second;
                ++nodes_[n].open;
            }
            // Operations with equal paths share a node, so `ending` may hold several indexes. An
            // empty path ends at the root and overlaps every stored path.
            nodes_[n].ending.push_back(i);
        }
    }

    bool done() const { return nodes_[0].open == 0; }

    // Gives every still open pushed operation that overlaps `stored` the hit (batch, op).
    void visit(std::span<const std::string> stored, std::size_t batch, std::size_t op,
               std::vector<std::optional<ConflictHit>>& hits) {
        // Consecutive stored paths mostly share a prefix. The nodes of that prefix were fully
        // handled by the previous walk (their ending lists are empty now and counts only fall),
        // so the walk resumes at its end instead of hashing every segment again.
        std::size_t d = 0;
        // trail_ holds the root plus one node per resolved segment, hence the minus one. After a
        // walk to a/b, a stored path a/c matches one segment, so the trail is cut to two nodes and
        // the walk goes on at a. last_ is a view, so the stored path of the previous call must
        // still be alive here.
        const std::size_t reusable = std::min(trail_.size() - 1, stored.size());
        while (d < reusable && stored[d] == last_[d]) ++d;
        trail_.resize(d + 1);
        last_ = stored;
        std::uint32_t n = trail_[d];
        for (;; ++d) {
            if (nodes_[n].open == 0) return;  // nothing left to find below this prefix
            if (d == stored.size()) {
                // The stored path is a prefix of (or equal to) every pushed path below here.
                take_subtree(n, batch, op, hits);
                return;
            }
            // A pushed path ending here is a prefix of the stored path.
            if (auto k = take_ending(n, batch, op, hits)) release_above(n, k);
            // With no such edge, no pushed path continues this way. Everything pushed along the
            // walked prefix has been taken by now, and pushed paths in sibling branches do not
            // overlap.
            auto it = edges_.find(Edge{n, stored[d]});
            if (it == edges_.end()) return;
            n = it->second;
            trail_.push_back(n);
        }
    }

private:
    struct Node {
        std::uint32_t parent = 0;
        std::size_t open = 0;
        std::vector<std::uint32_t> children;
        std::vector<std::size_t> ending;  // pushed operations whose path ends here
    };
    // A child is found by its parent's index together with the segment, so one map serves the
    // whole trie and the same segment under two parents gives two edges.
    struct Edge {
        std::uint32_t parent;
        std::string_view seg;
        bool operator==(const Edge&) const = default;
    };
    struct EdgeHash {
        std::size_t operator()(const Edge& e) const noexcept {
            // The parent index is multiplied before the XOR so that equal segments under different
            // nodes spread over the table. Equality still compares both fields, so a collision
            // costs time but not correctness.
            return std::hash<std::string_view>{}(e.seg) ^ (std::size_t(e.parent) * 0x9E3779B97F4A7C15ull);
        }
    };

    // Assigns the operations ending at n; returns how many, and lowers n's own count.
    std::size_t take_ending(std::uint32_t n, std::size_t batch, std::size_t op, std::vector<std::optional<ConflictHit>>& hits) {
        // Clearing the list is what gives an operation a single hit: later walks find nothing
        // here, and the first overlap stays. The count of n alone is lowered, so each caller has
        // to settle the ancestors itself.
        auto& node = nodes_[n];
        const std::size_t k = node.ending.size();
        for (auto i : node.ending) hits[i] = ConflictHit{i, batch, op};
        node.ending.clear();
        node.open -= k;
        return k;
    }
    // Lowers the counts of n's proper ancestors by k.
    void release_above(std::uint32_t n, std::size_t k) {
        // Stops once the root has been lowered, which is what done() reads. For n = 0 there is no
        // ancestor and nothing happens.
        while (n != 0) {
            n = nodes_[n].parent;
            nodes_[n].open -= k;
        }
    }
    void take_subtree(std::uint32_t start, std::size_t batch, std::size_t op, std::vector<std::optional<ConflictHit>>& hits) {
        // The total is saved first because the loop sets the counts to zero. It is then taken off
        // the ancestors once, instead of climbing to the root for every node. Branches whose count
        // is already zero are not entered.
        const std::size_t total = nodes_[start].open;
        std::vector<std::uint32_t> stack{start};
        while (!stack.empty()) {
            auto n = stack.back();
            stack.pop_back();
            take_ending(n, batch, op, hits);
            nodes_[n].open = 0;
            for (auto c : nodes_[n].children)
                if (nodes_[c].open > 0) stack.push_back(c);
        }
        release_above(start, total);
    }

    std::vector<Node> nodes_;
    std::unordered_map<Edge, std::uint32_t, EdgeHash> edges_;
    // The previous stored path and the nodes of its resolved prefix (trail_[d]: first d segments).
    std::span<const std::string> last_;
    std::vector<std::uint32_t> trail_{0};
};

}  // namespace

// ---- Op ------------------------------------------------------------------------------------------

std::string_view Op::tag() const noexcept {
    // The numbers follow the order of the alternatives in the variant, so reordering those would
    // silently change the written tags.
    switch (v.index()) {
        case 0: return "set";
        case 1: return "del";
        default: return "order";
    }
}

const PathSegs& Op::path() const noexcept {
    return std::visit([](const auto& x) -> const PathSegs& { return x.path; }, v);
}

// The index test comes first so that std::get on the other operand cannot throw. Values are
// compared by the JSON library's rules, where 1 and 1.0 are equal, and an unset `after` differs
// from one that is null.
bool operator==(const Op& a, const Op& b) {
    if (a.v.index() != b.v.index()) return false;
    if (const auto* s = std::get_if<Op::Set>(&a.v)) {
        const auto& t = std::get<Op::Set>(b.v);
        return s->path == t.path && s->value == t.value && s->after == t.after;
    }
    if (const auto* d = std::get_if<Op::Del>(&a.v)) return d->path == std::get<Op::Del>(b.v).path;
    const auto& o = std::get<Op::Order>(a.v);
    const auto& p = std::get<Op::Order>(b.v);
    return o.path == p.path && o.ids == p.ids;
}

std::string_view reject_text(Reject r) noexcept { return r == Reject::MissingParent ? "missing_parent" : "invalid"; }
void to_json(nlohmann::json& j, Reject r) { j = std::string(reject_text(r)); }
void to_json(nlohmann::ordered_json& j, Reject r) { j = std::string(reject_text(r)); }

// Builds the operation as a JSON value, with the same members in the same order as append_op
// writes as text. A change to one form has to be made in the other as well.
void to_json(nlohmann::ordered_json& j, const Op& op) {
    j = nlohmann::ordered_json::object();
    j["op"] = std::string(op.tag());
    j["path"] = op.path();
    if (const auto* s = std::get_if<Op::Set>(&op.v)) {
        j["value"] = nlohmann::ordered_json(s->value);
        if (s->after) {
            if (*s->after) j["after"] = **s->after;
            else j["after"] = nullptr;
        }
    } else if (const auto* o = std::get_if<Op::Order>(&op.v)) {
        j["ids"] = o->ids;
    }
}

void append_op_text(std::string& out, const Op& op) { append_op(out, op); }

std::string op_text(const Op& op) {
    std::string out;
    append_op(out, op);
    return out;
}

// An empty span gives "[]". Otherwise the result is an array of objects that parse_ops can read.
std::string ops_text(std::span<const Op> ops) {
    std::string out = "[";
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i) out += ',';
        append_op(out, ops[i]);
    }
    out += ']';
    return out;
}

std::vector<Op> parse_ops(std::string_view text) {
    // Kept outside the try block: a text that is no JSON at all is reported by the parser call,
    // while the handler below deals only with JSON of the wrong shape.
    json doc = jsonutil::parse_stored_or_throw(text);
    try {
        // As jsonutil::read<std::vector<Op>>, handing each element over: values are not copied.
        Path path;
        if (!doc.is_array()) jsonutil::detail::invalid_type(path, doc, "a sequence");
        auto& list = doc.get_ref<json::array_t&>();
        std::vector<Op> out;
        out.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            path.push_back(PathSeg{{}, i});
            // The index is on the path during the read so that an error names the element. The
            // first misfit ends the whole call, so no partial list is returned. Limits on size and
            // segments are not looked at here; validate checks those.
            out.push_back(jsonutil::Reader<Op>::read(std::move(list[i]), path));
            path.pop_back();
        }
        return out;
    } catch (const Misfit& m) {
        throw ApiError::json(jsonutil::misfit_text(text, m));
    }
}

// ---- paths and application ----------------------------------------------------------------------

Segment parse_segment(std::string_view segment) noexcept {
    // A leading "@" addresses an array element by id and a leading "~" escapes a key that would
    // otherwise look special: "@x" is the id x, "~@x" the key "@x", "~~x" the key "~x" and "x" the
    // key x. Only one marker is removed. The text is a view of the argument, which has to outlive
    // it.
    if (!segment.empty() && segment.front() == '@') return {Segment::Kind::Id, segment.substr(1)};
    if (!segment.empty() && segment.front() == '~') return {Segment::Kind::Key, segment.substr(1)};
    return {Segment::Kind::Key, segment};
}

// Checks the form of an operation without a document. A bare "@" is refused because it would name
// an empty id, and segment length counts bytes, not characters. An empty path means the whole
// document, which a del may not remove. Whether a set value carries the id its path names is
// decided when it is applied.
bool validate(const Op& op) noexcept {
    const auto& path = op.path();
    if (path.size() > kMaxSegments) return false;
    for (const auto& seg : path) {
        if (seg.empty() || seg.size() > kMaxSegmentBytes || seg == "@") return false;
    }
    if (std::holds_alternative<Op::Del>(op.v)) return !path.empty();
    if (const auto* o = std::get_if<Op::Order>(&op.v)) return o->ids.size() <= kMaxOrderIds;
    return true;
}

// Takes one step down, and returns null both when the child is missing and when the container has
// the wrong type, such as an id segment on an object. Nothing is created on the way. The pointer
// refers into the container and is good until that container changes.
json* child_mut(json& value, std::string_view segment) {
    const auto seg = parse_segment(segment);
    if (seg.kind == Segment::Kind::Id) {
        if (!value.is_array()) return nullptr;
        auto& arr = value.get_ref<json::array_t&>();
        const auto i = find_id(arr, seg.text);
        return i == npos ? nullptr : &arr[i];
    }
    if (!value.is_object()) return nullptr;
    auto& obj = value.get_ref<json::object_t&>();
    auto it = obj.find(seg.text);
    return it == obj.end() ? nullptr : &it->second;
}

namespace {

// Applies one operation. A set's value is moved from `movable` when given (the operation's own
// value, left null), else copied; `placed` learns where it landed; what a set replaces or a del
// removes goes to `removed` when given, else it is freed here. Every reject is found before
// anything moves.
std::optional<Reject> apply_with(json& document, const Op& op, json* movable, const json** placed,
                                 std::vector<json>* removed) {
    // Tells the three kinds apart further down: once order and del have returned, `set` cannot be
    // null.
    const auto* set = std::get_if<Op::Set>(&op.v);
    auto value = [&]() -> json { return movable ? std::move(*movable) : json(set->value); };
    auto landed = [&](json& at) {
        if (placed) *placed = &at;
        return std::nullopt;
    };
    // Without a `removed` list nothing is moved here; the assignment or erase that follows frees
    // the old value. It must therefore run before the place is overwritten.
    auto remove = [&](json& gone) {
        if (removed) removed->push_back(std::move(gone));
    };
    const auto& path = op.path();
    // An empty path addresses the document itself: a set replaces it, an order sorts it if it is
    // an array, and a del is invalid.
    if (path.empty()) {
        if (set) {
            remove(document);
            document = value();
            return landed(document);
        }
        if (const auto* o = std::get_if<Op::Order>(&op.v)) return reorder(document, o->ids);
        return Reject::Invalid;
    }

    json* parent = &document;
    // Walks every segment but the last, which is handled per kind below. Parents have to exist
    // already: setting a/b/c in a document without a/b is rejected and does not create it.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        parent = child_mut(*parent, path[i]);
        if (!parent) return Reject::MissingParent;
    }
    const std::string& last = path.back();
    const auto target = parse_segment(last);

    // An order needs the array itself to exist, so the last segment is resolved like a parent. A
    // node that is there but is no array is turned down by reorder as invalid.
    if (const auto* o = std::get_if<Op::Order>(&op.v)) {
        json* node = child_mut(*parent, last);
        if (!node) return Reject::MissingParent;
        return reorder(*node, o->ids);
    }

    // Deleting something that is already gone succeeds, so the same del can be applied twice. Only
    // a parent of the wrong type is rejected.
    if (std::holds_alternative<Op::Del>(op.v)) {
        if (target.kind == Segment::Kind::Id) {
            if (!parent->is_array()) return Reject::MissingParent;
            auto& arr = parent->get_ref<json::array_t&>();
            // The elements that stay move up over those that go, which leave first.
            auto kept = arr.begin();
            for (auto it = arr.begin(); it != arr.end(); ++it) {
                if (has_id(*it, target.text)) {
                    remove(*it);
                    continue;
                }
                // The test avoids moving an element onto itself while nothing has been removed
                // yet. All elements with the id go, in one pass: ids a, b, a, c without a become
                // b, c.
                if (kept != it) *kept = std::move(*it);
                ++kept;
            }
            arr.erase(kept, arr.end());
            return std::nullopt;
        }
        if (!parent->is_object()) return Reject::MissingParent;
        auto& obj = parent->get_ref<json::object_t&>();
        if (auto it = obj.find(target.text); it != obj.end()) {
            remove(it->second);
            obj.erase(it);
        }
        return std::nullopt;
    }

    if (target.kind == Segment::Kind::Id) {
        if (!parent->is_array()) return Reject::MissingParent;
        // This has to read set->value before value() moves it away. It keeps the element reachable
        // by the id in its path after it has been stored.
        if (!has_id(set->value, target.text)) return Reject::Invalid;
        auto& arr = parent->get_ref<json::array_t&>();
        // An existing element is replaced where it stands and `after` is ignored; only new
        // elements are positioned. With duplicate ids just the first is replaced, whereas a del
        // removes them all.
        if (auto i = find_id(arr, target.text); i != npos) {
            remove(arr[i]);
            arr[i] = value();
            return landed(arr[i]);
        }
        // The default is the end, used both when `after` is unset and when it names an id that is
        // not in the array. For ids a, b, c an `after` of a gives index 1, so the new element
        // lands between a and b; null gives index 0.
        std::size_t at = arr.size();
        if (set->after) {
            if (!*set->after) {
                at = 0;
            } else if (auto j = find_id(arr, **set->after); j != npos) {
                at = j + 1;
            }
        }
        return landed(*arr.insert(arr.begin() + static_cast<std::ptrdiff_t>(at), value()));
    }
    if (!parent->is_object()) return Reject::MissingParent;
    auto& obj = parent->get_ref<json::object_t&>();
    if (auto it = obj.find(target.text); it != obj.end()) {
        remove(it->second);
        it->second = value();
        return landed(it->second);
    }
    // A new member is added under the unescaped key, so a last segment of "~@x" creates the member
    // "@x".
    return landed(obj.emplace(std::string(target.text), value()).first->second);
}

}  // namespace

// Copies the set value, so the operation stays intact and can be applied or written again.
std::optional<Reject> apply_op(json& document, const Op& op) {
    return apply_with(document, op, nullptr, nullptr, nullptr);
}

// Moves the set value into the document, which leaves null in the operation. On a reject nothing
// has moved and the operation still holds its value.
std::optional<Reject> apply_op_moving(json& document, Op& op) {
    auto* set = std::get_if<Op::Set>(&op.v);
    return apply_with(document, op, set ? &set->value : nullptr, nullptr, nullptr);
}

std::optional<Reject> apply_op_into(json& document, Op& op, std::string& text, std::vector<json>* removed) {
    auto* set = std::get_if<Op::Set>(&op.v);
    const json* placed = nullptr;
    // The text is written only after success, so a rejected operation adds nothing to it. Since
    // the operation's value has moved away, the text is made from `placed`, which points to it
    // inside the document and must be used before the document changes again.
    if (auto reject = apply_with(document, op, set ? &set->value : nullptr, &placed, removed)) return reject;
    append_op(text, op, placed);
    return std::nullopt;
}

// Puts the elements named in `ids` first, in that order, and the rest behind them in their old
// order: a, b, c with ids c, a becomes c, a, b. Ids that match nothing are skipped, and elements
// without an id count as the rest. No element is added or lost.
std::optional<Reject> reorder(json& value, std::span<const std::string> ids) {
    if (!value.is_array()) return Reject::Invalid;
    auto& arr = value.get_ref<json::array_t&>();
    if (ids.empty() || arr.empty()) return std::nullopt;

    // For each id, its positions in ascending order as a chain: head[id] is the first position
    // not yet taken, next_same[p] the following position with the same id.
    const std::size_t n = arr.size();
    std::vector<std::size_t> next_same(n, npos);
    std::unordered_map<std::string_view, std::size_t> head;
    head.reserve(std::min(n, ids.size()) * 2);
    // Going backwards makes each earlier position the new head, so the chain ends up ascending.
    // For elements a, b, a the head of a is first 2, then 0, with next_same[0] = 2.
    for (std::size_t p = n; p-- > 0;) {
        const std::string* id = id_of(arr[p]);
        if (!id) continue;
        auto [it, fresh] = head.try_emplace(*id, p);
        if (!fresh) {
            next_same[p] = it->second;
            it->second = p;
        }
    }

    std::vector<std::size_t> order;
    order.reserve(n);
    std::vector<bool> taken(n, false);
    for (const auto& id : ids) {
        auto it = head.find(id);
        // Reaching npos means the id was listed more often than it occurs; the extra mentions are
        // skipped. With ids a, a over elements a, b, a the order becomes 0, 2, and then 1 as the
        // rest.
        if (it == head.end() || it->second == npos) continue;
        const std::size_t p = it->second;
        it->second = next_same[p];
        taken[p] = true;
        order.push_back(p);
    }
    if (order.empty()) return std::nullopt;
    for (std::size_t p = 0; p < n; ++p)
        if (!taken[p]) order.push_back(p);

    // The id views point into the elements, so nothing moves before the order is complete.
    head.clear();
    json::array_t out;
    out.reserve(n);
    for (auto p : order) out.push_back(std::move(arr[p]));
    arr = std::move(out);
    return std::nullopt;
}

// Operations run in order on the same document, so each sees the effect of those before it. A
// reject is noted with its index and the rest still run; earlier changes are not rolled back.
std::vector<std::pair<std::size_t, Reject>> apply_ops(json& document, std::span<const Op> ops) {
    std::vector<std::pair<std::size_t, Reject>> rejects;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (auto r = apply_op(document, ops[i])) rejects.emplace_back(i, *r);
    return rejects;
}

// Same as apply_ops, but accepted sets give up their values and hold null afterwards. Rejected
// ones keep theirs.
std::vector<std::pair<std::size_t, Reject>> apply_ops_taking(json& document, std::span<Op> ops) {
    std::vector<std::pair<std::size_t, Reject>> rejects;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (auto r = apply_op_moving(document, ops[i])) rejects.emplace_back(i, *r);
    return rejects;
}

// ---- conflicts ------------------------------------------------------------------------------------

bool overlaps(std::span<const std::string> a, std::span<const std::string> b) noexcept {
    // Paths overlap when the shorter is a prefix of the longer: ["a"] and ["a","b"] do, ["a","b"]
    // and ["a","c"] do not. An empty path overlaps everything. PushedTrie finds the same relation
    // for many paths at once.
    const std::size_t n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

std::vector<ConflictHit> find_conflicts(std::span<const Op> pushed, std::string_view client_id,
                                        std::span<const ConcurrentBatch> batches) {
    std::vector<ConflictHit> out;
    if (pushed.empty()) return out;
    PushedTrie trie(pushed);
    // One slot per pushed operation, so the result comes out in pushed order with at most one hit
    // each, whatever order the walks find them in.
    std::vector<std::optional<ConflictHit>> hits(pushed.size());
    // Newest revision first, stored order within it: the first overlap is each operation's hit.
    for (std::size_t b = batches.size(); b-- > 0 && !trie.done();) {
        const auto& batch = batches[b];
        // A client's own earlier batches do not conflict with what it pushes now.
        if (batch.client_id == client_id) continue;
        // done() is tested before every operation as well, so the search ends as soon as each
        // pushed operation has its hit, even in the middle of a batch.
        for (std::size_t o = 0; o < batch.ops.size() && !trie.done(); ++o)
            trie.visit(batch.ops[o].path(), b, o, hits);
    }
    for (auto& h : hits)
        if (h) out.push_back(*h);
    return out;
}

}  // namespace zd::ops

zd::ops::Op zd::jsonutil::Reader<zd::ops::Op>::read(const json& v, const Path& path) {
    if (v.is_object()) return zd::ops::read_object(v, path);
    if (v.is_array()) return zd::ops::read_array(v, path);
    detail::invalid_type(path, v, expected);
}

// Avoids copying a possibly large value. The element is used up by this call: its value member is
// null afterwards, also when the read throws.
zd::ops::Op zd::jsonutil::Reader<zd::ops::Op>::read(json&& v, const Path& path) {
    // A set's value is taken out first (the member stays, as null) and read as before; every
    // check and message is the copying reader's, which never looks into the value.
    json* value = nullptr;
    // The value is taken only when the tag is "set". That makes the std::get below sure to find a
    // Set, because the copying reader either returns one for this tag or throws. Other tags, and a
    // set without a value, go to the copying reader unchanged.
    if (v.is_object()) {
        auto tag = v.find("op");
        auto it = v.find("value");
        if (tag != v.end() && *tag == "set" && it != v.end()) value = &*it;
    } else if (v.is_array() && v.size() >= 3 && v[0] == "set") {
        value = &v[2];
    }
    if (!value) return read(std::as_const(v), path);
    json taken = std::move(*value);
    *value = nullptr;
    zd::ops::Op op = read(std::as_const(v), path);
    std::get<zd::ops::Op::Set>(op.v).value = std::move(taken);
    return op;
}
