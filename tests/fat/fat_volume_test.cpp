// Partition table entries and the boot-sector checks of fat16_open.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <unistd.h>

#include "fat_support.h"

using namespace fattest;

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// the partition entry the card formatter writes
const uint8_t kFormatterEntry[16] = {0x00, 0x00, 0x01, 0x01, 0x06, 0x1f, 0xe0, 0xd3,
                                     0x00, 0x04, 0x00, 0x00, 0x00, 0x4c, 0x0f, 0x00};

TEST(FatPartition, OpensTheEntryAskedFor)
{
    auto dev = image::Device::in_ram(4096);
    dev->write_raw(446 + 32, kFormatterEntry, sizeof(kFormatterEntry)); // entry 2, no signature
    image::bind(dev.get());

    partition_struct* p = image::open_partition(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, 6);
    EXPECT_EQ(p->offset, 1024u);
    EXPECT_EQ(p->length, 1002496u);
    EXPECT_EQ(p->device_read, &image::device_read);
    EXPECT_EQ(p->device_write, &image::device_write);
    EXPECT_EQ(partition_close(p), 1);

    EXPECT_EQ(image::open_partition(0), nullptr) << "an entry of type 0 is empty";
}

TEST(FatPartition, WholeDeviceAndBadIndexDoNotTouchTheDevice)
{
    auto dev = image::Device::in_ram(4096);
    image::bind(dev.get());
    for (int8_t index : {int8_t(-1), int8_t(-128)}) {
        partition_struct* p = image::open_partition(index);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, 0xff);
        EXPECT_EQ(p->offset, 0u);
        EXPECT_EQ(p->length, 0u);
        partition_close(p);
    }
    for (int8_t index : {int8_t(4), int8_t(127)})
        EXPECT_EQ(image::open_partition(index), nullptr);
    EXPECT_EQ(dev->stats().reads, 0u);
}

TEST(FatPartition, RefusesMissingFunctionsAndFailedReads)
{
    auto dev = image::Device::in_ram(4096);
    dev->write_raw(446, kFormatterEntry, sizeof(kFormatterEntry));
    image::bind(dev.get());
    EXPECT_EQ(partition_open(nullptr, image::device_read_interval, image::device_write, 0), nullptr);
    EXPECT_EQ(partition_open(image::device_read, nullptr, image::device_write, 0), nullptr);
    EXPECT_EQ(partition_close(nullptr), 0);

    dev->fail_reads_after(0);
    EXPECT_EQ(image::open_partition(0), nullptr);
    dev->clear_faults();

    partition_struct* read_only = image::open_partition(0, false);
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(read_only->device_write, nullptr);
    EXPECT_EQ(fat16_open(read_only), nullptr) << "a volume needs a write function";
    EXPECT_EQ(take_console(), "");
    partition_close(read_only);
}

// ---- boot sector acceptance ------------------------------------------------

struct BootCase {
    const char* name;
    std::function<void(Geometry&)> geometry;               // before the sector is built
    std::function<void(std::vector<uint8_t>&)> patch;       // after
    bool accepted;
    uint32_t data_clusters; // when accepted
    const char* refusal = "Failed Reading Header\n\r"; // what a refusal prints
    bool read_only = false;                              // accepted to be read only
};

const char* const kFat12 = "FAT12 volume: not supported\n\r";

Geometry base_geometry()
{
    Geometry g;
    g.sectors_per_cluster = 16; // over 65535 sectors: the 32-bit count
    g.data_clusters = 5000;
    return g;
}

std::ostream& operator<<(std::ostream& os, const BootCase& c) { return os << c.name; }

class FatBootSector : public ::testing::TestWithParam<BootCase> {};

TEST_P(FatBootSector, AcceptsOrRefuses)
{
    const BootCase& c = GetParam();
    Geometry g = base_geometry();
    if (c.geometry)
        c.geometry(g);
    std::vector<uint8_t> bs = boot_sector(g);
    if (c.patch)
        c.patch(bs);
    // fat16_open reads nothing but the boot sector
    auto dev = image::Device::in_ram(512);
    dev->write_raw(0, bs.data(), bs.size());
    image::bind(dev.get());
    partition_struct* p = image::open_partition(-1);
    ASSERT_NE(p, nullptr);
    take_console();

    fat16_fs_struct* fs = fat16_open(p);
    if (c.accepted) {
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(fs->header.fat_size, (c.data_clusters + 2) * 2);
        EXPECT_EQ(p->type, 6) << "a whole-device partition becomes type 6";
        EXPECT_EQ(take_console(), "");
        EXPECT_EQ(fs->header.fat_type, FAT_TYPE_FAT16);
        EXPECT_EQ(fs->header.read_only, c.read_only);
        fat16_close(fs);
    } else {
        EXPECT_EQ(fs, nullptr);
        EXPECT_EQ(p->type, 0xff) << "a failed open leaves the type";
        EXPECT_EQ(take_console(), c.refusal);
    }
    partition_close(p);
}

