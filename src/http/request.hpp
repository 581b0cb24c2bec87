// What handlers see of HTTP: the request, its readers, and the response record. Beast-free.
//
// Handlers are `boost::asio::awaitable<Response>(Ctx&)` and report failures by throwing
// zd::ApiError (answered with the JSON error body). The readers of Ctx refuse malformed input
// with a `Rejection`, the server's own plain-text answer. Read inputs in the order caller, path,
// query, body, so that a refused bearer token answers before any body refusal.
#pragma once

#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json_cost.hpp"
#include "memory_budget.hpp"
#include "temp_file.hpp"
#include "jsonutil.hpp"
#include "security.hpp"
#include "stream.hpp"

namespace zd {
struct AppState;
}

namespace zd::http {

// Header list in received (or set) order; names compare case-insensitively.
class Headers {
public:
    using Item = std::pair<std::string, std::string>;

    // First value of a name.
    std::optional<std::string_view> get(std::string_view name) const;
    // Every value of a name, in order.
    std::vector<std::string_view> all(std::string_view name) const;
    bool has(std::string_view name) const;
    // Drops every value of the name, then sets this one (at the place of the first, else at the end).
    void set(std::string_view name, std::string_view value);
    void append(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    const std::vector<Item>& items() const { return items_; }
    bool empty() const { return items_.empty(); }

private:
    std::vector<Item> items_;
};

bool iequals(std::string_view a, std::string_view b);

// A file streamed as the response body: `length` bytes from the start of the file at `path`, or
// of `temp` when set (an answer written to a temporary file as it was built).
struct FileBody {
    std::filesystem::path path;
    std::uint64_t length = 0;
    std::shared_ptr<const TempFile> temp;
};

// The connection handed to a websocket session (defined with Beast in http/upgrade.hpp).
struct UpgradeSocket;
// How the server asks a connection at work to make room (http/make_room.hpp).
class MakeRoom;

// A part of an answer's body after `Response::body`: a text shared with a cache, written from
// where it lies and kept alive by `owner` until written, or a text of the answer's own; or, in a
// streamed body only (BodyStream), `length` bytes from `offset` of the open file `fd`, kept open
// by `owner`, sent from the page cache without a copy through memory.
struct BodyPiece {
    std::shared_ptr<const void> owner;
    std::string_view shared;
    std::string own;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    static BodyPiece keep(std::shared_ptr<const void> owner, std::string_view text) {
        return BodyPiece{std::move(owner), text, {}};
    }
    static BodyPiece take(std::string text) { return BodyPiece{nullptr, {}, std::move(text)}; }
    static BodyPiece file(std::shared_ptr<const void> owner, int fd, std::uint64_t offset, std::uint64_t length) {
        return BodyPiece{std::move(owner), {}, {}, fd, offset, length};
    }
    bool in_file() const noexcept { return fd >= 0; }
    // The bytes of a piece in memory (none for a piece in a file).
    std::string_view bytes() const noexcept { return owner ? shared : std::string_view(own); }
    std::uint64_t size() const noexcept { return in_file() ? length : bytes().size(); }
    // The same piece in memory: a piece in a file is read (a blocking read: for joins of whole
    // bodies, never on the way to a client). Throws std::system_error when the file is short.
    BodyPiece loaded() &&;
};

// A body made while it is sent, after `Response::body` and its pieces: `length` bytes in all,
// handed out a few pieces a call by `next(most)`, which reads about `most` bytes for them (the
// pieces it holds itself come on top) and hands out none at the end. Only what one call hands out
// is held at a time, however long the body. A call that fails, or a body that comes out at
// another length, ends the connection without the rest.
struct BodyStream {
    // The most one call is asked to read: pieces this large keep a fast reader's answer at
    // hundreds of megabytes a second.
    static constexpr std::uint64_t kLargestPiece = std::uint64_t{4} << 20;

    std::uint64_t length = 0;
    // Bytes of the body the stream holds in memory until it hands them out (the rest it reads as
    // it goes): with `Response::body` and its pieces, what the answer's charge still pays for
    // while it is sent.
    std::uint64_t held = 0;
    std::function<boost::asio::awaitable<std::vector<BodyPiece>>(std::uint64_t most)> next;
    // Whether the next call of `next` reads stored bytes into memory (then `most` is what it may
    // read, taken from the streams' share first); else it hands out pieces in files or already in
    // memory, about `most` bytes of them, which need no share. Unset: every call reads.
    std::function<bool()> reads;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // The rest of the body, in order. The server writes the pieces as they lie, so that a large
    // cached text is never copied into an answer; every other reader of a response sees them
    // joined into `body` (Service::handle).
    std::vector<BodyPiece> more;
    // When set, the rest of the body after `more`, made as it is sent.
    std::optional<BodyStream> stream;
    // When set, the body is this file instead of `body`.
    std::optional<FileBody> file;
    // When set, the connection is handed over after the handler (websocket accept); the server
    // neither writes this response nor counts the connection any longer.
    std::function<boost::asio::awaitable<void>(std::unique_ptr<UpgradeSocket>)> upgrade;
    // Set for a request the stop cancelled: its connection is closed without an answer, as every
    // connection still open at the end of the stop (the status is a 503 for any other reader).
    bool unanswered = false;

