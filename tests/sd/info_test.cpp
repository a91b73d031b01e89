// Card registers: CID and CSD decoding, and when the read fails.
#include <cstring>

#include "board/lpc214x.h"
#include "card_fixture.h"
#include "sd_raw.h"

namespace {

using Info = CardTest;

std::vector<uint8_t> cid(uint8_t mid, const char* oid, const char* pnm, uint8_t prv, uint32_t psn, uint8_t b13,
                         uint8_t b14)
{
    std::vector<uint8_t> v(16, 0);
    v[0] = mid;
    v[1] = uint8_t(oid[0]);
    v[2] = uint8_t(oid[1]);
    for (int i = 0; i < 5; i++)
        v[3 + i] = uint8_t(pnm[i]);
    v[8] = prv;
    v[9] = uint8_t(psn >> 24);
    v[10] = uint8_t(psn >> 16);
    v[11] = uint8_t(psn >> 8);
    v[12] = uint8_t(psn);
    v[13] = b13;
    v[14] = b14;
    v[15] = 0x01;
    return v;
}

// CSD version 1.0 with the fields the decoder reads; the other bits set to
// show that they are masked off
std::vector<uint8_t> csd(unsigned read_bl_len, unsigned c_size, unsigned c_size_mult, uint8_t byte14)
{
    std::vector<uint8_t> v(16, 0);
    v[0] = 0x00;
    v[4] = 0x5B;
    v[5] = uint8_t(0xF0 | read_bl_len);
    v[6] = uint8_t(0xFC | (c_size >> 10));
    v[7] = uint8_t(c_size >> 2);
    v[8] = uint8_t((c_size & 3) << 6 | 0x3F);
    v[9] = uint8_t(0xFC | (c_size_mult >> 1));
    v[10] = uint8_t((c_size_mult & 1) << 7 | 0x7F);
    v[14] = byte14;
    v[15] = 0x01;
    return v;
}

// CSD version 2.0 with C_SIZE set; the bits around it set to show that they are masked off
std::vector<uint8_t> csd2(uint32_t c_size, uint8_t byte14)
{
    std::vector<uint8_t> v(16, 0xFF);
    v[0] = 0x40 | 0x3F;
    v[5] = 0x59; // READ_BL_LEN 9, not used in 2.0
    v[7] = uint8_t(0xC0 | (c_size >> 16));
    v[8] = uint8_t(c_size >> 8);
    v[9] = uint8_t(c_size);
    v[14] = byte14;
    return v;
}

std::vector<uint8_t> with_structure(std::vector<uint8_t> csd, unsigned structure)
{
    csd[0] = uint8_t((csd[0] & 0x3F) | structure << 6);
    return csd;
}

struct InfoRow {
    const char* name;
    std::vector<uint8_t> cid, csd;
    uint8_t year, month;
    uint32_t serial;
    uint32_t capacity;
    uint8_t copy, wp, wp_temp, format;
    uint32_t blocks;
    sim::CardKind kind = sim::CardKind::automatic; // the card the registers are put into
};

std::ostream& operator<<(std::ostream& os, const InfoRow& r) { return os << r.name; }

class InfoCases : public CardTest, public ::testing::WithParamInterface<InfoRow> {
protected:
    InfoCases() : CardTest(card_of(GetParam().kind)) {}
};

TEST_P(InfoCases, Decodes)
{
    const InfoRow& r = GetParam();
    start_card();
    board.card_cid() = r.cid;
    board.card_csd() = r.csd;
    sd_raw_info info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    EXPECT_EQ(info.manufacturer, r.cid[0]);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.oem)), std::string(r.cid.begin() + 1, r.cid.begin() + 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.product)),
              std::string(r.cid.begin() + 3, r.cid.begin() + 8));
    EXPECT_EQ(info.oem[2], 0);
    EXPECT_EQ(info.product[5], 0);
    EXPECT_EQ(info.revision, r.cid[8]);
    EXPECT_EQ(info.serial, r.serial);
    EXPECT_EQ(info.manufacturing_year, r.year);
    EXPECT_EQ(info.manufacturing_month, r.month);
    EXPECT_EQ(info.capacity, r.capacity);
    EXPECT_EQ(info.flag_copy, r.copy);
    EXPECT_EQ(info.flag_write_protect, r.wp);
    EXPECT_EQ(info.flag_write_protect_temp, r.wp_temp);
    EXPECT_EQ(info.format, r.format);
    EXPECT_EQ(info.blocks, r.blocks);
    EXPECT_TRUE(cs_high());
    EXPECT_EQ(commands(10), 1u);
    EXPECT_EQ(commands(9), 1u);
}

