// Waiting for a condition that another thread brings about, without assuming how fast it runs.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zd::test {

// Polls until the condition holds or the time is up; returns the condition's last value.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zd::test
