/*
 * Implements header lookup, form and path decoding, request body intake and response building for
 * handlers. A body travels in a fixed order: receive_body pulls chunks from the request's source
 * into a ReceivedBody, charge then takes memory from the budget, and body_text or with_body_text
 * finally brings the text into memory. body_stream is the other way to a body, passing chunks on
 * without storing them; both ways set `body_taken`, so a request's body can be claimed once. On
 * the answer side, join_stream turns a streamed body into pieces and join_body turns pieces into
 * one string, so a reader wanting a plain string calls them in that order.
 */
#include "http/request.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

#include "blocking.hpp"
#include "lib.hpp"

namespace zd::http {

namespace {

// Changes ASCII letters alone and ignores the locale, so bytes of multi-byte characters pass
// through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives -1 for a character that is no hex digit, which callers test before they combine two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    // The unsigned type matters: a plain char may be signed, and bytes from 0x80 up would then
    // compare as negative and pass for ASCII.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) return 1;
    // The lead byte gives the length and the top bits of the code point. A continuation byte
    // (10xxxxxx) in lead position matches none of the patterns and is refused.
    if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
    else return 0;
    // Checked before the loop, so that a sequence cut off at the end is never read past the view.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses code points written longer than needed, those above the Unicode range, and
    // surrogates. C0 80, for example, gives n = 2 and cp = 0, which fits in one byte, and ED A0 80
    // gives 0xD800, a surrogate.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto n = utf8_len(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto n = utf8_len(s, i);
        if (!n) {
            out += "\xEF\xBF\xBD";
            // Moves on by a single byte, so the next byte is tried as a new start and valid text
            // after a bad byte is kept. A three-byte character cut to E2 82 therefore becomes two
            // replacement characters.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A malformed escape is kept as literal text: "%zz" stays "%zz", and a "%4" at the end stays too.
// Since "+" is handled on the raw text, "%2B" still yields a real plus sign.
std::string form_decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // UTF-8 is checked only after every escape is decoded, because one character may be spread
    // over several of them, as in "%C3%A9".
    return lossy_utf8(bytes);
}

// The media type of a content-type value, lower-cased, without parameters and spaces.
std::string media_type(std::string_view value) {
    auto semi = value.find(';');
    auto mt = value.substr(0, semi);
    while (!mt.empty() && (mt.front() == ' ' || mt.front() == '\t')) mt.remove_prefix(1);
    while (!mt.empty() && (mt.back() == ' ' || mt.back() == '\t')) mt.remove_suffix(1);
    std::string out(mt);
    for (auto& c : out) c = lower(c);
    return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The view points into the stored header and must not be used after the list is changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); });
    if (first == items_.end()) {
        items_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // The value is copied before the old text is replaced, so it may itself be a view of this
    // header's current value. The first entry keeps the spelling of its name.
    first->second = std::string(value);
    items_.erase(std::remove_if(std::next(first), items_.end(), [&](const Item& i) { return iequals(i.first, name); }),
                 items_.end());
}

void Headers::append(std::string_view name, std::string_view value) {
    items_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); }),
                 items_.end());
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::json_text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

Response Response::json_pieces(int status, std::vector<BodyPiece> pieces) {
    Response r = json_text(status, {});
    // A lone text of the answer's own moves straight into `body`. A piece with an owner stays in
    // `more`, so shared text is not copied here.
    if (pieces.size() == 1 && !pieces.front().owner) r.body = std::move(pieces.front().own);
    else r.more = std::move(pieces);
    return r;
}

BodyPiece BodyPiece::loaded() && {
    // A piece already in memory is passed on as it is, so callers need not ask first.
    if (!in_file()) return std::move(*this);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        // pread takes an explicit offset and leaves the descriptor's position alone, so pieces
        // sharing one descriptor do not disturb each other. It may return fewer bytes than asked,
        // hence the loop.
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before `length` bytes were read. It sets no errno, so EIO
        // stands in for it.
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "answer's file");
        got += static_cast<std::size_t>(n);
    }
    // The new piece has no owner, which is what makes bytes() return its own text instead of
    // `shared`.
    return take(std::move(text));
}

