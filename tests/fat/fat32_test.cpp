// FAT32 volumes laid out by hand: the type seam, the root as a chain, the
// FAT's copies and top bits, FSInfo, and a volume bounded by its partition.
// Each volume is judged by fsck.fat and mtools once written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fat_support.h"
#include "storage/fat.h"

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

uint64_t volume_start(const Geometry& g) { return uint64_t(g.partition_sector) * 512; }

uint64_t fat_copy_at(const Geometry& g, int copy)
{
    return volume_start(g) + (uint64_t(g.reserved_sectors) + uint64_t(copy) * fat_sectors(g)) * g.bytes_per_sector;
}

uint32_t fat32_entry(image::Device& dev, const Geometry& g, int copy, uint32_t cluster)
{
    uint8_t b[4];
    dev.read_raw(fat_copy_at(g, copy) + 4 * uint64_t(cluster), b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t fsinfo_free(image::Device& dev, const Geometry& g)
{
    uint8_t b[4];
    dev.read_raw(volume_start(g) + g.bytes_per_sector + 488, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

fat_dir_struct* open_dir(fat_fs_struct* fs, const char* path)
{
    fat_dir_entry_struct e;
    if (!fat_get_dir_entry_of_path(fs, path, &e))
        return nullptr;
    return fat_open_dir(fs, &e);
}

bool create(fat_fs_struct* fs, const char* dir, const char* name)
{
    fat_dir_struct* dd = open_dir(fs, dir);
    if (!dd)
        return false;
    fat_dir_entry_struct e;
    uint8_t ok = fat_create_file(dd, name, &e);
    fat_close_dir(dd);
    return ok;
}

// what fsck.fat says of the RAM image, with the library's FSInfo synced
::testing::AssertionResult judged_clean(image::Device& dev, const Geometry& g)
{
    std::string path = scratch_dir() + "/judged.img";
    if (!dev.save(path))
        return ::testing::AssertionFailure() << "cannot save " << path;
    std::string report;
    if (!fsck_clean(path, volume_start(g), &report))
        return ::testing::AssertionFailure() << report;
    return ::testing::AssertionSuccess();
}

// ---- which kind of volume a boot sector describes ----------------------------

struct KindCase {
    const char* name;
    std::function<Geometry()> geometry;
    std::function<void(std::vector<uint8_t>&)> patch;
    uint8_t type;        // what fat_probe says
    bool opens;          // fat_open gives a volume
    const char* console; // what a refusal prints
};

const KindCase kKinds[] = {
    {"fat32_65525", [] { return fat32_geometry(65525); }, nullptr, FAT_TYPE_FAT32, true, ""},
    {"fat32_big_clusters", [] { return fat32_geometry(70000, 64); }, nullptr, FAT_TYPE_FAT32, true, ""},
    // a FAT32 layout with a FAT16 count is no volume: the count decides
    {"fat32_shape_65524", [] { return fat32_geometry(65524); }, nullptr, FAT_TYPE_NONE, false,
     "Failed Reading Header\n\r"},
    {"root_cluster_0", [] { return fat32_geometry(70000); }, [](std::vector<uint8_t>& b) { put32(b, 44, 0); },
     FAT_TYPE_NONE, false, "Failed Reading Header\n\r"},
    {"root_cluster_past_the_end", [] { return fat32_geometry(70000); },
     [](std::vector<uint8_t>& b) { put32(b, 44, 70002); }, FAT_TYPE_NONE, false, "Failed Reading Header\n\r"},
    {"version_1", [] { return fat32_geometry(70000); }, [](std::vector<uint8_t>& b) { put16(b, 42, 1); },
     FAT_TYPE_NONE, false, "Failed Reading Header\n\r"},
    {"active_fat_past_the_copies", [] { return fat32_geometry(70000); },
     [](std::vector<uint8_t>& b) { put16(b, 40, 0x82); }, FAT_TYPE_NONE, false, "Failed Reading Header\n\r"},
    {"fixed_root_on_fat32", [] { return fat32_geometry(70000); }, [](std::vector<uint8_t>& b) { put16(b, 17, 512); },
     FAT_TYPE_NONE, false, "Failed Reading Header\n\r"},
    {"exfat", [] { return fat32_geometry(70000); },
     [](std::vector<uint8_t>& b) {
         std::memcpy(&b[3], "EXFAT   ", 8);
         std::memset(&b[11], 0, 53);
     },
     FAT_TYPE_EXFAT, false, "exFAT volume: not supported\n\r"},
    {"fat12", [] { Geometry g; g.data_clusters = 2000; return g; }, nullptr, FAT_TYPE_FAT12, false,
     "FAT12 volume: not supported\n\r"},
    {"fat16_65525", [] { Geometry g; g.data_clusters = 65525; g.sectors_per_cluster = 1; return g; }, nullptr,
     FAT_TYPE_FAT16, true, ""},
};

class Fat32Kind : public ::testing::TestWithParam<KindCase> {};

TEST_P(Fat32Kind, TypeFollowsTheClusterCount)
{
    const KindCase& c = GetParam();
    Geometry g = c.geometry();
    auto dev = blank_volume(g);
    std::vector<uint8_t> bs(512);
    dev->read_raw(0, bs.data(), 512);
    if (c.patch)
        c.patch(bs);
    dev->write_raw(0, bs.data(), 512);
    image::bind(dev.get());
    partition_struct* p = image::open_partition(-1);
    ASSERT_NE(p, nullptr);
    take_console();
    EXPECT_EQ(fat_probe(p), c.type);
    EXPECT_EQ(take_console(), "") << "probing says nothing";
    fat_fs_struct* fs = fat_open(p);
    EXPECT_EQ(fs != nullptr, c.opens);
    EXPECT_EQ(take_console(), c.console);
    if (fs) {
        EXPECT_EQ(fs->header.fat_type, c.type);
        EXPECT_EQ(fs->header.cluster_count, g.data_clusters);
        EXPECT_EQ(p->type, c.type == FAT_TYPE_FAT32 ? 0x0c : 0x06);
        fat_close(fs);
    } else {
        EXPECT_EQ(fat_last_error(), c.type == FAT_TYPE_NONE ? FAT_ERR_NO_VOLUME : FAT_ERR_UNSUPPORTED);
    }
    partition_close(p);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fat32Kind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the FAT -------------------------------------------------------------------

class Fat32Ram : public ::testing::Test {
protected:
    void make(const Geometry& g)
    {
        g_ = g;
        dev_ = blank_volume(g_);
        ASSERT_TRUE(v_.open(dev_.get(), g_.partition_sector ? 0 : -1)) << take_console();
    }
    void TearDown() override { v_.close(); }
    Geometry g_;
    std::unique_ptr<image::Device> dev_;
    Volume v_;
};

TEST_F(Fat32Ram, RootIsAChainThatGrows)
{
    // 512-byte clusters hold 16 slots: 40 names of two slots take five clusters
    make(fat32_geometry(70000));
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        std::string name = "root file " + std::to_string(i) + ".txt";
        ASSERT_TRUE(create(v_.fs, "/", name.c_str())) << name;
        want.push_back(name);
    }
    EXPECT_EQ(names_of(list_dir(v_.fs, "/")), want);
    uint32_t clusters = 1;
    for (uint32_t c = g_.root_cluster; (fat32_entry(*dev_, g_, 0, c) & 0x0fffffff) < 0x0ffffff8; ++clusters)
        c = fat32_entry(*dev_, g_, 0, c) & 0x0fffffff;
    EXPECT_EQ(clusters, 8u) << "five runs of three slots a cluster: none across a block's end";
    ASSERT_TRUE(write_at(v_.fs, "/", "root file 39.txt", 0, pattern(3000, 7)));
    ASSERT_TRUE(fat_sync(v_.fs));
    EXPECT_TRUE(judged_clean(*dev_, g_));
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_whole(v_.fs, "/root file 39.txt", &back));
    EXPECT_EQ(back, pattern(3000, 7));
}

TEST_F(Fat32Ram, EveryCopyIsWrittenAndTheTopBitsStay)
{
    struct Row {
        const char* what;
        uint16_t ext_flags;
        bool copy0, copy1; // which copies the write changes
    } rows[] = {
        {"mirrored", 0x0000, true, true},
        {"only the second active", 0x0081, false, true},
        {"only the first active", 0x0080, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Geometry g = fat32_geometry(70000);
        g.ext_flags = r.ext_flags;
        make(g);
        // clusters 3..9 free with their top bits set in both copies
        for (int copy = 0; copy < 2; ++copy)
            for (uint32_t c = 3; c < 10; ++c) {
                uint8_t top[4] = {0, 0, 0, 0xa0};
                dev_->write_raw(fat_copy_at(g_, copy) + 4 * c, top, 4);
            }
        ASSERT_TRUE(write_at(v_.fs, "/", "two clusters.bin", 0, pattern(700, 3)));
        // the file took clusters 3 and 4: 3 -> 4 -> end, top bits kept
        EXPECT_EQ(fat32_entry(*dev_, g_, 0, 3), r.copy0 ? 0xa0000004u : 0xa0000000u);
        EXPECT_EQ(fat32_entry(*dev_, g_, 1, 3), r.copy1 ? 0xa0000004u : 0xa0000000u);
        EXPECT_EQ(fat32_entry(*dev_, g_, 1, 4), r.copy1 ? 0xafffffffu : 0xa0000000u);
        std::vector<uint8_t> back;
        ASSERT_TRUE(read_whole(v_.fs, "/two clusters.bin", &back));
        EXPECT_EQ(back, pattern(700, 3));
        v_.close();
    }
}

// ---- FSInfo --------------------------------------------------------------------

struct FsinfoCase {
    const char* name;
    std::function<void(image::Device&, const Geometry&)> damage;
    bool trusted; // the count is taken without reading the FAT
};

const FsinfoCase kFsinfo[] = {
    {"sound", nullptr, true},
    {"lead_signature_wrong",
     [](image::Device& d, const Geometry& g) { uint8_t x = 0; d.write_raw(volume_start(g) + 512, &x, 1); }, false},
    {"trail_signature_wrong",
     [](image::Device& d, const Geometry& g) { uint8_t x = 0; d.write_raw(volume_start(g) + 512 + 510, &x, 1); },
     false},
    {"count_past_the_volume",
     [](image::Device& d, const Geometry& g) {
         uint8_t c[4] = {0x00, 0x00, 0x10, 0x00}; // 1048576 > 70000
         d.write_raw(volume_start(g) + 512 + 488, c, 4);
     },
     false},
    {"count_unknown",
     [](image::Device& d, const Geometry& g) {
         uint8_t c[4] = {0xff, 0xff, 0xff, 0xff};
         d.write_raw(volume_start(g) + 512 + 488, c, 4);
     },
     false},
    {"missing",
     [](image::Device& d, const Geometry& g) {
         std::vector<uint8_t> bs(512);
         d.read_raw(volume_start(g), bs.data(), 512);
         put16(bs, 48, 0xffff);
         d.write_raw(volume_start(g), bs.data(), 512);
     },
     false},
};

class Fat32Fsinfo : public ::testing::TestWithParam<FsinfoCase> {};

TEST_P(Fat32Fsinfo, CountIsTrustedOnlyWhenSoundAndKeptOnSync)
{
    Geometry g = fat32_geometry(70000);
    auto dev = blank_volume(g);
    if (GetParam().damage)
        GetParam().damage(*dev, g);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    const uint32_t all_free = 70000 - 1; // the root holds one
    dev->reset_stats();
    EXPECT_EQ(fat_get_fs_free(v.fs), uint64_t(all_free) * 512);
    if (GetParam().trusted) {
        EXPECT_EQ(dev->stats().reads, 0u) << "a sound FSInfo spares the FAT";
    } else {
        EXPECT_GT(dev->stats().reads, 100u) << "the FAT is counted";
    }
    EXPECT_EQ(fat_fsinfo_free_clusters(v.fs), GetParam().trusted ? all_free : FAT_UNKNOWN);

    // a change: the card's count is unknown until the sync, then right
    ASSERT_TRUE(write_at(v.fs, "/", "a.bin", 0, pattern(1500, 1)));
    bool has_fsinfo = v.fs->header.fsinfo_offset != 0;
    if (has_fsinfo) {
        EXPECT_EQ(fsinfo_free(*dev, g), FAT_UNKNOWN);
    }
    ASSERT_TRUE(fat_sync(v.fs));
    uint32_t counted = 0;
    ASSERT_TRUE(fat_count_free_clusters(v.fs, &counted));
    EXPECT_EQ(counted, all_free - 3);
    EXPECT_EQ(fat_get_fs_free(v.fs), uint64_t(counted) * 512);
    if (has_fsinfo) {
        EXPECT_EQ(fsinfo_free(*dev, g), counted);
        EXPECT_TRUE(judged_clean(*dev, g));
    }
    // a FAT write the card rejects (after FSInfo's "unknown", where there
    // is one): the count is no longer vouched for
    dev->fail_writes_after(has_fsinfo ? 1 : 0);
    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_get_dir_entry_of_path(v.fs, "/a.bin", &e));
    fat_file_struct* fd = fat_open_file(v.fs, &e);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fat_resize_file(fd, 5000), 0);
    fat_close_file(fd);
    dev->clear_faults();
    EXPECT_EQ(v.fs->free_clusters, FAT_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fat32Fsinfo, ::testing::ValuesIn(kFsinfo),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fat32FsinfoStale, ACountOfNoneLeftBehindRefusesNoWrite)
{
    // another system left "0 free" in a sound FSInfo: the count is shown,
    // but a write still searches the FAT; the count proves wrong and goes
    // unknown (never below 0), and the next count is the FAT's
    Geometry g = fat32_geometry(70000);
    auto dev = blank_volume(g);
    uint8_t none[4] = {0, 0, 0, 0};
    dev->write_raw(volume_start(g) + 512 + 488, none, 4);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    EXPECT_EQ(fat_get_fs_free(v.fs), 0u);
    ASSERT_TRUE(write_at(v.fs, "/", "still room.bin", 0, pattern(1000, 5)));
    ASSERT_TRUE(fat_sync(v.fs));
    EXPECT_EQ(fsinfo_free(*dev, g), FAT_UNKNOWN);
    EXPECT_EQ(fat_get_fs_free(v.fs), uint64_t(70000 - 3) * 512);
    ASSERT_TRUE(write_at(v.fs, "/", "more.bin", 0, pattern(100, 6)));
    ASSERT_TRUE(fat_sync(v.fs));
    EXPECT_EQ(fsinfo_free(*dev, g), 70000u - 4);
    EXPECT_TRUE(judged_clean(*dev, g));
}

// ---- the partition bounds the volume -------------------------------------------

TEST(Fat32Partition, VolumeLargerThanItsEntryIsOnlyRead)
{
    struct Row {
        const char* what;
        bool fat32;
        uint32_t entry_sectors; // what the table gives; the volume needs more
    } rows[] = {
        {"FAT16, short entry", false, 4576},
        {"FAT16, entry of no sectors", false, 0},
        {"FAT32, short entry", true, 30000},
        {"FAT32, entry of no sectors", true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Geometry g = r.fat32 ? fat32_geometry(70000) : Geometry();
        g.partition_sector = 64;
        auto dev = blank_volume(g);
        // a file on it, written while the entry was whole
        {
            Volume v;
            ASSERT_TRUE(v.open(dev.get(), 0));
            ASSERT_TRUE(write_at(v.fs, "/", "kept.txt", 0, pattern(100, 9)));
            ASSERT_TRUE(fat_sync(v.fs));
        }
        uint8_t length[4] = {uint8_t(r.entry_sectors), uint8_t(r.entry_sectors >> 8),
                             uint8_t(r.entry_sectors >> 16), uint8_t(r.entry_sectors >> 24)};
        dev->write_raw(446 + 12, length, 4);
        std::vector<uint8_t> before = dev->ram();
        take_console();
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), 0));
        EXPECT_EQ(take_console(), "Volume larger than its partition: opened read-only\n\r");
        EXPECT_TRUE(v.fs->header.read_only);
        std::vector<uint8_t> back;
        EXPECT_TRUE(read_whole(v.fs, "/kept.txt", &back));
        EXPECT_EQ(back, pattern(100, 9));
        EXPECT_FALSE(create(v.fs, "/", "new.txt"));
        EXPECT_EQ(fat_last_error(), FAT_ERR_READ_ONLY);
        EXPECT_FALSE(write_at(v.fs, "/", "kept.txt", 0, pattern(10, 1)));
        v.close();
        EXPECT_TRUE(dev->ram() == before) << "nothing written";
    }
}

// ---- damage: nothing is written onto a broken chain ----------------------------

TEST(FatDamage, SubDirectoryWhoseClusterIsFreeTakesNoEntry)
{
    for (bool fat32 : {false, true}) {
        SCOPED_TRACE(fat32 ? "FAT32" : "FAT16");
        Geometry g = fat32 ? fat32_geometry(70000) : Geometry();
        auto dev = blank_volume(g);
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), -1));
        fat_dir_entry_struct e;
        ASSERT_TRUE(create(v.fs, "/", "seed.txt"));
        // a directory SUB at the lowest free cluster, its FAT entry left free
        uint32_t sub = fat32 ? 3 : 2;
        uint64_t at = v.fs->header.cluster_zero_offset + uint64_t(sub - 2) * v.fs->header.cluster_size;
        uint8_t dot[32] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x10};
        dot[26] = uint8_t(sub);
        uint8_t dotdot[32] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x10};
        dev->write_raw(at, dot, 32);
        dev->write_raw(at + 32, dotdot, 32);
        ASSERT_TRUE(fat_get_dir_entry_of_path(v.fs, "/seed.txt", &e));
        uint8_t entry[32] = {'S', 'U', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x10};
        entry[26] = uint8_t(sub);
        dev->write_raw(e.entry_offset + 64, entry, 32); // after seed.txt's two slots
        ASSERT_TRUE(v.open(dev.get(), -1)); // the damaged card, opened again
        std::vector<uint8_t> before = dev->ram();

        EXPECT_EQ(names_of(list_dir(v.fs, "/SUB")), (std::vector<std::string>{".", ".."})) << "it still reads";
        EXPECT_FALSE(create(v.fs, "/SUB", "lost.txt"));
        EXPECT_EQ(fat_last_error(), FAT_ERR_DAMAGED);
        EXPECT_TRUE(dev->ram() == before) << "nothing written";
    }
}

