// FAT32 cards as a PC makes them: sparse images formatted by mkfs.fat -F 32
// (the whole device, or behind a table entry at sector 8192 as shops sell
// them), filled by mtools. What the library lists and reads equals what
// mtools shows; what it writes, fsck.fat finds clean and mtools reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "fat_support.h"
#include "storage/fat.h"

using namespace fattest;

namespace {

struct CardCase {
    const char* name;
    uint32_t gib;               // image size
    int sectors_per_cluster;    // 1, 8, 64: 512 B, 4 KiB, 32 KiB
    uint32_t partition_sector;  // 0: the whole device
};

const CardCase kCards[] = {
    {"whole_4G_512", 4, 1, 0},
    {"mbr_8G_4K", 8, 8, 8192},
    {"mbr_32G_32K", 32, 64, 8192},
    {"whole_32G_32K", 32, 64, 0},
    // a partition that starts past 4 GiB
    {"mbr_past_4G_8G_4K", 12, 8, 9u << 20},
};

std::string case_name(const ::testing::TestParamInfo<CardCase>& info) { return info.param.name; }

// the 512-byte blocks a list of reads touched
size_t blocks_of(const std::vector<image::WriteRecord>& reads)
{
    std::vector<uint64_t> blocks;
    for (const image::WriteRecord& r : reads)
        for (uint64_t b = r.offset / 512; b <= (r.offset + r.length - 1) / 512; ++b)
            blocks.push_back(b);
    std::sort(blocks.begin(), blocks.end());
    return size_t(std::unique(blocks.begin(), blocks.end()) - blocks.begin());
}

// the files mtools puts on the card: long names, sub-directories, sizes
// across cluster ends
struct File {
    std::string path;
    size_t size;
};
const File kFiles[] = {
    {"/A long photo name.jpg", 70000},
    {"/notes about the trip.txt", 1000},
    {"/DCIM/100CANON/IMG_0001.JPG", 33000},
    {"/DCIM/100CANON/Holiday picture 2026-12-31.jpg", 4096},
    {"/DCIM/100CANON/empty file.txt", 0},
};

class Fat32Card : public ::testing::TestWithParam<CardCase> {
protected:
    void SetUp() override
    {
        const CardCase& c = GetParam();
        path_ = scratch_dir() + "/card.img";
        ::unlink(path_.c_str());
        ASSERT_EQ(run("truncate -s " + std::to_string(c.gib) + "G " + quote(path_)), 0);
        offset_ = uint64_t(c.partition_sector) * 512;
        uint64_t bytes = uint64_t(c.gib) << 30;
        std::string out;
        if (c.partition_sector) {
            uint32_t sectors = uint32_t((bytes - offset_) / 512);
            uint8_t entry[16] = {};
            entry[4] = 0x0c;
            for (int i = 0; i < 4; ++i) {
                entry[8 + i] = uint8_t(c.partition_sector >> (8 * i));
                entry[12 + i] = uint8_t(sectors >> (8 * i));
            }
            int fd = ::open(path_.c_str(), O_WRONLY);
            const uint8_t sig[2] = {0x55, 0xaa};
            ASSERT_TRUE(fd >= 0 && ::pwrite(fd, entry, 16, 446) == 16 && ::pwrite(fd, sig, 2, 510) == 2);
            ::close(fd);
            std::string at = std::to_string(c.partition_sector);
            ASSERT_EQ(run("mkfs.fat -F 32 -s " + std::to_string(c.sectors_per_cluster) + " --offset " + at + " -h " +
                              at + " " + quote(path_) + " " + std::to_string(sectors / 2),
                          &out),
                      0)
                << out;
        } else {
            ASSERT_EQ(run("mkfs.fat -F 32 -s " + std::to_string(c.sectors_per_cluster) + " " + quote(path_), &out), 0)
                << out;
        }
        mt_ = Mtools{path_, offset_};
        mt_.mkdir("/DCIM");
        mt_.mkdir("/DCIM/100CANON");
        for (size_t i = 0; i < std::size(kFiles); ++i)
            mt_.put(kFiles[i].path, pattern(kFiles[i].size, uint32_t(i + 1)));
        device_ = image::Device::open_file(path_);
        ASSERT_TRUE(device_);
    }
    void TearDown() override
    {
        v_.close();
        device_.reset();
        ::unlink(path_.c_str());
    }
    bool open() { return v_.open(device_.get(), GetParam().partition_sector ? 0 : -1); }