    static Response empty(int status);
    // "content-type: application/json".
    static Response json_text(int status, std::string body);
    // The same with the body in pieces.
    static Response json_pieces(int status, std::vector<BodyPiece> pieces);
    // Bytes of the whole body: `body`, the pieces and the stream.
    std::uint64_t body_size() const noexcept;
    // Appends the pieces to `body`, leaving none (a stream stays: see join_stream).
    void join_body();
    // Makes the whole stream, if any, and appends it to the pieces; for readers of a response
    // other than the server. Throws ApiError::internal when the stream fails or comes out at
    // another length than it announced.
    boost::asio::awaitable<void> join_stream();
    template <class J>
        requires requires(const J& j) { j.dump(); }
    static Response json(int status, const J& value) {
        return json_text(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // "content-type: text/plain; charset=utf-8".
    static Response text(int status, std::string body);
    // The JSON error body of an ApiError ("retry-after" on 429 and 503); logs internal details.
    static Response error(const ApiError& e);
};

// A refusal by the request readers: answered as plain text with this status, not as ErrorBody.
class Rejection : public std::exception {
public:
    Rejection(int status, std::string text) : status_(status), text_(std::move(text)) {}
    int status() const noexcept { return status_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int status_;
    std::string text_;
};

// Texts of the readers' refusals.
inline constexpr std::string_view kJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kFormContentType =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
inline constexpr std::string_view kBufferFailed = "Failed to buffer the request body";
inline constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON";
inline constexpr std::string_view kJsonData = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kQueryFailed = "Failed to deserialize query string";
inline constexpr std::string_view kFormFailed = "Failed to deserialize form body";
inline constexpr std::string_view kLengthLimit = "length limit exceeded";
inline constexpr std::string_view kDiskFull = kNoSpace;

struct Request {
    std::string method;
    std::string target;  // as received
    std::string path;    // target without the query, not decoded
    std::string query;   // raw text after "?", empty when none
    Headers headers;
    // The TCP peer; none for requests not received through the listener.
    std::optional<security::IpAddr> peer;
    std::string peer_text;
    // Path parameters, percent-decoded, in pattern order.
    std::vector<std::pair<std::string, std::string>> params;
    // Body limit of whole-body reads on this route.
    std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::uint64_t> content_length;
    // Pulls the raw body (set by the server; none left once taken).
    ChunkSource body_source;
    bool body_taken = false;
    // Whose turn a charge of the memory budget waits for: "u:<user id>" once the caller is known
    // (set by the caller lookup), otherwise the client address.
    std::string budget_client;
    // The working memory the handler took from the budget (Ctx::charge): held until the answer
    // has been handed over (written, or put where it waits for the client), never while the
    // client is waited for; an answer read while it is sent keeps only what its own bytes in
    // memory need (BodyStream::held).
    Charge charge;
    // Set by the server: a long poll waits through it, so that its wait can be ended for room.
    std::shared_ptr<MakeRoom> room;
};

// Thrown by a body source when the client sends its body too slowly, or stalled while others
// waited for the memory it held; the readers answer it with 408.
class SlowTransfer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whose turn a request's charges wait for (see Request::budget_client).
std::string budget_client(const Request& req, bool trust_proxy);

// A request body received whole: in memory while small, else in a temporary file it was written
// to as it arrived, so that a slow client holds no memory. Knows what its JSON costs once read.
class ReceivedBody {
public:
    // Bodies up to this size stay in memory.
    static constexpr std::uint64_t kInMemory = 16 * 1024;

    ReceivedBody() = default;
    // What its file may take of the disk.
    explicit ReceivedBody(DiskHold hold) : hold_(std::move(hold)) {}

    std::uint64_t size() const noexcept { return size_; }
    // Bytes of the tree its JSON reads into (see jsonutil::TreeCost).
    std::uint64_t tree_cost() const noexcept { return cost_.bytes(); }
    // True when it lies in a file.
    bool spooled() const noexcept { return file_ != nullptr; }
    // Adds arriving bytes, moving to a file under `dir` once over kInMemory. Throws
    // std::system_error when the file cannot be written (DiskRefused when its hold refuses).
    void append(std::string_view bytes, const std::filesystem::path& dir);
    // The whole body (read from its file: charge for it first).
    std::string text() const;

private:
    std::string held_;
    DiskHold hold_;
    std::unique_ptr<TempFile> file_;
    std::uint64_t size_ = 0;
    jsonutil::TreeCost cost_;
};

// Form (query string or form body) decoding: pairs in order; "+" is a space, percent escapes
// decoded (invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// Percent-decodes a path segment; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode_path(std::string_view seg);
// True for "application/json", "application/x+json" (with parameters), case-insensitive.
bool is_json_content_type(std::optional<std::string_view> value);
bool is_form_content_type(std::optional<std::string_view> value);

// ---------------------------------------------------------------------------------------------
// Query and form records use the same field lists as JSON records (jsonutil::field); field
// values are converted from text. Supported: std::string, bool, integers, double, std::optional.

// Conversion of one text value; throws the reader's message as std::string.
template <class T>
struct FromText;

namespace detail {
template <class T>
T int_from_text(std::string_view s) {
    if (s.empty()) throw std::string("cannot parse integer from empty string");
    T v{};
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec == std::errc::result_out_of_range)
        throw std::string(s.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type");
    if (ec != std::errc() || p != e || b == e) throw std::string("invalid digit found in string");
    return v;
}
}  // namespace detail

template <class T>
T from_text(std::string_view s) {
    if constexpr (std::is_same_v<T, std::string>) return std::string(s);
    else if constexpr (std::is_same_v<T, bool>) {
        if (s == "true") return true;
        if (s == "false") return false;
        throw std::string("provided string was not `true` or `false`");
    } else if constexpr (std::is_integral_v<T>) return detail::int_from_text<T>(s);
    else if constexpr (std::is_floating_point_v<T>) {
        T v{};
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) throw std::string("invalid float literal");
        return v;
    } else return FromText<T>::read(s);
}

// Reads a record from form pairs: missing required and repeated keys refused, unknown ignored.
// Throws the reader's message as std::string.
template <class T>
T read_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    T out{};
    auto fields = T::fields();
    std::apply(
        [&](auto&... f) {
            (
                [&] {
                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                    const std::string* found = nullptr;
                    for (const auto& [k, v] : pairs) {
                        if (k != f.name) continue;
                        if (found) throw std::string("duplicate field `") + f.name + "`";
                        found = &v;
                    }
                    if (!found) {
                        if constexpr (jsonutil::is_optional<M>::value) return;
                        else if (f.defaulted) return;
                        else throw std::string("missing field `") + f.name + "`";
                    } else {
                        if constexpr (jsonutil::is_optional<M>::value)
                            out.*(f.member) = from_text<typename M::value_type>(*found);
                        else
                            out.*(f.member) = from_text<M>(*found);
                    }
                }(),
                ...);
        },
        fields);
    return out;
}

// Reads a query record; Rejection 400 "Failed to deserialize query string: <reason>".
template <class T>
T read_query(std::string_view raw_query) {
    try {
        return read_pairs<T>(parse_form(raw_query));
    } catch (const std::string& why) {
        throw Rejection(400, std::string(kQueryFailed) + ": " + why);
    }
}

// Checks and parses a JSON body text into T: Rejection 400 (not JSON) or 422 (does not fit).
template <class T>
T read_json_text(std::string_view text) {
    try {
        return jsonutil::decode<T>(text);
    } catch (const jsonutil::ParseError& e) {
        if (e.category() == jsonutil::ParseError::Category::Syntax)
            throw Rejection(400, std::string(kJsonSyntax) + ": " + e.message());
        throw Rejection(422, std::string(kJsonData) + ": " + e.message());
    }
}

// The first key given twice in a body's own object, or in one of its member objects named in
// `nested`. Keys repeated deeper, inside the JSON values a record keeps, are not looked at.
std::optional<std::string> record_duplicate(std::string_view text, std::initializer_list<std::string_view> nested = {});

// As read_json_text for records that keep JSON values in which a repeated key keeps its last
// value: only the record's own members (and those of the `nested` member objects) must be unique.
template <class T>
T read_json_text_keeping_last(std::string_view text, std::initializer_list<std::string_view> nested = {}) {
    jsonutil::json doc;
    try {
        doc = jsonutil::parse_strict(text, {jsonutil::kRequestDepth, false});
    } catch (const jsonutil::ParseError& e) {
        if (e.category() == jsonutil::ParseError::Category::Syntax)
            throw Rejection(400, std::string(kJsonSyntax) + ": " + e.message());
        throw Rejection(422, std::string(kJsonData) + ": " + e.message());
    }
    if (auto dup = record_duplicate(text, nested))
        throw Rejection(422, std::string(kJsonData) + ": duplicate field `" + *dup + "`");
    try {
        return jsonutil::read<T>(doc);
    } catch (const jsonutil::Misfit& m) {
        throw Rejection(422, std::string(kJsonData) + ": " + jsonutil::misfit_text(text, m));
    }
}

// Everything a handler gets: the shared state, the request and its readers.
class Ctx {
public:
    Ctx(AppState& state, Request& req) : state(state), req(req) {}

