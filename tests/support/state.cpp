/*
 * Opens an AppState over a temporary directory of its own, and tells when background work has
 * ended.
 */
#include "support/state.hpp"

#include "blocking.hpp"

namespace zd::test {

TestState::TestState(const std::function<void(Config&)>& adjust, const std::filesystem::path& base) : dir_(base) {
    Config c = Config::defaults();
    // Calling an empty std::function throws, so the default argument needs this test.
    if (adjust) adjust(c);
    c.data_dir = dir_.path() / "data";
    state_.emplace(AppState::open(std::move(c)));
}

bool nothing_in_flight(AppState& state) { return blocking_in_flight() == 0 && state.db.units_in_flight() == 0; }

}  // namespace zd::test
