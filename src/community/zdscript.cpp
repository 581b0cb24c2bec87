/*
 * Checks a script blob in three stages that must keep their order. The header comes first, because
 * its limits keep later reads inside the blob and the marks array. One pass over the code then
 * follows the stack depth, using the pops and pushes from op_info and fn_info, marks where
 * instructions start and collects the jumps. Jump targets and entry points are compared with the
 * marks last, since a forward jump refers to code the pass has not yet reached. The first fault
 * ends the check through fail.
 */
#include "community/zdscript.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace zd::community::zdscript {

// The three numbers are pops, operand kind and pushes: {1, 4, 0} for 33 takes one value, carries a
// jump offset and leaves nothing.
std::optional<OpInfo> op_info(std::uint8_t op) noexcept {
    switch (op) {
        case 0: return OpInfo{0, 0, 0};
        case 1: return OpInfo{0, 1, 1};
        case 2: return OpInfo{0, 2, 1};
        case 3: return OpInfo{0, 3, 1};
        case 4: return OpInfo{1, 3, 0};
        case 5: return OpInfo{0, 3, 1};
        case 6: return OpInfo{0, 3, 1};
        case 7: return OpInfo{1, 0, 2};
        case 8: return OpInfo{1, 0, 0};
        case 21:
        case 28: return OpInfo{1, 0, 1};
        case 31: return OpInfo{3, 0, 1};
        case 32: return OpInfo{0, 4, 0};
        case 33: return OpInfo{1, 4, 0};
        case 48: return OpInfo{0, 3, 0};  // pops and pushes come from the builtin table
        default:
            if (op >= 16 && op <= 30) return OpInfo{2, 0, 1};  // 16..20, 22..27, 29, 30
            return std::nullopt;
    }
}

// The tests run upwards, so each bound starts after the one before: ids 7 and 8 take three
// arguments, 9 and 10 two. Ids 18..31 fall through to none.
std::optional<FnInfo> fn_info(std::uint8_t id) noexcept {
    if (id <= 3) return FnInfo{1, 1};
    if (id <= 5) return FnInfo{2, 1};
    if (id == 6) return FnInfo{1, 1};
    if (id <= 8) return FnInfo{3, 1};
    if (id <= 10) return FnInfo{2, 1};
    if (id <= 17) return FnInfo{1, 1};
    if (id == 32 || id == 33) return FnInfo{3, 0};
    if (id == 34 || id == 35) return FnInfo{2, 0};
    return std::nullopt;
}

namespace {

// Two flags per code byte: an instruction starts here, and the stack is empty before it runs.
constexpr std::uint8_t kStart = 1;
constexpr std::uint8_t kDepth0 = 2;

// Little-endian: bytes 34 12 (hex) give 0x1234. The inner casts stop a signed char from extending
// its sign. Callers must have checked that at + 1 is inside the view.
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

std::string hex4(std::uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
    return buf;
}

std::string hex2(std::uint32_t v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v));
    return buf;
}

std::string at(std::uint32_t pc) { return "@" + hex4(pc); }

Verified fail(std::string msg) { return Verified{std::nullopt, std::move(msg)}; }

using std::to_string;

}  // namespace