    AppState& state;
    Request& req;

    // A text path parameter (empty when the route has none of that name).
    std::string_view param(std::string_view name) const;
    // A path parameter read as a signed 64-bit integer; Rejection 400 when it is not one.
    std::int64_t param_i64(std::string_view name) const;
    // The client IP text (the client-IP rule with the configured trust_proxy).
    std::string client_ip() const;

    template <class T>
    T query() const {
        return read_query<T>(req.query);
    }

    // Takes `bytes` of working memory from the budget for the rest of the request (see
    // Request::charge), waiting for its turn; at once when they are under the budget's floor. A
    // request holding less gives that back before it waits: whoever calls this again must have
    // dropped what the smaller charge paid for. `kept_key`, `kept_bytes`: the cache entry the work
    // reuses (Kept).
    boost::asio::awaitable<void> charge(std::uint64_t bytes, std::string kept_key = {}, std::uint64_t kept_bytes = 0);

    // The whole body under the route's limit, received into memory or a temporary file without
    // taking anything from the budget: Rejection 413 over the limit, 400 when it cannot be read,
    // 408 when it arrives too slowly, 507 when the disk is full, below its reserve, or when the
    // client's transfers in progress hold their whole share of it.
    boost::asio::awaitable<ReceivedBody> receive_body();
    // The body's text once charged for: read from its file off the event loops when large.
    boost::asio::awaitable<std::string> body_text(const ReceivedBody& body);

