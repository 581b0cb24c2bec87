// Throughput of the community payload checks and of the canonical JSON writer, in process:
//   - per kind, community::validate::validate on the largest valid payload of that kind (MB/s of
//     its canonical text), and the compiled-script verifier alone on the largest blob;
//   - the canonical writer against nlohmann::json::dump (compact) of the same values.
// Built by bench/community_core.sh against the release library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "community/canonical.hpp"
#include "community/validate.hpp"
#include "community/zdscript.hpp"
#include "crypto.hpp"

using json = nlohmann::json;
using namespace zd::community;
using Clock = std::chrono::steady_clock;

namespace {

// Serves twice: pad() fills payloads up to just below it, and main() refuses to measure one whose
// canonical text exceeds it.
constexpr std::size_t kMaxJson = 4194304;  // community_max_json_bytes default

// Median seconds per call over `rounds` rounds of enough calls to last about 0.2 s each.
template <class F>
double per_call(F&& f, int rounds = 5) {
    // Doubles the number of calls until a batch lasts more than 0.2 s, so the clock's resolution
    // hardly matters. A call of 1 ms ends at 256, as 128 calls take only 0.128 s; a call longer
    // than 0.2 s stays at 1. These trial batches also warm the caches.
    int n = 1;
    for (;;) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s > 0.2) break;
        n *= 2;
    }
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) f();
        // Each round gives the mean of its n calls, and the median of the rounds then drops
        // outliers. With 5 rounds that is the third smallest.
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / n);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string hex_colour(int i) {
    char buf[8];
    // Scatters neighbouring numbers over the colour range: 0 gives #000000 and 1 gives #3779b1.
    // The product wraps as unsigned arithmetic, and since the factor is odd, different numbers
    // below 2^24 give different colours. The buffer just fits the hash sign, six digits and the
    // terminator.
    std::snprintf(buf, sizeof buf, "#%06x", (i * 2654435761u) & 0xFFFFFF);
    return buf;
}

// The largest script blob: 32 controls and 4096 code bytes that keep the verifier busy (pushes,
// operators, builtins, backward jumps).
std::string big_script_blob() {
    std::string b;
    // Writes the low byte first, so 4096 becomes the bytes 00 10. Values must fit in 16 bits.
    auto le16 = [&](unsigned v) {
        b.push_back(static_cast<char>(v & 0xFF));
        b.push_back(static_cast<char>(v >> 8));
    };
    b += {1, 32, 32, 32};
    le16(4096);
    le16(0);
    le16(0);
    le16(1024);
    le16(4096);
    le16(0);
    // Four single bytes and six 16-bit values make 16 bytes; with these 128 zeros the code starts
    // at byte 144, and the whole blob has 4240.
    b.append(128, '\0');
    std::string code;
    // Each pass adds 17 bytes and leaves room for the 3-byte jump at the end. It runs 240 times
    // for 4080 bytes, and zeros then fill the gap up to 4093.
    while (code.size() + 17 <= 4096 - 3) {
        code += {5, 3, 6, 31, 16, 3, 63, 48, 4, 4, 10};  // input, control, add, slot, builtin 4, store
        code += {1, 1, 2, 3, 4, 8};                       // constant, drop
    }
    while (code.size() < 4096 - 3) code.push_back(0);
    // The distance spans the whole code including the jump itself: -(4093 + 3) = -4096, stored low
    // byte first as 00 F0. It has to be computed before the jump is appended, while the size is
    // still 4093.
    const int back = -static_cast<int>(code.size() + 3);
    code += {0x20, static_cast<char>(back & 0xFF), static_cast<char>((back >> 8) & 0xFF)};
    return b + code;
}

// Pads `doc` with filler under `key` (an array of small objects) until its canonical text is close
// to the limit.
void pad(json& target, const char* key, std::size_t have) {
    json arr = json::array();
    std::size_t size = have;
    // Starts from `have`, the bytes the rest of the document needs, and stops once fewer than 64
    // are left or exactly 64. An entry with its comma takes at most about 46, so the last one
    // cannot pass the limit as long as `have` is not too low.
    for (int i = 0; size + 64 < kMaxJson; ++i) {
        json o = {{"name", "track " + std::to_string(i)}, {"gain", 0.25 * (i % 8)}, {"on", i % 2 == 0}};
        // Measured before the object is moved into the array, because it is empty afterwards.
        size += canonical_json(o).text.size() + 1;
        arr.push_back(std::move(o));
    }
    target[key] = std::move(arr);
}

struct Payload {
    const char* kind;
    json data;
};

}  // namespace

