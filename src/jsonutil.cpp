/*
 * Reads JSON text through nlohmann's SAX parser with three handlers: one builds a tree, one feeds
 * a record's sinks as the text is read, one only looks for where a value ends. The iterator given
 * to the parser writes its offset into a local counter that the handler also points to, so a
 * handler can turn the current event into a line and column. Malformed text, excess depth and
 * refused duplicate keys leave as ParseError, while a value of the wrong shape is a Misfit, which
 * carries a path and no position. misfit_text therefore walks the same text a second time to find
 * the place that path names.
 */
#include "jsonutil.hpp"

#include <iterator>

#include "error.hpp"

namespace zd::jsonutil {

namespace {

// Input iterator for the parser that publishes how many bytes it has consumed, so that parser
// events can be placed in the text.
class CountingIter {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIter() = default;
    // The counter is held by pointer, so copies the parser makes of the iterator still report to
    // the same place. The end iterator gets a null counter.
    CountingIter(const char* p, const char* base, std::size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
    reference operator*() const { return *p_; }
    CountingIter& operator++() {
        ++p_;
        // The count is one past the last byte read, which position_at turns into the column of
        // that byte counted from 1.
        if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
        return *this;
    }
    CountingIter operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char* base_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

std::string at(std::string_view text, std::size_t offset) {
    auto pos = position_at(text, offset);
    return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Drops the library's "[json.exception.parse_error.101] " prefix from its messages.
std::string strip_prefix(std::string msg) {
    if (!msg.empty() && msg.front() == '[') {
        auto close = msg.find("] ");
        if (close != std::string::npos) msg.erase(0, close + 2);
    }
    return msg;
}

// Builds the document while refusing duplicate keys and nesting beyond the bound.
class StrictBuilder {
public:
    StrictBuilder(std::string_view text, const std::size_t* consumed, ParseOptions opt)
        : text_(text), consumed_(consumed), opt_(opt) {}

    // Complete only after the last event; the owner moves it out then. Open containers are pointed
    // to from stack_, so it must not be moved or replaced while parsing.
    json root;

    // One whole scalar value.
    bool value(json v) { return put(std::move(v)); }
    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    // The parser hands over its own buffer by mutable reference, so the text is moved and not
    // copied.
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json(std::move(v))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool key(json::string_t& k) {
        json& obj = *stack_.back();
        if (opt_.refuse_duplicates && obj.contains(k))
            throw ParseError(ParseError::Category::Data, "duplicate field `" + k + "`" + at(text_, *consumed_));
        // This creates the member as null at once, and the value event that follows fills it
        // through slot_. Where duplicates are allowed the second key finds the same member, so the
        // last value wins: {"a":1,"a":2} gives a = 2.
        slot_ = &obj[k];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Throwing here, and in the checks above and below, is what lets parse_strict ignore the
        // result of sax_parse.
        throw ParseError(ParseError::Category::Syntax, strip_prefix(ex.what()));
    }

private:
    // Stores a value where the text has it and returns its final address, which open() keeps while
    // the container is being filled. The addresses on stack_ stay good because an array grows only
    // when it is the innermost open container, and then none of its elements is on the stack.
    json* place(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        // slot_ is used up before a nested object can set it again: in {"a":{"b":1}} the inner
        // object is placed into a before the key b moves the slot.
        return slot_;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json v) {
        // The stack holds the containers already open, so the new one is counted with + 1. With a
        // max_depth of 2, [[ is accepted and the third [ is refused.
        if (stack_.size() + 1 > opt_.max_depth)
            throw ParseError(ParseError::Category::Syntax, "recursion limit exceeded" + at(text_, *consumed_));
        stack_.push_back(place(std::move(v)));
        return true;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    ParseOptions opt_;
    std::vector<json*> stack_;
    json* slot_ = nullptr;
};

// The keys of one object, for the duplicate check of members that are not built. Exact for the
// first keys (every record); past them only 64-bit hashes are kept, so an object with a million
// ignored keys costs 16 bytes a key. A hash collision refuses the body as a duplicate: the
// sender's loss only, and astronomically rare for texts not made for it.
class KeySet {
public:
    // False when the key was there already.
    bool insert(const std::string& key) {
        // An empty table means the set is still in its exact phase, where at most 32 keys are
        // compared one by one.
        if (hashes_.empty()) {
            for (const auto& k : exact_)
                if (k == key) return false;
            if (exact_.size() < kExact) {
                exact_.push_back(key);
                return true;
            }
            // The 33rd distinct key switches to hashes: a table of 128 slots takes the 32 known
            // keys first, then the new one. The size must be a power of two, since put() masks the
            // hash to find its slot.
            hashes_.assign(kExact * 4, 0);
            for (const auto& k : exact_) put(hash(k));
        }
        return put(hash(key));
    }

private:
    static constexpr std::size_t kExact = 32;
    static std::uint64_t hash(const std::string& k) {
        // FNV-1a, then a final mix; 0 marks an empty slot.
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : k) {
            h ^= c;
            h *= 1099511628211ull;
        }
        // Slots are chosen by the low bits, so the high bits are folded into them.
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h ? h : 1;
    }
    bool put(std::uint64_t h) {
        // Keeps at least half the slots empty, so that the probe below always meets a free one and
        // ends. A table of 128 takes 64 hashes, and the next call doubles it to 256.
        if ((used_ + 1) * 2 > hashes_.size()) grow();
        const std::size_t mask = hashes_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (hashes_[i] == h) return false;
            if (hashes_[i] == 0) {
                hashes_[i] = h;
                ++used_;
                return true;
            }
        }
    }
    void grow() {
        // Hashes are put in again because the wider mask changes their slots. The doubled table is
        // at most a quarter full with them, so put() does not call back into grow().
        std::vector<std::uint64_t> old(hashes_.size() * 2, 0);
        old.swap(hashes_);
        used_ = 0;
        for (auto h : old)
            if (h) put(h);
    }

    std::vector<std::string> exact_;
    std::vector<std::uint64_t> hashes_;
    std::size_t used_ = 0;
};

// Drives a record's sinks from the parser's events (see detail::stream_into).
class StreamDriver {
public:
    StreamDriver(std::string_view text, const std::size_t* consumed, detail::Sink& root, std::size_t max_depth)
        : text_(text), consumed_(consumed), root_(root), max_depth_(max_depth) {}

    // Set when a misfit has passed through the sinks of all open containers, or when the root
    // value itself did not fit.
    std::optional<Misfit> root_misfit;

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
    bool string(json::string_t& v) { return scalar(json(std::move(v))); }
    bool binary(json::binary_t& v) { return scalar(json(std::move(v))); }
    bool start_object(std::size_t) { return start(false); }
    bool start_array(std::size_t) { return start(true); }
    bool end_object() { return finish(); }
    bool end_array() { return finish(); }
    bool key(json::string_t& k) {
        if (capture_) return capture_->key(k);
        Frame& top = frames_.back();
        // Checked even when the object has no sink, so duplicates inside ignored values are
        // refused too. Captured objects leave this to the builder above.
        if (!top.keys.insert(k))
            throw ParseError(ParseError::Category::Data, "duplicate field `" + k + "`" + at(text_, *consumed_));
        path_.push_back(PathSeg{k, std::nullopt});
        // The path already ends in this key when the sink is asked. A null answer means the
        // member's value is parsed and dropped, with everything inside it.
        top.child = top.sink ? top.sink->member(k, path_) : nullptr;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        throw ParseError(ParseError::Category::Syntax, strip_prefix(ex.what()));
    }

private:
    struct Frame {
        detail::Sink* sink;  // none: the value is only parsed
        bool array;
        std::size_t next = 0;
        detail::Sink* child = nullptr;
        KeySet keys;
    };

    // Counts every open container, whether it is streamed, ignored or captured, so one bound holds
    // for the whole text.
    void deeper() {
        if (++depth_ > max_depth_)
            throw ParseError(ParseError::Category::Syntax, "recursion limit exceeded" + at(text_, *consumed_));
    }

    // The sink of the value that starts now; pushes the element index onto the path.
    detail::Sink* target() {
        // The root value has no step in the path; done() makes the same test, so pushes and pops
        // stay paired.
        if (frames_.empty()) return &root_;
        Frame& top = frames_.back();
        // For an object, key() has already pushed the step and chosen the sink.
        if (!top.array) return top.child;
        // The index advances and is pushed even without a sink, since done() will pop a step
        // either way.
        const std::size_t i = top.next++;
        path_.push_back(PathSeg{{}, i});
        return top.sink ? top.sink->element(i, path_) : nullptr;
    }
    // After a value is complete: drops its step from the path.
    void done() {
        if (!frames_.empty()) path_.pop_back();
    }

    // The value just read did not fit: its parent hears of it, and fails in turn if it must.
    void fail(Misfit&& m) {
        std::optional<Misfit> pending(std::move(m));
        // Callers make sure that the innermost frame is the parent of the failed value: start()
        // has not pushed the value's frame yet, and finish() has popped it. Each parent either
        // takes the failure in child_failed, which ends the matter, or throws a Misfit of its own,
        // which goes one level up.
        for (std::size_t level = frames_.size(); level-- > 0;) {
            Frame& f = frames_[level];
            if (!f.sink) return;  // an ancestor already failed
            try {
                f.sink->child_failed(std::move(*pending));
                return;
            } catch (Misfit& again) {
                pending = std::move(again);
                // The container has failed as a whole, so the rest of it is read without a sink
                // and its end() is not called.
                f.sink = nullptr;
                f.child = nullptr;
            }
        }
        if (!root_misfit) root_misfit = std::move(pending);
    }

    bool scalar(json v) {
        // Values inside a captured container go to the builder and leave path_ alone, which keeps
        // naming the captured container itself.
        if (capture_) return capture_scalar(std::move(v));
        if (detail::Sink* sink = target()) {
            try {
                sink->scalar(std::move(v), path_);
            } catch (Misfit& m) {
                fail(std::move(m));
            }
        }
        done();
        return true;
    }

    bool start(bool array) {
        deeper();
        if (capture_) {
            ++capture_depth_;
            return array ? capture_->start_array(0) : capture_->start_object(0);
        }
        detail::Sink* sink = target();
        if (sink) {
            bool build = false;
            try {
                // The sink chooses here how it gets the container: true asks for it as one
                // finished json value through captured(), false for its parts one at a time.
                build = sink->begin(array, path_);
            } catch (Misfit& m) {
                fail(std::move(m));
                sink = nullptr;
            }
            if (build) {
                // The builder's own depth bound is lifted because deeper() already counts these
                // levels. Duplicate keys are still refused, as in streamed objects.
                capture_.emplace(text_, consumed_, ParseOptions{std::numeric_limits<std::size_t>::max(), true});
                capture_sink_ = sink;
                capture_depth_ = 1;
                return array ? capture_->start_array(0) : capture_->start_object(0);
            }
        }
        frames_.push_back(Frame{sink, array});
        return true;
    }

    bool finish() {
        --depth_;
        if (capture_) {
            capture_->end_object();  // the builder closes objects and arrays alike
            // Only the bracket that opened the capture ends it. For a captured [1,{}] the depth
            // goes 1, 2, 1, 0, and the closing ] delivers the value.
            if (--capture_depth_ > 0) return true;
            // The tree is taken out and the capture cleared before the sink is called, so the
            // driver is back to streaming even if captured() throws a Misfit.
            json value = std::move(capture_->root);
            detail::Sink* sink = capture_sink_;
            capture_.reset();
            capture_sink_ = nullptr;
            try {
                sink->captured(std::move(value), path_);
            } catch (Misfit& m) {
                fail(std::move(m));
            }
            done();
            return true;
        }
        // Popped before end() runs, so that a Misfit from it is reported to the parent and not to
        // the container that threw it.
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        if (f.sink) {
            try {
                f.sink->end(path_);
            } catch (Misfit& m) {
                fail(std::move(m));
            }
        }
        done();
        return true;
    }
    bool capture_scalar(json v) { return capture_->value(std::move(v)); }

    std::string_view text_;
    const std::size_t* consumed_;
    detail::Sink& root_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::vector<Frame> frames_;
    Path path_;
    std::optional<StrictBuilder> capture_;
    detail::Sink* capture_sink_ = nullptr;
    std::size_t capture_depth_ = 0;
};

// The parser takes a NUL byte for the end of its input and would accept whatever came before
// it. No JSON text holds a raw NUL (inside strings it must be escaped), so one is refused here
// as the syntax error it is.
void refuse_nul(std::string_view text) {
    const auto at_nul = text.find('\0');
    if (at_nul == std::string_view::npos) return;
    // The + 1 makes the column that of the NUL itself. The message has the form of the parser's
    // own once strip_prefix has shortened it.
    const auto pos = position_at(text, at_nul + 1);
    throw ParseError(ParseError::Category::Syntax, "parse error at line " + std::to_string(pos.line) + ", column " +
                                                       std::to_string(pos.column) +
                                                       ": syntax error while parsing value - invalid literal; last read: '<U+0000>'");
}

// Both parts count: an element's step has an index and an empty key, so element 0 never matches a
// member named "0".
bool same_seg(const PathSeg& a, const PathSeg& b) { return a.index == b.index && a.key == b.key; }

// Walks a document and notes the offset at which the value at `target` ends.
class Locator {
public:
    Locator(std::string_view text, const Path& target, const std::size_t* consumed)
        : text_(text), target_(target), consumed_(consumed) {}
    std::optional<std::size_t> found;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    // The reader looks one byte past a number; its value ends before that byte.
    bool number_integer(json::number_integer_t) { return number(); }
    bool number_unsigned(json::number_unsigned_t) { return number(); }
    bool number_float(json::number_float_t, const std::string&) { return number(); }
    bool string(json::string_t&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) {
        begin();
        frames_.push_back({false, 0});
        return true;
    }
    bool start_array(std::size_t) {
        begin();
        frames_.push_back({true, 0});
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        cur_.push_back(PathSeg{k, std::nullopt});
        return true;
    }
    // Nothing is thrown, as this walk only looks for a place; the search just ends without a
    // result.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        bool array;
        std::size_t next;
    };
    void begin() {
        // Only elements get their step here; a member's step was pushed by key().
        if (!frames_.empty() && frames_.back().array) cur_.push_back(PathSeg{{}, frames_.back().next++});
    }
    void end() { end_at(*consumed_); }
    void end_at(std::size_t pos) {
        // Tested when a value ends, after the steps of its children are gone, so a container is
        // found at its closing bracket. An empty target matches only the root.
        if (!found && cur_.size() == target_.size() && std::equal(cur_.begin(), cur_.end(), target_.begin(), same_seg))
            found = pos;
        if (!frames_.empty()) cur_.pop_back();
        // Makes the handler return false, on which the parser stops, so the text after the value
        // is not read.
        if (found) stop_ = true;
    }
    bool scalar() {
        begin();
        end();
        return !stop_;
    }
    bool number() {
        // Steps back over bytes that cannot belong to a number. In {"a":[5,7]} the 7 is reported
        // after 10 bytes, with the ] already read; stepping back gives 9, the column of the 7. At
        // the end of the text there is nothing to step over.
        std::size_t pos = *consumed_;
        while (pos > 0 && std::string_view("0123456789.eE+-").find(text_[pos - 1]) == std::string_view::npos) --pos;
        begin();
        end_at(pos);
        return !stop_;
    }
    bool close() {
        frames_.pop_back();
        end();
        return !stop_;
    }

    std::string_view text_;
    const Path& target_;
    const std::size_t* consumed_;
    std::vector<Frame> frames_;
    Path cur_;
    bool stop_ = false;
};

}  // namespace

Position position_at(std::string_view text, std::size_t offset) {
    Position p;
    // An offset past the end is taken as the end.
    offset = std::min(offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    // Columns count bytes, not characters, and are 0 when the offset lies right at the start of a
    // line.
    p.column = offset - line_start;
    return p;
}

json parse_strict(std::string_view text, ParseOptions options) {
    refuse_nul(text);
    std::size_t consumed = 0;
    StrictBuilder builder(text, &consumed, options);
    CountingIter first(text.data(), text.data(), &consumed);
    CountingIter last(text.data() + text.size(), text.data(), nullptr);
    // The last two arguments make anything but whitespace after the value an error and refuse
    // comments.
    json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
    return std::move(builder.root);
}

namespace detail {

// Sinks are called while the text is still being read, so they may already hold values when a
// ParseError ends the call.
void stream_into(std::string_view text, Sink& root, std::size_t max_depth) {
    refuse_nul(text);
    std::size_t consumed = 0;
    StreamDriver driver(text, &consumed, root, max_depth);
    CountingIter first(text.data(), text.data(), &consumed);
    CountingIter last(text.data() + text.size(), text.data(), nullptr);
    json::sax_parse(first, last, &driver, nlohmann::detail::input_format_t::json, true, false);
    // Raised only after the whole text has been read, so a syntax error or duplicate key anywhere
    // in it is reported ahead of a misfit that came earlier.
    if (driver.root_misfit) throw std::move(*driver.root_misfit);
}

}  // namespace detail

std::optional<json> parse_stored(std::string_view text) {
    try {
        // Unlike the stream reader, this accepts duplicate keys and keeps the last value.
        return parse_strict(text, {kStoredDepth, false});
    } catch (const ParseError&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

json parse_stored_or_throw(std::string_view text) {
    try {
        return parse_strict(text, {kStoredDepth, false});
    } catch (const ParseError& e) {
        throw ApiError::json(e.message());
    } catch (const json::exception& e) {
        throw ApiError::json(strip_prefix(e.what()));
    }
}

// Steps member items, element 2, member name give items[2].name; an empty path, meaning the root,
// gives an empty string. Keys are written as they are, so a dot within a key looks like a step.
std::string path_text(const Path& path) {
    std::string out;
    for (const auto& seg : path) {
        if (seg.index) {
            out += '[';
            out += std::to_string(*seg.index);
            out += ']';
        } else {
            if (!out.empty()) out += '.';
            out += seg.key;
        }
    }
    return out;
}

// The text must be the one the misfit came from, since its path is looked up there again.
std::string misfit_text(std::string_view text, const Misfit& misfit) {
    std::size_t consumed = 0;
    Locator loc(text, misfit.path(), &consumed);
    CountingIter first(text.data(), text.data(), &consumed);
    CountingIter last(text.data() + text.size(), text.data(), nullptr);
    try {
        // Trailing text is allowed here, unlike in the first reading. Whatever goes wrong costs
        // only the exact place: the message then points to the end of the text.
        json::sax_parse(first, last, &loc, nlohmann::detail::input_format_t::json, false, false);
    } catch (const std::exception&) {
    }
    std::string out;
    auto p = path_text(misfit.path());
    if (!p.empty()) out = p + ": ";
    out += misfit.message();
    out += at(text, loc.found.value_or(text.size()));
    return out;
}

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // With replace, invalid UTF-8 in the string is substituted; the default handler would
        // throw while the error message is being made.
        case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Accepts a variant as "name" or as {"name":null} and returns its position in names, so callers
// depend on the order of that list.
std::size_t read_variant(const json& v, const Path& path, std::initializer_list<std::string_view> names,
                         std::string_view what) {
    auto unknown = [&](const std::string& name) {
        std::string msg = "unknown variant `" + name + "`, expected one of ";
        bool first = true;
        for (auto n : names) {
            if (!first) msg += ", ";
            first = false;
            msg += '`';
            msg += n;
            msg += '`';
        }
        throw Misfit(path, msg);
    };
    auto index_of = [&](const std::string& name) -> std::size_t {
        std::size_t i = 0;
        for (auto n : names) {
            if (n == name) return i;
            ++i;
        }
        unknown(name);
        // Not reached, as unknown() throws.
        return 0;
    };
    if (v.is_string()) return index_of(v.get_ref<const std::string&>());
    if (v.is_object() && v.size() == 1) {
        auto it = v.begin();
        // The name is checked before its value, so an object with an unknown name is reported as
        // that even when its value is wrong too.
        auto i = index_of(it.key());
        if (!it.value().is_null()) {
            Path inner = path;
            // The path is extended by the variant's name, so the message points to the value
            // inside the object and not to the object.
            inner.push_back(PathSeg{it.key(), std::nullopt});
            detail::invalid_type(inner, it.value(), "unit variant");
        }
        return i;
    }
    // Reached for an object with no members or several, and for any other type; it leaves by
    // throwing.
    detail::invalid_type(path, v, what);
}

namespace detail {

// Always throws. For the number 5 where a map is wanted the message is: invalid type: integer `5`,
// expected map.
void invalid_type(const Path& path, const json& v, std::string_view expected) {
    throw Misfit(path, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

void invalid_value(const Path& path, const json& v, std::string_view expected) {
    throw Misfit(path, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

}  // namespace detail

}  // namespace zd::jsonutil
