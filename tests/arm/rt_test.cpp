// The run-time test image on the emulated CPU: start-up state, the interrupt
// services, the heap hook and the IRQ entry, as the image reports them.
#include "arm_images.h"
#include "fake_bus.h"
#include "session.h"

#include "sim/arm/cpu.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

using sim::arm::Cpu;
using sim::arm::Image;
using sim::arm::Stop;

namespace {

constexpr uint64_t kBudget = 20000000; // instructions; the image needs far fewer

struct Line {
    std::string name;
    uint32_t value;
};

std::vector<Line> parse(const std::string& out)
{
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string name, value;
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream l(text);
        l >> name;
        if (l >> value)
            lines.push_back({name, uint32_t(std::stoul(value, nullptr, 16))});
        else
            lines.push_back({name, 0});
    }
    return lines;
}

// The image on the board model, UART0 captured.
class RtImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = arm_image("vobo_rt_test.elf");
        board.set_console(&host);
        std::string error;
        ASSERT_TRUE(cpu.load(image, &error)) << error;
    }
    // Runs until the image says it waits for the external interrupt line.
    void run_to_line_wait()
    {
        while (host.output().find("wait-line\n") == std::string::npos) {
            auto r = cpu.run(10000);
            ASSERT_EQ(r.reason, Stop::limit) << r.message << "\n" << host.output();
            ASSERT_LT(cpu.instructions(), kBudget);
        }
    }
    sim::Board board{session_options(Session{})};
    ScriptHost host{board, ""};
    sim::arm::BoardBus bus{board};
    Cpu cpu{bus};
    Image image;
};

} // namespace

// Both images share the start-up code; the firmware's own is checked too.
class Startup : public ::testing::TestWithParam<const char*> {};

TEST_P(Startup, LeavesEachModeItsStackAndMainInThumbUserMode)
{
    Image image = arm_image(GetParam());
    sim::Board board(session_options(Session{}));
    ScriptHost host(board, "");
    board.set_console(&host);
    sim::arm::BoardBus bus(board);
    Cpu cpu(bus);
    std::string error;
    ASSERT_TRUE(cpu.load(image, &error)) << error;
    uint32_t main_addr = symbol(image, "main");
    auto r = cpu.run_to(main_addr, kBudget);
    ASSERT_EQ(r.reason, Stop::breakpoint) << r.message;

    uint32_t cpsr = cpu.cpsr();
    EXPECT_EQ(cpsr & 0x1F, sim::arm::kModeUsr);
    EXPECT_TRUE(cpsr & sim::arm::kThumbBit);
    EXPECT_FALSE(cpsr & sim::arm::kIrqMask);
    EXPECT_FALSE(cpsr & sim::arm::kFiqMask);
    EXPECT_EQ(cpu.reg(14), symbol(image, "__exit_THUMB") | 1u);

    uint32_t top = symbol(image, "Top_Stack");
    EXPECT_EQ(top, symbol(image, "end"));
    EXPECT_EQ(top % 8, 0u);
    const std::pair<uint32_t, uint32_t> stacks[] = {
        {sim::arm::kModeUnd, top},        {sim::arm::kModeAbt, top - 128},
        {sim::arm::kModeFiq, top - 256},  {sim::arm::kModeIrq, top - 384},
        {sim::arm::kModeSvc, top - 896},  {sim::arm::kModeUsr, top - 1024},
    };
    for (auto [mode, sp] : stacks)
        EXPECT_EQ(cpu.banked_sp(mode), sp) << "mode " << std::hex << mode;
    // the User stack's 2048 bytes lie above the bss
    EXPECT_GE(top - 1024 - 2048, symbol(image, "__bss_end__"));

    // initialised data copied from their image after _etext; bss cleared
    // (the emulated RAM powers up with a pattern, not zeros)
    uint32_t data = symbol(image, "_data"), edata = symbol(image, "_edata");
    uint32_t etext = symbol(image, "_etext");
    for (uint32_t a = data; a < edata; a += 4)
        EXPECT_EQ(cpu.read_word(a), cpu.read_word(etext + (a - data))) << std::hex << a;
    uint32_t init = 0;
    if (image.find_symbol("init_words", &init)) {
        EXPECT_EQ(cpu.read_word(init), 0x12345678u);
        EXPECT_EQ(cpu.read_word(init + 8), 0x0badf00du);
    }
    // constructors may have written bss already; without any, all of it is zero
    uint32_t zero = symbol(image, "__bss_start__"), zero_end = symbol(image, "__bss_end__");
    if (symbol(image, "__ctors_start__") != symbol(image, "__ctors_end__")) {
        zero = symbol(image, "zero_words");
        zero_end = zero + 64;
    }
    for (uint32_t a = zero; a < zero_end; a += 4)
        EXPECT_EQ(cpu.read_word(a), 0u) << std::hex << a;
    EXPECT_EQ(cpu.read_word(top - 4), 0xA5A5A5A5u) << "stack area left as it was";
    EXPECT_TRUE(board.errors().empty()) << board.errors().front();
}

