// Large project document benchmark client (built and run by bench/bigdoc.sh and
// bench/head_cache.sh; not a test). Plain HTTP/1.1 over keep-alive connections.
//
//   bigdoc setup HOST:PORT STATE_FILE
//       registers the owner and another user, builds the large document in the owner's project
//       by pushes of `set` operations, and creates the other user's small project; writes the
//       ids to STATE_FILE for the runs after a restart
//   bigdoc reads HOST:PORT STATE_FILE SERVER_PID CATALOG_ITEMS
//       (a) one reader alone, (b) 16 readers at once with the server's memory, (c) the other
//       user's small pushes alone and while 2 clients loop large reads (and the catalogue's
//       default listing when CATALOG_ITEMS > 0)
//   bigdoc cache-setup HOST:PORT STATE_FILE PROJECTS
//       creates PROJECTS projects, each holding one large document from its first snapshot
//   bigdoc cache HOST:PORT STATE_FILE SERVER_PID
//       opens each of those projects in turn and reads the server's memory after every 8
//
// Settings (environment): BENCH_NODES (26315 objects under "nodes"), BENCH_OPS_PER_PUSH (2000),
// BENCH_READS (20 sequential reads of each kind alone), BENCH_READERS (16), BENCH_READS_EACH (3),
// BENCH_PUSH_SECONDS (6), BENCH_SETTLE (10 s before the resident memory "after").
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_conn.hpp"
#include "measure.hpp"

