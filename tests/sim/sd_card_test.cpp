// The SD card on SPI0, command by command, as the firmware's link clocks it.
#include "tests/sim/harness.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace simtest;

namespace {

class CardTest : public BoardTest {
protected:
    explicit CardTest(sim::BoardOptions o = sim::BoardOptions()) : BoardTest(o) {}
    void SetUp() override {
        prepare();
        wake();
    }
    void prepare() {
        initialize();
        deselect();
        wr(S0SPCCR_ADDR, 150);
        wr(S0SPCR_ADDR, 0x38);
    }
    // the clocks with chip select high that a card needs after power-on
    void wake(int bytes = 10) {
        for (int i = 0; i < bytes; i++) xfer(0xFF);
    }
    uint8_t xfer(uint8_t b) {
        wr(S0SPDR_ADDR, b);
        while (!(rd(S0SPSR_ADDR) & SPSR_SPIF)) {
        }
        return uint8_t(rd(S0SPDR_ADDR));
    }
    void select() { wr(IO0CLR_ADDR, SD_CS); }
    void deselect() { wr(IO0SET_ADDR, SD_CS); }
    // fill byte, frame, up to 10 polls; *poll gets the poll the R1 came in (0: none)
    uint8_t cmd(uint8_t c, uint32_t arg, int* poll = nullptr, uint8_t crc = 0) {
        xfer(0xFF);
        xfer(uint8_t(0x40 | c));
        for (int s = 24; s >= 0; s -= 8) xfer(uint8_t(arg >> s));
        xfer(crc ? crc : (c == 0 ? 0x95 : 0xFF));
        for (int i = 1; i <= 10; i++) {
            uint8_t r = xfer(0xFF);
            if (r != 0xFF) {
                if (poll) *poll = i;
                return r;
            }
        }
        if (poll) *poll = 0;
        return 0xFF;
    }
    void start() {
        select();
        ASSERT_EQ(cmd(0, 0), 1);
        int tries = 0;
        while (cmd(1, 0) & 1) ASSERT_LT(++tries, 100);
        ASSERT_EQ(cmd(16, 512), 0);
        deselect();
        wr(S0SPCCR_ADDR, 60);
    }
    // bytes until the first that is not 0xFF; *waited counts the 0xFF before it
    uint8_t token(int* waited = nullptr, int limit = 1000) {
        for (int i = 0; i < limit; i++) {
            uint8_t b = xfer(0xFF);
            if (b != 0xFF) {
                if (waited) *waited = i;
                return b;
            }
        }
        return 0xFF;
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < n; i++) v.push_back(xfer(0xFF));
        return v;
    }
    std::vector<uint8_t> read_block(uint32_t addr) {
        select();
        EXPECT_EQ(cmd(17, addr), 0);
        EXPECT_EQ(token(), 0xFE);
        std::vector<uint8_t> v = bytes(512);
        bytes(2);
        deselect();
        xfer(0xFF);
        return v;
    }
    // a block write; returns the data response token, *busy the 0x00 bytes after it
    uint8_t write_block(uint32_t addr, const std::vector<uint8_t>& data, int* busy = nullptr,
                        sim::Tick* busy_for = nullptr) {
        select();
        EXPECT_EQ(cmd(24, addr), 0);
        xfer(0xFF); // a token right after R1 would be lost
        xfer(0xFE);
        for (uint8_t b : data) xfer(b);
        xfer(0xFF);
        xfer(0xFF);
        uint8_t resp = xfer(0xFF);
        int n = 0;
        sim::Tick t0 = board.now();
        while (xfer(0xFF) != 0xFF && n < 50000) n++;
        if (busy) *busy = n;
        if (busy_for) *busy_for = board.now() - t0;
        deselect();
        xfer(0xFF);
        return resp;
    }
    static std::vector<uint8_t> pattern(uint8_t seed) {
        std::vector<uint8_t> v(512);
        for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(seed + i * 7);
        return v;
    }
};

class Card : public CardTest {};

TEST_F(Card, UntilCmd0TheCardIsInSdModeAndSilent) {
    select();
    EXPECT_EQ(cmd(10, 0), 0xFF);
    EXPECT_EQ(cmd(1, 0), 0xFF);
    EXPECT_EQ(cmd(0, 0, nullptr, 0x01), 0xFF) << "CMD0 with a bad CRC";
    int poll = 0;
    EXPECT_EQ(cmd(0, 0, &poll), 0x01);
    EXPECT_EQ(poll, 2) << "one byte of 0xFF (NCR) before R1";
    EXPECT_TRUE(board.impl().card.spi_mode());
    EXPECT_EQ(board.card_stats().commands[0], 2u);
    EXPECT_EQ(board.card_stats().commands[10], 1u);
}

TEST_F(Card, AfterPowerOnItNeedsItsWakeUpClocks) {
    board.reset();
    prepare();
    wake(9);
    select();
    EXPECT_EQ(cmd(0, 0), 0xFF) << "72 clocks are not enough";
    deselect();
    wake(1);
    select();
    EXPECT_EQ(cmd(0, 0), 0x01);
    board.set_card_present(false);
    board.set_card_present(true);
    EXPECT_EQ(cmd(0, 0), 0xFF) << "a card put back is powered on again";
}

TEST_F(Card, IdleCardRejectsAllButStartUpCommands) {
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    for (uint8_t c : {16, 17, 24, 9, 10, 8}) EXPECT_EQ(cmd(c, c == 16 ? 512 : 0), 0x05) << int(c);
    EXPECT_EQ(cmd(58, 0), 0x01);
    EXPECT_EQ(bytes(4), (std::vector<uint8_t>{0x00, 0xFF, 0x80, 0x00})) << "OCR, not powered up";
}