// A body given through `file` is not counted here.
std::uint64_t Response::body_size() const noexcept {
    std::uint64_t n = body.size();
    for (const auto& p : more) n += p.size();
    if (stream) n += stream->length;
    return n;
}

boost::asio::awaitable<void> Response::join_stream() {
    if (!stream) co_return;
    // The stream is taken out of the response before the first pull, so after a failure it is gone
    // and cannot be joined again from halfway.
    BodyStream s = std::move(*stream);
    stream.reset();
    std::uint64_t made = 0;
    for (;;) {
        std::vector<BodyPiece> pieces = co_await s.next(BodyStream::kLargestPiece);
        if (pieces.empty()) break;
        for (auto& p : pieces) {
            made += p.size();
            // Pieces lying in files are read at once, as join_body appends bytes() and that is
            // empty for a file piece.
            more.push_back(std::move(p).loaded());
        }
    }
    if (made != s.length) throw ApiError::internal("http: a streamed body came out at another length than announced");
}

void Response::join_body() {
    if (more.empty()) return;
    // Reserving the full size first avoids repeated growth and copying while the pieces are
    // appended.
    body.reserve(static_cast<std::size_t>(body_size()));
    for (const auto& p : more) body += p.bytes();
    // Swapping with an empty vector also frees its storage and lets go of the pieces' owners,
    // which clear() would not do for the storage.
    std::vector<BodyPiece>().swap(more);
}

