#include "card_fixture.h"

#include "board/board.h"
#include "rprintf.h"
#include "sd_raw.h"
#include "storage_print.h"

std::string g_console;

namespace {
int capture(int c)
{
    g_console.push_back(char(c));
    return 0;
}
} // namespace

std::ostream& operator<<(std::ostream& os, const Command& c)
{
    return os << "CMD" << c.index << "(" << c.arg << ")";
}

std::vector<Command> commands_in(const std::vector<uint8_t>& mosi)
{
    // every byte the host receives goes out as 0xFF, so frames stand out
    std::vector<Command> out;
    for (size_t i = 0; i < mosi.size(); i++) {
        if ((mosi[i] & 0xC0) != 0x40 || i + 5 >= mosi.size())
            continue;
        Command c{mosi[i] & 0x3F, uint32_t(mosi[i + 1]) << 24 | uint32_t(mosi[i + 2]) << 16 |
                                      uint32_t(mosi[i + 3]) << 8 | mosi[i + 4]};
        out.push_back(c);
        i += 5;
        if (c.index == 24) {
            while (i + 1 < mosi.size() && mosi[i + 1] != 0xFE)
                i++;
            i += 1 + 512 + 2; // token, data, CRC
        } else if (c.index == 25) {
            // blocks after 0xFC until the stop token 0xFD
            for (;;) {
                while (i + 1 < mosi.size() && mosi[i + 1] != 0xFC && mosi[i + 1] != 0xFD)
                    i++;
                if (i + 1 >= mosi.size() || mosi[i + 1] == 0xFD)
                    break;
                i += 1 + 512 + 2;
            }
        }
    }
    return out;
}

sim::BoardOptions card_of(sim::CardKind kind, uint64_t bytes)
{
    sim::BoardOptions o;
    o.card_kind = kind;
    o.card_bytes = bytes;
    return o;
}

CardTest::CardTest(const sim::BoardOptions& options) : board(options)
{
    sim::set_current_board(&board);
    Initialize();
    rprintf_devopen(capture);
    storage_set_print(rprintf); // as main does
    g_console.clear();
}

CardTest::~CardTest() { sim::set_current_board(nullptr); }

std::vector<uint8_t> CardTest::raw(uint64_t offset, size_t length)
{
    std::vector<uint8_t> v(length);
    EXPECT_TRUE(board.card_read_raw(offset, v.data(), length));
    return v;
}

void CardTest::put_raw(uint64_t offset, const std::vector<uint8_t>& bytes)
{
    ASSERT_TRUE(board.card_write_raw(offset, bytes.data(), bytes.size()));
}

void CardTest::fill_pattern(uint64_t offset, size_t length)
{
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; i++)
        v[i] = pattern(offset + i);
    put_raw(offset, v);
}

void CardTest::start_card()
{
    ASSERT_EQ(sd_raw_init(), 1) << g_console;
    board.reset_card_stats();
    g_console.clear();
}

uint64_t CardTest::commands_total()
{
    uint64_t n = 0;
    for (uint64_t c : board.card_stats().commands)
        n += c;
    return n;
}
