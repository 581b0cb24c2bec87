// Catching the ApiError an action throws, for tests that check the failure rather than the value.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "error.hpp"

namespace zd::test {

// The ApiError `f` throws; a test failure (and an internal error) when it throws none.
template <class F>
ApiError error_of(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const ApiError& e) {
        return e;
    }
    ADD_FAILURE() << "no ApiError thrown";
    return ApiError::internal("none");
}

// Status and message of what `f` throws; 200 and no message when it succeeds.
struct Outcome {
    int status = 200;
    std::string message;
};

template <class F>
Outcome outcome(F&& f) {
    try {
        std::forward<F>(f)();
        return {};
    } catch (const ApiError& e) {
        return {e.status(), e.message()};
    }
}

}  // namespace zd::test