Response Response::text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::error(const ApiError& e) {
    e.log_if_internal();
    Response r = json_text(e.status(), e.body_json());
    if (e.kind() == ApiError::Kind::RateLimited || e.kind() == ApiError::Kind::Unavailable)
        r.headers.set("retry-after", std::to_string(e.retry_after()));
    return r;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // `start` may equal the size after a trailing "&"; substr then gives an empty part, which is
    // skipped like the one in "a=1&&b".
    while (start <= text.size()) {
        auto amp = text.find('&', start);
        auto part = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!part.empty()) {
            // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or
            // value. Only the first "=" divides: "a=b=c" gives "a" and "b=c", and "a" alone gives
            // an empty value.
            auto eq = part.find('=');
            if (eq == std::string_view::npos) out.emplace_back(form_decode(part), std::string());
            else out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Stricter than form_decode: a malformed escape refuses the whole segment, and "+" stays a plus.
// An escaped slash becomes part of the result, so "a%2Fb" gives "a/b"; splitting the path has to
// come before this.
std::optional<std::string> percent_decode_path(std::string_view seg) {
    std::string out;
    out.reserve(seg.size());
    for (std::size_t i = 0; i < seg.size(); ++i) {
        if (seg[i] != '%') {
            out += seg[i];
            continue;
        }
        if (i + 2 >= seg.size()) return std::nullopt;
        int hi = hex_value(seg[i + 1]), lo = hex_value(seg[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!valid_utf8(out)) return std::nullopt;
    return out;
}

bool is_json_content_type(std::optional<std::string_view> value) {
    if (!value) return false;
    auto mt = media_type(*value);
    if (mt == "application/json") return true;
    if (!mt.starts_with("application/")) return false;
    // The length test asks for at least one character between the slash and "+json", so
    // "application/+json" itself is refused.
    return mt.size() > std::string_view("application/+json").size() && mt.ends_with("+json");
}

bool is_form_content_type(std::optional<std::string_view> value) {
    return value && media_type(*value) == "application/x-www-form-urlencoded";
}

// The view points into the request's parameters and is valid while they stay unchanged.
std::string_view Ctx::param(std::string_view name) const {
    for (const auto& [k, v] : req.params)
        if (k == name) return v;
    return {};
}

// A missing parameter reads as empty text, which the integer reader refuses, so it also ends in
// the 400.
std::int64_t Ctx::param_i64(std::string_view name) const {
    auto text = param(name);
    try {
        return detail::int_from_text<std::int64_t>(text);
    } catch (const std::string&) {
        throw Rejection(400, "Invalid URL: Cannot parse `" + std::string(text) + "` to a `i64`");
    }
}

std::string Ctx::client_ip() const {
    return security::client_ip_text(state.config->trust_proxy, req.headers.get("x-forwarded-for"), req.peer_text);
}

std::optional<std::string> record_duplicate(std::string_view text, std::initializer_list<std::string_view> nested) {
    std::set<std::string> top, inner;
    std::string current;
    std::optional<std::string> dup;
    // The parser reports a key with the number of objects and arrays open around it, so the
    // record's own keys come at depth 1 and those of a member object at depth 2. Objects inside a
    // member array put their keys at depth 3 and are passed over.
    auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Only keys matter: every value is dropped as soon as it is read.
        if (event != nlohmann::json::parse_event_t::key) return depth == 0;
        // Keeps the first duplicate found; later keys are no longer looked at.
        if (dup) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
            current = key;
            if (!top.insert(key).second) dup = key;
            // Each member object starts with an empty set, so the same key in two different member
            // objects is no duplicate.
            inner.clear();
        } else if (depth == 2 && std::find(nested.begin(), nested.end(), current) != nested.end()) {
            if (!inner.insert(key).second) dup = key;
        }
        return true;
    };
    (void)nlohmann::json::parse(text.begin(), text.end(), cb, false);
    return dup;
}

// A caller already identified keeps that name; otherwise the address is used, with the prefix "a:"
// to keep it apart from user names. Without an address the result is empty.
std::string budget_client(const Request& req, bool trust_proxy) {
    if (!req.budget_client.empty()) return req.budget_client;
    std::string ip = security::client_ip_text(trust_proxy, req.headers.get("x-forwarded-for"), req.peer_text);
    return ip.empty() ? std::string() : "a:" + ip;
}

void ReceivedBody::append(std::string_view bytes, const std::filesystem::path& dir) {
    cost_.feed(bytes);
    size_ += bytes.size();
    // Decided on the size including the new bytes. With 10000 bytes held, a chunk of 8000 makes
    // 18000, over 16384, so both go to the file; a body of exactly 16384 bytes stays in memory.
    if (!file_ && size_ <= kInMemory) {
        held_ += bytes;
        return;
    }
    if (!file_) {
        file_ = std::make_unique<TempFile>(dir, std::move(hold_));
        // What was held goes in first, so the file keeps the body's order. The memory is then
        // really given back by the swap.
        file_->append(held_);
        std::string().swap(held_);
    }
    file_->append(bytes);
}

std::string ReceivedBody::text() const {
    if (!file_) return held_;
    return file_->read(0, file_->size());
}

boost::asio::awaitable<void> Ctx::charge(std::uint64_t bytes, std::string kept_key, std::uint64_t kept_bytes) {
    // A charge that already covers the need is kept, so asking again for the same or less neither
    // waits nor releases.
    if (req.charge.bytes() >= bytes) co_return;
    // Never wait while holding: what the smaller charge paid for is gone by now.
    req.charge.release();
    req.charge = co_await state.budget.acquire(bytes, budget_client(req, state.config->trust_proxy), std::move(kept_key),
                                               kept_bytes);
}

boost::asio::awaitable<ReceivedBody> Ctx::receive_body() {
    const std::string over = std::string(kBufferFailed) + ": " + std::string(kLengthLimit);
    if (req.body_taken) throw Rejection(400, std::string(kBufferFailed) + ": body already taken");
    // Set before the length check, so a body refused for its size also counts as taken and a
    // second read gets the 400.
    req.body_taken = true;
    const auto limit = req.body_limit;
    // A declared length over the limit is refused without reading a byte.
    if (req.content_length && *req.content_length > limit) throw Rejection(413, over);
    if (!req.body_source) co_return ReceivedBody{};
    DiskHold hold = state.blobs.space().hold(budget_client(req, state.config->trust_proxy), limit);
    // A declared length that will need a file is taken of the client's share before a byte is
    // read: of parallel bodies that do not all fit, the later ones are refused at once.
    if (req.content_length && *req.content_length > ReceivedBody::kInMemory) {
        try {
            hold.take_ahead(*req.content_length);
        } catch (const DiskRefused& e) {
            throw Rejection(507, std::string(kBufferFailed) + ": " + std::string(e.text()));
        }
    }
    ReceivedBody body(std::move(hold));
    const std::filesystem::path& dir = state.blobs.tmp_dir();
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await req.body_source();
        } catch (const ApiError&) {
            throw;
        } catch (const SlowTransfer& e) {
            throw Rejection(408, std::string(kBufferFailed) + ": " + e.what());
        } catch (const std::exception& e) {
            throw Rejection(400, std::string(kBufferFailed) + ": " + e.what());
        }
        if (!chunk) break;
        // Compared by subtraction because the limit may be the largest 64-bit value, where adding
        // the sizes could wrap. The check holds body.size() at or below the limit, so the
        // difference cannot go below zero.
        if (chunk->size() > limit - body.size()) throw Rejection(413, over);
        try {
            body.append(*chunk, dir);
        } catch (const DiskRefused& e) {
            throw Rejection(507, std::string(kBufferFailed) + ": " + std::string(e.text()));
        } catch (const std::system_error& e) {
            if (disk_full(e)) throw Rejection(507, std::string(kBufferFailed) + ": " + std::string(kDiskFull));
            throw ApiError::io(e.what());
        }
    }
    co_return body;
}