const InfoRow kInfoRows[] = {
    {"one_gib", cid(0x03, "SD", "SU01G", 0x80, 0x12345678, 0x01, 0x2A), csd(9, 4095, 7, 0x40), 0x12, 10, 0x12345678,
     1u << 30, 1, 0, 0, 0, 1u << 21},
    {"reserved_year_nibble_ignored", cid(0x1B, "SM", "00000", 0x10, 0xFFFFFFFF, 0xF1, 0x2A), csd(9, 4095, 7, 0x00),
     0x12, 10, 0xFFFFFFFF, 1u << 30, 0, 0, 0, 0, 1u << 21},
    // 32 bits of bytes hold no 4 GiB: as much as they do, and the blocks
    {"four_gib_saturates", cid(0x27, "PH", "SD04G", 0x21, 1, 0x00, 0xC1), csd(11, 4095, 7, 0x30), 0x0C, 1, 1,
     0xFFFFFFFF, 0, 1, 1, 0, 1u << 23},
    {"smallest", cid(0x01, "AB", "CDEFG", 0x00, 0, 0x00, 0x0C), csd(0, 0, 0, 0x0C), 0x00, 12, 0, 4, 0, 0, 0, 3, 0},
    {"two_gib", cid(0x02, "TM", "SD02G", 0x99, 0x80000000, 0x00, 0xA7), csd(10, 4095, 7, 0x44), 0x0A, 7,
     0x80000000, 1u << 31, 1, 0, 0, 1, 1u << 22},
    {"128_mib_odd_fields", cid(0x00, "\x01\x7F", "abcde", 0x01, 0x00C0FFEE, 0x0F, 0xF9), csd(9, 1953, 5, 0x78),
     0xFF, 9, 0x00C0FFEE, 1954u * 128 * 512, 1, 1, 1, 2, 1954u * 128},
    // version 2.0: (C_SIZE + 1) x 512 KiB
    {"v2_one_gib", cid(0x03, "SD", "SC01G", 0x80, 7, 0x01, 0x8A), csd2(2047, 0x40), 0x18, 10, 7, 1u << 30, 1, 0, 0,
     0, 1u << 21, sim::CardKind::sdhc},
    {"v2_thirty_two_gib", cid(0x03, "SD", "SC32G", 0x80, 7, 0x01, 0x8A), csd2(65535, 0x34), 0x18, 10, 7,
     0xFFFFFFFF, 0, 1, 1, 1, 1u << 26, sim::CardKind::sdhc},
    {"v2_smallest", cid(0x03, "SD", "SC32G", 0x80, 7, 0x01, 0x8A), csd2(0, 0x0C), 0x18, 10, 7, 512u << 10, 0, 0, 0,
     3, 1024, sim::CardKind::sdhc},
    {"v2_largest_c_size", cid(0x03, "SD", "SC32G", 0x80, 7, 0x01, 0x8A), csd2(0x3FFFFF, 0x08), 0x18, 10, 7,
     0xFFFFFFFF, 0, 0, 0, 2, 0xFFFFFFFF, sim::CardKind::sdhc},
    {"v2_on_an_sdv2_card", cid(0x03, "SD", "SC02G", 0x80, 7, 0x01, 0x8A), csd2(4095, 0x00), 0x18, 10, 7,
     0x80000000, 0, 0, 0, 0, 1u << 22, sim::CardKind::sdv2},
    // an old card is an MMC card or an SD 1.x one: whatever its structure
    // field says, the layout is version 1
    {"old_card_structure_1_is_version_1", cid(0x27, "PH", "SD01G", 0x21, 1, 0x00, 0xC1),
     with_structure(csd(9, 4095, 7, 0x00), 1), 0x0C, 1, 1, 1u << 30, 0, 0, 0, 0, 1u << 21, sim::CardKind::sdv1},
    // structures 2 and 3 are not defined for SD cards: no capacity
    {"sd_structure_3_has_no_capacity", cid(0x03, "SD", "SC01G", 0x80, 7, 0x01, 0x8A),
     with_structure(csd2(2047, 0x00), 3), 0x18, 10, 7, 0, 0, 0, 0, 0, 0, sim::CardKind::sdhc},
};

