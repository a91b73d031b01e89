// Card start-up: frames on the wire, retry limits, every failure message,
// the state a start-up leaves; presence test, write lock, release; the
// board's card port.
#include <functional>
#include <type_traits>

#include "board/lpc214x.h"
#include "card_fixture.h"
#include "partition.h"
#include "sd_port.h"
#include "sd_raw.h"

namespace {

// the block device plugs into a partition as it is
static_assert(std::is_same<sd_raw_interval_handler, device_read_callback_t>::value, "callback types differ");
// Assigning the driver's functions to the partition layer's pointer types is itself the check: a
// changed parameter or return type stops the build. Nothing reads the three constants, hence
// maybe_unused.
[[maybe_unused]] const device_read_t kRead = sd_raw_read;
[[maybe_unused]] const device_read_interval_t kReadInterval = sd_raw_read_interval;
[[maybe_unused]] const device_write_t kWrite = sd_raw_write;

using Init = CardTest;

std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(uint8_t(b));
    return out;
}

// True when the bytes of needle stand next to each other, in order, somewhere in hay. It does not
// say where or how often, so the order of the commands is checked on the parsed list instead.
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(Init, FramesOnTheWire)
{
    board.write32(PINSEL0_ADDR, 0x00050005); // as if the SPI pins had been released
    BusLog log;
    ASSERT_EQ(sd_raw_init(), 1) << g_console;
    EXPECT_EQ(g_console, "");
    std::vector<uint8_t> mosi = log.spi_out();
    // 80 clocks deselected, then the fill byte and CMD0 with its CRC
    ASSERT_GE(mosi.size(), 17u);
    EXPECT_EQ(std::vector<uint8_t>(mosi.begin(), mosi.begin() + 17),
              bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0, 0, 0, 0, 0x95}));
    // an SD 1.x card: CMD8 refused, ACMD41 (not CMD1) starts it
    EXPECT_TRUE(contains(mosi, bytes({0xFF, 0x77, 0, 0, 0, 0, 0xFF})));
    EXPECT_TRUE(contains(mosi, bytes({0xFF, 0x69, 0, 0, 0, 0, 0xFF})));
    EXPECT_FALSE(contains(mosi, bytes({0xFF, 0x41, 0, 0, 0, 0, 0xFF})));
    EXPECT_TRUE(contains(mosi, bytes({0xFF, 0x50, 0, 0, 0x02, 0x00, 0xFF})));
    // CRCs on, then every frame carries its CRC7
    EXPECT_TRUE(contains(mosi, bytes({0xFF, 0x7B, 0, 0, 0, 1, 0xFF})));
    EXPECT_TRUE(contains(mosi, bytes({0xFF, 0x51, 0, 0, 0, 0, 0x55})));
    std::vector<Command> cmds = commands_in(mosi);
    ASSERT_GE(cmds.size(), 6u);
    EXPECT_EQ(cmds.front(), (Command{0, 0}));
    EXPECT_EQ(cmds[cmds.size() - 4], (Command{16, 512}));
    EXPECT_EQ(cmds[cmds.size() - 3], (Command{59, 1}));
    // the CSD gives the card's size, which bounds every transfer
    EXPECT_EQ(cmds[cmds.size() - 2], (Command{9, 0}));
    EXPECT_EQ(cmds.back(), (Command{17, 0}));
    // every deselect is followed by eight clocks
    EXPECT_EQ(board.card_stats().refused_busy, 0u);

    // pins and SPI set-up in the order of the sequence, each a read-modify-write of its bit
    std::vector<BusAccess> pinsel = log.writes_to({PINSEL0_ADDR});
    EXPECT_EQ(pinsel, (std::vector<BusAccess>{W(PINSEL0_ADDR, 0x00051005), W(PINSEL0_ADDR, 0x00051405),
                                              W(PINSEL0_ADDR, 0x00051505)}));
    // 320 kHz to start, then 6 MHz: the card's CSD allows 25 MHz
    EXPECT_EQ(log.writes_to({S0SPCCR_ADDR}), (std::vector<BusAccess>{W(S0SPCCR_ADDR, 150), W(S0SPCCR_ADDR, 8)}));
    EXPECT_EQ(log.writes_to({S0SPCR_ADDR}), (std::vector<BusAccess>{W(S0SPCR_ADDR, 0x38)}));
}