int main() {
    const std::string IMG(64, 'a'), ZIP(64, 'b');
    // The picture and show payloads refer to these two ids, so both must be in the list and have
    // an entry in the infos.
    const std::vector<std::string> blobs = {IMG, ZIP};
    const validate::BlobInfos infos = {{IMG, {1000, "image/png"}}, {ZIP, {2000, "application/zip"}}};
    std::vector<Payload> payloads;

    {
        std::vector<std::string> px;
        for (int i = 0; i < 4096; ++i) px.push_back(hex_colour(i));
        payloads.push_back({"pattern", {{"pixels", px}, {"fit", "stretch"}}});
    }
    {
        json stops = json::array();
        // Dividing by 63 spreads the 64 stops evenly from 0 to exactly 1.
        for (int i = 0; i < 64; ++i) stops.push_back({{"pos", i / 63.0}, {"color", hex_colour(i)}});
        payloads.push_back({"palette", {{"stops", stops}}});
    }
    {
        json d = {{"assetId", IMG + ".png"}, {"width", 65535}, {"height", 1024}};
        // The 100 is an allowance for the small fields around the filler.
        pad(d, "meta", 100);
        payloads.push_back({"picture", d});
    }
    {
        json devices = json::array(), groups = json::array(), performers = json::array();
        for (int i = 0; i < 512; ++i) devices.push_back({{"id", "dev-" + std::to_string(i)}, {"profileId", "acme.par"}});
        for (int i = 0; i < 512; ++i) groups.push_back({{"name", "g" + std::to_string(i)}});
        for (int i = 0; i < 256; ++i) performers.push_back({{"name", "p" + std::to_string(i)}});
        json d = {{"devices", devices}, {"groups", groups}, {"performers", performers}};
        // The three lists are too large for a rough allowance, so their real canonical size is
        // passed on.
        pad(d, "layout", canonical_json(d).text.size());
        payloads.push_back({"rig", d});
    }
    {
        json d = {{"schemaVersion", 1}, {"id", "acme.par-64"}, {"type", "par"}, {"pixels", {{"count", 4096}}}};
        json geometry = json::object();
        pad(geometry, "points", 200);
        d["geometry"] = geometry;
        payloads.push_back({"profile", d});
    }
    {
        json params = json::object();
        pad(params, "keys", 100);
        payloads.push_back({"preset", {{"preset", {{"effect", "chase"}, {"params", params}}}}});
    }
    {
        std::string source = "export function render(px, t) {\n";
        while (source.size() < 262144 - 40) source += "  px.set(t * 0.5 + Math.sin(t), 1);\n";
        // The loop above stops short of the target. Spaces fill the rest and the closing brace
        // with its newline brings the source to exactly 262144 bytes.
        source.resize(262144 - 2, ' ');
        source += "}\n";
        payloads.push_back({"script", {{"source", source}, {"bytecode", zd::crypto::base64(big_script_blob())}}});
    }
    {
        std::string source = "function main(api) {\n";
        while (source.size() < 2097152 - 40) source += "  api.emit({ at: 1, colour: '#ff0000' });\n";
        source.resize(2097152 - 2, ' ');
        source += "}\n";
        // The manifest carries the hash of the source, so the source must be final, closing brace
        // included, before this point.
        payloads.push_back({"plugin",
                            {{"format", "zdplugin"},
                             {"formatVersion", 1},
                             {"manifest",
                              {{"id", "com.example.my-plugin"},
                               {"version", "1.0.0"},
                               {"kind", "generator"},
                               {"entry", "main.js"},
                               {"permissions", "none"},
                               {"sha256", zd::crypto::sha256_hex(source)}}},
                             {"source", source}}});
    }
    {
        json project = {{"devices", json::array()}};
        pad(project, "tracks", 200);
        payloads.push_back({"show", {{"project", project}, {"assets", {IMG + ".png"}}, {"zdshow", ZIP}}});
    }

    std::printf("%-8s %10s %12s %12s %14s %14s %8s\n", "kind", "bytes", "validate", "MB/s", "canonical MB/s",
                "dump MB/s", "ratio");
    double total_c = 0, total_d = 0;
    for (const auto& p : payloads) {
        const std::string text = canonical_json(p.data).text;
        // One validation before the timing, so that a refused payload ends the run instead of
        // having its early refusal measured as speed.
        auto check = validate::validate(p.kind, p.data, blobs, infos, true);
        if (!check.verdict) {
            std::printf("%s: payload refused: %s\n", p.kind, check.error.c_str());
            return 1;
        }
        // Checks pad()'s estimates against the real canonical size.
        if (text.size() > kMaxJson) {
            std::printf("%s: payload over the limit (%zu bytes)\n", p.kind, text.size());
            return 1;
        }
        const double v = per_call([&] { auto o = validate::validate(p.kind, p.data, blobs, infos, true); (void)o; });
        // The same string is reused for all calls and keeps its capacity when cleared, so the
        // writer seldom has to allocate. The dump below returns a new string each time.
        std::string out;
        const double c = per_call([&] {
            out.clear();
            write_canonical(p.data, out);
        });
        const double d = per_call([&] { auto s = p.data.dump(); (void)s; });
        // Sums of the time for one call per kind, so in the closing figure large payloads weigh
        // more than small ones.
        total_c += c;
        total_d += d;
        const double mb = static_cast<double>(text.size()) / 1e6;
        // The ratio is dump time over canonical time: 20 ms against 10 ms prints 200 %, and
        // anything above 100 means the canonical writer is faster.
        std::printf("%-8s %10zu %9.1f us %12.0f %14.0f %14.0f %7.0f%%\n", p.kind, text.size(), v * 1e6, mb / v, mb / c,
                    mb / d, 100.0 * d / c);
    }
    std::printf("canonical writing, all kinds: %.0f%% of nlohmann::json::dump's speed\n", 100.0 * total_d / total_c);

    const std::string blob = big_script_blob();
    // As with the payloads, the blob must pass before its verification is timed.
    if (!zdscript::verify_script(blob).info) {
        std::printf("script blob refused: %s\n", zdscript::verify_script(blob).error.c_str());
        return 1;
    }
    const double s = per_call([&] { auto r = zdscript::verify_script(blob); (void)r; });
    // The rate counts the whole blob of 4240 bytes, not just the code, so 10 us per call would
    // print 424 MB/s.
    std::printf("verify_script: %zu-byte blob (4096 code bytes) in %.2f us, %.0f MB/s\n", blob.size(), s * 1e6,
                static_cast<double>(blob.size()) / 1e6 / s);
    return 0;
}
