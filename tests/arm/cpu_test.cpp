// The emulated CPU on tiny hand-made images: the boot loader's checksum,
// faults, and the image formats.
#include "arm_images.h"
#include "fake_bus.h"

#include "sim/arm/cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>
#include <iterator>

using sim::arm::Cpu;
using sim::arm::Image;
using sim::arm::Stop;

namespace {

constexpr uint32_t kLoop = 0xEAFFFFFEu; // b .

void put(Image& image, uint32_t addr, uint32_t word) { std::memcpy(&image.flash[addr], &word, 4); }

// Vectors that each loop where they stand, reset branching to 0x40, where
// the code goes; the checksum word set.
Image tiny(const std::vector<uint32_t>& code)
{
    Image image;
    image.flash.assign(sim::arm::kFlashSize, 0xFF);
    put(image, 0, 0xEA00000Eu); // b 0x40
    for (uint32_t v = 4; v < 32; v += 4)
        put(image, v, kLoop);
    uint32_t addr = 0x40;
    for (uint32_t w : code) {
        put(image, addr, w);
        addr += 4;
    }
    put(image, 0x14, 0);
    put(image, 0x14, 0u - image.vector_sum());
    image.symbols = {{0x04, "Undef_Handler"}, {0x0C, "PAbt_Handler"}, {0x10, "DAbt_Handler"},
                     {0x18, "IRQ_vector"},   {0x1C, "FIQ_vector"},   {0x40, "code"}};
    return image;
}

} // namespace

TEST(ArmLoader, RefusesAnImageWhoseVectorsDoNotAddUpToZero)
{
    FakeBus bus;
    Cpu cpu(bus);
    Image image = tiny({kLoop});
    std::string error;
    ASSERT_TRUE(cpu.load(image, &error)) << error;
    put(image, 0x14, 0xE1A00000u); // the nop the assembler put there
    EXPECT_FALSE(cpu.load(image, &error));
    EXPECT_NE(error.find("vector words add up to"), std::string::npos) << error;
    EXPECT_NE(error.find("0x14"), std::string::npos) << error;
}

TEST(ArmLoader, ElfHexAndBinGiveTheSameFlash)
{
    Image elf = arm_image("vobo_rt_test.elf");
    EXPECT_EQ(elf.vector_sum(), 0u) << "the post-link step sets the checksum in the ELF";
    for (const char* other : {"vobo_rt_test.hex", "vobo_rt_test.bin"}) {
        Image img = arm_image(other);
        EXPECT_TRUE(img.flash == elf.flash) << other;
        EXPECT_TRUE(img.symbols.empty());
    }
    Image fw = arm_image("vobo.elf");
    EXPECT_EQ(fw.vector_sum(), 0u);
    // places are named as the source spells them; lookups take the linker's names
    uint32_t getc_at = 0;
    ASSERT_TRUE(fw.find_symbol("_Z4getcv", &getc_at));
    EXPECT_EQ(fw.symbol_at(getc_at + 4), "getc()+0x4");
    uint32_t startup = 0;
    ASSERT_TRUE(fw.find_symbol("Startup", &startup));
    EXPECT_EQ(fw.symbol_at(startup), "Startup");
}