TEST_F(Init, LeavesFastClockSelectHighAndBlockZeroCached)
{
    fill_pattern(0, 512);
    ASSERT_EQ(sd_raw_init(), 1);
    EXPECT_EQ(board.read32(S0SPCCR_ADDR), 8u) << "6 MHz: the fastest SPI0 makes, below the card's 25 MHz";
    EXPECT_TRUE(cs_high());
    board.reset_card_stats();
    std::vector<uint8_t> block(512);
    ASSERT_EQ(sd_raw_read(0, block.data(), 512), 1);
    EXPECT_EQ(block, raw(0, 512));
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(board.card_stats().spi_bytes, 0u) << "block 0 cached and clean";
}

TEST_F(Init, DropsADirtyBlockWithoutWritingIt)
{
    start_card();
    fill_pattern(4096, 512);
    const uint8_t data[3] = {1, 2, 3};
    // Bytes 4100 to 4102 lie in the block at 4096. The write covers part of it and is still
    // waiting in the cache when the second start-up comes.
    ASSERT_EQ(sd_raw_write(4100, data, 3), 1);
    ASSERT_EQ(sd_raw_init(), 1);
    EXPECT_EQ(commands(24), 0u);
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(commands(24), 0u);
    EXPECT_EQ(raw(4100, 1)[0], pattern(4100));
}

// One start-up to try: setup arranges the board, the rest is what must come out.
struct InitRow {
    const char* name;
    std::function<void(sim::Board&)> setup;
    uint8_t result;
    const char* message;
    int command;      // a command whose frames are counted
    uint64_t frames;  // how many of them went out
    sim::CardKind kind = sim::CardKind::automatic;
};

std::ostream& operator<<(std::ostream& os, const InitRow& r) { return os << r.name; }

class InitCases : public CardTest, public ::testing::WithParamInterface<InitRow> {
protected:
    InitCases() : CardTest(card_of(GetParam().kind)) {}
};

TEST_P(InitCases, ResultMessageFramesAndSelect)
{
    const InitRow& row = GetParam();
    row.setup(board);
    // After setup and right before the start, so the frame count belongs to this start-up alone.
    board.reset_card_stats();
    EXPECT_EQ(sd_raw_init(), row.result);
    EXPECT_EQ(g_console, row.message);
    EXPECT_EQ(commands(row.command), row.frames);
    EXPECT_TRUE(cs_high());
    if (!row.result) {
        EXPECT_EQ(sd_raw_card_kind(), SD_RAW_CARD_NONE) << "a failed start leaves no kind";
    }
}

// The arguments in the order the rows use them: polls before R1 arrives, idle answers to CMD1,
// CMD0 frames ignored. Fields not set here keep their defaults.
sim::CardTiming timing(int ncr, int cmd1_idle, int cmd0_ignored)
{
    sim::CardTiming t;
    t.ncr = ncr;
    t.cmd1_idle = cmd1_idle;
    t.cmd0_ignored = cmd0_ignored;
    return t;
}

auto fault(sim::CardFault f)
{
    return [f](sim::Board& b) { b.set_card_fault(f); };
}
auto with_timing(sim::CardTiming t)
{
    return [t](sim::Board& b) { b.set_card_timing(t); };
}