namespace {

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
using bench::status_kib;

// Only words the report: a missed target does not change the exit status.
const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Set once by main before any thread starts and only read afterwards, so the client threads use
// them without a lock.
std::string g_host;
int g_port = 0;

void split_addr(const std::string& addr) {
    const auto colon = addr.rfind(':');
    g_host = addr.substr(0, colon);
    g_port = std::atoi(addr.c_str() + colon + 1);
}

// ---- the server's memory ---------------------------------------------------------------------

long hwm_kib(int pid) { return status_kib(pid, "VmHWM"); }
// Resets the peak (VmHWM) to the current resident size.
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Samples VmRSS every 20 ms while it lives; keeps the largest (beside VmHWM, which misses nothing
// but also counts a peak between two samples).
class RssSampler {
public:
    explicit RssSampler(int pid) : pid_(pid), thread_([this] {
        while (!stop_) {
            // Only this thread writes max_, so reading it and storing the larger value needs no
            // lock; the atomic is for the thread that calls finish().
            max_ = std::max(max_.load(), rss_kib(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~RssSampler() { finish(); }
    // May be called more than once: the destructor calls it again after an explicit call, and the
    // joinable check turns the second join into nothing. The result is in KiB and is read after
    // the join, so the last sample is included.
    long finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return max_;
    }

private:
    int pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> max_{0};
    // Declared last on purpose: members are initialised in this order, and the thread uses pid_,
    // stop_ and max_ as soon as it starts.
    std::thread thread_;
};

// ---- the document ----------------------------------------------------------------------------

std::string node_id(long i) {
    // Pads with zeros to six digits, so 7 becomes node-000007 and ids keep one length up to index
    // 999999.
    char b[32];
    std::snprintf(b, sizeof b, "node-%06ld", i);
    return b;
}

// One object as in the issue, with the same widths for every index.
std::string node_text(long i) {
    // The remainders keep x between 100 and 999 and y between 100 and 499 before the sign and
    // fraction, so both have three digits. Index 7 gives x 359.5, y -471.75 and layer-8. The text
    // depends on the index alone, so repeated builds produce the same document.
    char b[256];
    std::snprintf(b, sizeof b,
                  R"({"id":"%s","kind":"sprite","x":%ld.5,"y":-%ld.75,"w":64,"h":48,"name":"Sprite number %ld","tags":["scene","layer-%ld"],"visible":true})",
                  node_id(i).c_str(), 100 + (i * 37) % 900, 100 + (i * 53) % 400, i, 1 + i % 9);
    return b;
}

// The whole document of one of the head cache's projects, told apart by a member of its own.
std::string whole_document(long nodes, long project) {
    // Joined by hand as text, with a comma before each node but the first. Zero nodes still gives
    // valid JSON, with an empty "nodes" object. The trailing project number keeps otherwise equal
    // documents from being identical.
    std::string s = R"({"nodes":{)";
    for (long i = 0; i < nodes; ++i) {
        if (i) s += ',';
        s += '"' + node_id(i) + "\":" + node_text(i);
    }
    return s + R"(},"project":)" + std::to_string(project) + "}";
}

// The tokens live only for one run; save() leaves them out, and reads and cache log in again.
// Setup leaves cache_pids empty, while cache_setup fills only the owner token, the team and
// cache_pids.
struct State {
    std::string owner_token, other_token, tid, pid, small_pid;
    std::vector<std::string> cache_pids;
};

// Registration in one run and login in a later one both use it. It is pasted into JSON text
// without escaping, so it must not contain a quote or a backslash.
const char* const kPassword = "correct horse battery staple 42";

std::string login(Conn& c, const std::string& user) {
    auto r = expect(c.call("POST", "/api/auth/login", {}, R"({"username":")" + user + R"(","password":")" + kPassword + "\"}"), 200, "login");
    return json::parse(r.body)["access_token"];
}
std::string register_user(Conn& c, const std::string& user) {
    auto r = expect(c.call("POST", "/api/auth/register", {}, R"({"username":")" + user + R"(","password":")" + kPassword + "\"}"), 201, "register");
    return json::parse(r.body)["access_token"];
}
std::string personal_team(Conn& c, const std::string& token) {
    // Takes the first team listed, which for an account registered moments ago is its personal
    // one.
    return json::parse(expect(c.call("GET", "/api/teams", token), 200, "teams").body)[0]["id"];
}
// The snapshot must already be JSON text, since it is inserted as it is; the name is put between
// quotes without escaping.
std::string create_project(Conn& c, const std::string& token, const std::string& tid, const std::string& name,
                           const std::string& snapshot) {
    auto r = expect(c.call("POST", "/api/teams/" + tid + "/projects", token, R"({"name":")" + name + R"(","snapshot":)" + snapshot + "}"), 201, "create project");
    return json::parse(r.body)["id"];
}

// Writes all four keys even when some values are empty, so load() can read the file of either kind
// of setup.
void save(const std::string& file, const State& s) {
    json j{{"tid", s.tid}, {"pid", s.pid}, {"small_pid", s.small_pid}, {"cache_pids", s.cache_pids}};
    std::ofstream(file) << j.dump();
}
// Returns a state without tokens; the caller has to log in before it makes requests for either
// user.
State load(const std::string& file) {
    std::ifstream f(file);
    json j = json::parse(f);
    State s;
    s.tid = j["tid"];
    s.pid = j["pid"];
    s.small_pid = j["small_pid"];
    s.cache_pids = j["cache_pids"].get<std::vector<std::string>>();
    return s;
}

// Expects ops as operation objects joined by commas, without the surrounding brackets, which are
// added here. The base is the revision the client last saw.
std::string push_body(const std::string& client, std::int64_t base, const std::string& ops) {
    return R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) + R"(,"ops":[)" + ops + "]}";
}

int setup(const std::string& file) {
    const long nodes = env_long("BENCH_NODES", 26315);
    const long per_push = env_long("BENCH_OPS_PER_PUSH", 2000);
    Conn c(g_host, g_port);
    State s;
    s.owner_token = register_user(c, "owner");
    s.other_token = register_user(c, "other");
    s.tid = personal_team(c, s.owner_token);
    s.pid = create_project(c, s.owner_token, s.tid, "Large scene", R"({"nodes":{}})");
    s.small_pid = create_project(c, s.other_token, personal_team(c, s.other_token), "Small", R"({"counter":0})");
    // A new project starts at revision 0. Each push then names the revision returned by the one
    // before, so the pushes have to run one after another.
    std::int64_t rev = 0;
    const auto t0 = Clock::now();
    // With the default settings this makes 14 pushes: 13 of 2000 operations and a last one of 315,
    // cut short by the min below.
    for (long first = 0; first < nodes; first += per_push) {
        std::string ops;
        for (long i = first; i < std::min(nodes, first + per_push); ++i) {
            if (i > first) ops += ',';
            ops += R"({"op":"set","path":["nodes",")" + node_id(i) + R"("],"value":)" + node_text(i) + "}";
        }
        auto r = expect(c.call("POST", "/api/projects/" + s.pid + "/ops", s.owner_token, push_body("builder", rev, ops)), 200, "build push");
        rev = json::parse(r.body)["rev"];
    }
    // The final revision is printed as the number of pushes, which relies on each push making one
    // revision.
    std::printf("built: %ld objects in %lld pushes of up to %ld set operations (%.1f s)\n", nodes, static_cast<long long>(rev),
                per_push, ms(Clock::now() - t0) / 1000.0);
    save(file, s);
    return 0;
}

// ---- reads -----------------------------------------------------------------------------------

struct Kind {
    const char* name;
    std::string target;
    // The limit for the median with a single reader in part (a); the concurrent reads of part (b)
    // are held to a fixed 200 ms instead.
    double alone_target_ms;
};

std::vector<Kind> read_kinds(const State& s, std::int64_t head) {
    const std::string base = "/api/projects/" + s.pid;
    // The order matters: reads() takes the project read as kinds[0] and the pull of the history as
    // kinds[2].
    return {{"GET project", base, 20},
            {"GET state?rev=head", base + "/state?rev=" + std::to_string(head), 20},
            {"GET ops?since=0", base + "/ops?since=0", 40}};
}

// The other user's small pushes, one after another for `seconds`.
struct PushRun {
    std::vector<double> lat;
    // The time really spent. It runs a little past the requested time because the last push is
    // allowed to finish, and rates are worked out from it.
    double seconds = 0;
};
PushRun small_pushes(const State& s, double seconds) {
    Conn c(g_host, g_port);
    // Asks for the current head because earlier calls, the warm-up included, have already moved
    // the small project on.
    auto head = json::parse(expect(c.call("GET", "/api/projects/" + s.small_pid + "/ops?since=0&wait=0", s.other_token), 200, "small head").body);
    std::int64_t rev = head["head"];
    PushRun out;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        // Each push waits for the answer to the one before, so a slower server also means fewer
        // pushes, which is what the rate shows. The value is the base revision plus one, so it
        // changes with each push.
        auto r = expect(c.call("POST", "/api/projects/" + s.small_pid + "/ops", s.other_token,
                               push_body("small", rev, R"({"op":"set","path":["counter"],"value":)" + std::to_string(rev + 1) + "}")),
                        200, "small push");
        out.lat.push_back(ms(Clock::now() - t0));
        rev = json::parse(r.body)["rev"];
    }
    out.seconds = ms(Clock::now() - start) / 1000.0;
    return out;
}

// Runs `loopers` clients requesting `target` until told to stop; counts their answers.
class Loopers {
public:
    // Target and token are copied into each thread, so they need not outlive the constructor's
    // arguments.
    Loopers(int n, std::string target, std::string token) {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this, target, token] {
                // An exception leaving a thread function would end the whole process, so it is
                // caught and noted here, and finish() raises the failure in the calling thread.
                try {
                    Conn c(g_host, g_port);
                    while (!stop_) {
                        expect(c.call("GET", target, token), 200, "looper");
                        ++done_;
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "looper: %s\n", e.what());
                    failed_ = true;
                }
            });
    }
    ~Loopers() { finish(); }
    // Each thread completes the request it is in before it sees the flag, so this can wait for one
    // large read. The failure is looked at only after the joins, when no thread can still set it.
    long finish() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        if (failed_) throw std::runtime_error("a looping client failed");
        return done_;
    }