const BootCase kBootCases[] = {
    {"clusters_4084", [](Geometry& g) { g.data_clusters = 4084; }, nullptr, false, 0, kFat12},
    {"clusters_4085", [](Geometry& g) { g.data_clusters = 4085; }, nullptr, true, 4085},
    {"clusters_65524", [](Geometry& g) { g.data_clusters = 65524; g.sectors_per_cluster = 1; }, nullptr, true, 65524},
    // a FAT16 layout with the one count past FAT16's is read as FAT16; one more is nothing
    {"clusters_65525", [](Geometry& g) { g.data_clusters = 65525; g.sectors_per_cluster = 1; }, nullptr, true, 65525},
    {"clusters_65526", [](Geometry& g) { g.data_clusters = 65526; g.sectors_per_cluster = 1; }, nullptr, false, 0},
    {"count16_only", [](Geometry& g) { g.data_clusters = 4100; g.sectors_per_cluster = 2; }, nullptr, true, 4100},
    {"count32_only", nullptr, nullptr, true, 5000},
    {"both_counts_zero", nullptr, [](std::vector<uint8_t>& b) { put16(b, 19, 0); put32(b, 32, 0); }, false, 0},
    // both set: the 32-bit count wins, whichever way round
    {"count32_wins_over_small_count16", [](Geometry& g) { g.data_clusters = 4100; g.sectors_per_cluster = 2; },
     [](std::vector<uint8_t>& b) {
         uint32_t real = b[19] | b[20] << 8;
         put32(b, 32, real);
         put16(b, 19, 1000);
     },
     true, 4100},
    {"count32_wins_over_good_count16", [](Geometry& g) { g.data_clusters = 4100; g.sectors_per_cluster = 2; },
     [](std::vector<uint8_t>& b) { put32(b, 32, 1000); }, false, 0, kFat12},
    {"sectors_per_fat_zero", nullptr, [](std::vector<uint8_t>& b) { put16(b, 22, 0); }, false, 0},
    {"sectors_per_cluster_zero", nullptr, [](std::vector<uint8_t>& b) { b[13] = 0; }, false, 0},
    {"bytes_per_sector_zero", nullptr, [](std::vector<uint8_t>& b) { put16(b, 11, 0); }, false, 0},
    {"bytes_per_sector_768", nullptr, [](std::vector<uint8_t>& b) { put16(b, 11, 768); }, false, 0},
    {"bytes_per_sector_1024", [](Geometry& g) { g.bytes_per_sector = 1024; }, nullptr, true, 5000},
    {"cluster_smaller_than_a_slot", [](Geometry& g) { g.bytes_per_sector = 16; g.sectors_per_cluster = 1; }, nullptr, false, 0},
    // every FAT volume has 512, 1024, 2048 or 4096 bytes a sector; smaller
    // ones would put the FAT and the root inside the boot sector
    {"bytes_per_sector_32", [](Geometry& g) { g.bytes_per_sector = 32; g.sectors_per_cluster = 16; }, nullptr, false, 0},
    {"bytes_per_sector_64", [](Geometry& g) { g.bytes_per_sector = 64; g.sectors_per_cluster = 8; }, nullptr, false, 0},
    {"bytes_per_sector_256", [](Geometry& g) { g.bytes_per_sector = 256; g.sectors_per_cluster = 2; }, nullptr, false, 0},
    {"bytes_per_sector_2048", [](Geometry& g) { g.bytes_per_sector = 2048; g.sectors_per_cluster = 1; }, nullptr, true, 5000},
    {"bytes_per_sector_4096", [](Geometry& g) { g.bytes_per_sector = 4096; g.sectors_per_cluster = 1; }, nullptr, true, 5000},
    {"bytes_per_sector_8192", [](Geometry& g) { g.bytes_per_sector = 8192; g.sectors_per_cluster = 1; }, nullptr, false, 0},
    {"cluster_32768", [](Geometry& g) { g.sectors_per_cluster = 64; }, nullptr, true, 5000},
    // 64 KiB clusters are read, not written; larger ones are no FAT
    {"cluster_65536", [](Geometry& g) { g.sectors_per_cluster = 128; }, nullptr, true, 5000, "", true},
    {"cluster_65536_big_sectors", [](Geometry& g) { g.bytes_per_sector = 4096; g.sectors_per_cluster = 16; }, nullptr,
     true, 5000, "", true},
    {"cluster_131072", [](Geometry& g) { g.bytes_per_sector = 4096; g.sectors_per_cluster = 32; }, nullptr, false, 0},
    {"sectors_per_cluster_3", nullptr, [](std::vector<uint8_t>& b) { b[13] = 3; }, false, 0},
    {"no_signature_no_jump", nullptr,
     [](std::vector<uint8_t>& b) { b[0] = b[1] = b[2] = 0; b[510] = b[511] = 0; b[21] = 0; std::memset(&b[54], 0, 8); },
     true, 5000},
    {"no_reserved_sectors", [](Geometry& g) { g.reserved_sectors = 0; }, nullptr, false, 0},
    {"no_fat_copies", [](Geometry& g) { g.fat_copies = 0; }, nullptr, false, 0},
    {"one_fat_copy", [](Geometry& g) { g.fat_copies = 1; }, nullptr, true, 5000},
    {"fat_too_short_for_its_clusters", [](Geometry& g) { g.sectors_per_fat = 10; }, nullptr, false, 0},
    // metadata larger than the volume: the count would wrap in 32 bits
    {"wrapping_data_sectors", nullptr,
     [](std::vector<uint8_t>& b) { put16(b, 14, 0xffff); put16(b, 22, 0xffff); b[16] = 0xff; }, false, 0},
    {"root_directory_of_4096_slots", [](Geometry& g) { g.max_root_entries = 4096; }, nullptr, true, 5000},
};