    // The whole body, charged for its bytes.
    boost::asio::awaitable<std::string> body_bytes();
    // The body for a JSON record: Rejection 415 without a JSON content type (body not read),
    // then as receive_body.
    boost::asio::awaitable<ReceivedBody> json_received();
    // Runs `read` on the body's text once charged for, where its work belongs: a body of
    // kReadOnLoop bytes or more is read and parsed on the blocking pool, so that the parse (and
    // the tree it builds) never holds up the other connections of this event loop. What `read`
    // throws comes out here as it is.
    static constexpr std::uint64_t kReadOnLoop = 256 * 1024;
    boost::asio::awaitable<void> with_body_text(const ReceivedBody& body, const std::function<void(std::string_view)>& read);
    template <class T, class Read>
    boost::asio::awaitable<T> read_body(const ReceivedBody& body, Read read) {
        std::optional<T> out;
        const std::function<void(std::string_view)> each = [&out, &read](std::string_view text) { out.emplace(read(text)); };
        co_await with_body_text(body, each);
        co_return std::move(*out);
    }
    // A JSON record, charged for the text and its tree.
    template <class T>
    boost::asio::awaitable<T> json_body() {
        ReceivedBody body = co_await json_received();
        co_await charge(body.size() + body.tree_cost());
        co_return co_await read_body<T>(body, [](std::string_view text) { return read_json_text<T>(text); });
    }
    // A JSON body read by `read` (given its text) as read_body does, charged for twice its bytes
    // and twice its tree (a record read through a parsed document holds both, and writes its
    // text again).
    template <class T, class Read>
    boost::asio::awaitable<T> json_body_read(Read read) {
        ReceivedBody body = co_await json_received();
        co_await charge(2 * body.size() + 2 * body.tree_cost());
        co_return co_await read_body<T>(body, std::move(read));
    }
    // A form body: Rejection 415 without the form content type, 422 when it does not fit.
    template <class T>
    boost::asio::awaitable<T> form_body() {
        if (!is_form_content_type(req.headers.get("content-type"))) throw Rejection(415, std::string(kFormContentType));
        ReceivedBody body = co_await receive_body();
        // The pairs hold the text about twice over, and a page may echo a field escaped (each
        // byte up to six).
        co_await charge(8 * body.size());
        auto text = co_await body_text(body);
        try {
            co_return read_pairs<T>(parse_form(text));
        } catch (const std::string& why) {
            throw Rejection(422, std::string(kFormFailed) + ": " + why);
        }
    }
    // The raw body as chunks, with no limit (the taker counts). Throws std::runtime_error with the
    // transport's text when the body cannot be read.
    ChunkSource body_stream();
};

using Handler = std::function<boost::asio::awaitable<Response>(Ctx&)>;

}  // namespace zd::http