private:
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<long> done_{0};
    std::vector<std::thread> threads_;
};

int reads(const std::string& file, int server_pid, long catalog_items) {
    const long reads_alone = env_long("BENCH_READS", 20);
    const int readers = static_cast<int>(env_long("BENCH_READERS", 16));
    const int reads_each = static_cast<int>(env_long("BENCH_READS_EACH", 3));
    const double push_seconds = static_cast<double>(env_long("BENCH_PUSH_SECONDS", 6));
    const long settle = env_long("BENCH_SETTLE", 10);
    State s = load(file);
    Conn c(g_host, g_port);
    s.owner_token = login(c, "owner");
    s.other_token = login(c, "other");

    // Idle baseline: the server after a restart, nothing cached.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Must be taken before the first document read, because the limits for the peak and for the
    // memory after settling are both counted from it.
    const long idle = rss_kib(server_pid);

    // (a) one reader alone; the first read of each kind is not counted.
    auto first = expect(c.call("GET", "/api/projects/" + s.pid, s.owner_token), 200, "get");
    const auto doc = json::parse(first.body);
    const std::int64_t head = doc["meta"]["rev"];
    // Serialises the snapshot alone, without the metadata around it; this size sets the memory
    // limits further down.
    const std::size_t doc_bytes = doc["snapshot"].dump().size();
    std::printf("document: %zu bytes of compact JSON, %zu objects under \"nodes\", head revision %lld; GET answer %zu bytes\n",
                doc_bytes, doc["snapshot"]["nodes"].size(), static_cast<long long>(head), first.body.size());
    // Resident size once the document has been read for the first time, printed later beside the
    // idle and settled figures.
    const long cached = rss_kib(server_pid);
    auto kinds = read_kinds(s, head);
    {
        // Checks that one answer carries the whole history, with one batch per revision. A pull
        // cut into pages would be timed as a smaller read than the one the target is meant for.
        auto pull = json::parse(expect(c.call("GET", kinds[2].target, s.owner_token), 200, "pull").body);
        if (pull["head"] != head || pull["more"] != false || pull["batches"].size() != static_cast<std::size_t>(head))
            throw std::runtime_error("pull from 0 is not the whole history in one answer");
    }
    std::printf("\n(a) one reader alone, %ld sequential reads of each kind after one warm-up:\n", reads_alone);
    for (const auto& k : kinds) {
        // The warm-up read is not timed, so the figures describe repeated reads and not the first
        // one.
        expect(c.call("GET", k.target, s.owner_token), 200, k.name);
        std::vector<double> t;
        std::size_t bytes = 0;
        for (long i = 0; i < reads_alone; ++i) {
            const auto t0 = Clock::now();
            bytes = expect(c.call("GET", k.target, s.owner_token), 200, k.name).body.size();
            t.push_back(ms(Clock::now() - t0));
        }
        const double p50 = pct(t, 0.5);
        std::printf("    %-20s p50 %8.2f ms  p99 %8.2f ms  (%zu bytes)   target p50 <= %.0f ms: %s\n", k.name, p50, pct(t, 0.99),
                    bytes, k.alone_target_ms, verdict(p50 <= k.alone_target_ms));
    }

    // (b) readers at once, each `reads_each` reads of one kind, one kind after the other.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before_b = rss_kib(server_pid);
    // Clears the peak left by the reads above, so that VmHWM describes part (b) alone. The sampler
    // then runs across all three kinds.
    reset_peak(server_pid);
    RssSampler sampler(server_pid);
    std::printf("\n(b) %d readers at once, %d reads each, one kind after the other (resident before: %.1f MB):\n", readers,
                reads_each, mb(before_b));
    std::vector<double> all;
    for (const auto& k : kinds) {
        std::vector<double> t;
        std::mutex mu;
        // The extra count is for the main thread. Nobody passes until each reader has its
        // connection, so the requests start together and connecting is not part of their latency.
        std::latch go(readers + 1);
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; ++r)
            threads.emplace_back([&] {
                try {
                    Conn own(g_host, g_port);
                    go.arrive_and_wait();
                    for (int i = 0; i < reads_each; ++i) {
                        const auto t0 = Clock::now();
                        expect(own.call("GET", k.target, s.owner_token), 200, k.name);
                        // The latency is fixed before the lock is taken, so waiting for another
                        // reader to store its sample does not add to it.
                        const double d = ms(Clock::now() - t0);
                        std::lock_guard lock(mu);
                        t.push_back(d);
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "reader: %s\n", e.what());
                    failed = true;
                }
            });
        // Starts before the latch opens, so the wall time printed below includes any connecting
        // that is still going on.
        const auto t0 = Clock::now();
        go.arrive_and_wait();
        for (auto& th : threads) th.join();
        if (failed) throw std::runtime_error("a reader failed");
        const double wall = ms(Clock::now() - t0);
        // Gathers the samples of the three kinds for the overall p99; t is local to one kind and,
        // like the mutex and the latch, outlives the joined threads.
        all.insert(all.end(), t.begin(), t.end());
        std::printf("    %-20s p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  (all %zu in %.0f ms)   target p99 <= 200 ms: %s\n", k.name,
                    pct(t, 0.5), pct(t, 0.99), pct(t, 1.0), t.size(), wall, verdict(pct(t, 0.99) <= 200));
    }
    const long sampled = sampler.finish();
    const long peak = std::max(hwm_kib(server_pid), sampled);
    const double doc_mb = static_cast<double>(doc_bytes) / 1e6;
    // Allows two copies of the document per reader, compared with the growth above idle and not
    // with the total: 16 readers of a 5 MB document may add 160 MB.
    const double peak_limit = 2.0 * readers * doc_mb;
    std::printf("    all reads            p99 %8.1f ms   target <= 200 ms: %s\n", pct(all, 0.99), verdict(pct(all, 0.99) <= 200));
    std::printf("    peak resident %.1f MB (VmHWM; sampled VmRSS %.1f MB), %.1f MB above the idle %.1f MB   target <= 2 x %d x "
                "%.1f MB = %.1f MB: %s\n",
                mb(peak), mb(sampled), mb(peak - idle), mb(idle), readers, doc_mb, peak_limit, verdict(mb(peak - idle) <= peak_limit));
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const long after = rss_kib(server_pid);
    // After settling, the server may keep one document and 32 MB beyond idle: idle at 40 MB with a
    // 5 MB document gives a limit of 77 MB.
    const double after_limit = mb(idle) + doc_mb + 32;
    std::printf("    resident %ld s after: %.1f MB (idle %.1f MB, after the first read %.1f MB)   target <= idle + %.1f MB "
                "cached + 32 MB = %.1f MB: %s\n",
                settle, mb(after), mb(idle), mb(cached), doc_mb, after_limit, verdict(mb(after) <= after_limit));

    // (c) the other user's small pushes to their own project.
    std::printf("\n(c) small pushes by another user to another project, %.0f s each:\n", push_seconds);
    small_pushes(s, 1);  // warm-up
    auto alone = small_pushes(s, push_seconds);
    const double alone_p99 = pct(alone.lat, 0.99);
    const double alone_rate = static_cast<double>(alone.lat.size()) / alone.seconds;
    std::printf("    %-44s p50 %7.2f ms  p99 %7.2f ms  %6zu pushes (%.0f/s)\n", "alone", pct(alone.lat, 0.5), alone_p99,
                alone.lat.size(), alone_rate);
    // Repeats the small pushes beside two looping clients and compares them with the run alone. If
    // alone gave a p99 of 4 ms at 500 pushes a second, then 6 ms at 400 prints 1.5 x and 80 %, and
    // both targets are met.
    auto beside = [&](const char* label, const std::string& target, const std::string& token) {
        Loopers loop(2, target, token);
        // Half a second for the loopers to connect and get going before the pushes are timed; the
        // answers they receive in it are included in the served count.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto run = small_pushes(s, push_seconds);
        // Throws if a looper failed, so no row is printed for pushes that ran without the intended
        // load.
        const long served = loop.finish();
        const double p99 = pct(run.lat, 0.99);
        const double rate = static_cast<double>(run.lat.size()) / run.seconds;
        std::printf("    %-44s p50 %7.2f ms  p99 %7.2f ms  %6zu pushes (%.0f/s; loopers served %ld)\n", label, pct(run.lat, 0.5), p99,
                    run.lat.size(), rate, served);
        std::printf("    %-44s p99 %.1f x alone (target <= 2 x: %s), rate %.0f %% of alone (target >= 70 %%: %s)\n", "", p99 / alone_p99,
                    verdict(p99 <= 2 * alone_p99), 100.0 * rate / alone_rate, verdict(rate >= 0.7 * alone_rate));
    };
    beside("while 2 clients loop GET project", kinds[0].target, s.owner_token);
    beside("while 2 clients loop GET ops?since=0", kinds[2].target, s.owner_token);
    // The count only switches this step on and appears in the output; the items themselves must
    // already be in the server's database.
    if (catalog_items > 0) {
        Conn fresh(g_host, g_port);  // the first connection has been idle longer than the server keeps it
        auto page = json::parse(expect(fresh.call("GET", "/api/community/items"), 200, "catalogue").body);
        std::printf("    (catalogue: %ld items stored, listing total %s)\n", catalog_items, page.contains("total") ? page["total"].dump().c_str() : "?");
        beside("while 2 clients loop the catalogue listing", "/api/community/items", {});
    }
    return 0;
}