TEST_F(Card, Cmd1IsIdleThreeTimesThenReady) {
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    std::vector<int> r;
    for (int i = 0; i < 5; i++) r.push_back(cmd(1, 0));
    EXPECT_EQ(r, (std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_TRUE(board.impl().card.ready());
    EXPECT_EQ(cmd(0, 0), 1) << "CMD0 sends a ready card back to idle";
    EXPECT_EQ(cmd(1, 0), 1);
}

TEST_F(Card, AppCommand41StartsTheCardToo) {
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    int tries = 0;
    while (true) {
        ASSERT_EQ(cmd(55, 0), 1);
        if (cmd(41, 0) == 0) break;
        ASSERT_LT(++tries, 10);
    }
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(cmd(41, 0), 0x04) << "without CMD55, 41 is no command";
}

TEST_F(Card, BlockLengthOnly512) {
    start();
    select();
    EXPECT_EQ(cmd(16, 512), 0x00);
    EXPECT_EQ(cmd(16, 100), 0x40);
    EXPECT_EQ(cmd(63, 0), 0x04);
}

TEST_F(Card, ReadSendsTokenBlockAndCrc) {
    std::vector<uint8_t> data = pattern(3);
    ASSERT_TRUE(board.card_write_raw(512 * 77, data.data(), data.size()));
    start();
    select();
    EXPECT_EQ(cmd(17, 512 * 77), 0x00);
    sim::Tick t0 = board.now();
    EXPECT_EQ(token(), 0xFE);
    // 0.5 ms after R1: the token comes in the first byte clocked after that
    sim::Tick byte = 8 * 60 * 5; // at 800 kHz
    // (the card counts from the byte its R1 went out in)
    EXPECT_GE(board.now() - t0, sim::CardTiming::kMs / 2 - byte);
    EXPECT_LE(board.now() - t0, sim::CardTiming::kMs / 2 + 2 * byte);
    EXPECT_EQ(bytes(512), data);
    std::vector<uint8_t> crc = bytes(2);
    uint16_t want = sim::sd_crc16(data.data(), data.size());
    EXPECT_EQ(crc, (std::vector<uint8_t>{uint8_t(want >> 8), uint8_t(want)}));
    EXPECT_EQ(xfer(0xFF), 0xFF);
    deselect();
    EXPECT_EQ(board.card_stats().blocks_read, 1u);
    EXPECT_EQ(sim::sd_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3) << "CRC-16/XMODEM check value";
}

TEST_F(Card, AddressesOffTheBlockOrPastTheCardAreAddressErrors) {
    start();
    select();
    uint32_t last = uint32_t(board.card_size() - 512);
    EXPECT_EQ(cmd(17, 100), 0x20);
    EXPECT_EQ(cmd(24, 513), 0x20);
    EXPECT_EQ(cmd(17, last + 512), 0x20);
    EXPECT_EQ(cmd(24, last + 512), 0x20);
    EXPECT_EQ(cmd(17, last), 0x00);
    deselect();
}

TEST_F(Card, WriteAnswersTokenThenBusyThenIdle) {
    start();
    std::vector<uint8_t> data = pattern(9);
    sim::Tick busy = 0;
    EXPECT_EQ(write_block(512 * 5, data, nullptr, &busy), 0x05);
    EXPECT_GE(busy, sim::CardTiming::kMs - 8 * 60 * 5) << "1 ms to program a block";
    EXPECT_LE(busy, sim::CardTiming::kMs + 2 * 8 * 60 * 5);
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(board.card_read_raw(512 * 5, back.data(), back.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(read_block(512 * 5), data);
    EXPECT_EQ(board.card_stats().blocks_written, 1u);
    EXPECT_EQ(board.card_stats().commands[24], 1u);
}

TEST_F(Card, ChipSelectHighEndsATransaction) {
    start();
    select();
    ASSERT_EQ(cmd(17, 0), 0x00);
    bytes(100);
    deselect();
    EXPECT_EQ(bytes(4), std::vector<uint8_t>(4, 0xFF)) << "MISO is released";
    select();
    EXPECT_EQ(xfer(0xFF), 0xFF) << "the rest of the block is gone";
    EXPECT_EQ(cmd(16, 512), 0x00) << "and the card takes commands";
    deselect();
}

TEST_F(Card, CidAndCsdComeAsDataBlocks) {
    start();
    for (uint8_t c : {9, 10}) {
        select();
        ASSERT_EQ(cmd(c, 0), 0x00);
        ASSERT_EQ(token(), 0xFE);
        std::vector<uint8_t> reg = bytes(16);
        bytes(2);
        deselect();
        EXPECT_EQ(reg, c == 9 ? board.card_csd() : board.card_cid());
        EXPECT_EQ(reg[15], uint8_t(sim::sd_crc7(reg.data(), 15) << 1 | 1));
    }
    const std::vector<uint8_t>& cid = board.card_cid();
    EXPECT_EQ(std::string(cid.begin() + 1, cid.begin() + 3), "VB");
    EXPECT_EQ(std::string(cid.begin() + 3, cid.begin() + 8), "VSD01");
    EXPECT_EQ(uint8_t(cid[13] << 4 | cid[14] >> 4), 24) << "year since 2000";
    EXPECT_EQ(cid[14] & 0x0F, 6);
    EXPECT_EQ(board.card_csd()[0] >> 6, 0) << "CSD version 1.0";
}

TEST_F(Card, RegistersAreTheTestsToChange) {
    board.card_cid()[0] = 0x42;
    start();
    select();
    ASSERT_EQ(cmd(10, 0), 0x00);
    ASSERT_EQ(token(), 0xFE);
    EXPECT_EQ(xfer(0xFF), 0x42);
}

struct SpiModeCase {
    uint32_t spcr;
    bool card_follows;
};

class CardSpiMode : public CardTest, public ::testing::WithParamInterface<SpiModeCase> {};

TEST_P(CardSpiMode, OnlyModesZeroAndThreeMostSignificantBitFirstReachTheCard) {
    wr(S0SPCR_ADDR, GetParam().spcr);
    select();
    uint8_t r = cmd(0, 0);
    if (GetParam().card_follows) EXPECT_EQ(r, 0x01);
    else EXPECT_NE(r, 0x01);
    EXPECT_EQ(board.impl().card.spi_mode(), GetParam().card_follows);
}

INSTANTIATE_TEST_SUITE_P(Modes, CardSpiMode,
                         ::testing::Values(SpiModeCase{0x38, true}, SpiModeCase{0x20, true}, SpiModeCase{0x28, false},
                                           SpiModeCase{0x30, false}, SpiModeCase{0x78, false}));

TEST_F(Card, SpiPinsMustHaveTheirFunction) {
    wr(PINSEL0_ADDR, rd(PINSEL0_ADDR) & ~alt1(SPI_SCK_PIN)); // SCK0 back to GPIO
    select();
    EXPECT_EQ(cmd(0, 0), 0xFF);
    EXPECT_EQ(board.card_stats().commands[0], 0u);
    EXPECT_GT(board.card_stats().spi_bytes, 0u) << "the SPI block still clocks";
}

// capacity the way the firmware decodes a version 1.0 CSD
uint64_t capacity_of(const std::vector<uint8_t>& csd) {
    unsigned bl = csd[5] & 0x0F;
    unsigned c_size = ((csd[6] & 0x03u) << 10 | unsigned(csd[7]) << 2 | csd[8] >> 6) + 1;
    unsigned mult = (csd[9] & 0x03u) << 1 | csd[10] >> 7;
    return uint64_t(c_size) << (mult + bl + 2);
}

struct SizeCase {
    uint64_t bytes;
    uint64_t capacity;
    unsigned read_bl_len;
};

class CsdSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CsdSize, CapacityEncodesTheImageSize) {
    sim::BoardOptions o;
    o.card_bytes = GetParam().bytes;
    sim::Board b(o);
    EXPECT_EQ(b.card_size(), GetParam().bytes & ~511ull);
    EXPECT_EQ(capacity_of(b.card_csd()), GetParam().capacity);
    EXPECT_EQ(b.card_csd()[5] & 0x0F, GetParam().read_bl_len);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CsdSize,
                         ::testing::Values(SizeCase{1ull << 30, 1ull << 30, 9}, SizeCase{2ull << 30, 2ull << 30, 10},
                                           SizeCase{3ull << 29, 3ull << 29, 10}, SizeCase{64ull << 20, 64ull << 20, 9},
                                           SizeCase{32ull << 20, 32ull << 20, 9}, SizeCase{512 * 1000, 512 * 1000, 9},
                                           SizeCase{4096 * 512 + 4096, 4096 * 512 + 4096, 9},
                                           SizeCase{4097 * 2048, 8ull << 20, 9},
                                           SizeCase{1000000000ull, 999817216ull, 9}));

// ---- faults and timing -----------------------------------------------------------------

class CardFaults : public CardTest {};

TEST_F(CardFaults, NeverAnswers) {
    board.set_card_fault(sim::CardFault::never_answers);
    select();
    for (int i = 0; i < 3; i++) EXPECT_EQ(cmd(0, 0), 0xFF);
    EXPECT_EQ(board.card_stats().commands[0], 3u) << "frames are still counted";
}

TEST_F(CardFaults, StaysIdle) {
    board.set_card_fault(sim::CardFault::stays_idle);
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    for (int i = 0; i < 50; i++) ASSERT_EQ(cmd(1, 0), 1);
}

TEST_F(CardFaults, Cmd1Illegal) {
    board.set_card_fault(sim::CardFault::cmd1_illegal);
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    EXPECT_EQ(cmd(1, 0), 0x05);
    for (int i = 0; i < 3; i++) cmd(1, 0);
    EXPECT_EQ(cmd(1, 0), 0x04);
}

TEST_F(CardFaults, RejectsBlockLength) {
    board.set_card_fault(sim::CardFault::rejects_blocklen);
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    while (cmd(1, 0) & 1) {
    }
    EXPECT_EQ(cmd(16, 512), 0x40);
}

TEST_F(CardFaults, ReadFaults) {
    start();
    board.set_card_fault(sim::CardFault::read_error_token);
    select();
    EXPECT_EQ(cmd(17, 0), 0x00);
    EXPECT_EQ(token(), 0x04) << "data error token: card ECC failed";
    deselect();
    board.set_card_fault(sim::CardFault::read_never_starts);
    select();
    EXPECT_EQ(cmd(17, 0), 0x00);
    EXPECT_EQ(token(nullptr, 2000), 0xFF);
    deselect();
    board.set_card_fault(sim::CardFault::rejects_read_cmd);
    select();
    EXPECT_EQ(cmd(17, 0), 0x40);
    deselect();
    EXPECT_EQ(board.card_stats().blocks_read, 0u);
}

TEST_F(CardFaults, WriteFaultsLeaveTheMediumAlone) {
    start();
    std::vector<uint8_t> data = pattern(1);
    int busy = -1;
    sim::Tick busy_for = 0;
    board.set_card_fault(sim::CardFault::write_rejected);
    EXPECT_EQ(write_block(0, data, &busy, &busy_for), 0x0D);
    EXPECT_GE(busy_for, sim::CardTiming::kMs - 8 * 60 * 5);
    board.set_card_fault(sim::CardFault::write_busy_forever);
    EXPECT_EQ(write_block(0, data, &busy), 0x05);
    EXPECT_EQ(busy, 50000);
    board.set_card_fault(sim::CardFault::none);
    select();
    EXPECT_EQ(xfer(0xFF), 0x00) << "still busy after being deselected";
    deselect();
    board.reset();
    SetUp();
    start();
    board.set_card_fault(sim::CardFault::rejects_write_cmd);
    select();
    EXPECT_EQ(cmd(24, 0), 0x40);
    deselect();
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(board.card_read_raw(0, back.data(), back.size()));
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(board.card_stats().blocks_written, 0u);
}

// ---- as strict as a real card ---------------------------------------------------
class Strict : public CardTest {
protected:
    static constexpr sim::Tick kMs = sim::CardTiming::kMs;
    uint8_t crc_of(uint8_t c, uint32_t arg) {
        uint8_t f[5] = {uint8_t(0x40 | c), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8), uint8_t(arg)};
        return uint8_t(sim::sd_crc7(f, 5) << 1 | 1);
    }
    void frame(uint8_t c, uint32_t arg) {
        xfer(uint8_t(0x40 | c));
        for (int s = 24; s >= 0; s -= 8) xfer(uint8_t(arg >> s));
        xfer(crc_of(c, arg));
    }
    // the block after its token, with its CRC16 (or a damaged one); the data response
    uint8_t send_block(uint8_t token, const std::vector<uint8_t>& data, bool bad_crc = false) {
        xfer(token);
        for (uint8_t b : data) xfer(b);
        uint16_t crc = sim::sd_crc16(data.data(), data.size());
        if (bad_crc) crc ^= 1;
        xfer(uint8_t(crc >> 8));
        xfer(uint8_t(crc));
        return xfer(0xFF);
    }
    void wait_idle() {
        for (int i = 0; i < 100000 && xfer(0xFF) != 0xFF; i++) {
        }
    }
    std::vector<uint8_t> medium(uint64_t at) {
        std::vector<uint8_t> v(512);
        EXPECT_TRUE(board.card_read_raw(at, v.data(), v.size()));
        return v;
    }
};

TEST_F(Strict, BusyGoesOnDeselectedAndACommandMeanwhileIsNotTaken) {
    start();
    select();
    ASSERT_EQ(cmd(24, 0), 0);
    xfer(0xFF);
    ASSERT_EQ(send_block(0xFE, pattern(4)), 0x05);
    deselect();
    EXPECT_EQ(xfer(0xFF), 0xFF) << "deselected, MISO is let go";
    idle_ticks(kMs / 2);
    select();
    EXPECT_EQ(xfer(0xFF), 0x00) << "still programming half a millisecond on";
    frame(13, 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(xfer(0xFF), 0x00) << "no R1: the frame was not taken";
    EXPECT_EQ(board.card_stats().refused_busy, 1u);
    idle_ticks(kMs);
    EXPECT_EQ(xfer(0xFF), 0xFF) << "done";
    EXPECT_EQ(cmd(13, 0), 0x00);
    EXPECT_EQ(xfer(0xFF), 0x00) << "R2: no error";
    EXPECT_EQ(medium(0), pattern(4));
}

TEST_F(Strict, ATokenInTheByteRightAfterTheResponseIsLost) {
    start();
    select();
    ASSERT_EQ(cmd(24, 512), 0);
    EXPECT_EQ(send_block(0xFE, pattern(5)), 0xFF) << "no data response: the block never started";
    EXPECT_EQ(board.card_stats().lost_tokens, 1u);
    EXPECT_EQ(board.card_stats().blocks_written, 0u);
    deselect();
    EXPECT_EQ(medium(512), std::vector<uint8_t>(512, 0));
}

TEST_F(Strict, Cmd13ReportsAProgrammingFailureOnce) {
    start();
    board.set_card_fault(sim::CardFault::program_fails);
    EXPECT_EQ(write_block(1024, pattern(6)), 0x05) << "accepted";
    select();
    EXPECT_EQ(cmd(13, 0), 0x00);
    EXPECT_EQ(xfer(0xFF), 0x04) << "R2: error";
    EXPECT_EQ(cmd(13, 0), 0x00);
    EXPECT_EQ(xfer(0xFF), 0x00) << "reported once";
    deselect();
    EXPECT_EQ(medium(1024), std::vector<uint8_t>(512, 0)) << "not stored";
}

// a medium that stores nothing: an image file on a full disk
class RefusingMedium : public sim::CardMedium {
public:
    uint64_t size() const override { return 1ull << 30; }
    bool read(uint64_t, void* buffer, size_t length) override {
        std::memset(buffer, 0, length);
        return true;
    }
    bool write(uint64_t, const void*, size_t) override { return false; }
};

TEST_F(Strict, ABlockTheMediumCannotStoreIsAProgrammingFailure) {
    ASSERT_TRUE(board.impl().card.attach(std::unique_ptr<sim::CardMedium>(new RefusingMedium)));
    wake();
    start();
    EXPECT_EQ(write_block(1024, pattern(6)), 0x05) << "accepted";
    select();
    EXPECT_EQ(cmd(13, 0), 0x00);
    EXPECT_EQ(xfer(0xFF), 0x04) << "R2: the block was not programmed";
    deselect();
    EXPECT_EQ(board.card_stats().blocks_written, 0u);
    ASSERT_EQ(seen_errors.size(), 1u);
    EXPECT_NE(seen_errors[0].find("writing the image failed at offset 1024"), std::string::npos) << seen_errors[0];
}

TEST_F(Strict, OnceCrcsAreOnFramesAndBlocksAreChecked) {
    start();
    select();
    EXPECT_EQ(cmd(59, 1), 0x00);
    EXPECT_TRUE(board.impl().card.crc_on());
    EXPECT_EQ(cmd(16, 512), 0x08) << "0xFF is no CRC7";
    EXPECT_EQ(cmd(16, 512, nullptr, crc_of(16, 512)), 0x00);
    ASSERT_EQ(cmd(24, 0, nullptr, crc_of(24, 0)), 0x00);
    xfer(0xFF);
    EXPECT_EQ(send_block(0xFE, pattern(7), true) & 0x1F, 0x0B) << "CRC error";
    wait_idle();
    ASSERT_EQ(cmd(24, 0, nullptr, crc_of(24, 0)), 0x00);
    xfer(0xFF);
    EXPECT_EQ(send_block(0xFE, pattern(7)) & 0x1F, 0x05);
    wait_idle();
    deselect();
    EXPECT_EQ(medium(0), pattern(7));
    EXPECT_EQ(board.card_stats().blocks_written, 1u);
    EXPECT_EQ(board.card_stats().crc_errors, 2u);
}

TEST_F(Strict, MultiBlockTransfers) {
    start();
    select();
    EXPECT_EQ(cmd(55, 0), 0x00);
    EXPECT_EQ(cmd(23, 3), 0x00) << "ACMD23: pre-erase three blocks";
    ASSERT_EQ(cmd(25, 4096), 0x00);
    xfer(0xFF);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(send_block(0xFC, pattern(uint8_t(10 + i))), 0x05);
        sim::Tick t0 = board.now();
        wait_idle();
        EXPECT_GE(board.now() - t0 + 8 * 60 * 5, kMs / 5) << "0.2 ms a block";
    }
    xfer(0xFD); // stop token
    xfer(0xFF);
    sim::Tick t0 = board.now();
    EXPECT_EQ(xfer(0xFF), 0x00) << "busy after the stop token";
    wait_idle();
    EXPECT_GE(board.now() - t0 + 2 * 8 * 60 * 5, kMs);
    for (int i = 0; i < 3; i++) EXPECT_EQ(medium(4096 + 512 * i), pattern(uint8_t(10 + i)));
    // read them back as one stream, then stop it in the middle of the next block
    ASSERT_EQ(cmd(18, 4096), 0x00);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(token(nullptr, 5000), 0xFE);
        EXPECT_EQ(bytes(512), pattern(uint8_t(10 + i)));
        bytes(2);
    }
    EXPECT_EQ(token(nullptr, 5000), 0xFE);
    bytes(100);
    frame(12, 0);
    xfer(0xFF); // the stuff byte
    uint8_t r1 = 0xFF;
    for (int i = 0; i < 8 && r1 == 0xFF; i++) r1 = xfer(0xFF);
    EXPECT_EQ(r1, 0x00);
    deselect();
    EXPECT_EQ(board.card_stats().blocks_read, 3u) << "the block cut short does not count";
    EXPECT_EQ(board.card_stats().blocks_written, 3u);
}

TEST_F(Strict, ALateDataResponseComesBitShifted) {
    for (int k : {0, 1, 3, 7}) {
        sim::CardTiming t;
        t.response_shift = k;
        board.set_card_timing(t);
        start();
        select();
        ASSERT_EQ(cmd(24, 0), 0);
        xfer(0xFF);
        uint16_t two = uint16_t(send_block(0xFE, pattern(1)) << 8 | xfer(0xFF));
        // the first three bits of the aligned byte are don't-care; later ones are ones
        uint16_t want = k == 0 ? 0x0500 : uint16_t(((0xFFFF << (16 - k)) | (0xE5u << (8 - k))) & 0xFF00);
        EXPECT_EQ(two & 0xFF00, want) << k;
        wait_idle();
        deselect();
    }
}

TEST_F(Strict, IdentificationFasterThan400kHzIsReported) {
    select();
    ASSERT_EQ(cmd(0, 0), 0x01);
    wr(S0SPCCR_ADDR, 8); // 6 MHz before the card is ready
    cmd(1, 0);
    ASSERT_EQ(seen_errors.size(), 1u);
    EXPECT_NE(seen_errors[0].find("identification runs at 400 kHz or less"), std::string::npos) << seen_errors[0];
}

TEST(StrictTiming, DelaysBeyondWhatACardMayTakeAreReported) {
    struct Row {
        sim::CardKind kind;
        uint64_t bytes;
        double program_ms, read_ms;
        bool reported;
    } rows[] = {
        {sim::CardKind::sdhc, 1ull << 30, 250, 100, false},
        {sim::CardKind::sdhc, 1ull << 30, 251, 100, true},
        {sim::CardKind::sdhc, 1ull << 30, 1, 101, true},
        {sim::CardKind::sdxc, 64ull << 30, 500, 100, false},
        {sim::CardKind::sdxc, 64ull << 30, 501, 100, true},
    };
    for (const Row& r : rows) {
        sim::BoardOptions o;
        o.card_kind = r.kind;
        o.card_bytes = r.bytes;
        sim::Board b(o);
        std::vector<std::string> errors;
        b.set_error_hook([&errors](const std::string& e) { errors.push_back(e); });
        sim::CardTiming t;
        t.program = sim::Tick(r.program_ms * double(sim::CardTiming::kMs));
        t.read_start = sim::Tick(r.read_ms * double(sim::CardTiming::kMs));
        b.set_card_timing(t);
        EXPECT_EQ(!errors.empty(), r.reported) << sim::card_kind_name(r.kind) << " " << r.program_ms;
    }
}

struct NcrCase {
    int ncr;
    int poll; // 0: outside the window
};

class CardNcr : public CardTest, public ::testing::WithParamInterface<NcrCase> {};

TEST_P(CardNcr, ResponseWindow) {
    sim::CardTiming t;
    t.ncr = GetParam().ncr;
    board.set_card_timing(t);
    select();
    int poll = -1;
    uint8_t r = cmd(0, 0, &poll);
    EXPECT_EQ(poll, GetParam().poll);
    EXPECT_EQ(r, GetParam().poll ? 0x01 : 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Window, CardNcr, ::testing::Values(NcrCase{0, 1}, NcrCase{1, 2}, NcrCase{9, 10}, NcrCase{10, 0}));

TEST_F(CardFaults, IgnoredCmd0s) {
    sim::CardTiming t;
    t.cmd0_ignored = 511;
    board.set_card_timing(t);
    select();
    int answered = 0;
    for (int i = 1; i <= 512 && !answered; i++)
        if (cmd(0, 0) == 1) answered = i;
    EXPECT_EQ(answered, 512);
}

TEST_F(CardFaults, PulledOutAndPutBack) {
    start();
    board.set_card_present(false);
    wr(IO0DIR_ADDR, rd(IO0DIR_ADDR) & ~SD_CS);
    EXPECT_FALSE(rd(IO0PIN_ADDR) & SD_CS);
    wr(IO0DIR_ADDR, rd(IO0DIR_ADDR) | SD_CS);
    select();
    EXPECT_EQ(cmd(16, 512), 0xFF);
    deselect();
    board.set_card_present(true);
    select();
    EXPECT_EQ(cmd(16, 512), 0xFF) << "back in SD mode after power-on";
    deselect();
    wake();
    select();
    EXPECT_EQ(cmd(0, 0), 0x01);
}

// ---- kinds ------------------------------------------------------------------------------

constexpr uint32_t kHcs = 0x40000000u; // ACMD41's high-capacity bit
constexpr uint8_t kCmd8Crc = 0x87;     // CRC byte of CMD8 with 0x1AA

uint8_t cmd8_crc(uint32_t arg) {
    const uint8_t frame[5] = {0x48, uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8), uint8_t(arg)};
    return uint8_t(sim::sd_crc7(frame, 5) << 1 | 1);
}

sim::BoardOptions kind_options(sim::CardKind kind, uint64_t bytes = 1ull << 30) {
    sim::BoardOptions o;
    o.card_kind = kind;
    o.card_bytes = bytes;
    return o;
}

struct KindCase {
    sim::CardKind kind;
    bool answers_cmd8;
    bool app_commands; // CMD55, so ACMD41
    bool block_numbers;
};

std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << sim::card_kind_name(c.kind); }

