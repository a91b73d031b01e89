// The formatter: the guard, the blocks it writes and their order, and the
// volume it leaves as the storage library and other systems see it.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "card_fixture.h"
#include "fat16.h"
#include "partition.h"
#include "sd_format.h"
#include "sd_raw.h"
#include "tests/support/fat_checks.h"
#include "tests/support/run.h"

namespace {

using Format = CardTest;

constexpr uint32_t kSector = 512;
constexpr uint32_t kBoot = 1024;        // the volume's first sector
constexpr uint32_t kFat1 = 1046, kFat2 = 1291, kRoot = 1536, kData = 1568;
static_assert(kData - kRoot == 512 * 32 / kSector, "the root holds 512 entries");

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

// ---- the layout sized to the card ------------------------------------------------

namespace sized {

struct Expect {
    uint32_t fat_type;
    uint8_t sectors_per_cluster;
    uint32_t boundary;
    uint8_t partition_type;
};

// the table's rows and their edges; 0 fat_type: nothing fits
struct PlanCase {
    const char* name;
    uint64_t bytes;
    Expect expect;
};

const PlanCase kPlans[] = {
    {"2MiB", 2ull << 20, {0, 0, 0, 0}},
    {"4MiB", 4ull << 20, {16, 1, 16, 0x04}},     // the row's 16 halved to fit 4085 clusters
    {"16MiB", 16ull << 20, {16, 4, 32, 0x04}},   // the row's 32 halved twice; below 65536 sectors: type 4
    {"64MiB", 64ull << 20, {16, 32, 32, 0x06}},
    {"256MiB", 256ull << 20, {16, 32, 64, 0x06}},
    {"1GiB", 1ull << 30, {16, 32, 128, 0x06}},
    {"1GiB+1MiB", (1ull << 30) + (1ull << 20), {16, 64, 128, 0x06}},
    {"2GiB", 2ull << 30, {16, 64, 128, 0x06}},
    {"2GiB+1MiB", (2ull << 30) + (1ull << 20), {32, 32, 8192, 0x0C}}, // 64 gives too few for FAT32
    {"4GiB", 4ull << 30, {32, 64, 8192, 0x0C}},
    {"32GiB", 32ull << 30, {32, 64, 8192, 0x0C}},
    {"64GiB", 64ull << 30, {32, 64, 32768, 0x0C}},
    {"512GiB", 512ull << 30, {32, 64, 65536, 0x0C}},
    {"1TiB", 1ull << 40, {32, 64, 131072, 0x0C}},
    {"2TiB-512KiB", (2ull << 40) - (512ull << 10), {32, 64, 131072, 0x0C}},
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, FollowsTheTable)
{
    const PlanCase& c = GetParam();
    uint64_t blocks = c.bytes / kSector;
    sd_format_layout l;
    uint8_t ok = sd_format_plan(uint32_t(blocks), &l);
    ASSERT_EQ(ok, c.expect.fat_type ? 1 : 0);
    if (!ok)
        return;
    EXPECT_EQ(l.fat_type, c.expect.fat_type);
    EXPECT_EQ(l.sectors_per_cluster, c.expect.sectors_per_cluster);
    EXPECT_EQ(l.boundary, c.expect.boundary);
    EXPECT_EQ(l.partition_type, c.expect.partition_type);
    // on the boundary, to the card's last whole unit
    EXPECT_EQ(l.partition_start, l.boundary);
    EXPECT_EQ(l.data_start % l.boundary, 0u);
    EXPECT_EQ((l.partition_start + uint64_t(l.partition_sectors)) % l.boundary, 0u);
    EXPECT_LE(l.partition_start + uint64_t(l.partition_sectors), blocks);
    EXPECT_LT(blocks - (l.partition_start + uint64_t(l.partition_sectors)), l.boundary);
    // the regions add up, the FAT holds every cluster, the count fits the type
    uint32_t root_sectors = l.root_entries * 32u / kSector;
    EXPECT_EQ(l.data_start, l.partition_start + l.reserved_sectors + 2 * l.fat_sectors + root_sectors);
    EXPECT_EQ(l.clusters, (l.partition_start + l.partition_sectors - l.data_start) / l.sectors_per_cluster);
    uint32_t entry = l.fat_type == 32 ? 4 : 2;
    EXPECT_GE(uint64_t(l.fat_sectors) * kSector / entry, l.clusters + 2u);
    EXPECT_LT(uint64_t(l.fat_sectors - 1) * kSector / entry, l.clusters + 2u + kSector) << "FAT far too long";
    if (l.fat_type == 16) {
        EXPECT_GE(l.clusters, 4085u);
        EXPECT_LE(l.clusters, 65524u);
        EXPECT_GE(l.reserved_sectors, 1u);
    } else {
        EXPECT_GE(l.clusters, 65525u);
        EXPECT_GE(l.reserved_sectors, 32u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, Plan, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<PlanCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }

std::string g_image; // the card's image file for the fixture being built

sim::BoardOptions image_card(uint64_t bytes)
{
    char path[] = "/tmp/vobo-sized-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0)
        ::close(fd);
    g_image = path;
    sim::BoardOptions o;
    o.card_image = g_image;
    o.card_bytes = bytes;
    // a status poll covers a byte on the wire: the bytes are those of a
    // real-time run, the test's time a fraction of it
    o.cycles_per_bus_access = 512;
    return o;
}

struct CardCase {
    const char* name;
    uint64_t bytes;
    Expect expect;
};

const CardCase kCards[] = {
    {"1GiB", 1ull << 30, {16, 32, 128, 0x06}},
    {"2GiB", 2ull << 30, {16, 64, 128, 0x06}},
    {"4GiB", 4ull << 30, {32, 64, 8192, 0x0C}},
    {"16GiB", 16ull << 30, {32, 64, 8192, 0x0C}},
    {"64GiB", 64ull << 30, {32, 64, 32768, 0x0C}},
};

fatcheck::Outcome tool(const std::vector<std::string>& argv)
{
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return fatcheck::run(argv, "/tmp", "", false);
}

// A sparse card image of each size formatted through the block device, then
// judged from its bytes, by fsck.fat and by mtools.
class SizedFormat : public CardTest, public ::testing::WithParamInterface<CardCase> {
protected:
    SizedFormat() : CardTest(image_card(GetParam().bytes)), image(g_image) {}
    ~SizedFormat() override
    {
        std::remove(image.c_str());
        std::remove(fatcheck::fsck_copy(image).c_str());
    }
    std::string mtools_at() { return image + "@@" + std::to_string(uint64_t(volume) * kSector); }
    std::string image;
    uint32_t volume = 0; // the partition's first sector
};

TEST_P(SizedFormat, VolumeFitsTheCardAndPassesFsckAndMtools)
{
    const CardCase& c = GetParam();
    const uint64_t blocks = c.bytes / kSector;
    // old data where the new layout's metadata goes
    put_raw(0, std::vector<uint8_t>(64 * kSector, 0xAB));
    sd_format_report report;
    sd_format_request request = {0x1234ABCDu, nullptr};
    ASSERT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, &request, &report), SD_FORMAT_DONE) << g_console;
    const sd_format_layout& l = report.layout;

    // the table and the boot sector as another system reads them
    std::vector<uint8_t> mbr = raw(0, 512);
    EXPECT_EQ(mbr[446], 0x00) << "not active";
    EXPECT_EQ(mbr[450], c.expect.partition_type);
    volume = le32(mbr, 454);
    uint32_t sectors = le32(mbr, 458);
    EXPECT_EQ(volume, c.expect.boundary);
    EXPECT_EQ(volume + uint64_t(sectors), blocks / c.expect.boundary * c.expect.boundary) << "to the last whole unit";
    EXPECT_GT(double(sectors) / double(blocks), 0.99) << "share of the card";
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    std::vector<uint8_t> boot = raw(uint64_t(volume) * kSector, 512);
    uint32_t spf = le16(boot, 22) ? le16(boot, 22) : le32(boot, 36);
    uint32_t root_sectors = le16(boot, 17) * 32u / kSector;
    uint32_t cluster2 = volume + le16(boot, 14) + boot[16] * spf + root_sectors;
    EXPECT_EQ(cluster2 % c.expect.boundary, 0u) << "cluster 2 at sector " << cluster2;
    EXPECT_EQ(cluster2, l.data_start);
    EXPECT_EQ(boot[13], c.expect.sectors_per_cluster);
    EXPECT_EQ(le32(boot, 28), volume) << "hidden sectors";
    bool fat32 = c.expect.fat_type == 32;
    size_t ext = fat32 ? 64 : 36;
    EXPECT_EQ(le32(boot, ext + 3), 0x1234ABCDu) << "serial";
    EXPECT_EQ(std::string(boot.begin() + ext + 7, boot.begin() + ext + 18), "NO NAME    ");
    EXPECT_EQ(std::string(boot.begin() + ext + 18, boot.begin() + ext + 26), fat32 ? "FAT32   " : "FAT16   ");
    if (fat32) {
        EXPECT_EQ(raw(uint64_t(volume + 6) * kSector, 512), boot) << "backup boot sector";
        std::vector<uint8_t> info = raw(uint64_t(volume + 1) * kSector, 512);
        EXPECT_EQ(le32(info, 0), 0x41615252u);
        EXPECT_EQ(le32(info, 484), 0x61417272u);
        EXPECT_EQ(le32(info, 488), l.clusters - 1) << "every cluster free but the root's";
        EXPECT_EQ(le32(info, 492), 3u);
        EXPECT_EQ(raw(uint64_t(volume + 7) * kSector, 512), info) << "backup FSInfo";
    }

    // metadata only, each block once
    uint64_t expected = 2 + 2 * uint64_t(l.fat_sectors) + (fat32 ? l.sectors_per_cluster + 3 : 32) + 2;
    EXPECT_EQ(report.blocks_written, expected);
    EXPECT_EQ(board.card_stats().blocks_written, expected);
    std::printf("[ blocks   ] %s card: %llu blocks written, %u clusters of %u KiB, FAT %u sectors\n", c.name,
                (unsigned long long)report.blocks_written, l.clusters, l.sectors_per_cluster / 2, l.fat_sectors);

    ASSERT_TRUE(fatcheck::fsck_clean(image, uint64_t(volume) * kSector));
    // mtools writes and reads it back; fsck.fat still finds it clean
    std::string local = "/tmp/vobo-sized-file-" + std::string(c.name);
    FILE* f = std::fopen(local.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 100000; i++)
        std::fputc('a' + i % 26, f);
    std::fclose(f);
    fatcheck::Outcome mmd = tool({"mmd", "-i", mtools_at(), "::/A long directory name"});
    EXPECT_EQ(mmd.status, 0) << mmd.err;
    fatcheck::Outcome put = tool({"mcopy", "-i", mtools_at(), local, "::/A long directory name/Some file.txt"});
    EXPECT_EQ(put.status, 0) << put.err;
    fatcheck::Outcome back = tool({"mtype", "-i", mtools_at(), "::/A long directory name/Some file.txt"});
    EXPECT_EQ(back.out.size(), 100000u) << back.err;
    std::remove(local.c_str());
    EXPECT_TRUE(fatcheck::fsck_clean(image, uint64_t(volume) * kSector));
    fatcheck::Outcome info = tool({"minfo", "-i", mtools_at(), "::"});
    EXPECT_NE(info.out.find("serial number: 1234ABCD"), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(Cards, SizedFormat, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<CardCase>& i) { return std::string(i.param.name); });

// The serial number and the label, and every refusal: nothing written.
class SizedOptions : public CardTest {
protected:
    SizedOptions() : CardTest(image_card(1ull << 30)), image(g_image) {}
    ~SizedOptions() override
    {
        std::remove(image.c_str());
        std::remove(fatcheck::fsck_copy(image).c_str());
    }
    std::string image;
};

TEST_F(SizedOptions, LabelAndSerialAsOtherSystemsRead)
{
    sd_format_report report;
    sd_format_request request = {0, "gps Log"};
    ASSERT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, &request, &report), SD_FORMAT_DONE) << g_console;
    // from the card's CID: never 0, the same on every run
    EXPECT_NE(report.serial, 0u);
    uint32_t first = report.serial;
    ASSERT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, &request, &report), SD_FORMAT_DONE);
    EXPECT_EQ(report.serial, first);
    const uint64_t at = uint64_t(report.layout.partition_start) * kSector;
    std::vector<uint8_t> boot = raw(at, 512);
    EXPECT_EQ(le32(boot, 39), first);
    EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 54), "GPS LOG    ");
    std::vector<uint8_t> root = raw(uint64_t(report.layout.data_start - 32) * kSector, 32);
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "GPS LOG    ");
    EXPECT_EQ(root[11], 0x08) << "the root's label entry";
    ASSERT_TRUE(fatcheck::fsck_clean(image, at));
    std::string img = image + "@@" + std::to_string(at);
    fatcheck::Outcome label = tool({"mlabel", "-s", "-i", img, "::"});
    EXPECT_EQ(label.out, " Volume label is GPS LOG    \n") << label.err;
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", first);
    fatcheck::Outcome info = tool({"minfo", "-i", img, "::"});
    EXPECT_NE(info.out.find(std::string("serial number: ") + serial), std::string::npos) << info.out;
}

