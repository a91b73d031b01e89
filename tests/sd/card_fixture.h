// A board with a card, the firmware's clocks set, made current for the
// storage functions; console messages captured.
#ifndef VOBO_TESTS_SD_CARD_FIXTURE_H
#define VOBO_TESTS_SD_CARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bus_log.h"
#include "sim/board.h"

// console text printed through rprintf since the fixture started
extern std::string g_console;

// a command frame found on MOSI
struct Command {
    int index;
    uint32_t arg;
    bool operator==(const Command& o) const { return index == o.index && arg == o.arg; }
};
std::ostream& operator<<(std::ostream& os, const Command& c);

// a RAM card of this kind and size
sim::BoardOptions card_of(sim::CardKind kind, uint64_t bytes = 1ull << 30);

// the command frames in MOSI order; data blocks after a CMD24 or CMD25 are skipped
std::vector<Command> commands_in(const std::vector<uint8_t>& mosi);

class CardTest : public ::testing::Test {
protected:
    explicit CardTest(const sim::BoardOptions& options = sim::BoardOptions());
    ~CardTest() override;
    // the card's bytes, bypassing the link
    std::vector<uint8_t> raw(uint64_t offset, size_t length);
    void put_raw(uint64_t offset, const std::vector<uint8_t>& bytes);
    // a recognisable byte for every card offset
    static uint8_t pattern(uint64_t offset) { return uint8_t(offset * 7 + offset / 512 + 1); }
    void fill_pattern(uint64_t offset, size_t length);
    bool cs_high() { return (board.pin_levels(0) & 0x80u) != 0; }
    // sd_raw_init with the counters cleared afterwards
    void start_card();
    uint64_t commands(int index) { return board.card_stats().commands[index]; }
    uint64_t commands_total();

    sim::Board board;

public:
    // the fixture for a test of its own (tables over boards)
    struct Fixture;
};

struct CardTest::Fixture : CardTest {
    explicit Fixture(const sim::BoardOptions& o) : CardTest(o) {}
    void TestBody() override {}
    using CardTest::board;
    using CardTest::start_card;
};

#endif
