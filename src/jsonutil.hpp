// JSON reading helpers: a strict parser (duplicate keys refused, nesting bounded) and typed
// request records declared as an ordered field list.
//
// A request record names its fields in declaration order:
//
//   struct LoginReq {
//       std::string username;
//       std::string password;
//       std::optional<std::string> note;
//       static constexpr std::string_view json_name = "LoginReq";   // optional, for messages
//       static auto fields() {
//           return std::tuple{jsonutil::field("username", &LoginReq::username),
//                             jsonutil::field("password", &LoginReq::password),
//                             jsonutil::field("note", &LoginReq::note)};
//       }
//   };
//
// It is read from an object (unknown keys ignored, an absent or null optional field is absent,
// a missing required field refused) or from an array holding every field in declaration order.
//
// A field declared with `jsonutil::defaulted` instead of `jsonutil::field` has a plain member
// type whose initial value is its default: an absent field keeps that value, in the array form
// too when it and every field after it are left out at the end, while null is refused like any
// other value of the wrong type.
// Field types: std::string, bool, integers, double, nlohmann::json (any value), std::optional<T>,
// std::vector<T>, nested records, and any T with a `Reader<T>` specialisation (enumerations).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zd::jsonutil {

using json = nlohmann::json;

// Deepest nesting of request bodies (objects and arrays inside each other, the body's own
// value counting as the first level): 128 levels or more are refused.
inline constexpr std::size_t kRequestDepth = 127;
// Nesting bound of JSON texts read back from the database.
inline constexpr std::size_t kStoredDepth = 256;