Verified verify_script(std::string_view b) {
    if (b.size() < kHeaderBytes)
        return fail("blob too short (" + to_string(b.size()) + " < " + to_string(kHeaderBytes) + " bytes)");
    const std::uint32_t version = static_cast<std::uint8_t>(b[0]);
    const std::uint32_t slots_a = static_cast<std::uint8_t>(b[1]);
    const std::uint32_t slots_b = static_cast<std::uint8_t>(b[2]);
    const std::uint32_t controls = static_cast<std::uint8_t>(b[3]);
    const std::uint32_t code_len = u16(b, 4);
    const std::uint32_t render_entry = u16(b, 6);
    const std::uint32_t frame_entry = u16(b, 8);
    const std::uint32_t pixel_budget = u16(b, 10);
    const std::uint32_t frame_budget = u16(b, 12);
    const std::uint32_t reserved = u16(b, 14);
    // Four bytes per control lie between header and code: 2 controls and 10 code bytes need 16 + 8
    // + 10 = 34.
    const std::size_t total = kHeaderBytes + 4 * std::size_t{controls} + code_len;
    if (b.size() < total)
        return fail("blob too short: header declares " + to_string(total) + " bytes, blob has " + to_string(b.size()));
    if (version != 1) return fail("unsupported script version " + to_string(version));
    const std::uint32_t slots = slots_a + slots_b;
    if (slots > kMaxSlots)
        return fail("too many variable slots (" + to_string(slots_a) + " + " + to_string(slots_b) + " > " +
                    to_string(kMaxSlots) + ")");
    if (controls > kMaxControls)
        return fail("too many controls (" + to_string(controls) + " > " + to_string(kMaxControls) + ")");
    // The upper bound also keeps every later index into marks, which has kMaxCode entries, inside
    // the array.
    if (code_len == 0 || code_len > kMaxCode)
        return fail("code_len " + to_string(code_len) + " out of range 1.." + to_string(kMaxCode));
    if (render_entry >= code_len) return fail("render_entry " + to_string(render_entry) + " outside the code");
    // kNoFrame stands for a script without a frame entry. It cannot clash with a real offset, as
    // code_len is at most 4096.
    if (frame_entry != kNoFrame && frame_entry >= code_len)
        return fail("frame_entry " + to_string(frame_entry) + " outside the code");
    if (pixel_budget == 0 || pixel_budget > kMaxPixelBudget)
        return fail("pixel_budget " + to_string(pixel_budget) + " out of range 1.." + to_string(kMaxPixelBudget));
    if (frame_budget == 0 || frame_budget > kMaxFrameBudget)
        return fail("frame_budget " + to_string(frame_budget) + " out of range 1.." + to_string(kMaxFrameBudget));
    if (reserved != 0) return fail("reserved header field must be 0 (is " + to_string(reserved) + ")");

    const std::string_view code = b.substr(kHeaderBytes + 4 * std::size_t{controls}, code_len);
    std::uint8_t marks[kMaxCode] = {};
    std::vector<std::pair<std::uint32_t, std::int64_t>> jumps;
    std::int32_t depth = 0;
    std::uint8_t last_op = 0;
    static constexpr std::uint32_t kOperandSize[5] = {0, 4, 1, 1, 2};

    for (std::uint32_t pc = 0; pc < code_len;) {
        const auto op = static_cast<std::uint8_t>(code[pc]);
        auto info = op_info(op);
        if (!info) return fail(at(pc) + ": unknown opcode 0x" + hex2(op));
        // The operand kind selects its size: opcode 1 at pc 10 has a four-byte constant, so next
        // is 15.
        const std::uint32_t next = pc + 1 + kOperandSize[info->operand];
        if (next > code_len) return fail(at(pc) + ": operand of " + hex2(op) + " runs past the end of the code");
        marks[pc] |= kStart;
        // Must run before pops and pushes are applied, because a jump arrives before the
        // instruction has acted.
        if (depth == 0) marks[pc] |= kDepth0;
        last_op = op;
        std::uint32_t pops = info->pops, pushes = info->pushes;
        const std::uint32_t a = info->operand ? static_cast<std::uint8_t>(code[pc + 1]) : 0;
        switch (op) {
            case 3:
            case 4:
                if (a >= slots) return fail(at(pc) + ": slot " + to_string(a) + " >= " + to_string(slots));
                break;
            case 5:
                if (a > 10) return fail(at(pc) + ": unknown input " + to_string(a));
                break;
            case 6:
                if (a >= controls) return fail(at(pc) + ": control " + to_string(a) + " >= " + to_string(controls));
                break;
            case 32:
            case 33: {
                // The offset is signed and counts from the following instruction: at pc 20, next
                // is 23, and bytes FB FF (-5) give target 18.
                const auto off = static_cast<std::int16_t>(u16(code, pc + 1));
                jumps.emplace_back(pc, static_cast<std::int64_t>(next) + off);
                break;
            }
            case 48: {
                auto fn = fn_info(static_cast<std::uint8_t>(a));
                if (!fn) return fail(at(pc) + ": unknown builtin " + to_string(a));
                pops = fn->args;
                pushes = fn->results;
                break;
            }
            default: break;
        }
        // Pops are applied before pushes, so a two-operand instruction at depth 1 reaches -1 and
        // fails even though it would push a result.
        depth -= static_cast<std::int32_t>(pops);
        if (depth < 0) return fail(at(pc) + ": stack underflow");
        depth += static_cast<std::int32_t>(pushes);
        if (depth > kMaxDepth)
            return fail(at(pc) + ": stack overflow (depth " + to_string(depth) + " > " + to_string(kMaxDepth) + ")");
        // Tested after the pops, so the value taken by 33 must be the only one. Together with the
        // depth-0 rule for targets, this makes the depth of the linear pass hold on every path.
        if ((op == 0 || op == 32 || op == 33) && depth != 0)
            return fail(at(pc) + ": jump/end with non-empty stack (depth " + to_string(depth) + ")");
        pc = next;
    }

    // Opcode 33 is not accepted as the last one. code_len is at least 1, so last_op has been set
    // by the loop.
    if (last_op != 0 && last_op != 32) return fail("code does not end with END or JMP (execution could fall off the end)");
    for (const auto& [pc, target] : jumps) {
        if (target < 0 || target >= code_len)
            return fail(at(pc) + ": jump target " + std::to_string(target) + " outside the code");
        const auto t = static_cast<std::uint32_t>(target);
        if (!(marks[t] & kStart))
            return fail(at(pc) + ": jump target " + hex4(t) + " is not an instruction boundary");
        if (!(marks[t] & kDepth0)) return fail(at(pc) + ": jump target " + hex4(t) + " has a non-empty stack");
    }
    // The earlier range check makes this index valid. Both flags are required, so an offset inside
    // an operand or in the middle of an expression is refused.
    if ((marks[render_entry] & (kStart | kDepth0)) != (kStart | kDepth0))
        return fail("render_entry " + to_string(render_entry) + " is not a depth-0 instruction boundary");
    if (frame_entry != kNoFrame && (marks[frame_entry] & (kStart | kDepth0)) != (kStart | kDepth0))
        return fail("frame_entry " + to_string(frame_entry) + " is not a depth-0 instruction boundary");
    return Verified{ScriptInfo{controls, code_len, pixel_budget, frame_budget, frame_entry != kNoFrame}, {}};
}

}  // namespace zd::community::zdscript