TEST(FatDamage, FileWhoseChainEndsOnAFreeLinkIsNotAppendedTo)
{
    Geometry g;
    g.sectors_per_cluster = 1;
    auto dev = blank_volume(g);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    ASSERT_TRUE(write_at(v.fs, "/", "chain.bin", 0, pattern(2048, 4))); // clusters 2 to 5
    uint8_t free_link[2] = {0, 0};
    dev->write_raw(v.fs->header.fat_offset + 2 * 3, free_link, 2);
    std::vector<uint8_t> before = dev->ram();
    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_get_dir_entry_of_path(v.fs, "/chain.bin", &e));
    fat_file_struct* fd = fat_open_file(v.fs, &e);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fat_resize_file(fd, 5000), 0);
    EXPECT_EQ(fat_last_error(), FAT_ERR_DAMAGED);
    int32_t end = 0;
    ASSERT_TRUE(fat_seek_file(fd, &end, FAT_SEEK_END));
    uint8_t more[16] = {};
    EXPECT_EQ(fat_write_file(fd, more, sizeof more), -1);
    fat_close_file(fd);
    EXPECT_TRUE(dev->ram() == before) << "nothing written";
}

TEST(FatDamage, NewEntryAfterANeverUsedSlotIsSeenByMtools)
{
    // the root: [label][0x00][an entry][free ...]
    Geometry g;
    auto dev = blank_volume(g);
    dev->write_raw(43, "VOBO       ", 11); // the boot sector's copy of the label
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    uint64_t root = v.fs->header.root_dir_offset;
    uint8_t label[32] = {'V', 'O', 'B', 'O', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x08};
    uint8_t ghost[32] = {'G', 'H', 'O', 'S', 'T', ' ', ' ', ' ', 'T', 'X', 'T', 0x20};
    dev->write_raw(root, label, 32);
    dev->write_raw(root + 64, ghost, 32);
    // (listings pass over the label VOBO)
    EXPECT_EQ(names_of(list_dir(v.fs, "/")), (std::vector<std::string>{})) << "the listing ends at 0x00";
    ASSERT_TRUE(write_at(v.fs, "/", "seen.txt", 0, pattern(10, 2)));
    EXPECT_EQ(names_of(list_dir(v.fs, "/")), (std::vector<std::string>{"seen.txt"}));
    v.close();
    std::string path = scratch_dir() + "/ghost.img";
    ASSERT_TRUE(dev->save(path));
    Mtools mt{path, 0};
    EXPECT_EQ(mt.names("/"), (std::vector<std::string>{"seen.txt"}));
    std::string report;
    EXPECT_TRUE(fsck_clean(path, 0, &report)) << report;
}

} // namespace