// A text that is not well-formed JSON (Syntax) or whose keys are duplicated (Data). The message
// ends with "at line L column C".
class ParseError : public std::exception {
public:
    enum class Category { Syntax, Data };
    ParseError(Category c, std::string message) : category_(c), message_(std::move(message)) {}
    Category category() const noexcept { return category_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Category category_;
    std::string message_;
};

struct ParseOptions {
    std::size_t max_depth = kRequestDepth;
    bool refuse_duplicates = true;
};

// Parses one whole JSON text (nothing but white space after the value). Throws ParseError.
json parse_strict(std::string_view text, ParseOptions options = {});
// Request bodies: duplicates refused, nesting up to 128.
inline json parse_request(std::string_view text) { return parse_strict(text, {kRequestDepth, true}); }
// Stored texts: nesting up to 256; none when the text does not parse.
std::optional<json> parse_stored(std::string_view text);
// Stored texts that must parse: throws ApiError::json on failure.
json parse_stored_or_throw(std::string_view text);

// 1-based line and column of the byte offset `offset` (bytes consumed) of `text`.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};
Position position_at(std::string_view text, std::size_t offset);

// ---------------------------------------------------------------------------------------------
// Typed reading

// One step of the path to a value inside a document: an object key or an array index.
struct PathSeg {
    std::string key;
    std::optional<std::size_t> index;
};
using Path = std::vector<PathSeg>;

// "ops[0].path"; empty for the document itself.
std::string path_text(const Path& path);

// A value that does not fit the record. `anchor` tells where the fault is reported: after the
// value at `path`, or at the end of the object or array at `path` (a missing field).
class Misfit : public std::exception {
public:
    enum class Anchor { Value, End };
    Misfit(Path path, std::string message, Anchor anchor = Anchor::Value)
        : path_(std::move(path)), message_(std::move(message)), anchor_(anchor) {}
    const Path& path() const noexcept { return path_; }
    const std::string& message() const noexcept { return message_; }
    Anchor anchor() const noexcept { return anchor_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Path path_;
    std::string message_;
    Anchor anchor_;
};

// "[path: ]message at line L column C", the position found by walking `text` again.
std::string misfit_text(std::string_view text, const Misfit& misfit);

// How a value is named in "invalid type: X, expected Y".
std::string describe(const json& value);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class T>
struct Field {
    const char* name;
    T C::*member;
    bool defaulted = false;  // may be absent, keeping the member's initial value; null refused
};
template <class C, class T>
constexpr Field<C, T> field(const char* name, T C::*member) {
    return {name, member, false};
}
template <class C, class T>
constexpr Field<C, T> defaulted(const char* name, T C::*member) {
    static_assert(!is_optional<T>::value, "an optional member already takes absent and null alike");
    return {name, member, true};
}

template <class T>
concept Record = requires { T::fields(); };

// Which fields of a record are declared with `defaulted`, in declaration order.
template <Record T>
auto defaulted_flags() {
    constexpr std::size_t n = std::tuple_size_v<decltype(T::fields())>;
    std::array<bool, n> out{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((out[i++] = f.defaulted), ...); }, T::fields());
    return out;
}

// The fewest elements of the record's array form: the defaulted fields at the end may be left out.
template <Record T>
std::size_t shortest_array() {
    const auto flags = defaulted_flags<T>();
    std::size_t n = flags.size();
    while (n > 0 && flags[n - 1]) --n;
    return n;
}

// Specialise for types of your own (enumerations): `static T read(const json&, const Path&)`,
// throwing Misfit, and `static constexpr std::string_view expected` for messages.
template <class T>
struct Reader;

// For Reader specialisations of enumerations written as their variant names: accepts one of
// `names` as a string, or an object with exactly one key that is one of `names` and a null value
// ({"admin": null}). Returns the index into `names`; throws Misfit ("unknown variant `x`,
// expected one of `a`, `b`") otherwise. `what` names the type in messages ("enum Role").
std::size_t read_variant(const json& v, const Path& path, std::initializer_list<std::string_view> names,
                         std::string_view what);

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
T read(const json& v, Path& path);

namespace detail {

[[noreturn]] void invalid_type(const Path& path, const json& v, std::string_view expected);
[[noreturn]] void invalid_value(const Path& path, const json& v, std::string_view expected);

template <class T>
std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else return "an integer";
}

template <class T>
std::string record_expected() {
    constexpr std::size_t n = std::tuple_size_v<decltype(T::fields())>;
    std::string name;
    if constexpr (requires { T::json_name; }) name = "struct " + std::string(T::json_name);
    else name = "a record";
    return name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <class T>
T read_record(const json& v, Path& path) {
    T out{};
    auto fields = T::fields();
    if (v.is_object()) {
        std::apply(
            [&](auto&... f) {
                (
                    [&] {
                        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                        auto it = v.find(f.name);
                        if (it == v.end()) {
                            if constexpr (is_optional<M>::value) return;
                            else if (f.defaulted) return;
                            else throw Misfit(path, std::string("missing field `") + f.name + "`", Misfit::Anchor::End);
                        }
                        path.push_back(PathSeg{f.name, std::nullopt});
                        out.*(f.member) = read<M>(*it, path);
                        path.pop_back();
                    }(),
                    ...);
            },
            fields);
        return out;
    }
    if (v.is_array()) {
        constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
        if (v.size() < shortest_array<T>()) throw Misfit(path, "invalid length " + std::to_string(v.size()) + ", expected " + record_expected<T>(), Misfit::Anchor::End);
        if (v.size() > n) throw Misfit(path, "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array", Misfit::Anchor::End);
        std::size_t i = 0;
        std::apply(
            [&](auto&... f) {
                (
                    [&] {
                        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                        if (i >= v.size()) return;  // a defaulted field left out at the end
                        path.push_back(PathSeg{{}, i});
                        out.*(f.member) = read<M>(v[i], path);
                        path.pop_back();
                        ++i;
                    }(),
                    ...);
            },
            fields);
        return out;
    }
    invalid_type(path, v, record_expected<T>());
}

}  // namespace detail

template <class T>
T read(const json& v, Path& path) {
    if constexpr (is_optional<T>::value) {
        if (v.is_null()) return std::nullopt;
        return read<typename T::value_type>(v, path);
    } else if constexpr (std::is_same_v<T, json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) detail::invalid_type(path, v, "a string");
        return v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) detail::invalid_type(path, v, "a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        const auto expected = detail::int_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) detail::invalid_value(path, v, expected);
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    detail::invalid_value(path, v, expected);
            } else {
                if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    detail::invalid_value(path, v, expected);
            }
            return static_cast<T>(s);
        }
        detail::invalid_type(path, v, expected);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) detail::invalid_type(path, v, "f64");
        return v.get<T>();
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) detail::invalid_type(path, v, "a sequence");
        T out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            path.push_back(PathSeg{{}, i});
            out.push_back(read<typename T::value_type>(v[i], path));
            path.pop_back();
        }
        return out;
    } else if constexpr (Record<T>) {
        return detail::read_record<T>(v, path);
    } else {
        return Reader<T>::read(v, path);
    }
}

// Reads a whole value as T; throws Misfit.
template <class T>
T read(const json& v) {
    Path path;
    return read<T>(v, path);
}

// ---------------------------------------------------------------------------------------------
// Streaming reading of request bodies: the parser's events go straight into the record's fields.
// Members the record ignores are skipped without being built; a JSON value is built only where
// the record holds arbitrary JSON (or a Reader<T> type, which reads from a value). The refusals
// and their order are those of parsing the whole document first and reading it after: syntax,
// nesting and duplicate-key faults anywhere win over misfits, and a record reports its fields'
// faults in declaration order.

