// Export and deletion benchmark client (not a test). Talks plain HTTP/1.1 over keep-alive
// connections to a running zd-revev:
//
//   account_bench setup HOST:PORT STATE_FILE     registers the heavy account and a second one
//                                                that makes the background requests
//   account_bench fill DB_FILE STATE_FILE P R M  stores P projects of R revisions (a snapshot
//                                                every 100) in the heavy account's personal team
//                                                and M team chat messages, directly (the server
//                                                must be stopped)
//   account_bench measure HOST:PORT STATE_FILE N background median alone, then N exports and
//                                                one deletion of the heavy account, each beside
//                                                sequential GET /api/me of the other account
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
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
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

// Takes the vector by value, so sorting leaves the caller's order alone. The index is p times the
// size, rounded down and held to the last element: with 4 samples, 0.5 picks index 2, the upper of
// the two middle ones, and 1.0 gives the maximum. No samples gives 0.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::pair<std::string, int> split(const std::string& addr) {
    auto colon = addr.rfind(':');
    return {addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

// Setup registers both accounts with it and measure sends it again to confirm the deletion, so the
// two runs must agree on it.
constexpr const char* kPassword = "bench password 1";

int setup(const std::string& addr, const std::string& state_file) {
    auto [host, port] = split(addr);
    Conn c(host, port);
    json state;
    for (const char* name : {"heavy", "other"}) {
        auto reg = expect(c.call("POST", "/api/auth/register", {},
                                 json{{"username", name}, {"password", kPassword}}.dump()),
                          201, "register");
        const auto b = json::parse(reg.body);
        const std::string token = b["access_token"];
        const std::string tid = json::parse(expect(c.call("GET", "/api/teams", token), 200, "teams").body)[0]["id"];
        // The state file is the only link between the three commands: fill reads the heavy
        // account's uid and tid, measure reads both tokens and does not log in again.
        state[name] = {{"token", token}, {"uid", b["user"]["id"]}, {"tid", tid}};
    }
    std::ofstream(state_file) << state.dump();
    return 0;
}

// Accepts DONE and ROW beside OK because the same check serves sqlite3_step, which reports success
// with those two codes.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct Stmt {
    Stmt(sqlite3* db, const char* sql) : db(db) { check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql); }
    ~Stmt() { sqlite3_finalize(st); }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so v need not outlive the call. Parameter
    // numbers start at 1, and returning the statement lets a row be written as one chain ending in
    // step().
    Stmt& text(int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& i64(int i, std::int64_t v) {
        sqlite3_bind_int64(st, i, v);
        return *this;
    }
    // The reset readies the statement for the next row. It does not clear the bindings, so a
    // parameter left unbound would repeat the previous row's value; the chains in fill bind every
    // one.
    void step() {
        check(sqlite3_step(st), db, "step");
        sqlite3_reset(st);
    }
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
};

// Without a prefix the text is exactly 36 characters. A prefix pushes the last digits past the
// cut: "m" with n = 17 gives m00000011-0000-4000-8000-00000000001. Ids stay distinct because n
// also stands in the first group, which the cut does not reach.
std::string uuid_like(const char* prefix, long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%08lx-0000-4000-8000-%012lx", prefix, n, n);
    return std::string(buf).substr(0, 36);
}

int fill(const std::string& db_file, const std::string& state_file, long projects, long revs, long messages) {
    std::ifstream in(state_file);
    const json state = json::parse(in);
    const std::string uid = state["heavy"]["uid"], tid = state["heavy"]["tid"];
    sqlite3* db = nullptr;
    check(sqlite3_open(db_file.c_str(), &db), db, "open");
    // The journal mode has to be set before BEGIN, since SQLite cannot switch to or from WAL
    // inside a transaction. One transaction around all the rows spares a commit for each insert.
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr), db, "begin");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    {
        // The statements live in an inner block so that they are finalized before sqlite3_close,
        // which refuses to close a connection that still has prepared statements.
        Stmt project(db, "INSERT INTO projects (id, team_id, name, rev, created_at, updated_at, updated_by) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)");
        Stmt revision(db, "INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, 'bench', ?3, ?4, ?5)");
        Stmt snapshot(db, "INSERT INTO snapshots (project_id, rev, data) VALUES (?1, ?2, ?3)");
        for (long p = 0; p < projects; ++p) {
            const std::string pid = uuid_like("", p + 1);
            // The project's rev is set to the last revision that the loop below inserts, so the
            // head and the history agree.
            project.text(1, pid).text(2, tid).text(3, "Project " + std::to_string(p)).i64(4, revs).i64(5, now).text(6, uid).step();
            json doc = json::object();
            snapshot.text(1, pid).i64(2, 0).text(3, doc.dump()).step();
            for (long r = 1; r <= revs; ++r) {
                // A document of up to 200 keys with short texts: about 10 kB at the head.
                const std::string key = "track" + std::to_string(r % 200);
                const std::string value = "clip " + std::to_string(r) + " of the bench project, with some text";
                doc[key] = value;
                // Builds an array holding one operation, such as
                // [{"op":"set","path":["track1"],"value":"clip 1 ..."}]; the braces around key
                // make the path an array.
                json ops = json::array({{{"op", "set"}, {"path", {key}}, {"value", value}}});
                revision.text(1, pid).i64(2, r).text(3, uid).i64(4, now).text(5, ops.dump()).step();
                // Runs after doc took in revision r, so the snapshot includes it. With 250
                // revisions there are snapshots at 0, 100 and 200, and 201 to 250 exist only as
                // operations.
                if (r % 100 == 0) snapshot.text(1, pid).i64(2, r).text(3, doc.dump()).step();
            }
        }
        Stmt message(db, "INSERT INTO messages (id, scope, scope_id, team_id, author_id, body, created_at) "
                         "VALUES (?1, 'team', ?2, ?2, ?3, ?4, ?5)");
        // Creation times rise by one millisecond per message and end just before now: three
        // messages get now-3, now-2 and now-1, which gives them a definite order.
        for (long m = 0; m < messages; ++m)
            message.text(1, uuid_like("m", m + 1))
                .text(2, tid)
                .text(3, uid)
                .text(4, "message " + std::to_string(m) + ": a line of chat text of about eighty characters, give or take.")
                .i64(5, now - messages + m)
                .step();
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    return 0;
}

