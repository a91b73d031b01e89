// The run-time test image on the emulated CPU: start-up state, the interrupt
// services, the heap hook and the IRQ entry, as the image reports them.
#include "arm_images.h"
#include "fake_bus.h"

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

class RtImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = arm_image("vobo_rt_test.elf");
        std::string error;
        ASSERT_TRUE(cpu.load(image, &error)) << error;
    }
    // Runs until the image says it waits for the external interrupt line.
    void run_to_line_wait()
    {
        while (bus.uart0.find("wait-line\n") == std::string::npos) {
            auto r = cpu.run(10000);
            ASSERT_EQ(r.reason, Stop::limit) << r.message << "\n" << bus.uart0
                                             << (bus.errors.empty() ? "" : bus.errors[0]);
            ASSERT_LT(cpu.instructions(), kBudget);
        }
    }
    FakeBus bus;
    Cpu cpu{bus};
    Image image;
};

} // namespace

TEST_F(RtImage, StartupLeavesEachModeItsStackAndMainInThumbUserMode)
{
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
    ASSERT_GT(edata, data);
    for (uint32_t a = data; a < edata; a += 4)
        EXPECT_EQ(cpu.read_word(a), cpu.read_word(etext + (a - data))) << std::hex << a;
    uint32_t init = symbol(image, "init_words");
    EXPECT_EQ(cpu.read_word(init), 0x12345678u);
    EXPECT_EQ(cpu.read_word(init + 8), 0x0badf00du);
    for (uint32_t a = symbol(image, "__bss_start__"); a < symbol(image, "__bss_end__"); a += 4)
        EXPECT_EQ(cpu.read_word(a), 0u) << std::hex << a;
    EXPECT_EQ(cpu.read_word(top - 4), 0xA5A5A5A5u) << "stack area left as it was";
}

TEST_F(RtImage, ServicesHeapAndInterruptsReportWhatTheyShould)
{
    run_to_line_wait();
    // the model's interrupt line: taken, handled, the wait ends
    bus.raw |= 1u << 4;
    auto r = cpu.run(kBudget);
    bus.raw = 0;
    ASSERT_EQ(r.reason, Stop::stuck) << r.message;
    EXPECT_EQ(r.where, "SWIOutOfRange");
    EXPECT_NE(r.message.find("SWIOutOfRange"), std::string::npos) << r.message;
    EXPECT_EQ(bus.uart0.find("not reached"), std::string::npos);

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
        {"sbrk-too-much", 0xFFFFFFFF, all},
        {"errno", 12, all}, // ENOMEM
        {"malloc-huge", 0, all},
    };
    auto lines = parse(bus.uart0);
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
    EXPECT_TRUE(bus.errors.empty()) << bus.errors.front();
    EXPECT_TRUE(bus.bad.empty());
}

TEST_F(RtImage, TimeIsTheInstructionCount)
{
    run_to_line_wait();
    EXPECT_EQ(bus.cycles, cpu.instructions());
    EXPECT_GT(cpu.instructions(), 1000u);
}
