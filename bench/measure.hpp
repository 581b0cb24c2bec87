// Small helpers shared by the benchmark clients that read the server's memory: timings,
// percentiles, settings from the environment and /proc readings. Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A whole-number setting from the environment, or the fallback when unset or empty.
inline long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

// The value at fraction p (0 to 1) of the sorted samples; 0 without samples.
inline double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One kB figure of /proc/PID/status ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kib(int pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(f, line))
        if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
    return -1;
}
inline long rss_kib(int pid) { return status_kib(pid, "VmRSS"); }

// Kibibytes as megabytes (10^6 bytes).
inline double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

}  // namespace bench
