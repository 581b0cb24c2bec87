// Community publishing benchmark client (not a test). Talks plain HTTP/1.1 over one keep-alive
// connection to a running zd-revev and measures, in the same run:
//   (a) sequential project pushes of one small `set` (the reference rate, in blocks alternated with
//       the publish blocks of (b) and (c));
//   (b) sequential publishes of a small preset item to the community catalogue, each block by a
//       fresh author (an author's publishing limits count their whole history, so one author's
//       rate falls as their items pile up; the default limit is 500 items per author);
//   (c) the same with one author for every block, to show that fall;
//   (d) sequential new versions of one preset item.
// Alternating blocks of pushes and publishes keep machine-load drift out of the ratio.
//
//   community_publish HOST:PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string push_body(const std::string& client, std::int64_t base, std::int64_t value) {
    return R"({"client_id":")" + client + R"(","base_rev":)" + std::to_string(base) +
           R"(,"ops":[{"op":"set","path":["counter"],"value":)" + std::to_string(value) + "}]}";
}

std::string preset_body(int i) {
    return R"({"kind":"preset","name":"Bench preset )" + std::to_string(i) +
           R"(","summary":"a small preset","license":"CC-BY-4.0","tags":["bench","warm"],"data":{"preset":{"effect":"rainbow","params":{"speed":)" +
           std::to_string(i % 10) + "}}}}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: community_publish HOST:PORT\n");
        return 2;
    }
    const std::string addr = argv[1];
    const std::string host = addr.substr(0, addr.rfind(':'));
    const int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
    const int per_block = std::atoi(std::getenv("BENCH_BLOCK") ? std::getenv("BENCH_BLOCK") : "250");
    const int blocks = std::atoi(std::getenv("BENCH_BLOCKS") ? std::getenv("BENCH_BLOCKS") : "4");

    try {
        Conn c(host, port);
        const std::string pw = "correct horse battery staple 42";
        auto reg = expect(c.call("POST", "/api/auth/register", {}, R"({"username":"bench","password":")" + pw + "\"}"), 201, "register");
        const std::string token = json::parse(reg.body)["access_token"];
        const std::string tid = json::parse(expect(c.call("GET", "/api/teams", token), 200, "teams").body)[0]["id"];
        auto created = expect(c.call("POST", "/api/teams/" + tid + "/projects", token, R"({"name":"seq","snapshot":{"name":"seq"}})"), 201, "create");
        const std::string pid = json::parse(created.body)["id"];

        // Authors of the publish blocks: a fresh one per block for (b), one for all of (c).
        auto author = [&](const std::string& name) {
            auto r = expect(c.call("POST", "/api/auth/register", {}, R"({"username":")" + name + R"(","password":")" + pw + "\"}"), 201, "register");
            return json::parse(r.body)["access_token"].get<std::string>();
        };
        std::vector<std::string> fresh;
        for (int b = 0; b < blocks; ++b) fresh.push_back(author("fresh" + std::to_string(b)));
        const std::string one = author("single");

        int rev = 0;
        int item_no = 0;
        // Warm-up of both roads.
        for (int i = 0; i < 50; ++i, ++rev) expect(c.call("POST", "/api/projects/" + pid + "/ops", token, push_body("seq", rev, rev + 1)), 200, "warm-up push");
        for (int i = 0; i < 50; ++i) expect(c.call("POST", "/api/community/items", token, preset_body(item_no++)), 201, "warm-up publish");

        auto run_blocks = [&](auto publisher, const char* label) {
            std::vector<double> push_rates, publish_rates;
            double push_ms = 0, publish_ms = 0;
            for (int b = 0; b < blocks; ++b) {
                auto t0 = Clock::now();
                for (int i = 0; i < per_block; ++i, ++rev)
                    expect(c.call("POST", "/api/projects/" + pid + "/ops", token, push_body("seq", rev, rev + 1)), 200, "push");
                const double pm = ms(Clock::now() - t0);
                push_ms += pm;
                push_rates.push_back(per_block / (pm / 1000.0));
                const std::string& tok = publisher(b);
                t0 = Clock::now();
                for (int i = 0; i < per_block; ++i)
                    expect(c.call("POST", "/api/community/items", tok, preset_body(item_no++)), 201, "publish");
                const double qm = ms(Clock::now() - t0);
                publish_ms += qm;
                publish_rates.push_back(per_block / (qm / 1000.0));
            }
            const double push_rate = blocks * per_block / (push_ms / 1000.0);
            const double publish_rate = blocks * per_block / (publish_ms / 1000.0);
            std::printf("%s\n    pushes: %.0f push/s (blocks:", label, push_rate);
            for (double r : push_rates) std::printf(" %.0f", r);
            std::printf(")\n    publishes: %.0f publish/s (blocks:", publish_rate);
            for (double r : publish_rates) std::printf(" %.0f", r);
            std::printf(")\n    ratio %.1f %% of the push rate (target >= 50 %%)\n", 100.0 * publish_rate / push_rate);
        };
        run_blocks([&](int b) -> const std::string& { return fresh[b]; },
                   ("(b) a fresh author per block of " + std::to_string(per_block) + " publishes").c_str());
        run_blocks([&](int) -> const std::string& { return one; },
                   ("(c) one author for all " + std::to_string(blocks * per_block) + " publishes").c_str());

        // (d) new versions of one item.
        const std::string iid = json::parse(expect(c.call("POST", "/api/community/items", token, preset_body(item_no++)), 201, "publish").body)["id"];
        auto t0 = Clock::now();
        for (int i = 0; i < per_block; ++i)
            expect(c.call("POST", "/api/community/items/" + iid + "/versions", token,
                          R"({"data":{"preset":{"effect":"rainbow","params":{"speed":)" + std::to_string(i) + "}}}}"),
                   200, "new version");
        std::printf("(d) sequential new versions of one preset: %.0f version/s\n", per_block / (ms(Clock::now() - t0) / 1000.0));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "community_publish: %s\n", e.what());
        return 1;
    }
    return 0;
}