const KindCase kKinds[] = {
    {sim::CardKind::mmc, false, false, false},
    {sim::CardKind::sdv1, false, true, false},
    {sim::CardKind::sdv2, true, true, false},
    {sim::CardKind::sdhc, true, true, true},
};

class CardKinds : public CardTest, public ::testing::WithParamInterface<KindCase> {
protected:
    CardKinds() : CardTest(kind_options(GetParam().kind)) {}
    // the start each kind takes: CMD8 where it is known, ACMD41 with HCS
    // where CMD55 is, else CMD1
    void start_kind() {
        select();
        ASSERT_EQ(cmd(0, 0), 1);
        if (GetParam().answers_cmd8) {
            ASSERT_EQ(cmd(8, 0x1AA, nullptr, kCmd8Crc), 1);
            bytes(4);
        }
        for (int tries = 0;; tries++) {
            ASSERT_LT(tries, 10);
            uint8_t r = GetParam().app_commands ? (cmd(55, 0), cmd(41, kHcs)) : cmd(1, 0);
            if (r == 0) break;
            ASSERT_EQ(r, 1);
        }
        deselect();
    }
    uint32_t arg_of(uint64_t offset) { return uint32_t(GetParam().block_numbers ? offset / 512 : offset); }
};

TEST_P(CardKinds, IfCondAndAppCommandsAsTheKindKnowsThem) {
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    if (GetParam().answers_cmd8) {
        EXPECT_EQ(cmd(8, 0x1AA, nullptr, kCmd8Crc), 0x01);
        EXPECT_EQ(bytes(4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xAA})) << "R7: voltage and pattern echoed";
        EXPECT_EQ(cmd(8, 0x1AA), 0x09) << "CMD8's CRC is checked";
        EXPECT_EQ(cmd(8, 0x2AA, nullptr, cmd8_crc(0x2AA)),
                  0x01);
        EXPECT_EQ(bytes(4), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0xAA})) << "low voltage range not taken";
    } else {
        EXPECT_EQ(cmd(8, 0x1AA, nullptr, kCmd8Crc), 0x05);
        EXPECT_EQ(xfer(0xFF), 0xFF) << "an R1 alone";
    }
    EXPECT_EQ(cmd(55, 0), GetParam().app_commands ? 0x01 : 0x05);
    EXPECT_EQ(cmd(63, 0), 0x05) << "unknown, idle";
    start_kind();
    select();
    EXPECT_EQ(cmd(63, 0), 0x04) << "unknown, ready";
    EXPECT_EQ(cmd(16, 512), 0x00);
    EXPECT_EQ(cmd(16, 1024), 0x40);
    EXPECT_EQ(cmd(58, 0), 0x00);
    EXPECT_EQ(bytes(4), (std::vector<uint8_t>{uint8_t(GetParam().block_numbers ? 0xC0 : 0x80), 0xFF, 0x80, 0x00}))
        << "power-up done; CCS for block numbers";
    deselect();
    EXPECT_EQ(board.card_kind(), GetParam().kind);
}

