// An AppState opened in-process on a fresh data directory, for tests that call handlers or the
// HTTP service directly.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "lib.hpp"
#include "support/server.hpp"

namespace zd::test {

class TestState {
public:
    // `adjust` may change the configuration before the state is opened (data_dir is set after, to
    // a fresh directory under `base`).
    explicit TestState(const std::function<void(Config&)>& adjust = {},
                       const std::filesystem::path& base = std::filesystem::temp_directory_path());
    AppState& state() { return *state_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<AppState> state_;
};

// True once no task of the blocking pool and no unit of `state`'s database is under way: work that
// hands its result to an event loop when it ends.
bool nothing_in_flight(AppState& state);

}  // namespace zd::test