INSTANTIATE_TEST_SUITE_P(Images, Startup, ::testing::Values("vobo.elf", "vobo_rt_test.elf"),
                         [](const auto& info) { return std::string(info.param).substr(0, std::string(info.param).find('.')); });

TEST_F(RtImage, ServicesHeapAndInterruptsReportWhatTheyShould)
{
    run_to_line_wait();
    // the model's interrupt line: taken, handled, the wait ends
    board.set_irq_line(4, true);
    auto r = cpu.run(kBudget);
    board.set_irq_line(4, false);
    ASSERT_EQ(r.reason, Stop::stuck) << r.message;
    EXPECT_EQ(r.where, "SWIOutOfRange");
    EXPECT_NE(r.message.find("SWIOutOfRange"), std::string::npos) << r.message;
    EXPECT_EQ(host.output().find("not reached"), std::string::npos);

    uint32_t end = symbol(image, "end");
    uint32_t limit = symbol(image, "__heap_limit__");
    EXPECT_EQ(limit, 0x40008000u - 32);

    struct Want {
        const char* name;
        uint32_t value;
        uint32_t mask; // bits compared
    };
    const uint32_t low = 0xFF, all = 0xFFFFFFFF;
    const Want want[] = {
        {"rt-test", 0, 0},
        {"init0", 0x12345678, all},
        {"init1", 0x9abcdef0, all},
        {"init2", 0x0badf00d, all},
        {"bss", 0, all},
        {"ctor1", 0x600d, all}, // the constructor list ran before main,
        {"ctor2", 0x600e, all}, // in order
        {"cpsr", 0x10, low},       // User, ARM (the entry), both unmasked
        {"IntDisable", 0x10, low}, // the whole previous status word
        {"cpsr", 0x90, low},
        {"IntEnable", 0x90, low},
        {"cpsr", 0x10, low},
        {"FiqDisable", 0x00, all}, // the previous FIQ bit alone
        {"cpsr", 0x50, low},
        {"FiqDisable", 0x40, all},
        {"FiqEnable", 0x40, all},
        {"cpsr", 0x10, low},
        {"FiqEnable", 0x00, all},
        {"IntRestore", 0x00, all},
        {"cpsr", 0x10, low},
        {"IntRestore", 0x00, all}, // bit 7 clear unmasks whatever else is set
        {"cpsr", 0x10, low},
        {"IntRestore", 0x80, all},
        {"cpsr", 0x90, low},
        {"FiqRestore", 0x00, all},
        {"cpsr", 0x10, low},
        {"FiqRestore", 0x40, all},
        {"cpsr", 0x50, low},
        {"thumb-swi4", 0x30, low}, // from Thumb state: the number from the halfword
        {"end", end, all},
        {"sbrk16", end, all},
        {"sbrk16", end + 16, all},
        {"sbrk-back", end + 32, all},          // giving back moves the break down
        {"sbrk-below-end", 0xFFFFFFFF, all},   // not below the heap's start
        {"sbrk-too-much", 0xFFFFFFFF, all},
        {"errno", 12, all}, // ENOMEM
        {"malloc-huge", 0, all},
    };
    auto lines = parse(host.output());
    size_t i = 0;
    for (const Want& w : want) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i].name, w.name) << "line " << i;
        EXPECT_EQ(lines[i].value & w.mask, w.value & w.mask) << "line " << i << " " << w.name;
        ++i;
    }
    // then the allocator runs out cleanly below the limit
    ASSERT_GE(lines.size(), i + 3);
    EXPECT_EQ(lines[i].name, "malloc-count");
    uint32_t count = lines[i].value;
    EXPECT_GE(count, (limit - end) / 1024 - 3);
    EXPECT_LE(count, (limit - end) / 1024);
    EXPECT_EQ(lines[i + 1].name, "malloc-last");
    EXPECT_GT(lines[i + 1].value, end);
    EXPECT_LE(lines[i + 1].value + 1024, limit);
    EXPECT_EQ(lines[i + 2].name, "malloc-after");
    EXPECT_EQ(lines[i + 2].value, 0u);
    i += 3;

    const Want irq[] = {
        {"soft-hits", 1, all},
        {"handler-cpsr", 0x13, low}, // Supervisor, ARM, interrupts unmasked
        {"churn-same", 1, all},      // the interrupted computation came out right
        {"cpsr", 0x10, low},
        {"wait-line", 0, 0},
        {"line-hits", 1, all},
        {"swi7", 0, 0},
    };
    for (const Want& w : irq) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i].name, w.name) << "line " << i;
        EXPECT_EQ(lines[i].value & w.mask, w.value & w.mask) << "line " << i << " " << w.name;
        ++i;
    }
    EXPECT_EQ(i, lines.size());
    EXPECT_TRUE(board.errors().empty()) << board.errors().front();
}