TEST_P(CardKinds, BlocksLandWhereTheArgumentSays) {
    start_kind();
    const uint64_t at = 512 * 77;
    std::vector<uint8_t> data = pattern(5);
    ASSERT_EQ(write_block(arg_of(at), data), 0x05);
    EXPECT_EQ(read_block(arg_of(at)), data);
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(board.card_read_raw(at, back.data(), back.size()));
    EXPECT_EQ(back, data);
    // the last block is reachable, the one after it is not
    uint64_t last = board.card_size() - 512;
    select();
    EXPECT_EQ(cmd(17, arg_of(last)), 0x00);
    deselect();
    select();
    EXPECT_EQ(cmd(17, arg_of(last + 512)), 0x20);
    deselect();
    if (GetParam().block_numbers) {
        // a byte offset is a block number 512 times too large
        ASSERT_EQ(write_block(uint32_t(at), pattern(6)), 0x05);
        ASSERT_TRUE(board.card_read_raw(at * 512, back.data(), back.size()));
        EXPECT_EQ(back, pattern(6));
        ASSERT_TRUE(board.card_read_raw(at, back.data(), back.size()));
        EXPECT_EQ(back, data);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& i) { return sim::card_kind_name(i.param.kind); });

// Which starts each kind takes: CMD0, a CMD8 or not, then CMD1 or
// CMD55 + ACMD41 with the argument given, until ready or 10 tries.
struct StartCase {
    sim::CardKind kind;
    bool cmd8;
    bool acmd41;
    uint32_t arg;
    bool ready;
};

