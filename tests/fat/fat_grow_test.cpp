// Growing a file, by fat_resize_file or by a seek past its end, on a card
// whose free clusters hold an old file's bytes: the grown range reads zeros
// through the library and through mtools, fsck.fat finds nothing, and the
// zeros cost no more card traffic than the blocks the file claims. And a
// write whose very first device write fails says so (-1 and the reason),
// never "0 bytes written".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "fat_support.h"
#include "storage/fat.h"
#include "sweep_support.h"

using namespace fattest;

namespace {

const uint32_t kNone = ~0u;

// the bytes deleted files leave behind
uint8_t garbage(uint64_t at) { return uint8_t(0xa5 ^ (at * 7 + (at >> 9))) | 0x01; }

// A volume whose data region (but FAT32's root cluster) holds garbage, as
// if a file had filled the card and been deleted. FAT16: 8 KiB clusters, as
// the formatter lays them out; FAT32: 512-byte clusters.
std::unique_ptr<image::Device> garbage_volume(bool fat32)
{
    Geometry g;
    if (fat32) {
        g = fat32_geometry(66000, 1);
    } else {
        g.data_clusters = 4100;
        g.sectors_per_cluster = 16;
    }
    std::unique_ptr<image::Device> dev = blank_volume(g);
    Volume v;
    EXPECT_TRUE(v.open(dev.get(), -1));
    const fat_header_struct& h = v.fs->header;
    uint64_t from = h.cluster_zero_offset + (fat32 ? h.cluster_size : 0); // past FAT32's root
    uint64_t to = h.cluster_zero_offset + uint64_t(h.cluster_count) * h.cluster_size;
    std::vector<uint8_t> junk(1 << 16);
    for (uint64_t at = from; at < to; at += junk.size()) {
        size_t n = size_t(std::min<uint64_t>(junk.size(), to - at));
        for (size_t i = 0; i < n; ++i)
            junk[i] = garbage(at + i);
        dev->write_raw(at, junk.data(), n);
    }
    return dev;
}

fat_file_struct* create(fat_fs_struct* fs, const char* name)
{
    fat_dir_entry_struct root, e;
    EXPECT_TRUE(fat_get_dir_entry_of_path(fs, "/", &root));
    fat_dir_struct* dd = fat_open_dir(fs, &root);
    EXPECT_TRUE(fat_create_file(dd, name, &e));
    fat_close_dir(dd);
    return fat_open_file(fs, &e);
}

uint32_t cluster_size(fat_fs_struct* fs) { return fs->header.cluster_size; }

// ---- the grown range reads zeros ------------------------------------------------------

struct GrowCase {
    const char* name;
    uint32_t before;    // bytes written from 0 first (synced)
    uint32_t shrink;    // then the file is cut to this (kNone: not cut)
    uint32_t to;        // the size it grows to (resize), or where it seeks to
    uint32_t write = 0; // bytes written after the seek; 0: grown by resize
    // sizes in clusters + bytes, so that the cases meet the same seams on
    // both kinds of volume
    bool in_clusters = false;
};

uint32_t bytes_of(uint32_t v, bool in_clusters, uint32_t cs)
{
    if (v == kNone || !in_clusters)
        return v;
    return (v >> 16) * cs + (v & 0xffff); // clusters in the high half
}
constexpr uint32_t cl(uint32_t clusters, uint32_t bytes = 0) { return clusters << 16 | bytes; }

const GrowCase kGrowCases[] = {
    {"new_file_within_a_block", 0, kNone, 100},
    {"new_file_over_clusters", 0, kNone, cl(3, 700), 0, true},
    {"from_inside_a_block", 1000, kNone, cl(2, 3000), 0, true},
    {"from_a_block_border", 1024, kNone, 5000},
    {"from_a_cluster_border", cl(1), kNone, cl(2, 1), 0, true},
    {"within_the_last_cluster", 700, kNone, 1500},
    {"over_its_own_cut_tail", cl(3), 1000, cl(4, 100), 0, true},
    {"seek_then_write", 1000, kNone, cl(2, 300), 600, true},
    {"seek_in_a_new_file_then_write", 0, kNone, 5000, 1500},
    {"seek_over_its_own_cut_tail", cl(2), 1000, 1300, 100, true},
    {"seek_to_a_block_border_then_write", 700, kNone, 4096, 512},
};

struct GrowParam {
    const GrowCase* c;
    bool fat32;
};

void PrintTo(const GrowParam& p, std::ostream* os) { *os << (p.fat32 ? "FAT32 " : "FAT16 ") << p.c->name; }

class FatGrow : public ::testing::TestWithParam<GrowParam> {};

TEST_P(FatGrow, GrownBytesReadZeroEverywhere)
{
    const GrowParam& p = GetParam();
    std::unique_ptr<image::Device> dev = garbage_volume(p.fat32);
    std::vector<uint8_t> want;
    {
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), -1));
        uint32_t cs = cluster_size(v.fs);
        uint32_t before = bytes_of(p.c->before, p.c->in_clusters, cs);
        uint32_t shrink = bytes_of(p.c->shrink, p.c->in_clusters, cs);
        uint32_t to = bytes_of(p.c->to, p.c->in_clusters, cs);
        fat_file_struct* fd = create(v.fs, "grown.bin");
        ASSERT_TRUE(fd);
        want = pattern(before, 3);
        for (uint32_t done = 0; done < before;) {
            uint16_t n = uint16_t(std::min<uint32_t>(4096, before - done));
            ASSERT_EQ(fat_write_file(fd, want.data() + done, n), int16_t(n));
            done += n;
        }
        ASSERT_TRUE(fat_sync_file(fd));
        if (shrink != kNone) {
            ASSERT_TRUE(fat_resize_file(fd, shrink));
            want.resize(shrink);
        }
        if (p.c->write == 0) {
            ASSERT_TRUE(fat_resize_file(fd, to));
            EXPECT_EQ(fd->dir_entry.file_size, to);
        } else {
            int32_t at = int32_t(to);
            ASSERT_TRUE(fat_seek_file(fd, &at, FAT_SEEK_SET));
            std::vector<uint8_t> data = pattern(p.c->write, 4);
            ASSERT_EQ(fat_write_file(fd, data.data(), uint16_t(data.size())), int16_t(data.size()));
            want.resize(to, 0);
            want.insert(want.end(), data.begin(), data.end());
        }
        want.resize(std::max<size_t>(want.size(), to), 0);
        ASSERT_TRUE(fat_sync_file(fd));
        fat_close_file(fd);

        std::vector<uint8_t> got;
        ASSERT_TRUE(read_whole(v.fs, "/grown.bin", &got, 700));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(int(got[i]), int(want[i])) << "byte " << i;
    }
    // what a PC sees of the card
    std::string img = scratch_dir() + "/grown.img";
    ASSERT_TRUE(dev->save(img));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, 0, &report)) << report;
    std::vector<uint8_t> seen;
    ASSERT_TRUE((Mtools{img, 0}.get("/grown.bin", &seen)));
    EXPECT_TRUE(seen == want) << "mtools reads other bytes";
}