namespace detail {

// Receives the events of one value. The methods that read may throw Misfit.
class Sink {
public:
    virtual ~Sink() = default;
    // A whole scalar value (null, boolean, number or string).
    virtual void scalar(json&& v, Path& path) = 0;
    // The start of an object or array: true to have the value built and handed to captured(),
    // false to receive member()/element() and end().
    virtual bool begin(bool array, Path& path) = 0;
    // The sink for an object member's value (the path already holds the key), or none to skip it.
    virtual Sink* member(const std::string& key, Path& path) { return nullptr; }
    // The sink for an array element (the path already holds the index), or none to skip it.
    virtual Sink* element(std::size_t index, Path& path) { return nullptr; }
    // The value of the child last handed out did not fit; rethrow to fail this value too.
    virtual void child_failed(Misfit&& m) { throw std::move(m); }
    // The end of an object or array that began with begin() == false.
    virtual void end(Path& path) {}
    // The built value of an object or array that began with begin() == true.
    virtual void captured(json&& v, Path& path) {}
};

// Parses `text` (duplicates refused, nesting up to max_depth) feeding `root`. Throws ParseError
// for syntax, nesting and duplicate keys, or the root value's Misfit once the whole text parsed.
void stream_into(std::string_view text, Sink& root, std::size_t max_depth);

template <class T>
class TypedSink;

template <class T>
concept HasReader = requires(const json& v, const Path& p) { Reader<T>::read(v, p); };

// Scalars and kinds that do not fit are refused with the whole-value reader's own message.
template <class T>
[[noreturn]] void refuse_compound(bool array, Path& path) {
    const json sample = array ? json::array() : json::object();
    (void)read<T>(sample, path);
    throw Misfit(path, "invalid type");  // not reached: read<T> refuses both kinds
}

template <class T>
class TypedSink final : public Sink {
public:
    void bind(T* out) { out_ = out; }
    void scalar(json&& v, Path& path) override {
        if constexpr (std::is_same_v<T, json>) *out_ = std::move(v);
        else if constexpr (HasReader<T>) *out_ = Reader<T>::read(v, path);
        else *out_ = read<T>(v, path);
    }
    bool begin(bool array, Path& path) override {
        if constexpr (std::is_same_v<T, json> || HasReader<T>) return true;
        else refuse_compound<T>(array, path);
    }
    void captured(json&& v, Path& path) override {
        if constexpr (std::is_same_v<T, json>) *out_ = std::move(v);
        else if constexpr (HasReader<T>) *out_ = Reader<T>::read(v, path);
    }

private:
    T* out_ = nullptr;
};

template <class T>
class TypedSink<std::optional<T>> final : public Sink {
public:
    void bind(std::optional<T>* out) { out_ = out; }
    void scalar(json&& v, Path& path) override {
        if (v.is_null()) {
            out_->reset();
            return;
        }
        inner_.bind(&out_->emplace());
        inner_.scalar(std::move(v), path);
    }
    bool begin(bool array, Path& path) override {
        inner_.bind(&out_->emplace());
        return inner_.begin(array, path);
    }
    Sink* member(const std::string& key, Path& path) override { return inner_.member(key, path); }
    Sink* element(std::size_t index, Path& path) override { return inner_.element(index, path); }
    void child_failed(Misfit&& m) override { inner_.child_failed(std::move(m)); }
    void end(Path& path) override { inner_.end(path); }
    void captured(json&& v, Path& path) override { inner_.captured(std::move(v), path); }

private:
    std::optional<T>* out_ = nullptr;
    TypedSink<T> inner_;
};

template <class T, class A>
class TypedSink<std::vector<T, A>> final : public Sink {
public:
    void bind(std::vector<T, A>* out) { out_ = out; }
    void scalar(json&& v, Path& path) override { *out_ = read<std::vector<T, A>>(v, path); }
    bool begin(bool array, Path& path) override {
        if (!array) refuse_compound<std::vector<T, A>>(array, path);
        out_->clear();
        failed_ = false;
        return false;
    }
    Sink* element(std::size_t, Path&) override {
        if (failed_) return nullptr;
        inner_.bind(&out_->emplace_back());
        return &inner_;
    }
    void child_failed(Misfit&& m) override {
        // The first element that does not fit decides; the rest is only parsed.
        failed_ = true;
        first_ = std::move(m);
    }
    void end(Path&) override {
        if (failed_) throw std::move(*first_);
    }

private:
    std::vector<T, A>* out_ = nullptr;
    TypedSink<T> inner_;
    bool failed_ = false;
    std::optional<Misfit> first_;
};

template <class T>
    requires Record<T>
class TypedSink<T> final : public Sink {
    using FieldsTuple = decltype(T::fields());
    static constexpr std::size_t N = std::tuple_size_v<FieldsTuple>;