std::ostream& operator<<(std::ostream& os, const StartCase& c) {
    return os << sim::card_kind_name(c.kind) << (c.cmd8 ? " CMD8" : "") << (c.acmd41 ? " ACMD41" : " CMD1") << " 0x"
              << std::hex << c.arg;
}

class CardStart : public CardTest, public ::testing::WithParamInterface<StartCase> {
protected:
    CardStart() : CardTest(kind_options(GetParam().kind)) {}
};

TEST_P(CardStart, OnlyTheSequenceARealCardTakesMakesItReady) {
    const StartCase& c = GetParam();
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    if (c.cmd8) {
        cmd(8, 0x1AA, nullptr, kCmd8Crc);
        bytes(4);
    }
    uint8_t r = 0xFF;
    for (int i = 0; i < 10 && r != 0; i++) {
        if (c.acmd41) cmd(55, 0);
        r = cmd(c.acmd41 ? 41 : 1, c.arg);
    }
    EXPECT_EQ(r == 0, c.ready) << "last R1 " << int(r);
    EXPECT_EQ(board.impl().card.ready(), c.ready);
    EXPECT_EQ(cmd(17, 0), c.ready ? 0x00 : 0x05);
}

using K = sim::CardKind;
INSTANTIATE_TEST_SUITE_P(
    Sequences, CardStart,
    ::testing::Values(StartCase{K::mmc, false, false, 0, true}, StartCase{K::mmc, true, true, kHcs, false},
                      StartCase{K::sdv1, false, false, 0, true}, StartCase{K::sdv1, false, true, 0, true},
                      StartCase{K::sdv1, true, true, kHcs, true}, StartCase{K::sdv2, false, false, 0, true},
                      StartCase{K::sdv2, false, true, 0, true}, StartCase{K::sdv2, true, true, kHcs, true},
                      StartCase{K::sdhc, false, false, 0, false}, StartCase{K::sdhc, true, false, 0, false},
                      StartCase{K::sdhc, true, true, 0, false}, StartCase{K::sdhc, false, true, kHcs, false},
                      StartCase{K::sdhc, true, true, kHcs, true}, StartCase{K::sdhc, true, false, kHcs, true}));