std::vector<GrowParam> grow_params()
{
    std::vector<GrowParam> out;
    for (bool fat32 : {false, true})
        for (const GrowCase& c : kGrowCases)
            out.push_back({&c, fat32});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FatGrow, ::testing::ValuesIn(grow_params()),
                         [](const ::testing::TestParamInfo<GrowParam>& i) {
                             return std::string(i.param.fat32 ? "fat32_" : "fat16_") + i.param.c->name;
                         });

// ---- what the zeros cost ---------------------------------------------------------------

// Growth through a one-block write-back cache as the card's: each block the
// file claims is written once, and the only data block read is the one that
// holds the file's last bytes (for the bytes before the growth); the entry
// comes after the zeros.
TEST(FatGrowTraffic, EachClaimedBlockWrittenOnceAndOnlyTheTailBlockRead)
{
    std::unique_ptr<image::Device> base = garbage_volume(false);
    for (uint32_t before : {0u, 1000u, 8192u}) {
        SCOPED_TRACE("from " + std::to_string(before) + " bytes");
        sweep::CachedCard card(base->ram());
        sweep::bind(&card);
        partition_struct* part = partition_open(sweep::device_read, sweep::device_read_interval,
                                                sweep::device_write, -1);
        fat_fs_struct* fs = part ? fat_open(part) : nullptr;
        ASSERT_TRUE(fs);
        const uint64_t data_from = fs->header.cluster_zero_offset;
        fat_file_struct* fd = create(fs, "one mib.bin");
        std::vector<uint8_t> head = pattern(before, 5);
        if (before) {
            ASSERT_EQ(fat_write_file(fd, head.data(), uint16_t(before)), int16_t(before));
        }
        ASSERT_TRUE(fat_sync_file(fd));
        ASSERT_TRUE(card.sync());

        std::vector<sweep::BlockWrite> writes;
        std::vector<uint64_t> reads;
        card.set_log(&writes);
        card.set_read_log(&reads);
        ASSERT_TRUE(fat_resize_file(fd, 1u << 20));
        ASSERT_TRUE(card.sync());
        card.set_log(nullptr);
        card.set_read_log(nullptr);

        std::map<uint64_t, int> data_writes;
        size_t last_data = 0, entry_at = 0;
        for (size_t i = 0; i < writes.size(); ++i) {
            if (writes[i].address >= data_from) {
                ++data_writes[writes[i].address];
                last_data = i;
            } else if (writes[i].address >= fs->header.root_dir_offset) {
                entry_at = i;
            }
        }
        uint64_t first_block = before / 512; // the block holding the first new byte
        EXPECT_EQ(data_writes.size(), (1u << 20) / 512 - first_block);
        for (const auto& [address, times] : data_writes)
            EXPECT_EQ(times, 1) << "block at " << address;
        EXPECT_GT(entry_at, last_data) << "the entry reached the card before the zeros";
        std::set<uint64_t> data_reads;
        for (uint64_t address : reads)
            if (address >= data_from)
                data_reads.insert(address);
        std::set<uint64_t> tail;
        if (before % 512)
            tail.insert(data_from + first_block * 512);
        EXPECT_EQ(data_reads, tail) << "data blocks read";
        fat_close_file(fd);
        fat_close(fs);
        partition_close(part);
        sweep::bind(nullptr);
    }
}