const InitRow kInitRows[] = {
    {"ready", [](sim::Board&) {}, 1, "", 16, 1},
    {"cmd0_taken_on_the_512th_try", with_timing(timing(1, 3, 511)), 1, "", 0, 512},
    {"cmd0_never_taken", with_timing(timing(1, 3, 512)), 0, "\r\n\rresponse: 255\r\n\r", 0, 512},
    {"never_answers", fault(sim::CardFault::never_answers), 0, "\r\n\rresponse: 255\r\n\r", 0, 512},
    // an SD 1.x card: the ACMD41 that tells it from an MMC, and three more
    {"r1_in_the_tenth_poll", with_timing(timing(9, 3, 0)), 1, "", 41, 4},
    {"r1_after_ten_polls_is_none", with_timing(timing(10, 3, 0)), 0, "\r\n\rresponse: 255\r\n\r", 0, 512},
    {"stays_idle", fault(sim::CardFault::stays_idle), 0, "ACMD41: not ready after 1 s\r\n\r", 16, 0},
    // only 0x00 is ready: error bits with the idle bit clear are not
    // (an SD 1.x card refusing ACMD41 is taken for an MMC)
    {"op_cond_error_bits_are_not_ready", fault(sim::CardFault::cmd1_illegal), 0, "CMD1: not ready after 1 s\r\n\r",
     16, 0},
    {"mmc_cmd1_error_bits_are_not_ready", fault(sim::CardFault::cmd1_illegal), 0, "CMD1: not ready after 1 s\r\n\r",
     16, 0, sim::CardKind::mmc},
    {"rejects_blocklen", fault(sim::CardFault::rejects_blocklen), 0, "BLOCK SIZE SET ERR \r\n\r", 16, 1},
    {"priming_read_error_token", fault(sim::CardFault::read_error_token), 0, "sd_raw_read borks\r\n\r", 17, 1},
    {"priming_read_never_starts", fault(sim::CardFault::read_never_starts), 0, "sd_raw_read borks\r\n\r", 17, 1},
    {"priming_read_rejected", fault(sim::CardFault::rejects_read_cmd), 0, "sd_raw_read borks\r\n\r", 17, 1},
    // SD 2.0 and SDHC cards
    {"sdhc_never_leaves_idle", fault(sim::CardFault::stays_idle), 0, "ACMD41: not ready after 1 s\r\n\r", 58, 0,
     sim::CardKind::sdhc},
    {"sdv2_never_leaves_idle", fault(sim::CardFault::stays_idle), 0, "ACMD41: not ready after 1 s\r\n\r", 58, 0,
     sim::CardKind::sdv2},
    {"wrong_check_pattern", fault(sim::CardFault::bad_check_pattern), 0,
     "SEND_IF_COND: the card echoed 0x1F0, not 0x1AA\r\n\r", 55, 0, sim::CardKind::sdhc},
    {"cmd58_rejected", fault(sim::CardFault::rejects_ocr), 0, "READ OCR ERR \r\n\r", 58, 1, sim::CardKind::sdhc},
    {"cmd58_rejected_sdv2_gets_no_block_length", fault(sim::CardFault::rejects_ocr), 0, "READ OCR ERR \r\n\r", 16,
     0, sim::CardKind::sdv2},
    {"sdv2_block_length_refused", fault(sim::CardFault::rejects_blocklen), 0, "BLOCK SIZE SET ERR \r\n\r", 16, 1,
     sim::CardKind::sdv2},
    {"sdhc_is_not_asked_for_a_block_length", fault(sim::CardFault::rejects_blocklen), 1, "", 16, 0,
     sim::CardKind::sdhc},
    {"sdhc_priming_read_rejected", fault(sim::CardFault::rejects_read_cmd), 0, "sd_raw_read borks\r\n\r", 17, 1,
     sim::CardKind::sdhc},
};

INSTANTIATE_TEST_SUITE_P(Table, InitCases, ::testing::ValuesIn(kInitRows),
                         [](const ::testing::TestParamInfo<InitRow>& i) { return std::string(i.param.name); });

TEST_F(Init, NoCardClocksNothing)
{
    board.set_card_present(false);
    board.reset_card_stats();
    EXPECT_EQ(sd_raw_init(), 0);
    EXPECT_EQ(g_console, "SD RAW NOT AVAILABLE\r\n\r");
    EXPECT_EQ(board.card_stats().spi_bytes, 0u);
    EXPECT_TRUE(cs_high());
    // The slow divider is already set when the card is found missing; the switch to 60 is not
    // reached.
    EXPECT_EQ(board.read32(S0SPCCR_ADDR), 150u);
}