// capacity the way a host decodes either CSD version
uint64_t csd_capacity(const std::vector<uint8_t>& csd) {
    if (csd[0] >> 6 == 1) return (uint64_t((csd[7] & 0x3Fu) << 16 | csd[8] << 8 | csd[9]) + 1) * (512 << 10);
    return capacity_of(csd);
}

struct KindSizeCase {
    sim::CardKind asked;
    uint64_t bytes;
    sim::CardKind made;
    unsigned csd_structure;
    uint64_t capacity;
};

class CardKindSize : public ::testing::TestWithParam<KindSizeCase> {};

TEST_P(CardKindSize, KindAndCsdFollowTheSize) {
    const KindSizeCase& c = GetParam();
    sim::Board b(kind_options(c.asked, c.bytes));
    EXPECT_TRUE(b.errors().empty());
    EXPECT_EQ(b.card_kind(), c.made);
    EXPECT_EQ(b.card_csd()[0] >> 6, c.csd_structure);
    EXPECT_EQ(csd_capacity(b.card_csd()), c.capacity);
    EXPECT_EQ(b.card_csd()[15], uint8_t(sim::sd_crc7(b.card_csd().data(), 15) << 1 | 1));
}

constexpr uint64_t GiB = 1ull << 30;
INSTANTIATE_TEST_SUITE_P(
    Sizes, CardKindSize,
    ::testing::Values(KindSizeCase{K::automatic, 1 * GiB, K::sdv1, 0, 1 * GiB},
                      KindSizeCase{K::automatic, 2 * GiB, K::sdv1, 0, 2 * GiB},
                      KindSizeCase{K::automatic, 2 * GiB + (512 << 10), K::sdhc, 1, 2 * GiB + (512 << 10)},
                      KindSizeCase{K::automatic, 4 * GiB, K::sdhc, 1, 4 * GiB},
                      KindSizeCase{K::automatic, 32 * GiB, K::sdhc, 1, 32 * GiB},
                      KindSizeCase{K::automatic, 64 * GiB, K::sdxc, 1, 64 * GiB},
                      KindSizeCase{K::sdxc, 64 * GiB, K::sdxc, 1, 64 * GiB},
                      KindSizeCase{K::sdhc, 64 * GiB, K::sdhc, 1, 64 * GiB},
                      // an MMC's structure 2 is its CSD 1.2: the 1.0 layout
                      KindSizeCase{K::mmc, 1 * GiB, K::mmc, 2, 1 * GiB},
                      KindSizeCase{K::sdv2, 1 * GiB, K::sdv2, 0, 1 * GiB},
                      KindSizeCase{K::sdv2, 4 * GiB, K::sdv2, 0, 4 * GiB},
                      KindSizeCase{K::sdhc, 1 * GiB, K::sdhc, 1, 1 * GiB},
                      KindSizeCase{K::sdhc, 1 * GiB + 1000, K::sdhc, 1, 1 * GiB},
                      KindSizeCase{K::sdhc, 512 << 10, K::sdhc, 1, 512 << 10}));