namespace {
// The whole text of a body, its file's failures as I/O errors.
std::string whole_text(const ReceivedBody& body) {
    try {
        return body.text();
    } catch (const std::system_error& e) {
        throw ApiError::io(e.what());
    }
}
}  // namespace

// `body` is held by reference across the wait, so the caller must keep it alive until the result
// is there.
boost::asio::awaitable<std::string> Ctx::body_text(const ReceivedBody& body) {
    if (!body.spooled()) co_return body.text();
    // A file read of megabytes is no work for an event loop.
    const ReceivedBody* b = &body;
    auto read = [b] { return whole_text(*b); };
    co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<void> Ctx::with_body_text(const ReceivedBody& body, const std::function<void(std::string_view)>& read) {
    // The two limits differ: a body between 16 KiB and 256 KiB is read from its file on the
    // blocking pool but parsed here on the loop. From 256 KiB on, `read` itself runs on the pool's
    // thread, so it must not touch state that belongs to the loop. The text lives only for the
    // call.
    if (body.size() < kReadOnLoop) {
        const std::string text = co_await body_text(body);
        read(text);
        co_return;
    }
    const ReceivedBody* b = &body;
    const auto* f = &read;
    auto work = [b, f] { (*f)(whole_text(*b)); };
    co_await run_blocking(std::move(work));
}

boost::asio::awaitable<std::string> Ctx::body_bytes() {
    // Received before charging, so no working memory is taken for this body while a slow client is
    // still sending it.
    ReceivedBody body = co_await receive_body();
    co_await charge(body.size());
    co_return co_await body_text(body);
}

boost::asio::awaitable<ReceivedBody> Ctx::json_received() {
    if (!is_json_content_type(req.headers.get("content-type"))) throw Rejection(415, std::string(kJsonContentType));
    co_return co_await receive_body();
}

ChunkSource Ctx::body_stream() {
    if (req.body_taken) throw Rejection(400, std::string(kBufferFailed) + ": body already taken");
    req.body_taken = true;
    if (!req.body_source) return []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
    // The route's limit holds for streamed bodies too: a declared length over it fails the first
    // pull without reading a byte, and any body is counted as it arrives.
    const std::uint64_t limit = req.body_limit;
    // The refusal is put into the returned source, so the caller meets it when pulling, in the
    // same way as a limit passed midway.
    if (req.content_length && *req.content_length > limit)
        return []() -> boost::asio::awaitable<std::optional<std::string>> {
            throw std::runtime_error(std::string(kLengthLimit));
            // Never reached, but it makes the lambda a coroutine, so the exception comes out when
            // the result is awaited and not at the call itself.
            co_return std::nullopt;
        };
    // The running count lives in the lambda, and each pull uses the lambda's captures while
    // suspended, so the returned source must outlive a pull in progress.
    return [source = req.body_source, limit, seen = std::uint64_t{0}]() mutable
           -> boost::asio::awaitable<std::optional<std::string>> {
        auto chunk = co_await source();
        if (chunk) {
            // `seen` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
            // and 90 bytes seen, a chunk of 10 passes and one of 11 throws before it is handed
            // out.
            if (chunk->size() > limit - seen) throw std::runtime_error(std::string(kLengthLimit));
            seen += chunk->size();
        }
        co_return chunk;
    };
}

}  // namespace zd::http