// ---- head cache --------------------------------------------------------------------------------

int cache_setup(const std::string& file, long projects) {
    const long nodes = env_long("BENCH_NODES", 26315);
    Conn c(g_host, g_port);
    State s;
    s.owner_token = register_user(c, "owner");
    s.tid = personal_team(c, s.owner_token);
    std::size_t bytes = 0;
    for (long p = 0; p < projects; ++p) {
        // The document goes in as the project's first snapshot, so no pushes are needed and the
        // project has no long history to replay.
        const std::string doc = whole_document(nodes, p);
        // Keeps the size of the last document. Earlier ones can be a little shorter, since project
        // 9 has one digit less than project 10.
        bytes = doc.size();
        s.cache_pids.push_back(create_project(c, s.owner_token, s.tid, "Scene " + std::to_string(p), doc));
    }
    std::printf("created %ld projects of %zu bytes each\n", projects, bytes);
    save(file, s);
    return 0;
}

int cache(const std::string& file, int server_pid) {
    State s = load(file);
    Conn c(g_host, g_port);
    s.owner_token = login(c, "owner");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = rss_kib(server_pid);
    // From here on the peak covers only the openings below.
    reset_peak(server_pid);
    std::printf("resident before: %.1f MB\n", mb(idle));
    std::vector<double> t;
    long seen = idle;
    for (std::size_t i = 0; i < s.cache_pids.size(); ++i) {
        const auto t0 = Clock::now();
        // Each project is requested once, so every sample is a first opening and none repeats an
        // earlier read.
        expect(c.call("GET", "/api/projects/" + s.cache_pids[i], s.owner_token), 200, "open");
        t.push_back(ms(Clock::now() - t0));
        // Reports after every eighth project and after the last one: 20 projects give lines at 8,
        // 16 and 20.
        if ((i + 1) % 8 == 0 || i + 1 == s.cache_pids.size())
        {
            const long now = rss_kib(server_pid);
            seen = std::max(seen, now);
            std::printf("after %3zu projects opened: resident %7.1f MB\n", i + 1, mb(now));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(env_long("BENCH_SETTLE", 10)));
    const long end = rss_kib(server_pid);
    // Read after the settling time, so the peak covers that time as well as the openings; the
    // resident sizes seen in the loop are a second source for it.
    const long peak = std::max(hwm_kib(server_pid), seen);
    std::printf("first opening of each: p50 %.1f ms, max %.1f ms\n", pct(t, 0.5), pct(t, 1.0));
    std::printf("resident at the end (%ld s later): %.1f MB, peak %.1f MB   target < 1000 MB: %s\n", env_long("BENCH_SETTLE", 10),
                mb(end), mb(peak), verdict(mb(std::max(end, peak)) < 1000));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        // Each valid mode has at least an address and a state file, so the address is split once
        // here, before any mode runs.
        if (argc > 3) split_addr(argv[2]);
        if (mode == "setup" && argc == 4) return setup(argv[3]);
        if (mode == "reads" && argc == 6) return reads(argv[3], std::atoi(argv[4]), std::atol(argv[5]));
        if (mode == "cache-setup" && argc == 5) return cache_setup(argv[3], std::atol(argv[4]));
        if (mode == "cache" && argc == 5) return cache(argv[3], std::atoi(argv[4]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bigdoc: %s\n", e.what());
        return 1;
    }
    // Reached when the mode is unknown or its argument count is wrong, since each mode above
    // returns. The exit status 2 tells this apart from 1, a run that failed.
    std::fprintf(stderr, "usage: bigdoc setup|reads|cache-setup|cache HOST:PORT STATE_FILE ...\n");
    return 2;
}