TEST(ArmTime, IsTheInstructionCount)
{
    FakeBus bus;
    Cpu cpu(bus);
    std::string error;
    ASSERT_TRUE(cpu.load(arm_image("vobo_rt_test.elf"), &error)) << error;
    for (int i = 0; i < 20; ++i)
        cpu.run(997);
    EXPECT_GE(cpu.instructions(), 20u * 997u);
    EXPECT_LT(cpu.instructions(), 20u * 997u + 20u * 64u); // a block at most past each budget
    EXPECT_EQ(bus.cycles, cpu.instructions());
    // stuck at last: the devices get their time to finish, not counted as instructions
    uint64_t before = cpu.instructions();
    bus.raw = 1u << 4; // the line the image waits for
    ASSERT_EQ(cpu.run(kBudget).reason, Stop::stuck);
    EXPECT_EQ(bus.cycles, cpu.instructions() + uint64_t(Cpu::kSettleMs) * 48000);
    EXPECT_GT(cpu.instructions(), before);
}

TEST(ArmTime, RunsAreDeterministic)
{
    std::string out[2];
    sim::Tick end[2];
    uint64_t count[2];
    for (int i = 0; i < 2; ++i) {
        sim::Board board(session_options(Session{}));
        ScriptHost host(board, "");
        board.set_console(&host);
        sim::arm::BoardBus bus(board);
        Cpu cpu(bus);
        std::string error;
        ASSERT_TRUE(cpu.load(arm_image("vobo_rt_test.elf"), &error)) << error;
        // the line up from the start (its handler runs as soon as the image
        // enables it); slices of different lengths: the board acts at bus
        // accesses, not at slice ends
        board.set_irq_line(4, true);
        sim::arm::RunResult r;
        do
            r = cpu.run(i ? 1000 : 77777);
        while (r.reason == Stop::limit && cpu.instructions() < kBudget);
        ASSERT_EQ(r.reason, Stop::stuck) << r.message;
        out[i] = host.output();
        end[i] = board.now();
        count[i] = cpu.instructions();
    }
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(end[0], end[1]);
    EXPECT_EQ(count[0], count[1]);
}
