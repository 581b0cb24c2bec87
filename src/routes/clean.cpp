#include "routes/clean.hpp"

#include "error.hpp"
#include "unicode.hpp"

namespace zd::routes {

std::string clean_name(std::string_view text, std::size_t max) {
    // Trimmed once, before controls go: white space that a control kept from the edge stays.
    std::string name = unicode::remove_controls(unicode::trim_white_space(text));
    if (name.empty() || unicode::count_code_points(name) > max)
        throw ApiError::bad("name must be 1-" + std::to_string(max) + " characters");
    return name;
}

}  // namespace zd::routes
