// Every kind of card: the start-up each one takes, its failures, where
// blocks land, the registers it reports, and the formatter and a FAT16
// volume on it.
#include <algorithm>
#include <cstring>

#include "board/lpc214x.h"
#include "card_fixture.h"
#include "fat16.h"
#include "partition.h"
#include "sd_raw.h"
#include "sim/sd_card.h"

namespace sim {
// the kind by name in test output
void PrintTo(CardKind kind, std::ostream* os) { *os << card_kind_name(kind); }
} // namespace sim

namespace {

using K = sim::CardKind;
constexpr uint32_t kHcs = 0x40000000u;
constexpr uint64_t GiB = 1ull << 30;

std::vector<Command> start_frames(K kind)
{
    std::vector<Command> f = {{0, 0}, {8, 0x1AA}};
    if (kind == K::mmc) {
        f.push_back({55, 0}); // refused: an MMC
        for (int i = 0; i < 4; i++)
            f.push_back({1, 0});
    } else if (kind == K::sdv1) {
        for (int i = 0; i < 4; i++) {
            f.push_back({55, 0});
            f.push_back({41, 0});
        }
    } else {
        for (int i = 0; i < 4; i++) {
            f.push_back({55, 0});
            f.push_back({41, kHcs});
        }
        f.push_back({58, 0});
    }
    if (kind != K::sdhc)
        f.push_back({16, 512});
    f.push_back({59, 1});
    f.push_back({9, 0});
    f.push_back({17, 0});
    return f;
}

struct KindRow {
    K kind;
    uint8_t found; // sd_raw_card_kind() afterwards
    bool block_numbers;
};

std::ostream& operator<<(std::ostream& os, const KindRow& r) { return os << sim::card_kind_name(r.kind); }

const KindRow kKinds[] = {
    {K::mmc, SD_RAW_CARD_MMC, false},
    {K::sdv1, SD_RAW_CARD_OLD, false},
    {K::sdv2, SD_RAW_CARD_SD2, false},
    {K::sdhc, SD_RAW_CARD_SDHC, true},
};

std::string kind_name(const ::testing::TestParamInfo<KindRow>& i) { return sim::card_kind_name(i.param.kind); }


class Kinds : public CardTest, public ::testing::WithParamInterface<KindRow> {
protected:
    Kinds() : CardTest(card_of(GetParam().kind)) {}
    // the command argument that addresses the block at card byte `offset`
    uint32_t arg_of(uint64_t offset) const
    {
        return uint32_t(GetParam().block_numbers ? offset / 512 : offset);
    }
    std::vector<Command> cmds(const BusLog& log, int index)
    {
        std::vector<Command> out;
        for (const Command& c : commands_in(log.spi_out()))
            if (c.index == index)
                out.push_back(c);
        return out;
    }
};

TEST_P(Kinds, StartsWithTheFramesItsKindTakes)
{
    fill_pattern(0, 512);
    BusLog log;
    ASSERT_EQ(sd_raw_init(), 1) << g_console;
    EXPECT_EQ(g_console, "");
    std::vector<uint8_t> mosi = log.spi_out();
    EXPECT_EQ(commands_in(mosi), start_frames(GetParam().kind));
    const uint8_t cmd8[] = {0xFF, 0x48, 0x00, 0x00, 0x01, 0xAA, 0x87};
    EXPECT_NE(std::search(mosi.begin(), mosi.end(), cmd8, cmd8 + 7), mosi.end()) << "CMD8 with its CRC";
    EXPECT_EQ(sd_raw_card_kind(), GetParam().found);
    EXPECT_TRUE(cs_high());
    EXPECT_EQ(board.read32(S0SPCCR_ADDR), 8u) << "6 MHz, below the card's TRAN_SPEED";
    board.reset_card_stats();
    std::vector<uint8_t> block(512);
    ASSERT_EQ(sd_raw_read(0, block.data(), 512), 1);
    EXPECT_EQ(block, raw(0, 512));
    EXPECT_EQ(commands_total(), 0u) << "block 0 primed";
}

TEST_P(Kinds, BytesLandAtTheirOffsetInTheImage)
{
    start_card();
    const uint32_t at = (600u << 20) + 300; // three blocks: 212 + 512 + 276 bytes
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13 + 1);
    BusLog log;
    ASSERT_EQ(sd_raw_write(at, data.data(), uint16_t(data.size())), 1);
    ASSERT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(raw(at, data.size()), data);
    const uint32_t first = at & ~511u;
    EXPECT_EQ(cmds(log, 17), (std::vector<Command>{{17, arg_of(first)}, {17, arg_of(first + 1024)}}))
        << "the partial blocks are read first";
    EXPECT_EQ(cmds(log, 24), (std::vector<Command>{{24, arg_of(first)}, {24, arg_of(first + 512)},
                                                   {24, arg_of(first + 1024)}}));
    // and back through a cold cache
    ASSERT_EQ(sd_raw_init(), 1);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(sd_raw_read(at, back.data(), uint16_t(back.size())), 1);
    EXPECT_EQ(back, data);
    // nothing anywhere else: a block number taken as a byte offset (or the
    // reverse) would have put the bytes 512 times nearer or further
    EXPECT_EQ(raw(uint64_t(first) / 512, 512), std::vector<uint8_t>(512, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, Kinds, ::testing::ValuesIn(kKinds), kind_name);

TEST(KindNames, EachKindHasAName)
{
    EXPECT_STREQ(sd_raw_kind_name(SD_RAW_CARD_NONE), "none");
    EXPECT_STREQ(sd_raw_kind_name(SD_RAW_CARD_OLD), "SD 1.x");
    EXPECT_STREQ(sd_raw_kind_name(SD_RAW_CARD_MMC), "MMC");
    EXPECT_STREQ(sd_raw_kind_name(SD_RAW_CARD_SD2), "SD 2.0");
    EXPECT_STREQ(sd_raw_kind_name(SD_RAW_CARD_SDHC), "SDHC/SDXC");
    EXPECT_STREQ(sd_raw_kind_name(99), "none");
}

// the whole MOSI stream of a start-up: every byte the link clocks out. As
// before CMD8 came in, but for the rules added since: an SD 1.x card gets
// ACMD41 (an MMC refuses CMD55 and gets CMD1), CRCs go on with CMD59 and
// every frame after it carries its CRC7, and every deselect is followed by
// eight clocks.
std::vector<uint8_t> old_card_wire(K kind)
{
    std::vector<uint8_t> w(10, 0xFF); // 80 clocks deselected
    auto txn = [&w](std::vector<uint8_t> frame) {
        w.push_back(0xFF); // fill byte
        w.insert(w.end(), frame.begin(), frame.end());
        w.insert(w.end(), 2, 0xFF); // R1 in the second poll
    };
    txn({0x40, 0, 0, 0, 0, 0x95});
    txn({0x48, 0, 0, 0x01, 0xAA, 0x87});
    if (kind == K::mmc) {
        txn({0x77, 0, 0, 0, 0, 0xFF});
        for (int i = 0; i < 4; i++)
            txn({0x41, 0, 0, 0, 0, 0xFF});
    } else {
        for (int i = 0; i < 4; i++) {
            txn({0x77, 0, 0, 0, 0, 0xFF});
            txn({0x69, 0, 0, 0, 0, 0xFF});
        }
    }
    txn({0x50, 0, 0, 0x02, 0x00, 0xFF});
    txn({0x7B, 0, 0, 0, 0x01, 0xFF});
    txn({0x49, 0, 0, 0, 0, 0xAF});
    w.insert(w.end(), 1 + 1 + 16 + 2 + 1, 0xFF); // a byte, token, CSD, CRC, eight clocks deselected
    txn({0x51, 0, 0, 0, 0, 0x55});
    w.insert(w.end(), 1 + 1 + 512 + 2 + 1, 0xFF); // a byte, token, block, CRC, eight clocks deselected
    return w;
}

class OldCards : public CardTest, public ::testing::WithParamInterface<K> {
protected:
    OldCards() : CardTest(card_of(GetParam())) {}
};

TEST_P(OldCards, WireIsTheOneFromBeforeWithOneCmd8FrameMore)
{
    sim::CardTiming t;
    t.read_start = 0; // so that the wire is the same byte for byte at any clock
    board.set_card_timing(t);
    BusLog log;
    ASSERT_EQ(sd_raw_init(), 1) << g_console;
    EXPECT_EQ(log.spi_out(), old_card_wire(GetParam()));
    EXPECT_EQ(log.writes_to({IO0SET_ADDR, IO0CLR_ADDR}),
              (std::vector<BusAccess>{W(IO0SET_ADDR, 0x80), W(IO0SET_ADDR, 0x80), W(IO0CLR_ADDR, 0x80),
                                      W(IO0SET_ADDR, 0x80), W(IO0CLR_ADDR, 0x80), W(IO0SET_ADDR, 0x80)}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OldCards, ::testing::Values(K::mmc, K::sdv1),
                         [](const ::testing::TestParamInfo<K>& i) { return sim::card_kind_name(i.param); });

// ---- failures ----------------------------------------------------------------------
// (the start-up failures of each kind are rows of the start-up table in init_test.cpp)

class SdhcCard : public CardTest {
protected:
    SdhcCard() : CardTest(card_of(K::sdhc)) {}
};

TEST_F(SdhcCard, ANewStartForgetsTheKindOfTheCardBefore)
{
    ASSERT_EQ(sd_raw_init(), 1);
    EXPECT_EQ(sd_raw_card_kind(), SD_RAW_CARD_SDHC);
    board.set_card_present(false);
    EXPECT_EQ(sd_raw_init(), 0);
    EXPECT_EQ(sd_raw_card_kind(), SD_RAW_CARD_NONE);
}

// ---- beyond 4 GiB ---------------------------------------------------------------------

class BigCard : public CardTest {
protected:
    BigCard() : CardTest(card_of(K::automatic, 8 * GiB)) {}
};

TEST_F(BigCard, IsBlockAddressedAndUsableToItsLastBlock)
{
    EXPECT_EQ(board.card_kind(), K::sdhc);
    start_card();
    // across the 4 GiB line and up to the last block: each block by its number
    struct Row {
        uint64_t at;
        size_t length;
    } rows[] = {{0xFFFFFE00u, 1024}, {8 * GiB - 512, 512}, {5 * GiB + 100, 2000}};
    for (const Row& r : rows) {
        std::vector<uint8_t> data(r.length);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = uint8_t(i * 7 + r.at);
        ASSERT_EQ(sd_raw_write(r.at, data.data(), uint32_t(data.size())), 1) << r.at;
        ASSERT_EQ(sd_raw_sync(), 1);
        EXPECT_EQ(raw(r.at, data.size()), data) << r.at;
        ASSERT_EQ(sd_raw_init(), 1);
        std::vector<uint8_t> back(r.length);
        ASSERT_EQ(sd_raw_read(r.at, back.data(), uint32_t(back.size())), 1) << r.at;
        EXPECT_EQ(back, data) << r.at;
    }
    EXPECT_EQ(raw(0, 512), std::vector<uint8_t>(512, 0)) << "nothing folded onto block 0";
    sd_raw_info info;
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    EXPECT_EQ(info.blocks, 8 * GiB / 512);
    EXPECT_EQ(info.capacity, 0xFFFFFFFFu) << "as much as 32 bits hold";
}

TEST_F(BigCard, ARequestPastTheEndOrWrappingFailsWithoutTraffic)
{
    start_card();
    std::vector<uint8_t> b(1024, 0x5A);
    struct Row {
        uint64_t at;
        uint32_t length;
    } rows[] = {{8 * GiB - 512, 1024}, {8 * GiB, 1}, {~uint64_t(0) - 100, 200}, {1ull << 41, 512}};
    for (const Row& r : rows) {
        board.reset_card_stats();
        EXPECT_EQ(sd_raw_read(r.at, b.data(), r.length), 0) << r.at;
        EXPECT_EQ(sd_raw_write(r.at, b.data(), r.length), 0) << r.at;
        EXPECT_EQ(board.card_stats().spi_bytes, 0u) << r.at;
    }
    ASSERT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(raw(8 * GiB - 512, 512), std::vector<uint8_t>(512, 0)) << "the last block is unchanged";
}

// ---- card information -----------------------------------------------------------------

struct InfoRow {
    K kind;
    uint64_t bytes;
    uint8_t found;
    uint32_t capacity;
    uint32_t blocks;
};

// a card of the row's kind and size
template <class Row>
class OnCard : public CardTest, public ::testing::WithParamInterface<Row> {
protected:
    OnCard() : CardTest(card_of(this->GetParam().kind, this->GetParam().bytes)) {}
};

template <class Row>
std::string card_name(const ::testing::TestParamInfo<Row>& i)
{
    return std::string(sim::card_kind_name(i.param.kind)) + "_" + std::to_string(i.param.bytes >> 20) + "MiB";
}

using KindInfo = OnCard<InfoRow>;

TEST_P(KindInfo, CapacityAndKindFromTheCardsOwnRegisters)
{
    start_card();
    sd_raw_info info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    const InfoRow& r = GetParam();
    EXPECT_EQ(info.kind, r.found);
    EXPECT_EQ(info.capacity, r.capacity);
    EXPECT_EQ(info.blocks, r.blocks);
    // an MMC's CID has its own layout, and a six-character name
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.product)), r.kind == K::mmc ? "VMMC01" : "VSD01");
    EXPECT_EQ(info.serial, 0x20240615u);
    EXPECT_EQ(info.manufacturing_month, 6);
    EXPECT_TRUE(cs_high());
}

INSTANTIATE_TEST_SUITE_P(
    Table, KindInfo,
    ::testing::Values(InfoRow{K::mmc, 1 * GiB, SD_RAW_CARD_MMC, 1u << 30, 1u << 21},
                      InfoRow{K::sdv1, 1 * GiB, SD_RAW_CARD_OLD, 1u << 30, 1u << 21},
                      InfoRow{K::sdv2, 1 * GiB, SD_RAW_CARD_SD2, 1u << 30, 1u << 21},
                      InfoRow{K::sdhc, 1 * GiB, SD_RAW_CARD_SDHC, 1u << 30, 1u << 21},
                      InfoRow{K::sdhc, 32 * GiB, SD_RAW_CARD_SDHC, 0xFFFFFFFFu, 1u << 26},
                      InfoRow{K::sdv2, 4 * GiB, SD_RAW_CARD_SD2, 0xFFFFFFFFu, 1u << 23},
                      InfoRow{K::automatic, 2 * GiB + (512 << 10), SD_RAW_CARD_SDHC, 0x80080000u, 0x400400u}),
    card_name<InfoRow>);

// ---- the formatter and a volume on every kind -------------------------------------------

struct VolumeRow {
    K kind;
    uint64_t bytes;
};

using KindVolume = OnCard<VolumeRow>;

TEST_P(KindVolume, FormatterLayoutAndAFileRoundTrip)
{
    ASSERT_EQ(format_card(SD_RAW_FORMAT_CONFIRM), SD_RAW_FORMAT_DONE);
    EXPECT_EQ(g_console, "");
    ASSERT_EQ(sd_raw_sync(), 1);
    // the layout where the fixed geometry puts it, whatever the card
    std::vector<uint8_t> mbr = raw(0, 512), boot = raw(1024 * 512, 512);
    EXPECT_EQ(mbr[450], 0x06);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(boot[0], 0xEB);
    EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 62), "FAT16   ");

    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "line " + std::to_string(i) + "\n";
    {
        partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
        ASSERT_NE(p, nullptr);
        fat16_fs_struct* fs = fat16_open(p);
        ASSERT_NE(fs, nullptr) << g_console;
        fat16_dir_entry_struct root, entry;
        ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/", &root), 1);
        fat16_dir_struct* dd = fat16_open_dir(fs, &root);
        ASSERT_NE(dd, nullptr);
        ASSERT_EQ(fat16_create_file(dd, "kind.txt", &entry), 1);
        fat16_file_struct* fd = fat16_open_file(fs, &entry);
        ASSERT_NE(fd, nullptr);
        for (size_t at = 0; at < text.size(); at += 1000) {
            uint16_t n = uint16_t(std::min<size_t>(1000, text.size() - at));
            ASSERT_EQ(fat16_write_file(fd, reinterpret_cast<const uint8_t*>(text.data() + at), n), n);
        }
        fat16_close_file(fd);
        fat16_close_dir(dd);
        fat16_close(fs);
        partition_close(p);
        ASSERT_EQ(sd_raw_sync(), 1);
    }
    // a fresh start, and the file reads back
    ASSERT_EQ(sd_raw_init(), 1);
    partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
    ASSERT_NE(p, nullptr);
    fat16_fs_struct* fs = fat16_open(p);
    ASSERT_NE(fs, nullptr);
    fat16_dir_entry_struct entry;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/kind.txt", &entry), 1);
    EXPECT_EQ(entry.file_size, text.size());
    fat16_file_struct* fd = fat16_open_file(fs, &entry);
    ASSERT_NE(fd, nullptr);
    std::string back(text.size(), '\0');
    size_t got = 0;
    while (got < back.size()) {
        int16_t n = fat16_read_file(fd, reinterpret_cast<uint8_t*>(&back[got]), 1000);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    EXPECT_EQ(back, text);
    fat16_close_file(fd);
    fat16_close(fs);
    partition_close(p);
}

INSTANTIATE_TEST_SUITE_P(Table, KindVolume,
                         ::testing::Values(VolumeRow{K::mmc, 1 * GiB}, VolumeRow{K::sdv1, 1 * GiB},
                                           VolumeRow{K::sdv2, 1 * GiB}, VolumeRow{K::sdhc, 1 * GiB},
                                           VolumeRow{K::automatic, 32 * GiB}),
                         card_name<VolumeRow>);

} // namespace
