// Waiting loops (status polls, counted delays) passed over in one step must
// change nothing but the host time: the same instructions, board time,
// console bytes, UART1 traffic and pin changes as when every pass runs.
#include "arm_images.h"
#include "session.h"

#include <gtest/gtest.h>

namespace {

struct PollCase {
    const char* name;
    Session session;
    const char* image = "vobo.elf";
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class PassedOverWaits : public ::testing::TestWithParam<PollCase> {};

bool same_wire(const std::vector<sim::WireByte>& a, const std::vector<sim::WireByte>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].at != b[i].at || a[i].to_device != b[i].to_device || a[i].byte != b[i].byte ||
            a[i].channel != b[i].channel)
            return false;
    return true;
}

bool same_pins(const std::vector<sim::PinEvent>& a, const std::vector<sim::PinEvent>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].at != b[i].at || a[i].port != b[i].port || a[i].levels != b[i].levels)
            return false;
    return true;
}

} // namespace

TEST_P(PassedOverWaits, ChangeNothingButTheHostTime)
{
    Session fast = GetParam().session, slow = fast;
    slow.pass_over_waits = false;
    std::string elf = arm_image_path(GetParam().image);
    SessionResult f = run_arm_session(fast, elf);
    SessionResult s = run_arm_session(slow, elf);
    ASSERT_EQ(s.halt_code, fast.max_time_s ? 2 : 0) << s.end;
    EXPECT_EQ(f.halt_code, s.halt_code) << f.end;
    EXPECT_EQ(f.end, s.end);
    EXPECT_EQ(s.passed_over, 0u);
    EXPECT_GT(f.passed_over, 0u);
    EXPECT_EQ(f.instructions, s.instructions);
    EXPECT_EQ(f.board_time, s.board_time);
    EXPECT_TRUE(f.uart0 == s.uart0) << f.uart0.size() << " bytes against " << s.uart0.size();
    EXPECT_TRUE(same_wire(f.uart1, s.uart1)) << f.uart1.size() << " UART1 bytes against " << s.uart1.size();
    EXPECT_TRUE(same_pins(f.pins, s.pins)) << f.pins.size() << " pin changes against " << s.pins.size();
}

using sim::CardFault;

Session LoggerSession()
{
    Session s{"fy", true, CardFault::none, 0.6};
    s.card_bytes = 8ull << 20;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PassedOverWaits,
    ::testing::Values(
        // the menu waiting for keys: UART0's receiver and the console's idle watch
        PollCase{"MenuWaits", {"2", true, CardFault::none, 0.05}},
        // the counted delays of the LED chase and of the cell module's power key
        PollCase{"PowerPulse", {"7"}},
        // the readout, ended by the time limit: the transmitter and the converter
        PollCase{"Readout", {"1", true, CardFault::none, 0, 0.7}},
        // SPI transfers, and a card that never answers
        PollCase{"CardStartUp", {"4"}},
        PollCase{"CardNeverAnswers", {"4", true, CardFault::never_answers}},
        // UART1 at 4800 baud with the GPS talking, through the pass-through
        PollCase{"GpsThroughPassThrough", {"658", true, CardFault::none, 1.05}},
        // the logger formatting a small card, then logging: its waits for
        // the card and its idle wait, with the GPS's receive interrupts
        // coming in the middle of them
        PollCase{"LoggerIdleWait", LoggerSession(), "vobo-logger.elf"}),
    [](const auto& info) { return std::string(info.param.name); });