    template <class F>
    struct member_of;
    template <class C, class M>
    struct member_of<Field<C, M>> {
        using type = M;
    };
    template <std::size_t I>
    using MemberT = typename member_of<std::tuple_element_t<I, FieldsTuple>>::type;

    template <class Seq>
    struct SinkTuple;
    template <std::size_t... I>
    struct SinkTuple<std::index_sequence<I...>> {
        using type = std::tuple<TypedSink<std::remove_cvref_t<MemberT<I>>>...>;
    };

public:
    void bind(T* out) {
        out_ = out;
        bind_all(std::make_index_sequence<N>{});
    }
    void scalar(json&& v, Path& path) override { invalid_type(path, v, record_expected<T>()); }
    bool begin(bool array, Path&) override {
        array_ = array;
        count_ = 0;
        current_ = N;
        seen_.fill(false);
        for (auto& f : failed_) f.reset();
        return false;
    }
    Sink* member(const std::string& key, Path&) override {
        current_ = index_of(key, std::make_index_sequence<N>{});
        if (current_ == N || failed_[current_]) return nullptr;
        seen_[current_] = true;
        return sink_at(current_, std::make_index_sequence<N>{});
    }
    Sink* element(std::size_t index, Path&) override {
        ++count_;
        current_ = index < N ? index : N;
        if (current_ == N || failed_[current_]) return nullptr;
        seen_[current_] = true;
        return sink_at(current_, std::make_index_sequence<N>{});
    }
    void child_failed(Misfit&& m) override {
        if (current_ < N && !failed_[current_]) failed_[current_] = std::move(m);
    }
    void end(Path& path) override {
        if (array_) {
            if (count_ < shortest_array<T>())
                throw Misfit(path, "invalid length " + std::to_string(count_) + ", expected " + record_expected<T>(), Misfit::Anchor::End);
            if (count_ > N)
                throw Misfit(path, "invalid length " + std::to_string(count_) + ", expected fewer elements in array", Misfit::Anchor::End);
        }
        check_in_order(path, std::make_index_sequence<N>{});
    }

private:
    template <std::size_t... I>
    void bind_all(std::index_sequence<I...>) {
        auto fields = T::fields();
        (std::get<I>(sinks_).bind(&(out_->*(std::get<I>(fields).member))), ...);
    }
    template <std::size_t... I>
    std::size_t index_of(const std::string& key, std::index_sequence<I...>) const {
        auto fields = T::fields();
        std::size_t found = N;
        ((found == N && key == std::get<I>(fields).name ? (found = I, true) : false), ...);
        return found;
    }
    template <std::size_t... I>
    Sink* sink_at(std::size_t i, std::index_sequence<I...>) {
        Sink* out = nullptr;
        ((i == I ? (out = &std::get<I>(sinks_), true) : false), ...);
        return out;
    }
    template <std::size_t... I>
    void check_in_order(Path& path, std::index_sequence<I...>) {
        auto fields = T::fields();
        (
            [&] {
                if (failed_[I]) throw std::move(*failed_[I]);
                if constexpr (!is_optional<std::remove_cvref_t<MemberT<I>>>::value) {
                    if (!seen_[I] && !std::get<I>(fields).defaulted)
                        throw Misfit(path, std::string("missing field `") + std::get<I>(fields).name + "`", Misfit::Anchor::End);
                }
            }(),
            ...);
    }

    T* out_ = nullptr;
    typename SinkTuple<std::make_index_sequence<N>>::type sinks_;
    std::array<bool, N> seen_{};
    std::array<std::optional<Misfit>, N> failed_;
    bool array_ = false;
    std::size_t count_ = 0;
    std::size_t current_ = N;
};

}  // namespace detail

// Parses `text` (request rules) and reads it as T, streaming: nothing the record ignores is
// built. Throws ParseError: Syntax for text that is not JSON, Data for duplicated keys and for
// values that do not fit T (message with its position).
template <class T>
T decode(std::string_view text) {
    T out{};
    detail::TypedSink<T> sink;
    sink.bind(&out);
    try {
        detail::stream_into(text, sink, kRequestDepth);
    } catch (const Misfit& m) {
        throw ParseError(ParseError::Category::Data, misfit_text(text, m));
    }
    return out;
}

}  // namespace zd::jsonutil