struct RefusedCase {
    sim::CardKind kind;
    uint64_t bytes;
    const char* says;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << sim::card_kind_name(c.kind) << " " << c.bytes; }

class CardRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CardRefused, NoCardAndTheReason) {
    testing::internal::CaptureStderr();
    sim::Board b(kind_options(GetParam().kind, GetParam().bytes));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(b.errors().size(), 1u);
    EXPECT_NE(b.errors()[0].find(GetParam().says), std::string::npos) << b.errors()[0];
    EXPECT_NE(err.find(GetParam().says), std::string::npos);
    EXPECT_FALSE(b.pin_levels(0) & SD_CS) << "the socket is empty";
    EXPECT_EQ(b.card_size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CardRefused,
    ::testing::Values(RefusedCase{K::automatic, 0, "RAM card: 0 bytes is less than one 512-byte block"},
                      RefusedCase{K::sdhc, 511, "511 bytes is less than one 512-byte block"},
                      RefusedCase{K::sdhc, 256 << 10, "a card of kind sdhc holds at least 512 KiB, not 262144 bytes"},
                      RefusedCase{K::sdv1, 4 * GiB + 512, "a card of kind sdv1 holds at most 4 GiB"},
                      RefusedCase{K::mmc, 32 * GiB, "kind sdhc holds it"}));

TEST(CardAttach, ARefusalWithoutAPlaceForItGoesToTheErrorFunction) {
    std::vector<std::string> errors;
    sim::SdCard card([&errors](const std::string& e) { errors.push_back(e); });
    EXPECT_FALSE(card.attach(sim::make_ram_medium(8 * GiB), K::sdv1));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("sim: a card of kind sdv1 holds at most 4 GiB"), std::string::npos) << errors[0];
    EXPECT_FALSE(card.has_medium());
    EXPECT_TRUE(card.attach(sim::make_ram_medium(8 * GiB)));
    EXPECT_EQ(card.kind(), K::sdhc);
}

