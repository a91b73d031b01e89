// The port's block moves (sd_port.h), which run back to back on SPI0 with
// the CRC worked out between bytes: each moves exactly its bytes, no more
// and none dropped, stores nothing past its buffer and returns the CRC16 of
// what went by, at every length the driver uses and at the loops' edges.
#include <cstring>

#include "board/lpc214x.h"
#include "card_fixture.h"
#include "sd_port.h"
#include "sim/sd_card.h"

namespace {

class Port : public CardTest {
protected:
    Port() : CardTest(card_of(sim::CardKind::sdhc)) {}
    uint64_t wire_bytes() { return board.card_stats().spi_bytes; }
};

const uint16_t kLengths[] = {0, 1, 2, 3, 6, 16, 511, 512};

TEST_F(Port, SendBlockClocksOutEachByteOnceAndReturnsItsCrc)
{
    start_card();
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 37 + 11);
    sd_port_deselect(); // the card ignores what goes by
    for (uint16_t n : kLengths) {
        SCOPED_TRACE(n);
        BusLog log;
        uint64_t before = wire_bytes();
        uint16_t crc = sd_port_send_block(data.data(), n);
        EXPECT_EQ(log.spi_out(), std::vector<uint8_t>(data.begin(), data.begin() + n));
        EXPECT_EQ(wire_bytes() - before, n) << "a byte written while the last was on the wire is lost";
        EXPECT_EQ(crc, sim::sd_crc16(data.data(), n));
    }
}

// a block read by hand, taken in pieces of every length: together they are
// the block and its CRC as the card sent them
TEST_F(Port, ReceiveBlockTakesExactlyItsBytesWhateverTheLength)
{
    fill_pattern(5 * 512, 512);
    start_card();
    sd_port_select();
    while (sd_port_receive() != 0xFF) {
    }
    uint8_t frame[6] = {0x40 | 17, 0, 0, 0, 5, 0};
    frame[5] = uint8_t(sim::sd_crc7(frame, 5) << 1 | 1);
    sd_port_send_block(frame, 6);
    uint8_t r1 = 0xFF;
    for (int i = 0; i < 10 && (r1 & 0x80); i++)
        r1 = sd_port_receive();
    ASSERT_EQ(r1, 0);
    uint32_t start = sd_port_micros();
    uint8_t token;
    while ((token = sd_port_receive()) == 0xFF)
        ASSERT_LT(sd_port_micros() - start, 100000u);
    ASSERT_EQ(token, 0xFE);

    const uint16_t pieces[] = {1, 2, 3, 6, 16, 0, 484, 2}; // 512 data bytes, then the CRC
    std::vector<uint8_t> got;
    for (uint16_t n : pieces) {
        SCOPED_TRACE(n);
        uint8_t buffer[520];
        std::memset(buffer, 0xA5, sizeof buffer);
        BusLog log;
        uint64_t before = wire_bytes();
        uint16_t crc = sd_port_receive_block(buffer, n);
        EXPECT_EQ(log.spi_out(), std::vector<uint8_t>(n, 0xFF));
        EXPECT_EQ(wire_bytes() - before, n);
        EXPECT_EQ(crc, sim::sd_crc16(buffer, n));
        for (size_t i = n; i < sizeof buffer; i++)
            ASSERT_EQ(buffer[i], 0xA5) << "stored past its length at " << i;
        got.insert(got.end(), buffer, buffer + n);
    }
    sd_port_deselect();
    sd_port_receive();

    std::vector<uint8_t> block = raw(5 * 512, 512);
    uint16_t sum = sim::sd_crc16(block.data(), 512);
    block.push_back(uint8_t(sum >> 8));
    block.push_back(uint8_t(sum));
    EXPECT_EQ(got, block);
}

} // namespace
