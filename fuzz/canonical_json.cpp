// The canonical writer and the number reader.
// - Any request body that reads is written canonically (or refused for a non-finite number);
//   the text reads back under the request rules and writes to the same bytes again.
// - The whole input as one number text: read_number agrees with the request reader on whether it
//   is a number, on its kind (signed, unsigned, double) and on its value; every double it gives
//   is written in a form that reads back to the same value.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "community/canonical.hpp"
#include "jsonutil.hpp"

using namespace zd::community;
using json = nlohmann::json;

namespace {

void check_double_form(double d) {
    if (!std::isfinite(d)) return;
    std::string s;
    write_double(d, s);
    json back = json::parse(s);
    if (!back.is_number_float()) std::abort();
    if (back.get<double>() != d) std::abort();
    if (s.find_first_of(".e") == std::string::npos) std::abort();
}

void number_differential(std::string_view text) {
    if (text.empty() || text.size() > 400) return;
    for (char c : text)
        if (std::string_view("0123456789+-.eE").find(c) == std::string_view::npos) return;
    NumberRead mine = read_number(text);
    json theirs;
    bool parsed = true;
    try {
        theirs = zd::jsonutil::parse_request(text);
    } catch (const zd::jsonutil::ParseError&) {
        parsed = false;
    }
    // The request reader refuses numbers beyond the double range outright ("number overflow").
    if (!parsed) {
        if (mine.status == NumberRead::Status::Ok) std::abort();
        return;
    }
    if (!theirs.is_number()) std::abort();
    if (theirs.is_number_float() && !std::isfinite(theirs.get<double>())) std::abort();
    if (mine.status != NumberRead::Status::Ok) std::abort();
    if (mine.value.type() != theirs.type()) std::abort();
    if (mine.value != theirs) std::abort();
    if (mine.value.is_number_float()) check_double_form(mine.value.get<double>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    number_differential(text);
    if (size >= 8) {
        double d;
        std::memcpy(&d, data, sizeof d);
        check_double_form(d);
    }
    json doc;
    try {
        doc = zd::jsonutil::parse_request(text);
    } catch (const zd::jsonutil::ParseError&) {
        return 0;
    }
    CanonicalText first = canonical_json(doc);
    if (!first.ok()) {
        if (first.error != kNonFiniteMessage) std::abort();
        if (!find_non_finite(doc)) std::abort();
        return 0;
    }
    if (find_non_finite(doc)) std::abort();
    json again;
    try {
        again = zd::jsonutil::parse_request(first.text);
    } catch (const zd::jsonutil::ParseError&) {
        std::abort();
    }
    CanonicalText second = canonical_json(again);
    if (!second.ok() || second.text != first.text) std::abort();
    return 0;
}
