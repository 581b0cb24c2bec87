// Mixed load benchmark client (built and run by bench/mixed_load.sh; not a test).
//
//   mixed_load HOST:PORT SERVER_PID
//
// For BENCH_DURATION seconds, at once: sync writers pushing small `set`s to shared projects with
// a project websocket each, chat posters with a user websocket each, a blob client uploading and
// downloading team blobs, catalogue readers looping the listing pages and a search, and a
// publisher adding catalogue items at a steady rate (over BENCH_PUBLISHERS connections). Reports per window of BENCH_WINDOW seconds
// the push rate and latency, the catalogue's size, the other clients' figures and the server's
// resident memory; then checks that every acknowledged revision, chat message and blob is there.
//
// Settings (environment): BENCH_DURATION (300), BENCH_WINDOW (30), BENCH_WRITERS (8),
// BENCH_PROJECTS (4 projects the writers share), BENCH_POSTERS (4), BENCH_POST_INTERVAL_MS (100),
// BENCH_BLOB_KB (256), BENCH_BLOB_INTERVAL_MS (100), BENCH_READERS (2), BENCH_PUBLISH_RATE (40
// items/s), BENCH_PUBLISHERS (2 connections sharing that schedule), BENCH_AUTHORS (20 publishing
// accounts, in turn).
#include <openssl/evp.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "http_conn.hpp"
#include "measure.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using bench::Answer;
using bench::Clock;
using bench::Conn;
using bench::env_long;
using bench::expect;
using bench::mb;
using bench::ms;
using bench::pct;
using bench::rss_kib;

// main fills in the host and port before any thread exists, and run sets g_start before it
// launches the load clients, so these are read without a lock.
std::string g_host;
int g_port = 0;
Clock::time_point g_start;
// g_stop ends the client loops, both at the normal end and after an error. g_failed is set just
// for an error, so run can tell the two apart after joining.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_failed{false};

double since_start() { return ms(Clock::now() - g_start) / 1000.0; }

const char* const kPassword = "correct horse battery staple 42";

// Creates the account and returns its access token, which later calls send as the bearer token.
// Anything but a 201, such as for a name already taken, throws, so the run expects a server
// without these accounts.
std::string register_user(Conn& c, const std::string& user) {
    auto r = expect(c.call("POST", "/api/auth/register", {}, R"({"username":")" + user + R"(","password":")" + kPassword + "\"}"), 201, "register");
    return json::parse(r.body)["access_token"];
}

// One timed event of a client: when it ended (seconds since the start) and how long it took.
struct Event {
    double at;
    double ms;
};
// Events of one kind from several threads.
struct Series {
    std::mutex mu;
    std::vector<Event> events;
    // The duration is taken before the lock, so waiting for other threads does not count as
    // request time.
    void add(Clock::time_point t0) {
        const double d = ms(Clock::now() - t0);
        std::lock_guard lock(mu);
        events.push_back({since_start(), d});
    }
    // The range is half open: an event at exactly 30 s belongs to the window 30-60 and not to
    // 0-30, so no event is counted twice. The result is a copy, which the caller can sort while
    // clients keep adding.
    std::vector<double> in(double from, double to) {
        std::lock_guard lock(mu);
        std::vector<double> out;
        for (const auto& e : events)
            if (e.at >= from && e.at < to) out.push_back(e.ms);
        return out;
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return events.size();
    }
};

// Runs `body` in a thread until the stop flag; a failure stops the whole run.
template <class F>
std::thread client(const char* what, F body) {
    // An exception leaving a thread function would terminate the process, so it is caught and
    // reported here. g_failed is set before g_stop, so whoever sees a stop caused by an error also
    // sees the failure.
    return std::thread([what, body]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", what, e.what());
            g_failed = true;
            g_stop = true;
        }
    });
}

// A websocket that counts what it receives, in a thread of its own.
struct Socket {
    // Atomic because the reading thread updates these while run polls and compares them.
    std::atomic<long> received{0};
    std::atomic<long> matched{0};
    std::atomic<long long> max_rev{0};
    std::atomic<bool> greeted{false};
    std::thread thread;
    // The reading thread blocks until the process ends (which ends the run without waiting for it).
    ~Socket() {
        // Destroying a std::thread that is still joinable terminates the program, hence the
        // detach.
        if (thread.joinable()) thread.detach();
    }
};

