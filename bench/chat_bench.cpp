// Chat benchmark client (not a test). Talks plain HTTP/1.1 over keep-alive connections to a
// running zd-revev:
//
//   chat_bench posts HOST:PORT STATE_FILE   (a) sequential posts to one team chat over one
//                                           connection, alternated with sequential project pushes
//                                           over the same connection; writes the token, team and
//                                           user ids to STATE_FILE
//   chat_bench fill DB_FILE STATE_FILE N    stores N messages in that team chat directly (the
//                                           server must be stopped)
//   chat_bench history HOST:PORT STATE_FILE N
//                                           (b) history pages of 50 at N stored messages
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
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

// Sorts a copy. With an even count it takes the upper of the two middle values, so 1, 2, 3, 4
// gives 3; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// Nearest sample by rank, without interpolation: 2000 samples and p = 0.9 give index 1800. The cap
// keeps p = 1 inside the list.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Cuts at the last colon, so "localhost:8080" becomes "localhost" and 8080.
std::pair<std::string, int> split(const std::string& addr) {
    auto colon = addr.rfind(':');
    return {addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

// What the three modes share through the state file. The posts mode creates it; fill then needs
// the team and user ids, and history the token and team id.
struct State {
    std::string token, tid, uid, pid;
};
// The temporary stream closes at the end of the statement, so the file is complete when this
// returns.
void save(const std::string& path, const State& s) {
    std::ofstream(path) << json{{"token", s.token}, {"tid", s.tid}, {"uid", s.uid}, {"pid", s.pid}}.dump();
}
// The values are listed in the order of State's fields, which the braces rely on. A missing or
// malformed file makes the parse throw, and a missing key fails when its null is converted to a
// string.
State load(const std::string& path) {
    std::ifstream in(path);
    json j = json::parse(in);
    return {j["token"], j["tid"], j["uid"], j["pid"]};
}

int posts(const std::string& addr, const std::string& state_file) {
    auto [host, port] = split(addr);
    Conn c(host, port);
    State s;
    auto reg = expect(c.call("POST", "/api/auth/register", {}, R"({"username":"bench","password":"bench password 1"})"), 201, "register");
    s.token = json::parse(reg.body)["access_token"];
    s.uid = json::parse(reg.body)["user"]["id"];
    // Uses the first team listed for the user just registered, without creating one.
    s.tid = json::parse(expect(c.call("GET", "/api/teams", s.token), 200, "teams").body)[0]["id"];
    s.pid = json::parse(expect(c.call("POST", "/api/teams/" + s.tid + "/projects", s.token, R"({"name":"bench","snapshot":{}})"), 201, "project").body)["id"];
    // Written before any measurement, so the later modes can use the team even if the timed part
    // stops early.
    save(state_file, s);

    // Authors posting in turn (each on the same connection with its own token).
    const int authors = std::getenv("BENCH_AUTHORS") ? std::atoi(std::getenv("BENCH_AUTHORS")) : 1;
    // Index 0 is the registering user and the members follow, so BENCH_AUTHORS=3 gives bench,
    // member1 and member2. With the default of 1 the loop below does nothing.
    std::vector<std::string> tokens{s.token};
    for (int i = 1; i < authors; ++i) {
        const std::string name = "member" + std::to_string(i);
        auto r = expect(c.call("POST", "/api/auth/register", {}, R"({"username":")" + name + R"(","password":"bench password 1"})"), 201, "register");
        tokens.push_back(json::parse(r.body)["access_token"]);
        // The first user's token adds each member to the team before the timed runs, in which they
        // post to that team's chat.
        expect(c.call("PUT", "/api/teams/" + s.tid + "/members", s.token, R"({"username":")" + name + R"(","role":"editor"})"), 200, "member");
    }
    const int n = std::getenv("BENCH_POSTS") ? std::atoi(std::getenv("BENCH_POSTS")) : 2000;
    const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 3;
    // Both variables live outside the lambdas, so revisions and message numbers carry on from one
    // batch to the next.
    std::int64_t rev = 0;
    int counter = 0;
    // Gives posts per second over the whole batch by wall clock, including building the request
    // and checking the reply: 2000 posts in 0.5 s give 4000.
    auto post_run = [&](int count) {
        const auto t0 = Clock::now();
        for (int i = 0; i < count; ++i)
            expect(c.call("POST", "/api/teams/" + s.tid + "/chat", tokens[counter % tokens.size()], R"({"body":"message )" + std::to_string(++counter) + R"( to the team"})"), 201, "post");
        return count / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto push_run = [&](int count) {
        const auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            // Each push names the latest known revision as its base and writes a value one above
            // it, so the counter changes with every push.
            auto r = expect(c.call("POST", "/api/projects/" + s.pid + "/ops", s.token,
                                   R"({"client_id":"bench","base_rev":)" + std::to_string(rev) +
                                       R"(,"ops":[{"op":"set","path":["counter"],"value":)" + std::to_string(rev + 1) + "}]}"),
                            200, "push");
            // The next push builds on the revision in this reply. Without the update every later
            // push would still name the old base.
            rev = json::parse(r.body)["rev"];
        }
        return count / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Warm-up: both rates are thrown away, but the messages and revisions they create remain.
    post_run(200);
    push_run(200);
    std::vector<double> post_rates, push_rates;
    // Posts and pushes take turns within a round, so a change in the machine's speed during the
    // run affects both rates.
    for (int r = 0; r < rounds; ++r) {
        post_rates.push_back(post_run(n));
        push_rates.push_back(push_run(n));
        std::printf("round %d: posts %.0f/s, pushes %.0f/s\n", r + 1, post_rates.back(), push_rates.back());
    }
    // The medians keep one slow round from deciding the result. Posts at 900/s against pushes at
    // 1000/s would print 90.0 %.
    const double p = median(post_rates), q = median(push_rates);
    std::printf("(a) sequential posts by %d author(s) %.0f/s, sequential pushes %.0f/s (medians of %d rounds of %d): %.1f %% "
                "(target >= 80 %%)\n",
                authors, p, q, rounds, n, 100.0 * p / q);
    return 0;
}

int fill(const std::string& db_file, const std::string& state_file, long n) {
    // Needs the state file of an earlier posts run, as the messages go into that team's chat under
    // that user's id.
    State s = load(state_file);
    sqlite3* db = nullptr;
    if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    // All rows go into one transaction, which spares a commit for each message.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    // Parameter ?2 is used twice, because for a team chat the scope id and the team id are the
    // same.
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (id, scope, scope_id, team_id, author_id, body, created_at) VALUES "
                       "(?1, 'team', ?2, ?2, ?3, ?4, ?5)",
                       -1, &ins, nullptr);
    // Older than anything the post run wrote, one millisecond apart.
    const long base = 1'000'000'000'000L;
    char id[64];
    for (long i = 0; i < n; ++i) {
        // The zero padding makes text order equal number order for up to a billion rows: message
        // 42 is "fill-000000042".
        std::snprintf(id, sizeof id, "fill-%09ld", i);
        const std::string body = "stored message number " + std::to_string(i) + " with a little text";
        sqlite3_bind_text(ins, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, s.tid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, s.uid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, body.c_str(), -1, SQLITE_TRANSIENT);
        // The history mode works out its `before` times from the same base and spacing, so the two
        // must be changed together.
        sqlite3_bind_int64(ins, 5, base + i);
        if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // The rows become visible to other connections only here, so a failed commit is reported as an
    // error.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_close(db);
    return 0;
}

int history(const std::string& addr, const std::string& state_file, long n) {
    auto [host, port] = split(addr);
    State s = load(state_file);
    Conn c(host, port);
    auto count = json::parse(expect(c.call("GET", "/api/teams/" + s.tid + "/chat?limit=1", s.token), 200, "history").body);
    std::mt19937_64 rng(7);
    // Message number i is dated base + i, so a position of 50 still has messages 0 to 49 before it
    // and every page can be full. N must be at least 51, or the range would be empty.
    std::uniform_int_distribution<long> pos(50, n - 1);
    const long base = 1'000'000'000'000L;
    // Times count requests one after another and returns milliseconds for each, either for the
    // newest page or for pages before random points in the stored messages.
    auto run = [&](int count, bool newest) {
        std::vector<double> t;
        for (int i = 0; i < count; ++i) {
            const std::string target = newest ? "/api/teams/" + s.tid + "/chat"
                                              : "/api/teams/" + s.tid + "/chat?before=" + std::to_string(base + pos(rng)) + "&limit=50";
            const auto t0 = Clock::now();
            auto r = expect(c.call("GET", target, s.token), 200, "history");
            t.push_back(ms(Clock::now() - t0));
            // Checks only the first reply, after its time was taken, so parsing JSON does not
            // enter the figures. Both kinds of page must hold 50 messages.
            if (i == 0 && json::parse(r.body)["messages"].size() != 50) throw std::runtime_error("short page");
        }
        return t;
    };
    // Warm-up with its times discarded.
    run(200, false);
    auto older = run(2000, false);
    auto newest = run(500, true);
    // Runs on the spot and yields the times of a request that needs no token. It shows how much of
    // a page's time is the plain HTTP round trip on this connection.
    auto health = [&] {
        std::vector<double> t;
        for (int i = 0; i < 500; ++i) {
            const auto t0 = Clock::now();
            expect(c.call("GET", "/api/health"), 200, "health");
            t.push_back(ms(Clock::now() - t0));
        }
        return t;
    }();
    // The message count printed is the N from the command line, so it has to match what was filled
    // in.
    std::printf("(b) history page of 50 at %ld messages, random `before`: median %.3f ms, p90 %.3f ms, p99 %.3f ms "
                "(target median < 2 ms)\n",
                n, median(older), pct(older, 0.9), pct(older, 0.99));
    std::printf("    newest page (no `before`): median %.3f ms, p90 %.3f ms; GET /api/health on the same connection: "
                "median %.3f ms\n",
                median(newest), pct(newest, 0.9), median(health));
    (void)count;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Without arguments the mode is empty, matches nothing and ends in the usage text with
        // exit code 2. Exceptions give 1.
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "posts" && argc == 4) return posts(argv[2], argv[3]);
        if (mode == "fill" && argc == 5) return fill(argv[2], argv[3], std::atol(argv[4]));
        if (mode == "history" && argc == 5) return history(argv[2], argv[3], std::atol(argv[4]));
        std::fprintf(stderr, "usage: chat_bench posts|fill|history ...\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_bench: %s\n", e.what());
        return 1;
    }
}