// Sequential GET /api/me of the other account while `running`; each request's start and latency.
struct Load {
    struct Sample {
        Clock::time_point start;
        double ms;
    };
    // Filled by the thread without a lock, so it may be read only after stop() has joined the
    // thread.
    std::vector<Sample> samples;
    std::atomic<bool> running{true};
    std::thread thread;

    // The thread starts in the constructor body, when the flag and the vector already exist. It
    // holds this, so the object must stay in place, and stop() or stop_within() must be called
    // once before it is destroyed.
    Load(const std::string& host, int port, const std::string& token) {
        thread = std::thread([this, host, port, token] {
            Conn c(host, port);
            while (running.load()) {
                const auto t0 = Clock::now();
                expect(c.call("GET", "/api/me", token), 200, "me");
                samples.push_back({t0, ms(Clock::now() - t0)});
            }
        });
    }
    std::vector<double> stop() {
        running = false;
        thread.join();
        std::vector<double> out;
        for (const auto& s : samples) out.push_back(s.ms);
        return out;
    }
    // Selects by start time, from included and to excluded. A request already under way at from is
    // left out; one begun just before to counts with its full latency, even if it ended later.
    std::vector<double> stop_within(Clock::time_point from, Clock::time_point to) {
        stop();
        std::vector<double> out;
        for (const auto& s : samples)
            if (s.start >= from && s.start < to) out.push_back(s.ms);
        return out;
    }
};

// Median of the background requests alone, over `d`.
double baseline(const std::string& host, int port, const std::string& token, std::chrono::milliseconds d) {
    Load load(host, port, token);
    std::this_thread::sleep_for(d);
    return pct(load.stop(), 0.5);
}

// The factor in brackets is the median during the operation over the median alone: 0.300 ms
// against 0.200 ms prints 1.50x.
void report(const char* what, double op_ms, std::size_t bytes, const std::vector<double>& during, double base) {
    std::printf("%-7s %7.1f ms %8zu bytes | background: alone median %.3f ms; during it n=%zu median %.3f ms "
                "(%.2fx) p90 %.3f max %.1f ms\n",
                what, op_ms, bytes, base, during.size(), pct(during, 0.5), pct(during, 0.5) / base, pct(during, 0.9),
                pct(during, 1.0));
}

int measure(const std::string& addr, const std::string& state_file, int exports) {
    auto [host, port] = split(addr);
    std::ifstream in(state_file);
    const json state = json::parse(in);
    const std::string heavy = state["heavy"]["token"];
    const std::string other = state["other"]["token"];
    Conn c(host, port);
    // Each operation runs right after a second of the background requests alone, which is its
    // baseline: the machine's load changes over a run.
    for (int i = 0; i < exports; ++i) {
        const double base = baseline(host, port, other, std::chrono::milliseconds(1000));
        Load load(host, port, other);
        // Gives the background thread time to connect and reach its steady loop before the clock
        // starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = Clock::now();
        auto a = expect(c.call("GET", "/api/me/export", heavy), 200, "export");
        const auto t1 = Clock::now();
        // t1 is already taken, so neither waiting for the last background request nor parsing the
        // export below counts towards the operation's time.
        auto during = load.stop_within(t0, t1);
        const auto doc = json::parse(a.body);
        // An export with no projects would look fast and mean nothing, for instance when fill was
        // not run, so it ends the benchmark.
        if (doc["projects"].empty() || doc["projects"][0]["snapshot"].is_null())
            throw std::runtime_error("export without project states");
        report("export", ms(t1 - t0), a.body.size(), during, base);
    }
    {
        // The deletion comes last because the exports need the heavy account's token and data;
        // another measure run needs a new setup and fill.
        const double base = baseline(host, port, other, std::chrono::milliseconds(1000));
        Load load(host, port, other);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = Clock::now();
        expect(c.call("DELETE", "/api/me", heavy, json{{"password", kPassword}, {"confirm_username", "heavy"}}.dump()),
               204, "delete");
        const auto t1 = Clock::now();
        auto during = load.stop_within(t0, t1);
        report("delete", ms(t1 - t0), 0, during, base);
    }
    return 0;
}

}  // namespace

// Exits with 0 on success, 1 when a command throws and 2 on a wrong command or argument count. The
// counts go through atol and atoi, so text that is not a number becomes 0.
int main(int argc, char** argv) {
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "setup" && argc == 4) return setup(argv[2], argv[3]);
        if (cmd == "fill" && argc == 7)
            return fill(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
        if (cmd == "measure" && argc == 5) return measure(argv[2], argv[3], std::atoi(argv[4]));
        std::fprintf(stderr, "usage: account_bench setup|fill|measure ...\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "account_bench: %s\n", e.what());
        return 1;
    }
}
