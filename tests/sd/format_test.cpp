// The formatter: the guard, the blocks it writes and their order, and the
// volume it leaves as the storage library and other systems see it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "card_fixture.h"
#include "fat16.h"
#include "partition.h"
#include "sd_raw.h"
#include "tests/support/fat_checks.h"

namespace {

using Format = CardTest;

constexpr uint32_t kSector = 512;
constexpr uint32_t kBoot = 1024;        // the volume's first sector
constexpr uint32_t kFat1 = 1046, kFat2 = 1291, kRoot = 1536, kData = 1568;

std::vector<uint8_t> partition_sector()
{
    std::vector<uint8_t> s(512, 0);
    const uint8_t entry[16] = {0x00, 0x00, 0x01, 0x01, 0x06, 0x1F, 0xE0, 0xD3,
                               0x00, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x0F, 0x00};
    std::copy(entry, entry + 16, s.begin() + 446);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::vector<uint8_t> boot_sector()
{
    std::vector<uint8_t> s = partition_sector();
    const uint8_t head[39] = {0xEB, 0xFE, 0x90, 0, 0, 0, 0, 0, 0, 0, 0,    // jump, OEM name
                              0x00, 0x02, 0x10, 0x16, 0x00, 0x02, 0x00, 0x02, // 512 B, 16 s/c, 22 reserved, 2 FATs, 512 root
                              0x00, 0x00, 0xF8, 0xF5, 0x00, 0x20, 0x00, 0x20, 0x00, // media, 245 s/FAT, 32 s/t, 32 heads
                              0x00, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x0F, 0x00,       // hidden, sectors
                              0x00, 0x00, 0x29};
    std::copy(head, head + 39, s.begin());
    // fsck.fat rejects an all-zero label: "NO NAME" is the text for none
    const char label[] = "NO NAME    ";
    std::copy(label, label + 11, s.begin() + 43);
    const char type[] = "FAT16   ";
    std::copy(type, type + 8, s.begin() + 54);
    return s;
}

TEST_F(Format, WrongConfirmationTouchesNothing)
{
    start_card();
    for (unsigned make_sure : {0u, 1u, 0xFFu, SD_RAW_FORMAT_CONFIRM ^ 1u, SD_RAW_FORMAT_DONE, unsigned('y'), unsigned('Y')}) {
        BusLog log;
        EXPECT_EQ(format_card(uint8_t(make_sure)), 0) << make_sure;
        EXPECT_TRUE(log.all().empty()) << make_sure;
    }
    EXPECT_EQ(board.card_stats().spi_bytes, 0u);
}

class Formatted : public CardTest {
protected:
    void SetUp() override
    {
        // a card full of old data
        put_raw(0, std::vector<uint8_t>(2048 * kSector, 0xAB));
        BusLog log;
        result = format_card(SD_RAW_FORMAT_CONFIRM);
        for (const Command& c : commands_in(log.spi_out()))
            if (c.index == 24)
                writes.push_back(c.arg / kSector);
    }
    uint8_t result = 0;
    std::vector<uint32_t> writes; // sectors, in the order written
};

TEST_F(Formatted, WritesEachBlockOnceInOrder)
{
    EXPECT_EQ(result, SD_RAW_FORMAT_DONE);
    EXPECT_NE(SD_RAW_FORMAT_DONE, 0);
    std::vector<uint32_t> expected = {0, kBoot};
    for (uint32_t s = kFat1; s < kData; s++)
        expected.push_back(s);
    expected.push_back(0);
    expected.push_back(kBoot);
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(board.card_stats().blocks_written, expected.size());
    EXPECT_EQ(commands(17), 1u) << "only the start-up's read of block 0";
    EXPECT_TRUE(cs_high());
}

// the byte positions where two sectors differ
std::vector<size_t> differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            out.push_back(i);
    return out;
}

TEST_F(Formatted, PartitionTableAndBootSector)
{
    EXPECT_EQ(differences(raw(0, 512), partition_sector()), std::vector<size_t>{});
    EXPECT_EQ(differences(raw(uint64_t(kBoot) * kSector, 512), boot_sector()), std::vector<size_t>{});
}

TEST_F(Formatted, FatsAndRootDirectoryAreClean)
{
    for (uint32_t fat : {kFat1, kFat2}) {
        std::vector<uint8_t> first = raw(uint64_t(fat) * kSector, 512);
        EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 4), (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF}))
            << fat;
        EXPECT_TRUE(std::all_of(first.begin() + 4, first.end(), [](uint8_t b) { return b == 0; })) << fat;
    }
    for (uint32_t s = kFat1; s < kData; s++) {
        if (s == kFat1 || s == kFat2)
            continue;
        std::vector<uint8_t> sector = raw(uint64_t(s) * kSector, 512);
        ASSERT_TRUE(std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; })) << "sector " << s;
    }
    // outside the layout nothing is written
    EXPECT_EQ(raw(uint64_t(1) * kSector, 4), std::vector<uint8_t>(4, 0xAB));
    EXPECT_EQ(raw(uint64_t(kData) * kSector, 4), std::vector<uint8_t>(4, 0xAB));
}

TEST_F(Formatted, CacheHoldsTheBootSectorClean)
{
    board.reset_card_stats();
    uint8_t b[3];
    ASSERT_EQ(sd_raw_read(uint32_t(kBoot) * kSector, b, 3), 1);
    EXPECT_EQ(b[0], 0xEB);
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(commands_total(), 0u);
}

TEST_F(Formatted, OpensAsAnEmptyFat16Volume)
{
    partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, 6);
    EXPECT_EQ(p->offset, 1024u);
    EXPECT_EQ(p->length, 1002496u);
    fat16_fs_struct* fs = fat16_open(p);
    ASSERT_NE(fs, nullptr) << g_console;
    EXPECT_EQ(fs->header.cluster_size, 8192u);
    EXPECT_EQ(fs->header.fat_offset, 0x82C00u);
    EXPECT_EQ(fs->header.root_dir_offset, 0xC0000u);
    EXPECT_EQ(fs->header.cluster_zero_offset, 0xC4000u);
    EXPECT_EQ(fat16_get_fs_free(fs), 62622u * 8192u) << "exactly the data region";
    fat16_dir_entry_struct root;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/", &root), 1);
    fat16_dir_struct* dd = fat16_open_dir(fs, &root);
    ASSERT_NE(dd, nullptr);
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_read_dir(dd, &e), 0) << "an empty root, found " << e.long_name;
    fat16_close_dir(dd);
    fat16_close(fs);
    partition_close(p);
}

TEST_F(Formatted, PassesFsck)
{
    // the volume as a file of its own: the written head, the rest sparse
    char path[] = "/tmp/vobo-format-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> head = raw(uint64_t(kBoot) * kSector, (kData - kBoot + 16) * kSector);
    ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
    ASSERT_EQ(::ftruncate(fd, off_t(1002496) * kSector), 0);
    ::close(fd);
    EXPECT_TRUE(fatcheck::fsck_clean(path));
    std::remove(path);
}

TEST_F(Format, NoCardStillRunsTheSequence)
{
    board.set_card_present(false);
    EXPECT_EQ(format_card(SD_RAW_FORMAT_CONFIRM), SD_RAW_FORMAT_DONE);
    EXPECT_EQ(g_console, "SD RAW NOT AVAILABLE\r\n\r");
    EXPECT_EQ(board.card_stats().blocks_written, 0u);
}

} // namespace