INSTANTIATE_TEST_SUITE_P(Cases, FatBootSector, ::testing::ValuesIn(kBootCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatVolume, PartitionPastTheDeviceEndIsNotReadAtAnotherPlace)
{
    // first sector 2^24 (byte 2^33) on a device of 4096 bytes: no 32-bit
    // stage may fold the boot sector's position onto the device's start
    auto dev = image::Device::in_ram(4096);
    uint8_t entry[16] = {};
    entry[4] = 6;
    entry[11] = 0x01;
    dev->write_raw(446, entry, sizeof(entry));
    image::bind(dev.get());
    partition_struct* p = image::open_partition(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fat16_open(p), nullptr);
    EXPECT_EQ(dev->stats().failed_reads, 1u) << "the boot sector's read is refused by the device";
    partition_close(p);
    take_console();
}

TEST(FatVolume, VolumePastFourGigabytesIsReachedAtItsOwnPositions)
{
    // a partition at 3 GiB holding a 2 GiB volume that ends past 4 GiB, and
    // the same volume at 8 GiB: every write lands inside the volume
    for (uint32_t sector : {3u << 21, 1u << 24}) {
        std::string path = scratch_dir() + "/far.img";
        Geometry g = base_geometry();
        g.sectors_per_cluster = 64;
        g.data_clusters = 65000;
        g.partition_sector = sector;
        ::unlink(path.c_str());
        ASSERT_EQ(run("truncate -s 11G " + quote(path)), 0);
        auto dev = image::Device::open_file(path);
        ASSERT_TRUE(dev);
        uint8_t entry[16] = {};
        entry[4] = 6;
        for (int i = 0; i < 4; ++i) {
            entry[8 + i] = uint8_t(sector >> (8 * i));
            entry[12 + i] = uint8_t(volume_sectors(g) >> (8 * i));
        }
        dev->write_raw(446, entry, sizeof(entry));
        auto bs = boot_sector(g);
        dev->write_raw(uint64_t(sector) * 512, bs.data(), bs.size());

        Volume v;
        ASSERT_TRUE(v.open(dev.get(), 0)) << sector;
        const uint64_t from = uint64_t(sector) * 512;
        EXPECT_EQ(v.fs->header.fat_offset, from + uint64_t(g.reserved_sectors) * 512);
        std::vector<image::WriteRecord> log;
        dev->set_write_log(&log);
        fat16_dir_entry_struct root{}, file{};
        ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/", &root));
        fat16_dir_struct* dd = fat16_open_dir(v.fs, &root);
        ASSERT_TRUE(dd);
        ASSERT_TRUE(fat16_create_file(dd, "far.txt", &file));
        fat16_close_dir(dd);
        fat16_file_struct* fd = fat16_open_file(v.fs, &file);
        ASSERT_TRUE(fd);
        const uint8_t text[] = "far away";
        EXPECT_EQ(fat16_write_file(fd, text, sizeof text), int16_t(sizeof text));
        fat16_close_file(fd);
        dev->set_write_log(nullptr);
        ASSERT_FALSE(log.empty());
        for (const image::WriteRecord& w : log)
            EXPECT_GE(w.offset, from) << sector;
        uint8_t back[sizeof text] = {};
        ASSERT_TRUE(dev->read_raw(v.fs->header.cluster_zero_offset, back, sizeof back));
        EXPECT_EQ(std::memcmp(back, text, sizeof text), 0) << sector;
        v.close();
        ::unlink(path.c_str());
    }
}

TEST(FatVolume, FormatterGeometryGivesItsRegions)
{
    // the volume the card formatter lays out, from its partition table on
    Geometry g;
    g.bytes_per_sector = 512;
    g.sectors_per_cluster = 16;
    g.reserved_sectors = 22;
    g.fat_copies = 2;
    g.max_root_entries = 512;
    g.data_clusters = 62622;
    g.sectors_per_fat = 245;
    g.partition_sector = 1024;
    ASSERT_EQ(volume_sectors(g), 1002496u);
    auto bs = boot_sector(g);
    put32(bs, 32, 1002496);
    put16(bs, 19, 0);
    auto dev = image::Device::in_ram(0xC4000 + 512);
    dev->write_raw(446, kFormatterEntry, sizeof(kFormatterEntry));
    dev->write_raw(0x80000, bs.data(), bs.size());
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), 0));
    const fat16_header_struct& h = v.fs->header;
    EXPECT_EQ(h.fat_offset, 0x82C00u);
    EXPECT_EQ(h.root_dir_offset, 0xC0000u);
    EXPECT_EQ(h.cluster_zero_offset, 0xC4000u);
    EXPECT_EQ(h.cluster_size, 8192u);
    EXPECT_EQ(h.fat_size, 125248u);
    EXPECT_EQ(h.size, 513277952u);
    EXPECT_EQ(h.sector_size, 512u);
    EXPECT_EQ(fat16_get_fs_size(v.fs), 512999424u);
    EXPECT_EQ(v.partition->type, 6);
}

