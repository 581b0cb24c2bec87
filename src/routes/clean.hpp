// Cleaning of short names (team, project and version names, display names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zd::routes {

// Trims white space, then removes every control character, and requires 1 to `max`
// characters. Throws ApiError::bad("name must be 1-<max> characters") otherwise.
std::string clean_name(std::string_view text, std::size_t max);

}  // namespace zd::routes
