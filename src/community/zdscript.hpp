// Verifier of compiled-script blobs (the studio's stack-machine bytecode). The server never runs a
// script; it checks, without executing anything, that the header is within its limits, that every
// instruction decodes and touches only declared slots, inputs, controls and builtins, that the
// operand stack neither underflows nor exceeds 32 entries in one linear pass, that jumps and ends
// happen with an empty stack, and that jumps and entry points land on instruction starts where the
// stack is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zd::community::zdscript {

inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint32_t kMaxSlots = 64;
inline constexpr std::uint32_t kMaxControls = 32;
inline constexpr std::uint32_t kMaxCode = 4096;
inline constexpr std::uint32_t kMaxPixelBudget = 1024;
inline constexpr std::uint32_t kMaxFrameBudget = 4096;
inline constexpr std::int32_t kMaxDepth = 32;
inline constexpr std::uint16_t kNoFrame = 0xFFFF;

struct OpInfo {
    std::uint32_t pops;
    std::uint8_t operand;  // 0 none, 1 four-byte constant, 2 immediate, 3 index, 4 jump offset
    std::uint32_t pushes;
};
// The opcode table; none for a byte that is no opcode.
std::optional<OpInfo> op_info(std::uint8_t op) noexcept;

struct FnInfo {
    std::uint32_t args;
    std::uint32_t results;
};
// The builtin table; none for an id that is no builtin.
std::optional<FnInfo> fn_info(std::uint8_t id) noexcept;

struct ScriptInfo {
    std::uint32_t controls = 0;
    std::uint32_t code_len = 0;
    std::uint32_t pixel_budget = 0;
    std::uint32_t frame_budget = 0;
    bool has_frame = false;
};

struct Verified {
    std::optional<ScriptInfo> info;  // set when the blob passed
    std::string error;               // the first fault otherwise
};
Verified verify_script(std::string_view blob);

}  // namespace zd::community::zdscript