TEST(CardImage, AnImageSmallerThanABlockIsRefused) {
    std::string p = ::testing::TempDir() + "vobo_sim_tiny.img";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "tiny", 4), 4);
    ::close(fd);
    sim::BoardOptions o;
    o.card_image = p;
    testing::internal::CaptureStderr();
    sim::Board b(o);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(b.errors().size(), 1u);
    EXPECT_EQ(b.errors()[0], "sim: card image " + p + ": 4 bytes is less than one 512-byte block");
    EXPECT_FALSE(b.pin_levels(0) & SD_CS);
    std::remove(p.c_str());
}

TEST(CardKindNames, EveryKindByItsName) {
    for (const KindCase& c : kKinds) {
        K k = K::automatic;
        EXPECT_TRUE(sim::parse_card_kind(sim::card_kind_name(c.kind), &k));
        EXPECT_EQ(k, c.kind);
    }
    K k = K::sdv2;
    EXPECT_FALSE(sim::parse_card_kind("sduc", &k));
    EXPECT_FALSE(sim::parse_card_kind("auto", &k)) << "automatic is what no choice gives";
    EXPECT_EQ(k, K::sdv2);
}

class SdhcFaults : public CardTest {
protected:
    SdhcFaults() : CardTest(kind_options(K::sdhc)) {}
};

TEST_F(SdhcFaults, CheckPatternOcrAndIdle) {
    select();
    ASSERT_EQ(cmd(0, 0), 1);
    board.set_card_fault(sim::CardFault::bad_check_pattern);
    ASSERT_EQ(cmd(8, 0x1AA, nullptr, kCmd8Crc), 1);
    EXPECT_EQ(bytes(4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xAA ^ 0x5A}));
    board.set_card_fault(sim::CardFault::rejects_ocr);
    EXPECT_EQ(cmd(58, 0), 0x05);
    EXPECT_EQ(xfer(0xFF), 0xFF) << "no OCR after the rejection";
    board.set_card_fault(sim::CardFault::stays_idle);
    for (int i = 0; i < 20; i++) {
        cmd(55, 0);
        ASSERT_EQ(cmd(41, kHcs), 1);
    }
    board.set_card_fault(sim::CardFault::none);
    ASSERT_EQ(cmd(0, 0), 1);
    for (int i = 0; i < 20; i++) {
        cmd(55, 0);
        ASSERT_EQ(cmd(41, kHcs), 1) << "CMD0 forgets the CMD8 before it";
    }
}

// ---- media ----------------------------------------------------------------------------

TEST(CardMedia, RamCardOfAGigabyteAllocatesOnlyWhatIsWritten) {
    sim::BoardOptions o;
    sim::Board b(o);
    ASSERT_EQ(b.card_size(), 1ull << 30);
    std::vector<uint8_t> data(1000, 0xA5), back(1000, 1);
    uint64_t end = b.card_size() - 1000;
    ASSERT_TRUE(b.card_write_raw(end, data.data(), data.size()));
    ASSERT_TRUE(b.card_read_raw(end, back.data(), back.size()));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(b.card_read_raw(12345, back.data(), back.size()));
    EXPECT_EQ(back, std::vector<uint8_t>(1000, 0));
    EXPECT_FALSE(b.card_read_raw(end + 1, back.data(), back.size()));
    EXPECT_FALSE(b.card_write_raw(b.card_size(), data.data(), 1));
}

class ImageCard : public CardTest {
protected:
    static std::string path() { return ::testing::TempDir() + "vobo_sim_card_test.img"; }
    static sim::BoardOptions opts() {
        std::remove(path().c_str());
        sim::BoardOptions o;
        o.card_image = path();
        o.card_bytes = 64ull << 20;
        return o;
    }
    ImageCard() : CardTest(opts()) {}
    ~ImageCard() override { std::remove(path().c_str()); }
};

TEST_F(ImageCard, CreatedSparseAndWrittenThrough) {
    struct stat st;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 64ull << 20);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1ull << 20) << "sparse";
    start();
    std::vector<uint8_t> data = pattern(77);
    ASSERT_EQ(write_block(512 * 1000, data), 0x05);
    int fd = ::open(path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> back(512);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 512 * 1000), 512);
    ::close(fd);
    EXPECT_EQ(back, data);
}

TEST(CardImage, AnExistingImageKeepsItsSize) {
    std::string p = ::testing::TempDir() + "vobo_sim_existing.img";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    uint8_t mark = 0x5A;
    ASSERT_EQ(::pwrite(fd, &mark, 1, 4096), 1);
    ::close(fd);
    sim::BoardOptions o;
    o.card_image = p;
    sim::Board b(o);
    EXPECT_EQ(b.card_size(), 8ull << 20);
    EXPECT_EQ(capacity_of(b.card_csd()), 8ull << 20);
    uint8_t got = 0;
    ASSERT_TRUE(b.card_read_raw(4096, &got, 1));
    EXPECT_EQ(got, 0x5A);
    std::remove(p.c_str());
}

TEST(CardImage, AnImageThatCannotBeOpenedIsReportedAndTheSocketIsEmpty) {
    sim::BoardOptions o;
    o.card_image = "/nonexistent-dir/x.img";
    testing::internal::CaptureStderr();
    sim::Board b(o);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open card image /nonexistent-dir/x.img"), std::string::npos);
    ASSERT_EQ(b.errors().size(), 1u);
    EXPECT_FALSE(b.pin_levels(0) & SD_CS);
}

} // namespace