TEST_F(SizedOptions, RefusalsAndFailuresSaySoAndWriteNothingOrNoVolume)
{
    put_raw(0, std::vector<uint8_t>(kSector, 0xAB));
    struct {
        const char* label;
        uint8_t result;
    } bad[] = {{"TWELVE CHARS", SD_FORMAT_BAD_LABEL}, {"A.B", SD_FORMAT_BAD_LABEL},
               {" LEADING", SD_FORMAT_BAD_LABEL},    {"TAB\t", SD_FORMAT_BAD_LABEL}};
    for (const auto& c : bad) {
        sd_format_request request = {0, c.label};
        board.reset_card_stats();
        EXPECT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, &request, nullptr), c.result) << c.label;
        EXPECT_EQ(board.card_stats().spi_bytes, 0u) << c.label;
        EXPECT_NE(std::string(sd_format_result_text(c.result)), "");
    }
    board.reset_card_stats();
    EXPECT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM ^ 1u, nullptr, nullptr), SD_FORMAT_REFUSED);
    EXPECT_EQ(board.card_stats().spi_bytes, 0u);

    board.set_card_present(false);
    EXPECT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, nullptr, nullptr), SD_FORMAT_NO_CARD);
    board.set_card_present(true);
    EXPECT_EQ(raw(0, 1)[0], 0xAB);

    // a card that refuses writes: reported, never a success
    board.set_card_fault(sim::CardFault::write_rejected);
    sd_format_report report;
    EXPECT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, nullptr, &report), SD_FORMAT_WRITE_FAILED);
    board.set_card_fault(sim::CardFault::none);
    EXPECT_EQ(raw(0, 1)[0], 0xAB);
}

TEST(SizedTiny, ACardTooSmallIsRefusedUntouched)
{
    sim::Board board(card_of(sim::CardKind::sdv1, 1ull << 20));
    sim::set_current_board(&board);
    Initialize();
    EXPECT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, nullptr, nullptr), SD_FORMAT_TOO_SMALL);
    EXPECT_EQ(board.card_stats().blocks_written, 0u);
    sim::set_current_board(nullptr);
}

} // namespace sized