// ---- a failed write says so --------------------------------------------------------------

struct FailCase {
    const char* name;
    uint32_t before;        // bytes the file holds first
    uint32_t open_clusters; // the card takes writes to the first this many data clusters only
    // the call, on the file at its end; returns what it returned
    int (*call)(fat_file_struct* fd);
    int result;             // what the call must return
    uint32_t size_after;    // the file's size afterwards, in the handle and on the card
};

int write_100(fat_file_struct* fd)
{
    uint8_t data[100] = {1};
    return fat_write_file(fd, data, sizeof data);
}
int write_3_clusters(fat_file_struct* fd)
{
    std::vector<uint8_t> data(3 * 2048, 7);
    return fat_write_file(fd, data.data(), uint16_t(data.size()));
}
int resize_10000(fat_file_struct* fd) { return fat_resize_file(fd, 10000); }
int seek_10000(fat_file_struct* fd)
{
    int32_t at = 10000;
    return fat_seek_file(fd, &at, FAT_SEEK_SET);
}

const FailCase kFailCases[] = {
    // nothing reaches the card: a failure, not 0 bytes
    {"first_write_of_a_new_file", 0, 0, write_100, -1, 0},
    {"first_write_of_an_append", 1000, 0, write_100, -1, 1000},
    {"first_write_at_a_cluster_border", 2048, 0, write_100, -1, 2048},
    // the first cluster took its bytes, the second did not: their count
    {"write_failing_after_a_cluster", 0, 1, write_3_clusters, 2048, 2048},
    // the zeros of a growth do not reach the card: no growth, clusters back
    {"resize_whose_zeros_fail", 1000, 0, resize_10000, 0, 1000},
    {"resize_of_a_new_file_whose_zeros_fail", 0, 0, resize_10000, 0, 0},
    {"seek_whose_zeros_fail", 1000, 1, seek_10000, 0, 1000},
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FatFailedWrite : public ::testing::TestWithParam<FailCase> {};

TEST_P(FatFailedWrite, ReportsTheFailureWithItsReason)
{
    const FailCase& c = GetParam();
    Geometry g;
    g.data_clusters = 4100;
    g.sectors_per_cluster = 4; // 2 KiB clusters
    std::unique_ptr<image::Device> dev = blank_volume(g);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    fat_file_struct* fd = create(v.fs, "fails.bin");
    std::vector<uint8_t> head = pattern(c.before, 9);
    if (c.before) {
        ASSERT_EQ(fat_write_file(fd, head.data(), uint16_t(c.before)), int16_t(c.before));
    }
    ASSERT_TRUE(fat_sync_file(fd));
    uint64_t free_before = fat_get_fs_free(v.fs);
    uint32_t pos_before = fd->pos;

    // the FAT and the root are before the data region; the file's clusters
    // are the first ones of it
    dev->set_write_window(0, v.fs->header.cluster_zero_offset + uint64_t(c.open_clusters) * 2048);
    int result = c.call(fd);
    uint8_t error = fat_last_error();
    dev->clear_faults();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, FAT_ERR_DEVICE_WRITE) << fat_error_text(error);
    EXPECT_EQ(fd->dir_entry.file_size, c.size_after);
    if (c.result <= 0) {
        EXPECT_EQ(fd->pos, pos_before) << "pos moved for bytes not written";
    }
    ASSERT_TRUE(fat_sync_file(fd));
    fat_close_file(fd);

    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_get_dir_entry_of_path(v.fs, "/fails.bin", &e));
    EXPECT_EQ(e.file_size, c.size_after);
    if (c.size_after == c.before && c.result <= 0) {
        EXPECT_EQ(fat_get_fs_free(v.fs), free_before) << "clusters taken and kept";
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_whole(v.fs, "/fails.bin", &got));
    std::vector<uint8_t> want = head;
    want.resize(c.size_after, 7);
    EXPECT_TRUE(got == want);
    v.close();
    std::string img = scratch_dir() + "/fails.img";
    ASSERT_TRUE(dev->save(img));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, 0, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, FatFailedWrite, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

} // namespace