INSTANTIATE_TEST_SUITE_P(Table, InfoCases, ::testing::ValuesIn(kInfoRows),
                         [](const ::testing::TestParamInfo<InfoRow>& i) { return std::string(i.param.name); });

// an MMC's CID: six characters of name, the serial a byte later, and one
// byte of date with the year from 1997; its CSD structures 1 and 2 are 1.x
TEST(InfoMmc, DecodesTheMmcLayout)
{
    struct Row {
        uint8_t date;
        uint8_t year, month;
    } rows[] = {{0x6B, 8, 6}, {0xC3, 0, 12}, {0x10, 0, 1}};
    for (const Row& r : rows) {
        CardTest::Fixture t(card_of(sim::CardKind::mmc));
        t.start_card();
        std::vector<uint8_t> c = {0x15, 0x01, 0x00, 'M', 'M', 'C', '0', '2', 'G', 0x42, 0xDE, 0xAD, 0xBE, 0xEF,
                                  r.date, 0x01};
        t.board.card_cid() = c;
        t.board.card_csd() = with_structure(csd(9, 4095, 7, 0x00), 2);
        sd_raw_info info;
        ASSERT_EQ(sd_raw_get_info(&info), 1);
        EXPECT_EQ(info.kind, SD_RAW_CARD_MMC);
        EXPECT_EQ(info.manufacturer, 0x15);
        EXPECT_STREQ(reinterpret_cast<char*>(info.product), "MMC02G");
        EXPECT_EQ(info.revision, 0x42);
        EXPECT_EQ(info.serial, 0xDEADBEEFu);
        EXPECT_EQ(info.manufacturing_year, r.year) << int(r.date);
        EXPECT_EQ(info.manufacturing_month, r.month) << int(r.date);
        EXPECT_EQ(info.capacity, 1u << 30);
    }
}

// some cards send a 0x00 before the register's start token
TEST(InfoQuirks, ZeroBeforeTheTokenIsSkipped)
{
    for (sim::CardKind kind : {sim::CardKind::sdv1, sim::CardKind::sdhc, sim::CardKind::mmc}) {
        CardTest::Fixture t(card_of(kind));
        sim::CardTiming timing;
        timing.zero_before_token = true;
        t.board.set_card_timing(timing);
        ASSERT_EQ(sd_raw_init(), 1) << g_console << sim::card_kind_name(kind);
        sd_raw_info info;
        ASSERT_EQ(sd_raw_get_info(&info), 1) << sim::card_kind_name(kind);
        EXPECT_EQ(info.capacity, 1u << 30) << sim::card_kind_name(kind);
    }
}

TEST_F(Info, NullInfoTouchesNothing)
{
    start_card();
    BusLog log;
    EXPECT_EQ(sd_raw_get_info(nullptr), 0);
    EXPECT_TRUE(log.all().empty());
}

TEST_F(Info, NoCardLeavesInfoAsItWas)
{
    start_card();
    board.set_card_present(false);
    sd_raw_info info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(sd_raw_get_info(&info), 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_TRUE(std::all_of(p, p + sizeof info, [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(board.card_stats().spi_bytes, 0u);
}

TEST_F(Info, CardNotStartedGivesZeroAndAClearedInfo)
{
    // the link set up as sd_raw_init leaves it, but the card fresh from power-on
    board.write32(S0SPCCR_ADDR, 60);
    board.write32(S0SPCR_ADDR, 0x38);
    board.write32(IO0SET_ADDR, 0x80);
    sd_raw_info info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(sd_raw_get_info(&info), 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_TRUE(std::all_of(p, p + sizeof info, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(cs_high());
    EXPECT_EQ(commands(9), 0u);
}

TEST_F(Info, LeavesTheCacheAlone)
{
    fill_pattern(0, 512);
    start_card();
    const uint8_t data[2] = {9, 9};
    ASSERT_EQ(sd_raw_write(20, data, 2), 1);
    sd_raw_info info;
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    // the card's own registers for its size: the model's 1 GiB card
    EXPECT_EQ(info.capacity, 1u << 30);
    EXPECT_EQ(commands(17) + commands(24), 0u);
    ASSERT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(raw(20, 2), std::vector<uint8_t>(data, data + 2));
}

} // namespace
