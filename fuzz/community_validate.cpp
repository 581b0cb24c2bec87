// Per-kind payload validation on arbitrary JSON: the first byte picks the kind (one of the nine,
// or an unknown one) and the review flag, the rest is read as a request body. Validation must
// answer a verdict or a message, never crash or throw; a preview must always have a canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "community/canonical.hpp"
#include "community/catalog.hpp"
#include "community/validate.hpp"
#include "jsonutil.hpp"

using namespace zd::community;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t sel = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    nlohmann::json doc;
    try {
        doc = zd::jsonutil::parse_request(text);
    } catch (const zd::jsonutil::ParseError&) {
        return 0;
    }
    static const std::vector<std::string> blobs = {
        std::string(64, '0'), std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    static const validate::BlobInfos infos = {
        {std::string(64, '0'), {10, "image/png"}},
        {std::string(64, 'a'), {20, "application/zip"}},
        {std::string(64, 'b'), {30, "audio/wav"}},
    };
    const std::size_t k = (sel & 0x0F) % 10;
    const std::string_view kind = k < KINDS.size() ? KINDS[k] : std::string_view("Pattern");
    validate::Outcome out = validate::validate(kind, doc, blobs, infos, (sel & 0x10) != 0);
    if (out.verdict) {
        if (!out.error.empty()) std::abort();
        if (out.verdict->needs_review && kind != "plugin") std::abort();
        if (out.verdict->preview) {
            auto text2 = canonical_json(*out.verdict->preview);
            if (!text2.ok() && text2.error != kNonFiniteMessage) std::abort();
        }
    } else if (out.error.empty()) {
        std::abort();
    }
    return 0;
}
