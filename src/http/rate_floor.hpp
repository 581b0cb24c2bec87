// The slowest a request body or an answer may move: once a transfer has been under way for a
// whole window, the bytes of the last window must come to at least `bytes_per_second` times its
// length. Time counts only while the transfer is wanted (a body between two reads, waiting for
// its share of memory, is not the client's fault).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>
#include <optional>

namespace zd::http {

class RateFloor {
public:
    using Duration = std::chrono::nanoseconds;

    // A zero rate or window turns the floor off.
    RateFloor(std::uint64_t bytes_per_second, Duration window) : rate_(bytes_per_second), window_(window) {}

    bool enabled() const { return rate_ > 0 && window_ > Duration::zero(); }

    // `active` (time the transfer has been wanted so far) has reached this point with `bytes`
    // moved in all.
    void record(Duration active, std::uint64_t bytes) {
        if (bytes == this->bytes()) return;
        // Nothing is allocated before the first byte: most transfers never need a sample.
        if (samples_.empty()) samples_.push_back({Duration::zero(), 0});
        // A sample within a sixty-fourth of the window of the one before it replaces the newest,
        // so a transfer in many tiny pieces keeps a short list; the floor moves by at most that.
        if (samples_.size() >= 2 && active - samples_[samples_.size() - 2].at < window_ / 64)
            samples_.back() = {active, bytes};
        else
            samples_.push_back({active, bytes});
        // Only the newest sample before the window's start still matters.
        std::size_t old = 0;
        while (samples_.size() - old > 2 && samples_[old + 1].at <= active - window_) ++old;
        if (old > 0) samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(old));
    }

    // How much longer the transfer may go on from `active` without moving a byte before it is
    // under the floor: zero when it is already, none when the floor is off.
    std::optional<Duration> allowance(Duration active) const {
        if (!enabled()) return std::nullopt;
        const double need = static_cast<double>(rate_) * std::chrono::duration<double>(window_).count();
        if (samples_.empty()) return active < window_ ? window_ - active : Duration::zero();
        const std::uint64_t total = samples_.back().bytes;
        // The window's bytes fall under the floor once its start passes the first sample after
        // which fewer than `need` bytes remain.
        Duration start = samples_.back().at;
        for (const auto& s : samples_) {
            if (static_cast<double>(total - s.bytes) < need) {
                start = s.at;
                break;
            }
        }
        const Duration due = std::max(window_, start + window_);
        return due > active ? due - active : Duration::zero();
    }

    std::uint64_t bytes() const { return samples_.empty() ? 0 : samples_.back().bytes; }

private:
    struct Sample {
        Duration at;
        std::uint64_t bytes;
    };
    std::uint64_t rate_;
    Duration window_;
    std::vector<Sample> samples_;
};

}  // namespace zd::http
