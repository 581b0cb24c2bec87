// The request JSON reader: parse_request and decode into a record with every kind of field. Any
// failure must be a ParseError; nothing may crash, hang or throw anything else, and text that is
// not JSON must not be accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "jsonutil.hpp"

namespace {

namespace ju = zd::jsonutil;

struct Inner {
    std::string name;
    std::optional<std::int32_t> n;
    static auto fields() { return std::tuple{ju::field("name", &Inner::name), ju::field("n", &Inner::n)}; }
};

struct Outer {
    std::string a;
    std::int64_t b = 0;
    std::optional<bool> c;
    std::vector<Inner> items;
    std::optional<double> d;
    std::optional<std::uint8_t> e;
    nlohmann::json any;
    static constexpr std::string_view json_name = "Outer";
    static auto fields() {
        return std::tuple{ju::field("a", &Outer::a),     ju::field("b", &Outer::b), ju::field("c", &Outer::c),
                          ju::field("items", &Outer::items), ju::field("d", &Outer::d), ju::field("e", &Outer::e),
                          ju::field("any", &Outer::any)};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool accepted = true;
    try {
        (void)ju::parse_request(text);
    } catch (const ju::ParseError&) {
        accepted = false;
    }
    // A raw NUL byte is never valid JSON (not even inside a string): a body holding one must be
    // refused, not read up to the NUL.
    // ZD_FUZZ_SKIP_NUL=1 turns this check off, so that a run can look for other faults while
    // this one is known and open (see fuzz/findings/).
    static const bool skip_nul = std::getenv("ZD_FUZZ_SKIP_NUL") != nullptr;
    if (accepted && !skip_nul && text.find('\0') != std::string_view::npos) __builtin_trap();
    try {
        (void)ju::decode<Outer>(text);
    } catch (const ju::ParseError&) {
    }
    (void)ju::parse_stored(text);
    return 0;
}
