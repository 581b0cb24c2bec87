// Project sync benchmark client (not a test). Talks plain HTTP/1.1 over keep-alive connections to
// a running zd-revev and measures:
//   (a) sequential pushes of one small `set` to one project over one connection, beside the raw
//       rate of the same SQLite work (one revision insert plus the project row update in one
//       transaction, same pragmas) measured in this process in the same run;
//   (b) 8 clients pushing to 8 projects at once;
//   (c) wake latency: from a push's response to a waiting pull's response;
//   (d) GET state?rev= on a project with 10 000 revisions.
//
//   sync_bench HOST:PORT SCRATCH_DIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_conn.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::Answer;
using bench::Conn;
using bench::expect;

std::string push_body(const std::string& client, std::int64_t base, std::int64_t value) {
    return R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) +
           R"(,"ops":[{"op":"set","path":["counter"],"value":)" + std::to_string(value) + "}]}";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The same database work as one stored push, without the server: one revision row and the
// project row update in one transaction, WAL with synchronous NORMAL and foreign keys on.
double raw_sqlite_rate(const std::filesystem::path& file, int count) {
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
                       "CREATE TABLE projects (id TEXT PRIMARY KEY, team_id TEXT NOT NULL, name TEXT NOT NULL,"
                       " rev INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
                       " updated_by TEXT, deleted INTEGER NOT NULL DEFAULT 0);"
                       "CREATE TABLE revisions (project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,"
                       " rev INTEGER NOT NULL, client_id TEXT NOT NULL, user_id TEXT NOT NULL, at INTEGER NOT NULL,"
                       " ops TEXT NOT NULL, PRIMARY KEY (project_id, rev));"
                       "INSERT INTO projects (id, team_id, name, created_at, updated_at) VALUES ('p', 't', 'n', 0, 0);",
                       nullptr, nullptr, nullptr),
          db, "schema");
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* upd = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &ins, nullptr), db, "prepare");
    check(sqlite3_prepare_v2(db, "UPDATE projects SET rev = ?1, updated_at = ?2, updated_by = ?3 WHERE id = ?4", -1, &upd, nullptr), db, "prepare");
    const auto t0 = Clock::now();
    for (int i = 1; i <= count; ++i) {
        check(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr), db, "begin");
        const std::string ops = R"([{"op":"set","path":["counter"],"value":)" + std::to_string(i) + "}]";
        sqlite3_bind_text(ins, 1, "p", -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, i);
        sqlite3_bind_text(ins, 3, "bench", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, "user", -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 5, i);
        sqlite3_bind_text(ins, 6, ops.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
        sqlite3_bind_int64(upd, 1, i);
        sqlite3_bind_int64(upd, 2, i);
        sqlite3_bind_text(upd, 3, "user", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upd, 4, "p", -1, SQLITE_TRANSIENT);
        check(sqlite3_step(upd), db, "update");
        sqlite3_reset(upd);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    const double secs = ms(Clock::now() - t0) / 1000.0;
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    sqlite3_close(db);
    return count / secs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sync_bench HOST:PORT SCRATCH_DIR\n");
        return 2;
    }
    const std::string addr = argv[1];
    const std::string host = addr.substr(0, addr.rfind(':'));
    const int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
    const std::filesystem::path scratch = argv[2];
    const int seq_pushes = std::atoi(std::getenv("BENCH_PUSHES") ? std::getenv("BENCH_PUSHES") : "5000");
    const int par_pushes = std::atoi(std::getenv("BENCH_PAR_PUSHES") ? std::getenv("BENCH_PAR_PUSHES") : "1000");
    const int wake_rounds = std::atoi(std::getenv("BENCH_WAKE_ROUNDS") ? std::getenv("BENCH_WAKE_ROUNDS") : "200");
    // A sustained stream: (b)'s clients stop after this many seconds (BENCH_PAR_PUSHES stays the most each pushes).
    const double par_secs_max = std::atof(std::getenv("BENCH_PAR_SECS") ? std::getenv("BENCH_PAR_SECS") : "0");
    const int state_revs = 10000;
    // The measurements to run, by letter (BENCH_PARTS, default all four).
    const std::string parts = std::getenv("BENCH_PARTS") ? std::getenv("BENCH_PARTS") : "abcd";
    auto part = [&](char p) { return parts.find(p) != std::string::npos; };

    try {
        Conn c(host, port);
        const std::string pw = "correct horse battery staple 42";
        auto reg = expect(c.call("POST", "/api/auth/register", {}, R"({"username":"bench","password":")" + pw + "\"}"), 201, "register");
        const std::string token = json::parse(reg.body)["access_token"];
        const std::string tid = json::parse(expect(c.call("GET", "/api/teams", token), 200, "teams").body)[0]["id"];
        auto create = [&](const std::string& name) {
            auto r = expect(c.call("POST", "/api/teams/" + tid + "/projects", token, R"({"name":")" + name + R"(","snapshot":{"name":")" + name + "\"}}"), 201, "create");
            return json::parse(r.body)["id"].get<std::string>();
        };

        if (part('a')) {
            // (a) sequential pushes over one keep-alive connection, then the raw SQLite rate.
            const std::string p1 = create("seq");
            for (int i = 1; i <= 200; ++i) expect(c.call("POST", "/api/projects/" + p1 + "/ops", token, push_body("seq", i - 1, i)), 200, "warm-up");
            // Each push's time too: on a shared machine the median moves far less than the rate.
            std::vector<double> each;
            each.reserve(static_cast<std::size_t>(seq_pushes));
            const auto t0 = Clock::now();
            for (int i = 201; i < 201 + seq_pushes; ++i) {
                const auto t = Clock::now();
                expect(c.call("POST", "/api/projects/" + p1 + "/ops", token, push_body("seq", i - 1, i)), 200, "push");
                each.push_back(ms(Clock::now() - t) * 1000.0);
            }
            const double push_rate = seq_pushes / (ms(Clock::now() - t0) / 1000.0);
            std::sort(each.begin(), each.end());
            auto at = [&](double q) { return each.empty() ? 0.0 : each[static_cast<std::size_t>(q * (each.size() - 1))]; };
            // BENCH_RAW=0 skips the raw rate (20 000 synced transactions take long beside a busy disk).
            const bool raw = !std::getenv("BENCH_RAW") || std::string_view(std::getenv("BENCH_RAW")) != "0";
            const double raw_rate = raw ? raw_sqlite_rate(scratch / "raw.sqlite3", std::max(seq_pushes, 20000)) : 0.0;
            // For context, the same connection's rate for the health probe and for an authenticated read.
            auto rate_of = [&](const std::string& target, const std::string& tok) {
                auto t = Clock::now();
                for (int i = 0; i < 2000; ++i) expect(c.call("GET", target, tok), 200, "probe");
                return 2000 / (ms(Clock::now() - t) / 1000.0);
            };
            const double health_rate = rate_of("/api/health", {});
            const double me_rate = rate_of("/api/me", token);
            const double get_rate = rate_of("/api/projects/" + p1, token);
            std::printf("    context, same connection: GET /api/health %.0f/s, GET /api/me %.0f/s, GET /api/projects/{pid} %.0f/s\n",
                        health_rate, me_rate, get_rate);
            if (raw)
                std::printf("(a) sequential pushes: %.0f push/s over one connection; raw SQLite transaction: %.0f tx/s; ratio %.1f %% (target >= 25 %%)\n",
                            push_rate, raw_rate, 100.0 * push_rate / raw_rate);
            else
                std::printf("(a) sequential pushes: %.0f push/s over one connection\n", push_rate);
            std::printf("    each push: p10 %.0f us, p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n", at(0.1), at(0.5),
                        at(0.9), at(0.99), each.empty() ? 0.0 : each.back());
        }

        if (part('b')) {
            // (b) 8 clients, 8 projects, one connection each.
            std::vector<std::string> projects;
            for (int k = 0; k < 8; ++k) projects.push_back(create("par" + std::to_string(k)));
            std::atomic<int> failures{0};
            // Each push's time, per client, merged after.
            std::vector<std::vector<double>> took(8);
            // Pushes of 50 ms or more: when they began (seconds since the epoch) and how long they took (ms).
            std::mutex slow_mu;
            std::vector<std::pair<double, double>> slow;
            const auto t0 = Clock::now();
            std::vector<std::thread> threads;
            for (int k = 0; k < 8; ++k) {
                threads.emplace_back([&, k] {
                    try {
                        Conn own(host, port);
                        took[k].reserve(static_cast<std::size_t>(par_pushes));
                        for (int i = 1; i <= par_pushes; ++i) {
                            const auto t = Clock::now();
                            const auto wall = std::chrono::system_clock::now();
                            if (par_secs_max > 0 && ms(t - t0) >= par_secs_max * 1000.0) break;
                            expect(own.call("POST", "/api/projects/" + projects[k] + "/ops", token, push_body("par" + std::to_string(k), i - 1, i)), 200, "parallel push");
                            took[k].push_back(ms(Clock::now() - t));
                            if (took[k].back() >= 50.0) {
                                std::lock_guard lock(slow_mu);
                                slow.emplace_back(std::chrono::duration<double>(wall.time_since_epoch()).count(), took[k].back());
                            }
                        }
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "client %d: %s\n", k, e.what());
                        ++failures;
                    }
                });
            }
            for (auto& t : threads) t.join();
            const double par_secs = ms(Clock::now() - t0) / 1000.0;
            if (failures) throw std::runtime_error("parallel clients failed");
            std::vector<double> all;
            for (auto& t : took) all.insert(all.end(), t.begin(), t.end());
            std::printf("(b) 8 clients on 8 projects: %.0f push/s in all (%zu pushes, %.1f s)\n", all.size() / par_secs, all.size(), par_secs);
            std::printf("    each push: p50 %.2f ms, p99 %.2f ms, max %.1f ms\n", pct(all, 0.5), pct(all, 0.99), pct(all, 1.0));
            auto over = [&](double limit) { return std::count_if(all.begin(), all.end(), [limit](double v) { return v >= limit; }); };
            std::printf("    pushes of 0.1 s or more: %zd, of 0.5 s or more: %zd, of 1 s or more: %zd\n", over(100), over(500), over(1000));
            // BENCH_SLOW_LOG: a file for the slow pushes' times, to set beside a trace of the server.
            if (const char* log = std::getenv("BENCH_SLOW_LOG"); log && *log) {
                std::sort(slow.begin(), slow.end());
                if (FILE* f = std::fopen(log, "w")) {
                    for (const auto& [at, took_ms] : slow) std::fprintf(f, "%.6f %.1f\n", at, took_ms);
                    std::fclose(f);
                }
            }
        }

        if (part('c')) {
            // (c) wake latency: a pull parked at the head, a push on another connection.
            const std::string p3 = create("wake");
            Conn puller(host, port);
            std::vector<double> lat;
            for (int i = 1; i <= wake_rounds; ++i) {
                auto waiting = std::async(std::launch::async, [&] {
                    auto a = expect(puller.call("GET", "/api/projects/" + p3 + "/ops?since=" + std::to_string(i - 1) + "&wait=30", token), 200, "pull");
                    return std::pair{a, Clock::now()};
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                expect(c.call("POST", "/api/projects/" + p3 + "/ops", token, push_body("wake", i - 1, i)), 200, "wake push");
                const auto pushed = Clock::now();
                auto [a, pulled] = waiting.get();
                if (json::parse(a.body)["head"] != i) throw std::runtime_error("pull woke without the revision");
                lat.push_back(ms(pulled - pushed));
            }
            std::printf("(c) wake latency push answer -> pull answer: median %.3f ms, p90 %.3f ms, max %.3f ms over %d rounds (target median < 2 ms)\n",
                        median(lat), pct(lat, 0.9), pct(lat, 1.0), wake_rounds);
        }

        if (part('d')) {
            // (d) state at a revision on a project with 10 000 revisions (default snapshot_every).
            const std::string p4 = create("state");
            for (int i = 1; i <= state_revs; ++i) expect(c.call("POST", "/api/projects/" + p4 + "/ops", token, push_body("state", i - 1, i)), 200, "fill");
            std::vector<double> st;
            std::vector<double> worst;
            for (int i = 0; i < 200; ++i) {
                const int rev = (i * 4999) % (state_revs + 1);
                auto t = Clock::now();
                expect(c.call("GET", "/api/projects/" + p4 + "/state?rev=" + std::to_string(rev), token), 200, "state");
                st.push_back(ms(Clock::now() - t));
                // The worst case: the revision just before the next snapshot (99 replayed batches).
                const int far = (i % 100) * 100 + 99;
                t = Clock::now();
                expect(c.call("GET", "/api/projects/" + p4 + "/state?rev=" + std::to_string(far), token), 200, "state");
                worst.push_back(ms(Clock::now() - t));
            }
            std::printf("(d) state?rev= on 10 000 revisions: median %.3f ms, p90 %.3f ms; revisions ending in 99 (99 replays): median %.3f ms, max %.3f ms (target < 50 ms)\n",
                        median(st), pct(st, 0.9), median(worst), pct(worst, 1.0));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