TEST_F(Init, FailedPrimingLeavesTheCacheEmpty)
{
    start_card();
    fill_pattern(0, 512);
    board.set_card_fault(sim::CardFault::read_error_token);
    ASSERT_EQ(sd_raw_init(), 0);
    EXPECT_EQ(board.read32(S0SPCCR_ADDR), 8u);
    board.set_card_fault(sim::CardFault::none);
    board.reset_card_stats();
    // nothing cached: block 0 comes from the card, and nothing is written back
    std::vector<uint8_t> b(16);
    ASSERT_EQ(sd_raw_read(0, b.data(), 16), 1);
    EXPECT_EQ(commands(17), 1u);
    EXPECT_EQ(commands(24), 0u);
    EXPECT_EQ(b, raw(0, 16));
}

TEST_F(Init, PresenceTestRestoresTheSelectOutput)
{
    for (bool present : {true, false}) {
        board.set_card_present(present);
        BusLog log;
        EXPECT_EQ(sd_raw_available(), present ? 1 : 0);
        EXPECT_NE(board.read32(IO0DIR_ADDR) & 0x80u, 0u);
        // direction only: input, sample, output again; the latch is not written
        std::vector<BusAccess> w = log.writes();
        ASSERT_EQ(w.size(), 2u);
        // 0x80 is the select pin; the other direction bits, 0x009DA000, must come through both
        // writes unchanged.
        EXPECT_EQ(w[0], W(IO0DIR_ADDR, 0x009DA080u & ~0x80u));
        EXPECT_EQ(w[1], W(IO0DIR_ADDR, 0x009DA080u));
        EXPECT_EQ(log.count(false, IO0PIN_ADDR), 1u);
    }
}

TEST_F(Init, LockedIsAlwaysOneAndTouchesNothing)
{
    for (bool present : {true, false}) {
        board.set_card_present(present);
        BusLog log;
        EXPECT_EQ(sd_raw_locked(), 1);
        EXPECT_TRUE(log.all().empty());
    }
}

TEST_F(Init, SdOffReleasesOnlyTheCardPins)
{
    start_card();
    uint32_t pinsel = board.read32(PINSEL0_ADDR), dir = board.read32(IO0DIR_ADDR);
    SDoff();
    EXPECT_EQ(board.read32(PINSEL0_ADDR), pinsel & ~0x1500u);
    EXPECT_EQ(board.read32(IO0DIR_ADDR), dir & ~0x80u);
    EXPECT_EQ(board.read32(S0SPCCR_ADDR), 8u);
    // and the card comes back with a new start-up
    EXPECT_EQ(sd_raw_init(), 1);
}

// the board's port turns a rate into SPI0's divider (48 MHz peripheral
// clock): even, 8 to 254, the fastest clock not above the rate asked where
// the divider's range allows
TEST_F(Init, PortClockNeverExceedsTheRateAsked)
{
    // The divider is 48 MHz over the rate, rounded up to an even number, then held within 8 to
    // 254. It goes up because a smaller divider is a faster clock: 410 kHz gives 117.07, and 116
    // would run at 413.8 kHz, above what was asked. A rate of 0 must give the slowest clock, not a
    // division by zero.
    const struct {
        uint32_t hz;
        uint32_t divider;
    } rows[] = {
        {320000, 150},   // start-up
        {800000, 60},    // data transfer
        {400000, 120},   // exact
        {410000, 118},   // 117.07 up to 118: 406.8 kHz
        {330000, 146},   // 145.45 up to 146 (even)
        {6000000, 8},    // the fastest there is
        {24000000, 8},   // faster than that: the fastest
        {189000, 254},   // 253.97 up to 254
        {100000, 254},   // slower than the slowest: the slowest
        {0, 254},
    };
    for (const auto& r : rows) {
        sd_port_set_clock(r.hz);
        EXPECT_EQ(board.read32(S0SPCCR_ADDR), r.divider) << r.hz << " Hz";
    }
}

} // namespace