TEST(FatVolume, DataRegionStartsAtTheSectorAfterTheRoot)
{
    // 100 root slots: 3200 bytes in 7 sectors; cluster 2 begins after the 7th
    Geometry g = base_geometry();
    g.max_root_entries = 100;
    auto dev = blank_volume(g);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    EXPECT_EQ(v.fs->header.cluster_zero_offset, v.fs->header.root_dir_offset + 7 * 512);
    EXPECT_EQ(v.fs->header.root_dir_size, 3200u);
    EXPECT_EQ(v.fs->header.fat_size, (5000u + 2) * 2);

    // the root holds its 100 slots and no more, whatever the rest of its last sector holds
    uint8_t junk[32];
    std::memset(junk, 'J', sizeof junk);
    junk[11] = 0;
    dev->write_raw(v.fs->header.root_dir_offset + 3200, junk, sizeof junk);
    EXPECT_TRUE(list_dir(v.fs, "/").empty());
    fat16_dir_struct* root = nullptr;
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/", &e));
    root = fat16_open_dir(v.fs, &e);
    for (int i = 0; i < 50; ++i) { // a long-name slot and a short entry each
        std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(fat16_create_file(root, name.c_str(), &e)) << name;
        EXPECT_LT(e.entry_offset, v.fs->header.root_dir_offset + 3200);
    }
    EXPECT_FALSE(fat16_create_file(root, "one too many", &e)) << "the root is full";
    fat16_close_dir(root);

    // a cluster's bytes are where mkfs.fat and every other reader put them
    std::vector<uint8_t> data = pattern(1000, 7);
    ASSERT_TRUE(write_at(v.fs, "/", "f0", 0, data));
    fat16_dir_entry_struct f;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/f0", &f));
    std::vector<uint8_t> on_card(1000);
    dev->read_raw(v.fs->header.root_dir_offset + 7 * 512 + uint64_t(f.cluster - 2) * v.fs->header.cluster_size,
                  on_card.data(), on_card.size());
    EXPECT_EQ(on_card, data);
}

TEST(FatVolume, NullArgumentsAndHeap)
{
    EXPECT_EQ(fat16_open(nullptr), nullptr);
    fat16_close(nullptr);
    EXPECT_EQ(fat16_get_fs_size(nullptr), 0u);
    EXPECT_EQ(fat16_get_fs_free(nullptr), 0u);
    auto dev = image::Device::in_ram(512);
    image::bind(dev.get());
    partition_struct* p = image::open_partition(-1);
    dev->fail_reads_after(0);
    take_console();
    EXPECT_EQ(fat16_open(p), nullptr);
    EXPECT_EQ(take_console(), "Failed Reading Header\n\r");
    partition_close(p);
}

} // namespace
