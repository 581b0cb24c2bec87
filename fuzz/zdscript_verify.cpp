// The compiled-script verifier on arbitrary blobs: it must never crash, read out of bounds or
// accept a blob that breaks its own header limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "community/zdscript.hpp"

using namespace zd::community::zdscript;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view blob(reinterpret_cast<const char*>(data), size);
    Verified v = verify_script(blob);
    if (v.info) {
        const ScriptInfo& i = *v.info;
        if (!v.error.empty()) std::abort();
        if (i.code_len < 1 || i.code_len > kMaxCode || i.controls > kMaxControls) std::abort();
        if (i.pixel_budget < 1 || i.pixel_budget > kMaxPixelBudget) std::abort();
        if (i.frame_budget < 1 || i.frame_budget > kMaxFrameBudget) std::abort();
        if (size < kHeaderBytes + 4 * i.controls + i.code_len) std::abort();
    } else if (v.error.empty()) {
        std::abort();
    }
    return 0;
}
