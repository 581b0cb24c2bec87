// The compiled-script verifier: every fault with its exact message, and the accepted shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "community/zdscript.hpp"

using namespace zd::community::zdscript;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Values for one test header. blob() writes them in declaration order: four one-byte fields and
// six two-byte fields, 16 bytes in all. The defaults pass verification with a lone END, so a case
// sets only the fields it is about.
struct Header {
    std::uint8_t version = 1, slots_a = 0, slots_b = 0, controls = 0;
    // Wider than the two bytes written, so that a negative value can mean the real length while 0
    // stays an explicit, refused length.
    std::int32_t code_len = -1;  // -1: the code's length
    // A frame_entry of 0xFFFF marks a script without a frame entry, while 0 is a real entry. The
    // budgets start at 1 because 0 is refused.
    std::uint16_t render_entry = 0, frame_entry = 0xFFFF, pixel_budget = 1, frame_budget = 1, reserved = 0;
};

// Appends v low byte first whatever the host's byte order: 258 becomes 0x02, 0x01.
void le16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

// Lays out header, control area and code without checking anything, so a case can declare code it
// does not supply and then shorten the result with substr().
std::string blob(const Bytes& code, Header h = {}) {
    std::string s;
    s.push_back(static_cast<char>(h.version));
    s.push_back(static_cast<char>(h.slots_a));
    s.push_back(static_cast<char>(h.slots_b));
    s.push_back(static_cast<char>(h.controls));
    le16(s, static_cast<std::uint16_t>(h.code_len < 0 ? code.size() : static_cast<std::size_t>(h.code_len)));
    le16(s, h.render_entry);
    le16(s, h.frame_entry);
    le16(s, h.pixel_budget);
    le16(s, h.frame_budget);
    le16(s, h.reserved);
    // Four filler bytes per control sit between header and code, so the total is 16 + 4 * controls
    // + code_len. One control and a declared length of 10 give the 30 bytes quoted in a message
    // below.
    s.append(std::size_t{h.controls} * 4, '\x7F');
    s.append(code.begin(), code.end());
    return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes repeat(const Bytes& b, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The braces make a vector with one element, opcode 0, not an empty one. It is the shortest valid
// program, since code_len must be at least 1.
const Bytes END = {0};
// Two bytes long and one value deeper on the stack each time. In the overflow case the 33rd copy
// therefore starts at offset 64, printed as 0040 in hex.
const Bytes PUSH1 = {2, 7};  // one-byte immediate

// For blobs that must be refused. The check is non-fatal, so a wrongly accepted blob is recorded
// as a failure and the message is still compared.
std::string error_of(const std::string& b) {
    auto v = verify_script(b);
    EXPECT_FALSE(v.info.has_value());
    return v.error;
}

TEST(ScriptVerifier, SmallestBlobVerifies) {
    // The explicit length is needed because the literal holds NUL bytes; without it the string
    // would stop after its first byte.
    const std::string b("\x01\x00\x00\x00\x01\x00\x00\x00\xFF\xFF\x01\x00\x01\x00\x00\x00\x00", 17);
    auto v = verify_script(b);
    ASSERT_TRUE(v.info) << v.error;
    EXPECT_EQ(v.info->controls, 0u);
    EXPECT_EQ(v.info->code_len, 1u);
    EXPECT_EQ(v.info->pixel_budget, 1u);
    EXPECT_EQ(v.info->frame_budget, 1u);
    EXPECT_FALSE(v.info->has_frame);
}

TEST(ScriptVerifier, AcceptedShapes) {
    Header slots64;
    slots64.slots_a = 40;
    slots64.slots_b = 24;
    Header frame;
    // Offset 3 is the END of the code {2, 1, 8, 0} used below. The push covers offsets 0 and 1 and
    // the pop offset 2, so the depth is back at 0 there.
    frame.frame_entry = 3;
    frame.pixel_budget = 1024;
    frame.frame_budget = 4096;
    Header ctl;
    ctl.controls = 32;
    // Jump operands are signed 16-bit offsets counted from the end of the jump. In the first case
    // the instruction covers bytes 0 to 2 and its operand is -3, so 3 - 3 lands on 0. The backward
    // jump starts at 3 and holds -6, so 6 - 6 gives 0.
    const struct {
        const char* name;
        std::string blob;
    } cases[] = {
        {"jump to itself", blob({0x20, 0xFD, 0xFF})},
        {"extra bytes after the code", blob(END) + "trailing"},
        {"slots 40 + 24, slot 63", blob({3, 63, 4, 0, 0}, slots64)},
        {"input 10", blob({5, 10, 8, 0})},
        {"control 31 of 32", blob({6, 31, 8, 0}, ctl)},
        {"32 pushes, 32 pops", blob(cat({repeat(PUSH1, 32), repeat({8}, 32), END}))},
        {"backward jump to 0", blob({2, 1, 8, 0x20, 0xFA, 0xFF})},
        {"conditional then end", blob({2, 1, 0x21, 0x00, 0x00, 0})},
        {"frame entry at a depth-0 start", blob({2, 1, 8, 0}, frame)},
        {"builtin 17: one in, one out", blob({2, 1, 48, 17, 8, 0})},
        {"builtin 34: two in, none out", blob({2, 1, 2, 2, 48, 34, 0})},
        {"four-byte constant", blob({1, 0xDE, 0xAD, 0xBE, 0xEF, 8, 0})},
        {"operator 31 takes three", blob({2, 1, 2, 2, 2, 3, 31, 8, 0})},
        {"op 7 one in two out", blob({2, 1, 7, 8, 8, 0})},
    };
    for (const auto& c : cases) {
        auto v = verify_script(c.blob);
        EXPECT_TRUE(v.info.has_value()) << c.name << ": " << v.error;
    }
    Header f;
    f.frame_entry = 0;
    auto v = verify_script(blob(END, f));
    ASSERT_TRUE(v.info);
    EXPECT_TRUE(v.info->has_frame);
}

TEST(ScriptVerifier, EveryFaultWithItsMessage) {
    // Applies a change to a fresh default Header, so the cases share no state and a row shows just
    // the fields it sets.
    auto with = [](auto change) {
        Header h;
        change(h);
        return h;
    };
    // The row declaring 9816 bytes also has a bad version and too many controls, which fixes that
    // the total length is tested first. In the row that jumps into an operand, the jump ends at 9
    // and holds -8, so it lands on 1, inside the four-byte constant.
    const struct {
        const char* name;
        std::string blob;
        const char* message;
    } cases[] = {
        // Header, in check order.
        {"15 bytes", blob(END).substr(0, 15), "blob too short (15 < 16 bytes)"},
        {"empty", std::string(), "blob too short (0 < 16 bytes)"},
        {"declared size", blob({}, with([](Header& h) { h.controls = 1; h.code_len = 10; })).substr(0, 16),
         "blob too short: header declares 30 bytes, blob has 16"},
        {"declared size before ranges",
         blob({}, with([](Header& h) { h.controls = 200; h.code_len = 9000; h.version = 9; })).substr(0, 20),
         "blob too short: header declares 9816 bytes, blob has 20"},
        {"version", blob(END, with([](Header& h) { h.version = 2; })), "unsupported script version 2"},
        {"slots", blob(END, with([](Header& h) { h.slots_a = 40; h.slots_b = 25; })),
         "too many variable slots (40 + 25 > 64)"},
        {"controls", blob(END, with([](Header& h) { h.controls = 33; })), "too many controls (33 > 32)"},
        {"code_len 0", blob(END, with([](Header& h) { h.code_len = 0; })), "code_len 0 out of range 1..4096"},
        {"code_len 4097", blob(Bytes(4097, 0)), "code_len 4097 out of range 1..4096"},
        {"render_entry", blob(END, with([](Header& h) { h.render_entry = 1; })), "render_entry 1 outside the code"},
        {"frame_entry", blob(END, with([](Header& h) { h.frame_entry = 5; })), "frame_entry 5 outside the code"},
        {"pixel_budget 0", blob(END, with([](Header& h) { h.pixel_budget = 0; })),
         "pixel_budget 0 out of range 1..1024"},
        {"pixel_budget 1025", blob(END, with([](Header& h) { h.pixel_budget = 1025; })),
         "pixel_budget 1025 out of range 1..1024"},
        {"frame_budget 0", blob(END, with([](Header& h) { h.frame_budget = 0; })),
         "frame_budget 0 out of range 1..4096"},
        {"frame_budget 4097", blob(END, with([](Header& h) { h.frame_budget = 4097; })),
         "frame_budget 4097 out of range 1..4096"},
        {"reserved", blob(END, with([](Header& h) { h.reserved = 258; })), "reserved header field must be 0 (is 258)"},
        // The walk.
        {"unknown opcode", blob({2, 1, 8, 9}), "@0003: unknown opcode 0x09"},
        {"unknown opcode 0xFF", blob({0xFF}), "@0000: unknown opcode 0xFF"},
        {"unknown opcode 0x22", blob({0x22}), "@0000: unknown opcode 0x22"},
        {"operand past the end", blob({1, 0, 0, 0}), "@0000: operand of 01 runs past the end of the code"},
        {"jump operand past the end", blob({2, 1, 8, 0x20, 0x00}), "@0003: operand of 20 runs past the end of the code"},
        {"slot", blob({3, 0, 8, 0}, with([](Header& h) { h.slots_a = 0; })), "@0000: slot 0 >= 0"},
        {"slot write", blob({2, 1, 4, 64, 0}, with([](Header& h) { h.slots_a = 40; h.slots_b = 24; })),
         "@0002: slot 64 >= 64"},
        {"input 11", blob({5, 11, 8, 0}), "@0000: unknown input 11"},
        {"control", blob({6, 2, 8, 0}, with([](Header& h) { h.controls = 2; })), "@0000: control 2 >= 2"},
        {"builtin 18", blob({2, 1, 48, 18, 8, 0}), "@0002: unknown builtin 18"},
        {"builtin 36", blob({2, 1, 48, 36, 8, 0}), "@0002: unknown builtin 36"},
        {"underflow", blob({8, 0}), "@0000: stack underflow"},
        {"builtin underflow", blob({2, 1, 48, 7, 8, 0}), "@0002: stack underflow"},
        {"overflow", blob(cat({repeat(PUSH1, 33), repeat({8}, 33), END})), "@0040: stack overflow (depth 33 > 32)"},
        {"end with a value", blob({1, 0, 0, 0, 0, 0}), "@0005: jump/end with non-empty stack (depth 1)"},
        {"jump with a value", blob({2, 1, 0x20, 0xFD, 0xFF}), "@0002: jump/end with non-empty stack (depth 1)"},
        {"conditional leaves a value", blob({2, 1, 2, 1, 0x21, 0, 0, 0}),
         "@0004: jump/end with non-empty stack (depth 1)"},
        // After the walk.
        {"falls off the end", blob({2, 1, 8}), "code does not end with END or JMP (execution could fall off the end)"},
        {"ends with a conditional", blob({2, 1, 0x21, 0xFB, 0xFF}),
         "code does not end with END or JMP (execution could fall off the end)"},
        {"target = code_len", blob({0x20, 0x00, 0x00}), "@0000: jump target 3 outside the code"},
        {"negative target", blob({0x20, 0xF0, 0xFF}), "@0000: jump target -13 outside the code"},
        {"into an operand", blob({1, 0, 0, 0, 0, 8, 0x20, 0xF8, 0xFF}),
         "@0006: jump target 0001 is not an instruction boundary"},
        {"target with a value on the stack", blob({2, 1, 8, 0x20, 0x02, 0x00, 2, 1, 8, 0x20, 0xF4, 0xFF}),
         "@0003: jump target 0008 has a non-empty stack"},
        {"first failing jump in code order", blob({0x20, 0x05, 0x00, 0x20, 0x10, 0x00}),
         "@0000: jump target 8 outside the code"},
        {"render_entry at a value", blob({2, 1, 8, 0}, with([](Header& h) { h.render_entry = 2; })),
         "render_entry 2 is not a depth-0 instruction boundary"},
        {"render_entry in an operand", blob({2, 1, 8, 0}, with([](Header& h) { h.render_entry = 1; })),
         "render_entry 1 is not a depth-0 instruction boundary"},
        {"frame_entry at a value", blob({2, 1, 8, 0}, with([](Header& h) { h.frame_entry = 2; })),
         "frame_entry 2 is not a depth-0 instruction boundary"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.blob), c.message) << c.name;
}

// Both limits at once: 16 + 32 * 4 + 4096 = 4240 bytes. The blob passes at that size and fails
// with one byte less, which pins the length check to its boundary.
TEST(ScriptVerifier, LargestHeaderNeedsItsFullLength) {
    Header h;
    h.controls = 32;
    Bytes code(4096, 0);  // 4096 END instructions
    const std::string b = blob(code, h);
    EXPECT_EQ(b.size(), 4240u);
    EXPECT_TRUE(verify_script(b).info.has_value());
    EXPECT_EQ(error_of(b.substr(0, 4239)), "blob too short: header declares 4240 bytes, blob has 4239");
}

TEST(ScriptVerifier, Tables) {
    // Every byte: opcodes 0..8, 16..33 and 48; builtins 0..17 and 32..35.
    for (int op = 0; op < 256; ++op) {
        // The int counter can reach 256 and end the loop; a std::uint8_t would wrap to 0 and run
        // forever. Gaps are tested too, so a new opcode needs a change here.
        const bool defined = op <= 8 || (op >= 16 && op <= 33) || op == 48;
        EXPECT_EQ(op_info(static_cast<std::uint8_t>(op)).has_value(), defined) << op;
    }
    for (int id = 0; id < 256; ++id) {
        const bool defined = id <= 17 || (id >= 32 && id <= 35);
        EXPECT_EQ(fn_info(static_cast<std::uint8_t>(id)).has_value(), defined) << id;
    }
    // Opcode 48 shows no stack effect because that depends on the builtin its operand names. The
    // counts then come from fn_info(): in the builtin underflow case, builtin 7 wants three values
    // and finds one.
    const struct {
        int op;
        std::uint32_t pops;
        // A kind, not a byte count: opcode 1 lists 1 and carries four bytes in the blobs above,
        // opcode 3 lists 3 and carries one, opcode 32 lists 4 and carries two.
        std::uint8_t operand;
        std::uint32_t pushes;
    } ops[] = {{0, 0, 0, 0},  {1, 0, 1, 1},  {2, 0, 2, 1},  {3, 0, 3, 1},  {4, 1, 3, 0},  {5, 0, 3, 1},
               {6, 0, 3, 1},  {7, 1, 0, 2},  {8, 1, 0, 0},  {16, 2, 0, 1}, {20, 2, 0, 1}, {21, 1, 0, 1},
               {22, 2, 0, 1}, {27, 2, 0, 1}, {28, 1, 0, 1}, {29, 2, 0, 1}, {30, 2, 0, 1}, {31, 3, 0, 1},
               {32, 0, 4, 0}, {33, 1, 4, 0}, {48, 0, 3, 0}};
    for (const auto& o : ops) {
        auto i = op_info(static_cast<std::uint8_t>(o.op));
        ASSERT_TRUE(i) << o.op;
        EXPECT_EQ(i->pops, o.pops) << o.op;
        EXPECT_EQ(i->operand, o.operand) << o.op;
        EXPECT_EQ(i->pushes, o.pushes) << o.op;
    }
    const struct {
        int id;
        std::uint32_t args, results;
    } fns[] = {{0, 1, 1},  {3, 1, 1},  {4, 2, 1},  {5, 2, 1},  {6, 1, 1},  {7, 3, 1}, {8, 3, 1},
               {9, 2, 1},  {10, 2, 1}, {11, 1, 1}, {17, 1, 1}, {32, 3, 0}, {33, 3, 0}, {34, 2, 0}, {35, 2, 0}};
    for (const auto& f : fns) {
        auto i = fn_info(static_cast<std::uint8_t>(f.id));
        ASSERT_TRUE(i) << f.id;
        EXPECT_EQ(i->args, f.args) << f.id;
        EXPECT_EQ(i->results, f.results) << f.id;
    }
}

}  // namespace