// Connects, then reads messages until the first read error, updating the counters in s. The Socket
// must outlive this thread. An empty match switches off the matched count, as for the project
// sockets.
void run_socket(Socket* s, std::string target, std::string match) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(g_host), static_cast<unsigned short>(g_port)));
    ws.handshake(g_host, target);
    beast::flat_buffer buf;
    for (;;) {
        beast::error_code ec;
        // read appends to the buffer. Without this, earlier messages would be part of the text
        // again and be counted twice.
        buf.consume(buf.size());
        ws.read(buf, ec);
        if (ec) return;
        const std::string text = beast::buffers_to_string(buf.data());
        ++s->received;
        if (text.find("\"type\":\"hello\"") != std::string::npos) s->greeted = true;
        if (!match.empty() && text.find(match) != std::string::npos) ++s->matched;
        if (text.find("\"type\":\"rev\"") != std::string::npos) {
            // The search includes the colon, so in {"type":"rev","rev":12} it passes over the
            // type's value and finds the key. The pattern is 6 characters long, and atoll reads 12
            // from there.
            auto at = text.find("\"rev\":");
            if (at != std::string::npos) {
                const long long rev = std::atoll(text.c_str() + at + 6);
                long long seen = s->max_rev;
                // Raises the maximum and never lowers it, even if revisions come out of order. A
                // failed exchange reloads seen, so the loop ends once the stored value is at least
                // rev.
                while (rev > seen && !s->max_rev.compare_exchange_weak(seen, rev)) {
                }
            }
        }
    }
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0xaf becomes "af". The 32 bytes of SHA-256 give 64
    // characters.
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The item number makes each name distinct, while the speed cycles through 0 to 9.
std::string preset_body(long i) {
    return R"({"kind":"preset","name":"Mixed preset )" + std::to_string(i) +
           R"(","summary":"a small preset made during the mixed load","license":"CC-BY-4.0","tags":["mixed","warm"],"data":{"preset":{"effect":"rainbow","params":{"speed":)" +
           std::to_string(i % 10) + "}}}}";
}

// An acknowledged push: the revision the server gave it and the value it set.
struct Acked {
    long long rev;
    long value;
};

// Sets up accounts and sockets, runs the clients while printing one line per window, joins them
// and then compares the server's state with what the clients recorded. It does not return
// normally: it leaves through _Exit, or throws to main during set-up or the checks. After a
// completed load the exit status depends on lost and wrong pushes alone; chat, memory and the rate
// target are just reported.
int run(int server_pid) {
    const double duration = static_cast<double>(env_long("BENCH_DURATION", 300));
    const double window = static_cast<double>(env_long("BENCH_WINDOW", 30));
    const int writers = static_cast<int>(env_long("BENCH_WRITERS", 8));
    // At least one, because writers are assigned by w % nprojects and a zero would divide by zero.
    // The author count below is clamped for the same reason.
    const int nprojects = static_cast<int>(std::max(1L, env_long("BENCH_PROJECTS", 4)));
    const int posters = static_cast<int>(env_long("BENCH_POSTERS", 4));
    const long post_interval = env_long("BENCH_POST_INTERVAL_MS", 100);
    const long blob_bytes = env_long("BENCH_BLOB_KB", 256) * 1024;
    const long blob_interval = env_long("BENCH_BLOB_INTERVAL_MS", 100);
    const int readers = static_cast<int>(env_long("BENCH_READERS", 2));
    const double publish_rate = static_cast<double>(env_long("BENCH_PUBLISH_RATE", 40));
    const int authors = static_cast<int>(std::max(1L, env_long("BENCH_AUTHORS", 20)));
    const int publishers = static_cast<int>(std::max(1L, env_long("BENCH_PUBLISHERS", 2)));

    // ---- accounts, team, projects ----
    Conn c(g_host, g_port);
    const std::string owner = register_user(c, "owner");
    const std::string tid = json::parse(expect(c.call("POST", "/api/teams", owner, R"({"name":"Studio"})"), 201, "team").body)["id"];
    // Registers an account and has the owner add it to the team as an editor, so it can work on
    // the team's projects and chat.
    auto member = [&](const std::string& name) {
        const std::string token = register_user(c, name);
        expect(c.call("PUT", "/api/teams/" + tid + "/members", owner, R"({"username":")" + name + R"(","role":"editor"})"), 200, "member");
        return token;
    };
    std::vector<std::string> pids;
    for (int p = 0; p < nprojects; ++p) {
        auto r = expect(c.call("POST", "/api/teams/" + tid + "/projects", owner, R"({"name":"Shared )" + std::to_string(p) + R"(","snapshot":{}})"), 201, "project");
        pids.push_back(json::parse(r.body)["id"]);
    }
    std::vector<std::string> writer_tokens, poster_tokens, author_tokens;
    for (int w = 0; w < writers; ++w) writer_tokens.push_back(member("writer" + std::to_string(w)));
    for (int p = 0; p < posters; ++p) poster_tokens.push_back(member("poster" + std::to_string(p)));
    for (int a = 0; a < authors; ++a) author_tokens.push_back(register_user(c, "author" + std::to_string(a)));
    // The websocket handshake sends no authorization header, so a ticket fetched with the user's
    // token goes into the socket's URL instead.
    auto ticket = [&](const std::string& path, const std::string& token) {
        return json::parse(expect(c.call("POST", path, token), 200, "ticket").body)["ticket"].get<std::string>();
    };

    // ---- sockets ----
    std::vector<std::unique_ptr<Socket>> project_sockets, user_sockets;
    for (int w = 0; w < writers; ++w) {
        const std::string& pid = pids[w % nprojects];
        auto s = std::make_unique<Socket>();
        // The ticket is fetched on this thread before the new one starts, so the set-up connection
        // is used by one thread only. The raw pointer stays valid when the unique_ptr moves into
        // the vector, since the Socket itself stays where it is.
        s->thread = std::thread(run_socket, s.get(), "/api/projects/" + pid + "/ws?ticket=" + ticket("/api/projects/" + pid + "/ws-ticket", writer_tokens[w]), "");
        project_sockets.push_back(std::move(s));
    }
    // Each chat post starts with this text, and the user sockets count the messages that contain
    // it.
    const std::string marker = "mixed post ";
    for (int p = 0; p < posters; ++p) {
        auto s = std::make_unique<Socket>();
        s->thread = std::thread(run_socket, s.get(), "/api/ws?ticket=" + ticket("/api/ws-ticket", poster_tokens[p]), marker);
        user_sockets.push_back(std::move(s));
    }
    // Waits for every socket's hello so that the load starts with listeners in place. The wait is
    // limited to 500 rounds of 20 ms, about 10 seconds, after which the run goes on anyway.
    for (int i = 0; i < 500; ++i) {
        bool all = true;
        for (auto* v : {&project_sockets, &user_sockets})
            for (auto& s : *v) all = all && s->greeted;
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // ---- clients ----
    Series pushes, posts, blob_ops, reads, publishes;
    // One list per writer. Each thread appends only to its own and the outer vector never changes
    // size, so no lock is needed; the checks read the lists after the join.
    std::vector<std::vector<Acked>> acked(writers);
    std::atomic<long> push_failures{0}, posted{0}, blobs_checked{0}, published{0};
    std::vector<std::thread> threads;
    // Taken after set-up and before the load, as the baseline for the memory figures.
    const long rss_start = rss_kib(server_pid);
    g_start = Clock::now();
    const auto deadline = g_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    // Clients ask this between requests, so a request already under way at the deadline is still
    // finished and recorded.
    auto running = [&] { return !g_stop && Clock::now() < deadline; };

    for (int w = 0; w < writers; ++w)
        threads.push_back(client("writer", [&, w] {
            Conn h(g_host, g_port);
            const std::string& pid = pids[w % nprojects];
            // The client id is also the key this writer sets. Writers sharing a project therefore
            // never set the same key, and the checks can tell whose value is whose.
            const std::string cid = "w" + std::to_string(w);
            long long known = 0;
            for (long value = 1; running(); ++value) {
                const std::string body = R"({"client_id":")" + cid + R"(","base_rev":)" + std::to_string(known) +
                                         R"(,"ops":[{"op":"set","path":[")" + cid + R"("],"value":)" + std::to_string(value) + "}]}";
                const auto t0 = Clock::now();
                Answer a = h.call("POST", "/api/projects/" + pid + "/ops", writer_tokens[w], body);
                if (a.status != 200) {
                    ++push_failures;
                    std::fprintf(stderr, "push %d: %s\n", a.status, a.body.substr(0, 200).c_str());
                    // The loop still advances value while known stays put: if 5 is refused, 6 is
                    // sent next on the same base revision.
                    continue;
                }
                pushes.add(t0);
                auto r = json::parse(a.body);
                // Such a push is counted as a failure but still recorded below, because the server
                // answered it with a revision.
                if (!r["conflicts"].empty() || !r["rejected"].empty()) ++push_failures;
                known = r["rev"];
                acked[w].push_back({known, value});
            }
        }));
    for (int p = 0; p < posters; ++p)
        threads.push_back(client("poster", [&, p] {
            Conn h(g_host, g_port);
            auto next = Clock::now();
            for (long i = 0; running(); ++i) {
                const auto t0 = Clock::now();
                expect(h.call("POST", "/api/teams/" + tid + "/chat", poster_tokens[p],
                              R"({"body":")" + marker + std::to_string(p) + "." + std::to_string(i) + R"("})"),
                       201, "post");
                posts.add(t0);
                ++posted;
                // The next time is derived from the schedule and not from the end of the request.
                // With a 100 ms interval, a post that takes 250 ms is followed by others without a
                // pause until the poster has caught up.
                next += std::chrono::milliseconds(post_interval);
                std::this_thread::sleep_until(next);
            }
        }));
    if (blob_bytes > 0)
        threads.push_back(client("blobs", [&] {
            Conn h(g_host, g_port);
            // The fixed seed gives the same sequence of blobs in every run.
            std::mt19937_64 rng(5);
            std::string data(static_cast<std::size_t>(blob_bytes), '\0');
            auto next = Clock::now();
            while (running()) {
                // Random bytes behind a PNG signature: the server keeps only content types it recognises.
                for (std::size_t i = 8; i + 8 <= data.size(); i += 8) {
                    const auto v = rng();
                    std::memcpy(&data[i], &v, 8);
                }
                std::memcpy(&data[0], "\x89PNG\r\n\x1A\n", 8);
                // The blob's address is the hash of the exact bytes sent, so it is computed after
                // the signature is in place. Fresh random bytes in each round lead to a new
                // address.
                const std::string target = "/api/teams/" + tid + "/blobs/" + sha256_hex(data);
                auto t0 = Clock::now();
                Answer up = h.call("PUT", target, owner, data, "image/png");
                if (up.status != 200 && up.status != 201) throw std::runtime_error("upload " + std::to_string(up.status) + " " + up.body.substr(0, 200));
                // Upload and download are recorded as separate events, two per blob.
                blob_ops.add(t0);
                t0 = Clock::now();
                Answer down = expect(h.call("GET", target, owner), 200, "download");
                blob_ops.add(t0);
                if (down.body != data) throw std::runtime_error("downloaded blob differs");
                ++blobs_checked;
                next += std::chrono::milliseconds(blob_interval);
                std::this_thread::sleep_until(next);
            }
        }));
    for (int r = 0; r < readers; ++r)
        threads.push_back(client("catalogue reader", [&, r] {
            Conn h(g_host, g_port);
            const char* const pages[] = {"/api/community/items", "/api/community/items?sort=popular", "/api/community/items?sort=top",
                                         "/api/community/items?q=preset"};
            // Starting at r puts the readers on different pages: reader 0 goes 0, 1, 2, 3 and
            // reader 1 goes 1, 2, 3, 0. The requests carry no token.
            for (long i = r; running(); ++i) {
                const auto t0 = Clock::now();
                expect(h.call("GET", pages[i % 4]), 200, "catalogue page");
                reads.add(t0);
            }
        }));
    // Publishers share one schedule of items at publish_rate; a second connection lets them catch up when
    // publishing slows down under the load.
    std::atomic<long> next_item{0};
    for (int p = 0; publish_rate > 0 && p < publishers; ++p)
        threads.push_back(client("publisher", [&] {
            Conn h(g_host, g_port);
            while (running()) {
                // The atomic increment gives each number to exactly one publisher, so no item is
                // sent twice.
                const long i = next_item++;
                // Item i is due i / publish_rate seconds after the start: at 40 items/s, item 80
                // is due at 2 s. If that time has passed, the sleep returns at once.
                std::this_thread::sleep_until(g_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / publish_rate)));
                // The run may have ended during the sleep, and an item sent now would fall outside
                // the measured time.
                if (!running()) break;
                const auto t0 = Clock::now();
                // Authors take turns by item number: with 20 authors, item 25 goes to author 5.
                expect(h.call("POST", "/api/community/items", author_tokens[i % authors], preset_body(i)), 201, "publish");
                publishes.add(t0);
                ++published;
            }
        }));

    // ---- per window ----
    std::printf("%-11s %8s %9s %8s %8s | %8s %8s | %8s %8s | %6s %6s | %9s\n", "window", "pushes/s", "p50 ms", "p99 ms", "max ms",
                "items", "pub/s", "reads/s", "p99 ms", "posts", "blobs", "RSS MB");
    // Rounded up so that a remainder gets its own shorter window: 100 s in windows of 30 gives
    // four, the last from 90 to 100. Rates are divided by the real span, here 10 s.
    const int windows = static_cast<int>(std::ceil(duration / window));
    std::vector<double> rates;
    std::vector<long> rss;
    // After a client failure the loop ends once the current window has been printed.
    for (int k = 0; k < windows && !g_stop; ++k) {
        const double from = k * window, to = std::min(duration, (k + 1) * window);
        std::this_thread::sleep_until(g_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(to)));
        auto p = pushes.in(from, to);
        auto rd = reads.in(from, to);
        const double span = to - from;
        rates.push_back(static_cast<double>(p.size()) / span);
        rss.push_back(rss_kib(server_pid));
        // The items column is the running total since the start; the other counts and rates cover
        // this window. Blob events are halved because each blob makes two, and pct at 1.0 yields
        // the largest sample.
        std::printf("%4.0f-%4.0f s %8.0f %9.2f %8.2f %8.1f | %8ld %8.1f | %8.1f %8.1f | %6zu %6zu | %9.1f\n", from, to, rates.back(), pct(p, 0.5),
                    pct(p, 0.99), pct(p, 1.0), published.load(), static_cast<double>(publishes.in(from, to).size()) / span,
                    static_cast<double>(rd.size()) / span, pct(rd, 0.99), posts.in(from, to).size(), blob_ops.in(from, to).size() / 2,
                    mb(rss.back()));
        std::fflush(stdout);
    }
    // The join must come before the checks: it makes the writers' lists final and safe to read
    // without a lock.
    g_stop = true;
    for (auto& t : threads) t.join();
    if (g_failed) {
        std::fprintf(stderr, "mixed_load: a client failed\n");
        // _Exit ends the process at once, without waiting for the socket threads that are still
        // blocked in a read.
        std::_Exit(1);
    }
    // Gives messages still on their way time to reach the sockets before their counts are
    // compared.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // ---- checks ----
    Conn v(g_host, g_port);  // the set-up connection has been idle longer than the server keeps it
    // A push is lost if its acknowledged revision is not in the project's history. Wrong counts
    // mismatches in content, in the snapshot or in the totals.
    long lost = 0, wrong = 0, acked_total = 0;
    long long heads_total = 0;
    for (int p = 0; p < nprojects; ++p) {
        std::map<long long, json> batches;
        long long since = 0, head = 0;
        // Pulls the history page by page. since moves up to the highest revision received, and the
        // next request continues from there until the server reports no more.
        for (bool more = true; more;) {
            auto r = json::parse(expect(v.call("GET", "/api/projects/" + pids[p] + "/ops?since=" + std::to_string(since), owner), 200, "pull").body);
            head = r["head"];
            more = r["more"];
            for (auto& b : r["batches"]) {
                since = std::max<long long>(since, b["rev"].get<long long>());
                // Keyed by revision, so a batch received twice is stored once and the map's size
                // is the number of distinct revisions.
                batches[b["rev"].get<long long>()] = b;
            }
        }
        heads_total += head;
        long long acked_here = 0;
        auto snapshot = json::parse(expect(v.call("GET", "/api/projects/" + pids[p], owner), 200, "project").body)["snapshot"];
        // Visits the writers of project p, mirroring w % nprojects: with 8 writers and 4 projects,
        // project 1 has writers 1 and 5.
        for (int w = p; w < writers; w += nprojects) {
            const std::string cid = "w" + std::to_string(w);
            acked_here += static_cast<long long>(acked[w].size());
            for (const auto& a : acked[w]) {
                // A revision that exists must also hold this writer's single operation with the
                // value it sent; otherwise another push took its place.
                auto it = batches.find(a.rev);
                if (it == batches.end()) {
                    ++lost;
                } else if (it->second["client_id"] != cid || it->second["ops"].size() != 1 || it->second["ops"][0]["value"] != a.value) {
                    ++wrong;
                }
            }
            // No other writer sets this key, so the snapshot has to show the writer's last
            // acknowledged value.
            if (!acked[w].empty() && (!snapshot.contains(cid) || snapshot[cid] != acked[w].back().value)) ++wrong;
        }
        acked_total += acked_here;
        // Only these writers push here, one revision per push, so all three numbers must agree:
        // writers with 300 and 310 acknowledged pushes need 610 batches and a head of 610.
        if (static_cast<long long>(batches.size()) != head || head != acked_here) ++wrong;
        // A socket that stopped short of the head is printed for information and does not count as
        // wrong.
        for (int w = p; w < writers; w += nprojects)
            if (project_sockets[w]->max_rev != head) std::printf("    project socket of w%d saw revision %lld of %lld\n", w, project_sockets[w]->max_rev.load(), head);
    }
    long chat_missing = 0;
    // All posters belong to one team, so each socket should see everyone's posts, not just its own
    // user's. With 1000 posts, a socket that matched 998 adds 2.
    for (auto& s : user_sockets) chat_missing += std::max(0L, posted.load() - s->matched.load());
    auto listing = json::parse(expect(v.call("GET", "/api/community/items"), 200, "listing").body);
    const long rss_end = rss_kib(server_pid);

    std::printf("\npushes acknowledged %ld (%ld failed or with conflicts), heads %lld: %ld lost, %ld wrong -> %s\n", acked_total,
                push_failures.load(), heads_total, lost, wrong, lost == 0 && wrong == 0 && push_failures == 0 ? "nothing lost" : "LOSS");
    std::printf("chat posts %ld, each seen by %d user sockets: %ld deliveries missing\n", posted.load(), posters, chat_missing);
    std::printf("blobs uploaded and read back identical: %ld\n", blobs_checked.load());
    std::printf("catalogue items published %ld, listing total %s\n", published.load(), listing.contains("total") ? listing["total"].dump().c_str() : "?");
    // Compares the ends of the run to show whether pushes slow down as the catalogue and history
    // grow: 1000/s falling to 850/s is 85 % and meets the target.
    const double first = rates.front(), last = rates.back();
    std::printf("push rate first window %.0f/s, last window %.0f/s: %.0f %%   target >= 80 %%: %s\n", first, last, 100.0 * last / first,
                last >= 0.8 * first ? "met" : "MISSED");
    const long rss_max = *std::max_element(rss.begin(), rss.end());
    std::printf("resident memory: %.1f MB at the start, %.1f MB after the first window, %.1f MB after the last, largest %.1f MB, %.1f MB "
                "at the end\n",
                mb(rss_start), mb(rss.front()), mb(rss.back()), mb(rss_max), mb(rss_end));
    std::fflush(stdout);
    // The sockets end with the process.
    std::_Exit(lost == 0 && wrong == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
    if (argc != 3) {
        std::fprintf(stderr, "usage: mixed_load HOST:PORT SERVER_PID\n");
        return 2;
    }
    const std::string addr = argv[1];
    // Splits at the last colon. The host must be a numeric address, since both the HTTP
    // connections and the websockets parse it without a name lookup.
    g_host = addr.substr(0, addr.rfind(':'));
    g_port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
    try {
        return run(std::atoi(argv[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mixed_load: %s\n", e.what());
        std::fflush(stderr);
        // Socket threads may still be running, so the process ends here without the normal exit
        // clean-up. That also skips flushing, hence the explicit flush before it.
        std::_Exit(1);
    }
}