    // every path below the root, as mtools' tree shows them
    void walk(const std::string& dir, std::vector<std::string>* out)
    {
        for (const Entry& e : list_dir(v_.fs, dir)) {
            if (e.name == "." || e.name == "..")
                continue;
            std::string p = (dir == "/" ? "" : dir) + "/" + e.whole;
            bool is_dir = e.attributes & FAT_ATTRIB_DIR;
            out->push_back(is_dir ? p + "/" : p);
            if (is_dir)
                walk(p, out);
        }
    }

    std::string path_;
    uint64_t offset_ = 0;
    Mtools mt_;
    std::unique_ptr<image::Device> device_;
    Volume v_;
};

TEST_P(Fat32Card, ListsReadsAndWritesAsThePcDoes)
{
    // opening and counting free space read a handful of blocks, whatever the size
    std::vector<image::WriteRecord> reads;
    device_->set_read_log(&reads);
    ASSERT_TRUE(open()) << take_console();
    size_t open_blocks = blocks_of(reads);
    EXPECT_EQ(v_.fs->header.fat_type, FAT_TYPE_FAT32);
    EXPECT_EQ(v_.fs->header.cluster_size, uint32_t(GetParam().sectors_per_cluster) * 512);
    reads.clear();
    uint64_t free_bytes = fat_get_fs_free(v_.fs);
    size_t free_blocks = blocks_of(reads);
    device_->set_read_log(nullptr);
    std::cout << GetParam().name << ": open reads " << open_blocks << " blocks, free space " << free_blocks
              << " blocks\n";
    EXPECT_LE(open_blocks, GetParam().partition_sector ? 3u : 2u) << "table, boot sector, FSInfo";
    EXPECT_EQ(free_blocks, 0u) << "mkfs.fat and mtools keep FSInfo";
    uint32_t counted = 0;
    ASSERT_TRUE(fat_count_free_clusters(v_.fs, &counted));
    EXPECT_EQ(free_bytes, uint64_t(counted) * v_.fs->header.cluster_size);

    // the listing and the bytes are mtools'
    std::vector<std::string> ours;
    walk("/", &ours);
    std::vector<std::string> theirs = mt_.tree();
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(read_whole(v_.fs, kFiles[i].path, &bytes, 4096)) << kFiles[i].path;
        EXPECT_TRUE(bytes == pattern(kFiles[i].size, uint32_t(i + 1))) << kFiles[i].path;
    }

    // what the library writes, the PC reads
    const std::vector<uint8_t> log = pattern(150000, 77);
    ASSERT_TRUE(write_at(v_.fs, "/DCIM", "written by the board.bin", 0, log, 4096));
    ASSERT_TRUE(write_at(v_.fs, "/", "LOG00001.TXT", 0, pattern(5000, 78), 512));
    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_get_dir_entry_of_path(v_.fs, "/notes about the trip.txt", &e));
    ASSERT_TRUE(fat_delete_file(v_.fs, &e));
    ASSERT_TRUE(fat_sync(v_.fs));
    ASSERT_TRUE(fat_count_free_clusters(v_.fs, &counted));
    EXPECT_EQ(fat_get_fs_free(v_.fs), uint64_t(counted) * v_.fs->header.cluster_size);
    v_.close();

    std::string report;
    EXPECT_TRUE(fsck_clean(path_, offset_, &report)) << report;
    std::vector<uint8_t> back;
    ASSERT_TRUE(mt_.get("/DCIM/written by the board.bin", &back));
    EXPECT_TRUE(back == log);
    std::vector<std::string> root = mt_.names("/");
    EXPECT_EQ(std::count(root.begin(), root.end(), "notes about the trip.txt"), 0);
    EXPECT_EQ(std::count(root.begin(), root.end(), "LOG00001.TXT"), 1);

    // and FSInfo, written at the sync, is what the next open trusts
    ASSERT_TRUE(open());
    EXPECT_EQ(fat_fsinfo_free_clusters(v_.fs), counted);
}

INSTANTIATE_TEST_SUITE_P(Cards, Fat32Card, ::testing::ValuesIn(kCards), case_name);

} // namespace