TEST(ArmLoader, RejectsBrokenHexRecords)
{
    const char* broken[] = {
        ":0400000001020304F1\n",               // checksum wrong
        ":04000000010203\n:00000001FF\n",      // too short
        "01020304\n",                          // not a record
        ":0400000001020304F2\n",               // no end record
        ":04000000000000500004\n:00000001FF\n", // bad length byte
    };
    for (const char* text : broken) {
        Image image;
        std::string error;
        EXPECT_FALSE(sim::arm::load_hex(text, &image, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
    Image image;
    std::string error;
    ASSERT_TRUE(sim::arm::load_hex(":020000040000FA\n:0400100001020304E2\n:00000001FF\n", &image, &error)) << error;
    EXPECT_EQ(image.flash[0x10], 1);
    EXPECT_EQ(image.flash[0x13], 4);
    ASSERT_TRUE(sim::arm::load_hex(":020000040001F9\n:0400000001020304F2\n:00000001FF\n", &image, &error))
        << error;
    EXPECT_EQ(image.flash[0x10000], 1);
    EXPECT_FALSE(sim::arm::load_hex(":020000040100F9\n:0400000001020304F2\n:00000001FF\n", &image, &error))
        << "0x01000000 is neither flash nor RAM";
}

struct FaultCase {
    const char* name;
    std::vector<uint32_t> code;
    const char* error;      // expected in the model's errors ("" none)
    const char* bad_access; // expected bad access ("" none)
    const char* stops_in;   // where the firmware ends up
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ArmFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ArmFaults, AreReportedAndEndWhereTheChipWouldGo)
{
    const FaultCase& c = GetParam();
    FakeBus bus;
    Cpu cpu(bus);
    std::string error;
    ASSERT_TRUE(cpu.load(tiny(c.code), &error)) << error;
    auto r = cpu.run(100000);
    ASSERT_EQ(r.reason, Stop::stuck) << r.message;
    EXPECT_EQ(r.where, c.stops_in);
    if (*c.error) {
        ASSERT_EQ(bus.errors.size(), 1u) << bus.errors.back() << " / " << bus.errors.front();
        EXPECT_NE(bus.errors[0].find(c.error), std::string::npos) << bus.errors[0];
    } else {
        EXPECT_TRUE(bus.errors.empty());
    }
    if (*c.bad_access) {
        ASSERT_EQ(bus.bad.size(), 1u);
        EXPECT_EQ(bus.bad[0], c.bad_access);
    } else {
        EXPECT_TRUE(bus.bad.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArmFaults,
    ::testing::Values(
        // mov r0,#0x100; str r0,[r0]  -- flash takes no stores
        FaultCase{"FlashWrite", {0xE3A00C01, 0xE5800000, kLoop}, "write to flash at 0x00000100", "", "DAbt_Handler"},
        // mov r0,#0x80000000; ldr r1,[r0]  -- data abort
        FaultCase{"UnmappedRead", {0xE3A00102, 0xE5901000, kLoop}, "read of unmapped address 0x80000000", "",
                  "DAbt_Handler"},
        // mov r0,#0x80000000; str r1,[r0]
        FaultCase{"UnmappedWrite", {0xE3A00102, 0xE5801000, kLoop}, "write to unmapped address 0x80000000", "",
                  "DAbt_Handler"},
        // mov r0,#0xE0000000; strb r0,[r0]  -- peripherals take words only
        FaultCase{"BytePeripheralWrite", {0xE3A0020E, 0xE5C00000, kLoop}, "", "1w@3758096384", "code+0x8"},
        // mov r0,#0xE0000000; ldrh r1,[r0]
        FaultCase{"HalfwordPeripheralRead", {0xE3A0020E, 0xE1D010B0, kLoop}, "", "2r@3758096384", "code+0x8"},
        // mov r0,#0x80000000; bx r0  -- prefetch abort
        FaultCase{"UnmappedFetch", {0xE3A00102, 0xE12FFF10}, "instruction fetch from unmapped address 0x80000000", "",
                  "PAbt_Handler"},
        // add r0,pc,#1; bx r0; then in Thumb state b . -- a Thumb endless loop
        FaultCase{"ThumbLoop", {0xE28F0001, 0xE12FFF10, 0x46C0E7FE}, "", "", "code+0x8"},
        // an undefined instruction
        FaultCase{"Undefined", {0xE7F000F0, kLoop}, "", "", "Undef_Handler"}),
    [](const auto& info) { return std::string(info.param.name); });

// Code copied to RAM runs there, as on the chip.
TEST(ArmCpu, RunsCodeFromRam)
{
    FakeBus bus;
    Cpu cpu(bus);
    std::string error;
    // mov r0,#0x40000000; ldr r1,[pc,#4]; str r1,[r0]; bx r0; .word (b .)
    ASSERT_TRUE(cpu.load(tiny({0xE3A00101, 0xE59F1004, 0xE5801000, 0xE12FFF10, kLoop}), &error));
    auto r = cpu.run(100000);
    ASSERT_EQ(r.reason, Stop::stuck) << r.message;
    EXPECT_EQ(r.pc, 0x40000000u);
    EXPECT_TRUE(bus.errors.empty());
}

TEST(ArmCpu, DataAbortSavesTheCoresState)
{
    FakeBus bus;
    Cpu cpu(bus);
    std::string error;
    // mov r0,#0x100; str r0,[r0]: aborts, and flash keeps its contents
    ASSERT_TRUE(cpu.load(tiny({0xE3A00C01, 0xE5800000, kLoop}), &error));
    auto r = cpu.run(100000);
    ASSERT_EQ(r.reason, Stop::stuck);
    EXPECT_EQ(cpu.cpsr() & 0xFF, sim::arm::kModeAbt | sim::arm::kIrqMask | sim::arm::kFiqMask);
    EXPECT_EQ(cpu.spsr() & 0xFF, sim::arm::kModeSvc | sim::arm::kIrqMask | sim::arm::kFiqMask);
    EXPECT_EQ(cpu.read_word(0x100), 0xFFFFFFFFu);
}

// Interrupts are taken between instructions once the status word lets
// them in, with the mode, saved status and return address of the core.
TEST(ArmCpu, TakesIrqAndFiqLikeTheCore)
{
    struct Case {
        bool fiq;
        const char* stops_in;
        uint32_t cpsr; // control byte after entry
    } cases[] = {{false, "IRQ_vector", 0x92}, {true, "FIQ_vector", 0xD1}};
    for (const Case& c : cases) {
        FakeBus bus;
        Cpu cpu(bus);
        if (c.fiq) {
            bus.fiq = true;
        } else {
            bus.enable = bus.raw = 1;
        }
        std::string error;
        // msr cpsr_c,#0x13 (unmask both); loop: mov r0,r0; b loop
        ASSERT_TRUE(cpu.load(tiny({0xE321F013, 0xE1A00000, 0xEAFFFFFD}), &error));
        auto r = cpu.run(100000);
        ASSERT_EQ(r.reason, Stop::stuck) << r.message;
        EXPECT_EQ(r.where, c.stops_in);
        EXPECT_EQ(cpu.cpsr() & 0xFF, c.cpsr);
        EXPECT_EQ(cpu.spsr() & 0xFF, 0x13u);
        EXPECT_EQ(cpu.reg(14), 0x44u + 4); // the next instruction + 4
    }
}

// An interrupt a store raises inside a block that has run whole before is
// taken where the block ends, as in the block's first passes: the rest of
// the block runs first and counts once.
TEST(ArmCpu, InterruptRaisedInsideARepeatedBlockComesAtItsEnd)
{
    FakeBus bus;
    Cpu cpu(bus);
    std::string error;
    // 0x40 msr cpsr_c,#0x13; r0 = 0xFFFFF000 (the interrupt controller);
    // r2 = 10; r4 = 0; VICIntEnable = 1; r3 = 0
    // 0x60 loop: cmp r2,#3; moveq r4,#1; str r4,[r0,#0x18] (VICSoftInt);
    //            add r3,r3,#1; subs r2,r2,#1; bne loop
    ASSERT_TRUE(cpu.load(tiny({0xE321F013, 0xE3E00000, 0xE1A00600, 0xE3A0200A, 0xE3A04000, 0xE3A01001, 0xE5801010,
                               0xE3A03000, 0xE3520003, 0x03A04001, 0xE5804018, 0xE2833001, 0xE2522001, 0x1AFFFFF9}),
                         &error))
        << error;
    auto r = cpu.run(1000);
    ASSERT_EQ(r.reason, Stop::stuck) << r.message;
    EXPECT_EQ(r.where, "IRQ_vector");
    EXPECT_EQ(cpu.reg(14), 0x60u + 4); // taken before the next pass's first instruction
    EXPECT_EQ(cpu.reg(3), 8u);         // the pass that raised it ran to its end
    // the reset branch, msr, the set-up block with the first pass, 7 passes
    EXPECT_EQ(cpu.instructions(), 1u + 1u + 13u + 7u * 6u);
    EXPECT_EQ(bus.cycles - 200 * (bus.cpu_hz() / 1000), cpu.instructions()) << "board time";
}

// Running to a call and back to its caller in turn, as the benchmarks do:
// each run stops where it was asked to, although the code at both places
// was run (and kept translated) by the runs before.
TEST(ArmCpu, RunToStopsAtCodeThatRanBefore)
{
    FakeBus bus;
    Cpu cpu(bus);
    std::string error;
    // 0x40 mov r0,#0; 0x44 bl 0x50; 0x48 add r0,r0,#1; 0x4C b 0x44; 0x50 bx lr
    ASSERT_TRUE(cpu.load(tiny({0xE3A00000, 0xEB000001, 0xE2800001, 0xEAFFFFFC, 0xE12FFF1E}), &error));
    for (uint32_t round = 0; round < 4; round++) {
        auto r = cpu.run_to(0x50, 1000);
        ASSERT_EQ(r.reason, Stop::breakpoint) << "round " << round << ": " << r.message;
        EXPECT_EQ(cpu.reg(15), 0x50u);
        EXPECT_EQ(cpu.reg(0), round) << "stopped at the call of this round";
        r = cpu.run_to(cpu.reg(14), 1000);
        ASSERT_EQ(r.reason, Stop::breakpoint) << "round " << round << ": " << r.message;
        EXPECT_EQ(cpu.reg(15), 0x48u);
    }
}

TEST(ArmCpu, StopsWhenTheBoardHalts)
{
    FakeBus bus;
    Cpu cpu(bus);
    std::string error;
    // mov r0,#0xE0000000; loop: ldr r1,[r0]; b loop
    ASSERT_TRUE(cpu.load(tiny({0xE3A0020E, 0xE5901000, 0xEAFFFFFD}), &error));
    auto r = cpu.run(50000);
    EXPECT_EQ(r.reason, Stop::limit);
    bus.halt_now = true;
    r = cpu.run(50000);
    EXPECT_EQ(r.reason, Stop::halted);
}

// A debugger's stops: the instruction count is exactly what ran, wherever
// in a block the stop falls, and a run on from there ends as without them.
TEST(ArmCpu, DebuggerStopsCountWhatRan)
{
    // mov r0,#0x40000000; mov r1,#5; str r1,[r0]; add r1,r1,#1; add r1,r1,#1; b .
    const std::vector<uint32_t> code = {0xE3A00101, 0xE3A01005, 0xE5801000, 0xE2811001, 0xE2811001, kLoop};
    std::string error;
    FakeBus plain_bus;
    Cpu plain(plain_bus);
    ASSERT_TRUE(plain.load(tiny(code), &error));
    ASSERT_EQ(plain.run(1000).reason, Stop::stuck);

    FakeBus bus;
    Cpu cpu(bus);
    ASSERT_TRUE(cpu.load(tiny(code), &error));
    cpu.set_breakpoint(0x4C, true); // inside the block
    auto r = cpu.run(1000);
    ASSERT_EQ(r.reason, Stop::breakpoint) << r.message;
    EXPECT_EQ(r.pc, 0x4Cu);
    EXPECT_EQ(cpu.instructions(), 4u); // the reset vector's branch, then three
    EXPECT_EQ(bus.cycles, 4u);
    r = cpu.step();
    ASSERT_EQ(r.reason, Stop::step) << r.message;
    EXPECT_EQ(cpu.reg(15), 0x50u);
    EXPECT_EQ(cpu.reg(1), 6u);
    EXPECT_EQ(cpu.instructions(), 5u);
    cpu.set_breakpoint(0x4C, false);

    ASSERT_TRUE(cpu.load(tiny(code), &error));
    cpu.set_watchpoint(0x40000000, 4, true);
    r = cpu.run(1000);
    ASSERT_EQ(r.reason, Stop::watchpoint) << r.message;
    EXPECT_EQ(cpu.watch_address(), 0x40000000u);
    EXPECT_EQ(cpu.read_word(0x40000000), 5u) << "the store is done";
    EXPECT_EQ(cpu.instructions(), 1 + (r.pc - 0x40) / 4) << std::hex << r.pc;
    cpu.set_watchpoint(0x40000000, 4, false);
    r = cpu.run(1000);
    ASSERT_EQ(r.reason, Stop::stuck) << r.message;
    EXPECT_EQ(cpu.instructions(), plain.instructions());
    EXPECT_EQ(cpu.reg(1), 7u);
}

namespace {

// asks the CPU to stop at every read, as the console does when a debugger knocks
struct StoppingBus : FakeBus {
    Cpu* cpu = nullptr;
    unsigned reads = 0;
    uint32_t read32(uint32_t addr) override
    {
        ++reads;
        cpu->stop();
        return FakeBus::read32(addr);
    }
};

} // namespace

// A stop asked for from the bus ends the run before the next read, and the
// runs on from there count, time and compute what one run does.
TEST(ArmCpu, StopAskedByTheBusEndsTheRunPromptly)
{
    // mov r0,#0xE0000000; mov r3,#100; loop: ldr r1,[r0]; add r4,r4,#1; subs r3,r3,#1; bne loop;
    // mov r5,#1; b .
    const std::vector<uint32_t> code = {0xE3A0020E, 0xE3A03064, 0xE5901000, 0xE2844001,
                                        0xE2533001, 0x1AFFFFFB, 0xE3A05001, kLoop};
    std::string error;
    FakeBus plain_bus;
    Cpu plain(plain_bus);
    ASSERT_TRUE(plain.load(tiny(code), &error));
    ASSERT_EQ(plain.run(100000).reason, Stop::stuck);

    for (bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "instruction by instruction" : "whole blocks");
        StoppingBus bus;
        Cpu cpu(bus);
        bus.cpu = &cpu;
        ASSERT_TRUE(cpu.load(tiny(code), &error));
        if (one_by_one)
            cpu.set_watchpoint(0x40001000, 4, true); // never written: only the counting changes
        unsigned stops = 0;
        uint64_t last = 0;
        sim::arm::RunResult r;
        while ((r = cpu.run(100000)).reason == Stop::limit && stops < 1000) {
            ++stops;
            ASSERT_EQ(bus.reads, stops) << "stopped before the next read";
            if (stops > 1) {
                EXPECT_EQ(cpu.instructions() - last, 4u) << "one pass of the loop per stop";
            }
            last = cpu.instructions();
        }
        ASSERT_EQ(r.reason, Stop::stuck) << r.message;
        EXPECT_EQ(stops, 100u);
        EXPECT_EQ(cpu.instructions(), plain.instructions());
        EXPECT_EQ(bus.cycles, plain_bus.cycles);
        EXPECT_EQ(cpu.reg(4), 100u);
        EXPECT_EQ(cpu.reg(5), 1u);
        EXPECT_EQ(cpu.run(1000).reason, Stop::stuck) << "nothing left over for the next run";
    }
}

namespace {

// Thumb halfwords as the words of an image, padded with a nop
void append_thumb(std::vector<uint32_t>& code, std::vector<uint16_t> h)
{
    if (h.size() % 2)
        h.push_back(0x46C0);
    for (size_t i = 0; i < h.size(); i += 2)
        code.push_back(h[i] | uint32_t(h[i + 1]) << 16);
}

// A run to the closing endless loop with waiting loops passed over and with
// every pass run: count, time and the stack slot agree; only the first passes anything over.
struct WaitRuns {
    uint64_t instructions[2] = {}, cycles[2] = {}, passed[2] = {};
    uint32_t slot[2] = {}; // the word at sp + 4 at the end
};

WaitRuns run_both_ways(const std::vector<uint32_t>& code, uint64_t ready_at)
{
    WaitRuns w;
    for (int on = 0; on < 2; ++on) {
        FakeBus bus;
        bus.ready_at = ready_at;
        Cpu cpu(bus);
        std::string error;
        EXPECT_TRUE(cpu.load(tiny(code), &error));
        cpu.set_pass_over_waits(on);
        auto r = cpu.run(1000000);
        EXPECT_EQ(r.reason, Stop::stuck) << r.message;
        w.instructions[on] = cpu.instructions();
        w.cycles[on] = bus.cycles;
        w.passed[on] = cpu.instructions_passed_over();
        w.slot[on] = cpu.read_word(cpu.reg(13) + 4);
    }
    EXPECT_EQ(w.instructions[1], w.instructions[0]);
    EXPECT_EQ(w.cycles[1], w.cycles[0]);
    EXPECT_EQ(w.slot[1], w.slot[0]);
    EXPECT_EQ(w.passed[0], 0u);
    return w;
}

} // namespace

// Status polls passed over: the loops that only wait are, with the same
// count and time as when every pass runs; a loop that does more is not.
TEST(ArmCpu, PassesOverWaitingLoopsOnly)
{
    // r1 = 0xE0020004, the status word, in ARM or (after bx) Thumb state
    const std::vector<uint32_t> arm_setup = {0xE3A0120E, 0xE3811802, 0xE3811004};
    const std::vector<uint16_t> thumb_setup = {0x21E0, 0x0609, 0x2202, 0x0412, 0x1889, 0x3104};
    struct Case {
        const char* name;
        bool thumb;
        std::vector<uint32_t> arm;   // after the ARM setup
        std::vector<uint16_t> loop;  // after the Thumb setup
        bool waits;                  // the loop only waits: it is passed over
        uint32_t at = 0;             // the loop's first instruction here, after nops (0: right after the setup)
    } cases[] = {
        // ldr r2,[r1]; tst r2,#0x80; beq back; b .
        {"ArmTst", false, {0xE5912000, 0xE3120080, 0x0AFFFFFC, kLoop}, {}, true},
        // ldr r2,[r1]; subs r3,r3,#1; bne back: counts its passes, a wait it is not
        {"ArmCountdown", false, {0xE3A03032, 0xE5912000, 0xE2533001, 0x1AFFFFFC, kLoop}, {}, false},
        // movs r3,#0x80; ldr r2,[r1]; tst r2,r3; beq back; b .
        {"ThumbTst", true, {}, {0x2380, 0x680A, 0x421A, 0xD0FC, 0xE7FE}, true},
        // ldr r2,[r1]; cmp r2,#0; beq back
        {"ThumbCmp", true, {}, {0x680A, 0x2A00, 0xD0FC, 0xE7FE}, true},
        // ldr r2,[r1]; lsls r2,r2,#24; bpl back
        {"ThumbShift", true, {}, {0x680A, 0x0612, 0xD5FC, 0xE7FE}, true},
        // movs r4,#50; ldr r2,[r1]; subs r4,#1; bne back
        {"ThumbCountdown", true, {}, {0x2432, 0x680A, 0x3C01, 0xD1FC, 0xE7FE}, false},
        // the same waits across a 1 KiB page boundary, where blocks end: two blocks a pass
        {"ArmTstAcrossAPageAfterTwo", false, {0xE5912000, 0xE3120080, 0x0AFFFFFC, kLoop}, {}, true, 0xFF8},
        {"ArmTstAcrossAPageAfterOne", false, {0xE5912000, 0xE3120080, 0x0AFFFFFC, kLoop}, {}, true, 0xFFC},
        {"ThumbCmpAcrossAPageAfterTwo", true, {}, {0x680A, 0x2A00, 0xD0FC, 0xE7FE}, true, 0xFFC},
        {"ThumbCmpAcrossAPageAfterOne", true, {}, {0x680A, 0x2A00, 0xD0FC, 0xE7FE}, true, 0xFFE},
        {"ThumbCountdownAcrossAPage", true, {}, {0x2432, 0x680A, 0x3C01, 0xD1FC, 0xE7FE}, false, 0xFFC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> code;
        if (c.thumb) {
            code = {0xE28F0001, 0xE12FFF10}; // add r0,pc,#1; bx r0
            std::vector<uint16_t> h = thumb_setup;
            if (c.at)
                h.resize((c.at - 0x48) / 2, 0x46C0); // nop
            h.insert(h.end(), c.loop.begin(), c.loop.end());
            append_thumb(code, h);
        } else {
            code = arm_setup;
            if (c.at)
                code.resize((c.at - 0x40) / 4, 0xE1A00000); // nop
            code.insert(code.end(), c.arm.begin(), c.arm.end());
        }
        WaitRuns w = run_both_ways(code, 20000 + c.at); // the nops take at most `at` cycles
        if (c.waits) {
            EXPECT_GT(w.cycles[0], 20000u) << "waited for the status";
            EXPECT_GT(w.passed[1], 19000u);
        } else {
            EXPECT_EQ(w.passed[1], 0u);
        }
    }
}

// Counted delays on the stack, as the compiler makes them of a volatile
// counter, are passed over with the same count, time, counter and slot;
// a loop of another shape is not.
TEST(ArmCpu, PassesOverCountedDelaysOnly)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> thumb;
        bool delay;
        uint32_t counter_end; // in the stack slot at sp + 4 once done
    } cases[] = {
        // r0 = 1000; r3 = 0; sub sp,#8; head: str r3,[sp,#4]; ldr r3,[sp,#4]; cmp r3,r0; blt body;
        // b .; body: ldr r3,[sp,#4]; adds r3,#1; b head
        {"StoreInHeadLt",
         {0x20FA, 0x0080, 0x2300, 0xB082, 0x9301, 0x9B01, 0x4283, 0xDB00, 0xE7FE, 0x9B01, 0x3301, 0xE7F7},
         true, 1000},
        // r1 = 200; r2 = 0; sub sp,#8; str r2,[sp,#4]; head: ldr r2,[sp,#4]; cmp r2,r1; bls body;
        // b .; body: ldr r2,[sp,#4]; adds r2,#1; str r2,[sp,#4]; b head
        {"StoreInBodyLs",
         {0x21C8, 0x2200, 0xB082, 0x9201, 0x9A01, 0x428A, 0xD900, 0xE7FE, 0x9A01, 0x3201, 0x9201, 0xE7F7},
         true, 201},
        // the same against the constant: cmp r2,#200
        {"ConstantBound",
         {0x21C8, 0x2200, 0xB082, 0x9201, 0x9A01, 0x2AC8, 0xD900, 0xE7FE, 0x9A01, 0x3201, 0x9201, 0xE7F7},
         true, 201},
        // counting in twos is another loop
        {"StepOfTwo",
         {0x21C8, 0x2200, 0xB082, 0x9201, 0x9A01, 0x428A, 0xD900, 0xE7FE, 0x9A01, 0x3202, 0x9201, 0xE7F7},
         false, 202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mov sp,#0x40000000; add sp,sp,#0x1000; add r0,pc,#1; bx r0; then Thumb
        std::vector<uint32_t> code = {0xE3A0D101, 0xE28DDA01, 0xE28F0001, 0xE12FFF10};
        append_thumb(code, c.thumb);
        WaitRuns w = run_both_ways(code, 0);
        EXPECT_EQ(w.slot[1], c.counter_end);
        if (c.delay)
            EXPECT_GT(w.passed[1], w.instructions[1] * 9 / 10);
        else
            EXPECT_EQ(w.passed[1], 0u);
    }
}

// Every kind of instruction counts once, in ARM and in Thumb state, taken
// or skipped, and a Thumb bl as its two halves: the same whether the core
// runs block by block or, with a debugger's stop set, one by one. Board
// time is this count.
TEST(ArmCpu, CountsEachInstructionOnce)
{
    std::vector<uint32_t> thumb_mix = {0xE28F0001, 0xE12FFF10}; // add r0,pc,#1; bx r0
    append_thumb(thumb_mix, {
                                0x2103, 0x2202, // movs r1,#3; movs r2,#2
                                0x4091, 0x4351, // lsls r1,r2; muls r1,r2
                                0x2301, 0x079B, 0x3380, 0x469D, // sp = 0x40000080
                                0xB510,         // push {r4,lr}
                                0x6019, 0x681C, // str r1,[r3]; ldr r4,[r3]
                                0x7099, 0x5C9D, // strb r1,[r3,#2]; ldrb r5,[r3,r2]
                                0xF000, 0xF807, // bl f
                                0xBC10, 0x2002, // pop {r4}; movs r0,#2
                                0x3801, 0xD1FD, // l: subs r0,#1; bne l
                                0xD000, 0x2405, // beq over the next; movs r4,#5
                                0xE7FE,         // b .
                                0x4770,         // f: bx lr
                            });
    std::vector<uint32_t> thumb_swi = {0xE28F0001, 0xE12FFF10};
    append_thumb(thumb_swi, {0xDF01}); // swi 1, into the vector's endless loop
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        uint64_t instructions; // the reset vector's branch among them
        int reg;
        uint32_t value; // in reg at the end
    } cases[] = {
        // mov; add with a shifted register; mov shifted by a register; cmp;
        // movne skipped; mul; mla; umull
        {"ArmAluAndMultiplies",
         {0xE3A00001, 0xE0801100, 0xE1A02011, 0xE3500001, 0x13A03005, 0xE0040291, 0xE0250291, 0xE0876291, kLoop},
         10, 4, 50}, // b . once, at the end of the block it closes
        // str, ldr, strb, ldrb, strh, ldrsh, ldrsb, stmia!, ldmdb!, swp
        {"ArmLoadsAndStores",
         {0xE3A00101, 0xE2800C01, 0xE5800000, 0xE5901000, 0xE5C01004, 0xE5D02004, 0xE1C010B8, 0xE1D030F8, 0xE1D040D4,
          0xE8A0000E, 0xE9300070, 0xE1007091, kLoop},
         14, 6, 0x100},
        // a loop of three passes, beq taken over a mov, bl and bx back
        {"ArmBranches",
         {0xE3A00003, 0xE2500001, 0x1AFFFFFD, 0x0A000000, 0xE3A01001, 0xEB000000, kLoop, 0xE12FFF1E}, 11, 1, 0},
        {"ArmSwi", {0xEF000000, kLoop}, 2, 14, 0x44},
        {"ArmUndefined", {0xE7F000F0, kLoop}, 2, 14, 0x44},
        {"ThumbMix", thumb_mix, 26, 5, 24},
        {"ThumbSwi", thumb_swi, 4, 14, 0x4A},
    };
    for (const Case& c : cases) {
        for (int one_by_one = 0; one_by_one < 2; ++one_by_one) {
            SCOPED_TRACE(std::string(c.name) + (one_by_one ? ", one by one" : ", block by block"));
            FakeBus bus;
            Cpu cpu(bus);
            std::string error;
            ASSERT_TRUE(cpu.load(tiny(c.code), &error)) << error;
            if (one_by_one)
                cpu.set_breakpoint(0x7FFF0, true); // never reached
            auto r = cpu.run(1000);
            ASSERT_EQ(r.reason, Stop::stuck) << r.message;
            EXPECT_EQ(cpu.instructions(), c.instructions);
            EXPECT_EQ(bus.cycles - 200 * (bus.cpu_hz() / 1000), c.instructions) << "board time";
            EXPECT_EQ(cpu.reg(c.reg), c.value);
            EXPECT_TRUE(bus.errors.empty()) << bus.errors.front();
        }
    }
}

// 0 - m as the chip computes it, in ARM (rsbs) and Thumb (negs), run block
// by block and stepped: the overflow flag is set for 0 - 0x80000000 only.
TEST(ArmCpu, NegateSetsTheFlagsAsTheChipDoes)
{
    struct Case {
        uint32_t m, result, nzcv;
    } cases[] = {
        {0x80000000u, 0x80000000u, 0x9}, {0, 0, 0x6}, {1, 0xFFFFFFFFu, 0x8}, {0x7FFFFFFFu, 0x80000001u, 0x8},
    };
    for (bool thumb : {false, true}) {
        std::vector<uint32_t> code;
        if (thumb)
            append_thumb(code, {0x4248, 0xE7FE}); // negs r0, r1; b .
        else
            code = {0xE2710000u, kLoop}; // rsbs r0, r1, #0; b .
        for (bool stepped : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << (thumb ? "negs" : "rsbs") << (stepped ? " stepped" : "")
                                                  << " of 0x" << std::hex << c.m);
                FakeBus bus;
                Cpu cpu(bus);
                std::string error;
                ASSERT_TRUE(cpu.load(tiny(code), &error)) << error;
                cpu.set_cpsr(sim::arm::kModeSys | sim::arm::kIrqMask | sim::arm::kFiqMask |
                             (thumb ? sim::arm::kThumbBit : 0));
                cpu.set_reg(1, c.m);
                cpu.set_reg(15, 0x40);
                uint32_t after = 0x40 + (thumb ? 2 : 4);
                if (stepped) {
                    cpu.set_breakpoint(0x7FFF0, true); // never reached: one by one
                    ASSERT_EQ(cpu.step().reason, Stop::step);
                } else {
                    cpu.run_to(after, 1);
                }
                ASSERT_EQ(cpu.reg(15), after);
                EXPECT_EQ(cpu.reg(0), c.result);
                EXPECT_EQ(cpu.cpsr() >> 28, c.nzcv);
            }
        }
    }
}

// Thumb code in flash runs on the fast path, block by block; with a
// debugger's stop set, each instruction goes to the emulator library's own
// handler. Instruction by instruction, from registers at the edges of
// carry, overflow and shift, both leave the same registers, flags and RAM.
TEST(ArmCpu, ThumbInstructionsDoWhatTheLibrarysDo)
{
    const std::vector<uint16_t> thumb = {
        0x1900, 0x1889, 0x1BDA, 0x428E, 0x42DF, 0x4273, 0x34FF, 0x3E01, 0x2F80, 0x1E7F, // on the seeds
        0x0008, 0x07C8, 0x0FD1, 0x0812, 0x1011, 0x17CA, 0x1003, 0x0FFB, // shifts by 0, 1, 31, 32
        0x1840, 0x1A51, 0x1C8A, 0x1FD3, 0x1A9B, 0x1813,                  // adds/subs registers, imm3
        0x2000, 0x20FF, 0x2880, 0x2900, 0x2BFF, 0x3301, 0x3AFF, 0x3C02,  // movs, cmp, adds, subs #imm8
        0x4008, 0x4051, 0x420A, 0x4253, 0x4298, 0x42E1, 0x430C, 0x4395, 0x43E6, // and eor tst neg cmp cmn orr bic mvn
        0x4141, 0x4188, 0x41D9, 0x4350, 0x40A2, 0x40F3, 0x4117, 0x41C8,  // adc sbc ror mul lsl lsr asr ror
        0x2620, 0x40B0, 0x40F1, 0x4132, 0x41F3, 0x2621, 0x40B0, 0x40F1, 0x4132, // by 32 and 33
        0x2600, 0x41F3, 0x4141, 0x4188, 0x4171, 0x41B2,                  // by 0; adc, sbc again
        0x4680, 0x4440, 0x4641, 0x4589, 0x45C2, 0x44EB, 0x46BC, 0x4467,  // high registers
        0x4678, 0x4578, 0x2301,                                          // with pc: the library's
        0x4E12,                                                          // ldr r6, [pc, #72]
        0x2540, 0x062D, 0x35C0, 0x6028, 0x686F, 0x7169, 0x796A, 0x80EA, 0x88EB, // str ldr strb ldrb strh ldrh
        0x2404, 0x5129, 0x592A, 0x532B, 0x5B2E, 0x552F, 0x5D28, 0x5728, 0x5F29, // the same, register offset
        0x2401, 0x592A, 0x5B2B, 0x5F2E, 0x2403, 0x5129, 0x532B,                  // unaligned: the library's
        0x3501, 0x6869, 0x6069, 0x80A9, 0x88A9, 0x3D01,                  // ldr, str, strh, ldrh, base unaligned
        0x9101, 0x9A01, 0xA703, 0xAE02, 0xB082, 0xB002, 0xB0FF, 0xB07F,  // sp-relative, add pc/sp, sp adjust
        0x2100, 0x2900, 0xD100, 0xD000, 0x46C0, 0xDA00, 0xDB00, 0x46C0,  // conditions taken and not
        0xE000, 0x46C0, 0xF000, 0xF801, 0x46C0, 0x46C0,                  // b, bl
        0xA101, 0x3103, 0x4708, 0x46C0, 0x46C0,                          // bx to Thumb code
        0xB5F3, 0xBC0C, 0xB40C, 0xBCFF, 0xB083, 0xB401, 0xBC02,          // push, pop (lr too)
        0xA001, 0x3003, 0xB401, 0xBD00, 0x46C0, 0x46C0, 0x46C0,          // pop into pc
        0x466C, 0xC40F, 0xC40F, 0x3C20, 0xCCE0, 0x466C, 0xC461,          // stmia, ldmia
        0x466C, 0xC411, 0x466C, 0xCC1E, 0x466C,                          // base in the list
        0xE7FE,                                                          // b .
        0x5678, 0x1234,                                                  // the word ldr r6 reads
    };
    std::vector<uint32_t> code;
    append_thumb(code, thumb);
    const uint32_t start = 0x40, end = 0x40 + 2 * uint32_t(thumb.size() - 3);
    // the edge values in turn in each register, then words of a fixed sequence
    const uint32_t edges[8] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0, 1, 0x40000100u, 31, 0x12345678u};
    uint32_t seed = 1;
    for (int set = 0; set < 16; ++set) {
    SCOPED_TRACE(::testing::Message() << "register set " << set);
    uint32_t regs[8];
    for (int r = 0; r < 8; ++r) {
        seed = seed * 1664525u + 1013904223u;
        regs[r] = set < 8 ? edges[(r + set) % 8] : seed;
    }
    FakeBus bus[2];
    Cpu cpu[2] = {Cpu(bus[0]), Cpu(bus[1])};
    for (int i = 0; i < 2; ++i) {
        std::string error;
        ASSERT_TRUE(cpu[i].load(tiny(code), &error)) << error;
        cpu[i].set_cpsr(sim::arm::kModeSys | sim::arm::kIrqMask | sim::arm::kFiqMask | sim::arm::kThumbBit |
                        0x20000000u);
        for (int r = 0; r < 8; ++r)
            cpu[i].set_reg(r, regs[r]);
        cpu[i].set_reg(13, 0x40000200u);
        cpu[i].set_reg(15, start);
    }
    cpu[1].set_breakpoint(0x7FFF0, true); // never reached: one by one, through the library
    for (int n = 0; cpu[1].reg(15) != end; ++n) {
        ASSERT_LT(n, 200) << "the code runs through to its end";
        uint32_t at = cpu[1].reg(15);
        SCOPED_TRACE(::testing::Message() << "after the instruction at 0x" << std::hex << at);
        ASSERT_EQ(cpu[1].step().reason, Stop::step);
        cpu[0].run_to(cpu[1].reg(15), 1);
        for (int r = 0; r < 16; ++r)
            ASSERT_EQ(cpu[0].reg(r), cpu[1].reg(r)) << "r" << r;
        ASSERT_EQ(cpu[0].cpsr(), cpu[1].cpsr());
        uint8_t ram[2][0x300];
        ASSERT_TRUE(cpu[0].read_memory(sim::arm::kRamBase, sizeof ram[0], ram[0]));
        ASSERT_TRUE(cpu[1].read_memory(sim::arm::kRamBase, sizeof ram[1], ram[1]));
        ASSERT_EQ(0, std::memcmp(ram[0], ram[1], sizeof ram[0])) << "RAM";
    }
    EXPECT_EQ(cpu[0].instructions(), cpu[1].instructions());
    EXPECT_TRUE(bus[0].errors.empty() && bus[1].errors.empty());
    }
}
