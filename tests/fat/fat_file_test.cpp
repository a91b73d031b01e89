// File access on a RAM volume: positions at and around cluster borders,
// growing and shrinking, the limits of one call, failures part of the way,
// and the order in which the medium is changed.
#include <gtest/gtest.h>

#include <cstring>

#include "fat_support.h"

using namespace fattest;

namespace {

class FatFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 5000 clusters lies within the range FAT16 allows, and the small cluster keeps border
        // cases cheap: three clusters are only 1536 bytes.
        g_.data_clusters = 5000;
        g_.sectors_per_cluster = 1; // 512-byte clusters
        dev_ = blank_volume(g_);
        ASSERT_TRUE(v_.open(dev_.get(), -1));
        fs_ = v_.fs;
        cs_ = fs_->header.cluster_size;
    }

    fat16_file_struct* create(const char* name)
    {
        fat16_dir_entry_struct root, e;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(fs_, "/", &root));
        fat16_dir_struct* dd = fat16_open_dir(fs_, &root);
        EXPECT_TRUE(fat16_create_file(dd, name, &e));
        fat16_close_dir(dd);
        return fat16_open_file(fs_, &e);
    }
    fat16_file_struct* reopen(const char* name)
    {
        fat16_dir_entry_struct e;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(fs_, (std::string("/") + name).c_str(), &e));
        return fat16_open_file(fs_, &e);
    }
    // the FAT as the medium holds it once the volume wrote what it keeps
    uint16_t entry(uint16_t c) const
    {
        EXPECT_TRUE(fat_sync(fs_));
        uint8_t b[2];
        dev_->read_raw(fs_->header.fat_offset + 2 * c, b, 2);
        return uint16_t(b[0] | b[1] << 8);
    }
    // clusters of the chain from `first`, as the FAT says
    std::vector<uint16_t> chain(uint16_t first) const
    {
        std::vector<uint16_t> out;
        for (uint16_t c = first; c >= 2 && c < 0xfff0 && out.size() < 6000; c = entry(c))
            out.push_back(c);
        return out;
    }
    uint32_t free_clusters() const { return fat16_get_fs_free(fs_) / cs_; }
    std::vector<uint8_t> contents(const char* name)
    {
        std::vector<uint8_t> out;
        EXPECT_TRUE(read_whole(fs_, std::string("/") + name, &out));
        return out;
    }
    // the entry as it is on the medium, read by a volume opened on it now
    // (this one may hold a block it could not write yet)
    fat16_dir_entry_struct on_disk(const char* name)
    {
        fat16_dir_entry_struct e;
        std::memset(&e, 0, sizeof(e));
        partition_struct* p = image::open_partition(-1);
        fat16_fs_struct* fs = p ? fat16_open(p) : nullptr;
        EXPECT_TRUE(fs && fat16_get_dir_entry_of_path(fs, (std::string("/") + name).c_str(), &e));
        fat16_close(fs);
        partition_close(p);
        return e;
    }

    Geometry g_;
    // Declared before the volume that is opened on it: members are destroyed in reverse order, so
    // the device is still there while the volume goes.
    std::unique_ptr<image::Device> dev_;
    Volume v_;
    // Borrowed from v_ and valid only as long as it is.
    fat16_fs_struct* fs_ = nullptr;
    uint32_t cs_ = 0;
};

TEST_F(FatFile, WritesAtAndAroundClusterBorders)
{
    struct Row {
        uint32_t size_before; // in bytes, written first from 0
        // Signed, so a row can start just before a border: {1500, -3, 1, 10} writes at 512 - 3 =
        // 509 and ends at 519, across the border and inside the old size.
        int32_t at_delta;     // write position relative to a multiple of the cluster
        uint32_t at_clusters;
        uint32_t length;
    } rows[] = {
        {0, 0, 0, 1},         {0, 0, 0, 512},       {0, 0, 0, 513},       {512, -1, 1, 2},
        {512, 0, 1, 1},       {512, 0, 1, 512},     {1024, -1, 2, 1},     {1024, 0, 2, 1025},
        {1500, -3, 1, 10},    {2048, 0, 1, 512},    {2048, -1, 4, 1},     {1000, 0, 0, 5000},
    };
    int n = 0;
    for (const Row& r : rows) {
        std::string name = "f" + std::to_string(n++);
        fat16_file_struct* fd = create(name.c_str());
        ASSERT_NE(fd, nullptr);
        std::vector<uint8_t> model = pattern(r.size_before, 7);
        // A write of length 0 returns -1, so rows that start from an empty file must skip it.
        if (r.size_before) {
            ASSERT_EQ(fat16_write_file(fd, model.data(), uint16_t(model.size())), int16_t(model.size()));
        }
        uint32_t at = uint32_t(int32_t(r.at_clusters * cs_) + r.at_delta);
        // A seek past the end would grow the file by itself, which the model does not follow, so
        // rows must start at or before the end.
        ASSERT_LE(at, model.size()) << name;
        int32_t off = int32_t(at);
        ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
        std::vector<uint8_t> data = pattern(r.length, 11 + n);
        ASSERT_EQ(fat16_write_file(fd, data.data(), uint16_t(data.size())), int16_t(data.size())) << name;
        EXPECT_EQ(fd->pos, at + r.length);
        // Only a write that passes the old end changes the size; {1024, -1, 2, 1} replaces byte
        // 1023 and the size stays 1024.
        if (model.size() < at + r.length)
            model.resize(at + r.length);
        std::copy(data.begin(), data.end(), model.begin() + at);
        EXPECT_EQ(fd->dir_entry.file_size, model.size());
        fat16_close_file(fd);

        EXPECT_EQ(contents(name.c_str()), model) << name;
        fat16_dir_entry_struct e = on_disk(name.c_str());
        EXPECT_EQ(e.file_size, model.size());
        // Rounds up: {1024, 0, 2, 1025} ends at 2049 bytes, and (2049 + 511) / 512 gives 5
        // clusters.
        EXPECT_EQ(chain(e.cluster).size(), (model.size() + cs_ - 1) / cs_) << name << ": one cluster per 512 bytes, no more";
    }
}

TEST_F(FatFile, PositionClusterFollowsClusterBorders)
{
    fat16_file_struct* fd = create("pos");
    std::vector<uint8_t> data = pattern(3 * cs_, 3);
    // a write that fills the last cluster exactly takes no new one
    ASSERT_EQ(fat16_write_file(fd, data.data(), uint16_t(cs_)), int16_t(cs_));
    // 0 means the handle has no cluster for its position: pos is 512, the start of a second
    // cluster that does not exist yet.
    EXPECT_EQ(fd->pos_cluster, 0);
    EXPECT_EQ(chain(fd->dir_entry.cluster).size(), 1u);
    // writing on at the end of a full cluster takes one before the first byte
    ASSERT_EQ(fat16_write_file(fd, data.data(), uint16_t(2 * cs_)), int16_t(2 * cs_));
    EXPECT_EQ(chain(fd->dir_entry.cluster).size(), 3u);

    // a read over a border lands in the next cluster
    int32_t off = int32_t(cs_) - 5;
    ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
    uint8_t buf[10];
    // From 507, five bytes come from the first cluster and five from the second, leaving pos at
    // 517.
    ASSERT_EQ(fat16_read_file(fd, buf, 10), 10);
    EXPECT_EQ(fd->pos_cluster, chain(fd->dir_entry.cluster)[1]);
    // reading 10 bytes 5 before the end gives 5; at the end 0
    off = -5;
    ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_END));
    // The seek writes the resulting absolute position back through the pointer: 1536 - 5 = 1531.
    EXPECT_EQ(off, int32_t(3 * cs_ - 5));
    EXPECT_EQ(fat16_read_file(fd, buf, 10), 5);
    EXPECT_EQ(fat16_read_file(fd, buf, 10), 0);
    // Bad arguments give -1, so a caller can tell them from the 0 that marks the end of the file.
    EXPECT_EQ(fat16_read_file(fd, buf, 0), -1);
    EXPECT_EQ(fat16_write_file(fd, buf, 0), -1);
    EXPECT_EQ(fat16_read_file(fd, nullptr, 1), -1);
    EXPECT_EQ(fat16_read_file(nullptr, buf, 1), -1);
    off = 1;
    EXPECT_EQ(fat16_seek_file(fd, &off, 3), 0);
    EXPECT_EQ(off, 1) << "an unknown whence changes nothing";
    EXPECT_EQ(fat16_seek_file(fd, nullptr, 0), 0);
    fat16_close_file(fd);
}

TEST_F(FatFile, SeekPastTheEndGrowsAndResizeShrinks)
{
    fat16_file_struct* fd = create("grow");
    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(fat16_write_file(fd, ten, 10), 10);
    int32_t off = 100;
    ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_END));
    EXPECT_EQ(off, 110);
    EXPECT_EQ(on_disk("grow").file_size, 110u) << "the entry is written by the growth";
    EXPECT_EQ(fat16_file_size(fd), 110);

    // grow to exactly the clusters needed
    ASSERT_TRUE(fat16_resize_file(fd, 3 * cs_ + 1));
    // 3 * 512 + 1 = 1537 bytes need a fourth cluster for the last byte alone. The first cluster is
    // kept here because later growth and shrinking must leave the chain's start in place.
    uint16_t first = fd->dir_entry.cluster;
    EXPECT_EQ(chain(first).size(), 4u);
    ASSERT_TRUE(fat16_resize_file(fd, 4 * cs_));
    EXPECT_EQ(chain(first).size(), 4u) << "the last cluster already covers it";
    ASSERT_TRUE(fat16_resize_file(fd, 6 * cs_));
    EXPECT_EQ(chain(first).size(), 6u);

    // shrink a chain to one byte: the first cluster stays, marked last
    std::vector<uint16_t> before = chain(first);
    // Puts the position at 2560 by hand, far beyond the coming size of 1, so that the resize has
    // to pull it back.
    fd->pos = 5 * cs_;
    fd->pos_cluster = 0;
    ASSERT_TRUE(fat16_resize_file(fd, 1));
    EXPECT_EQ(entry(first), 0xffff);
    for (size_t i = 1; i < before.size(); ++i)
        EXPECT_EQ(entry(before[i]), 0) << "freed";
    EXPECT_EQ(fd->pos, 1u) << "pulled back";
    EXPECT_EQ(on_disk("grow").file_size, 1u);

    // to nothing: the entry first says so, then the chain goes
    ASSERT_TRUE(fat16_resize_file(fd, 0));
    // The chain was down to this one cluster, so its entry alone shows that everything is freed.
    EXPECT_EQ(entry(first), 0);
    fat16_dir_entry_struct e = on_disk("grow");
    EXPECT_EQ(e.cluster, 0);
    EXPECT_EQ(e.file_size, 0u);
    dev_->reset_stats();
    ASSERT_TRUE(fat16_resize_file(fd, 0));
    EXPECT_EQ(dev_->stats().writes + dev_->stats().reads, 0u) << "an empty file stays as it is";
    fat16_close_file(fd);
}

TEST_F(FatFile, ResizeToASizeWhoseClusterCountIsTooLargeChangesNothing)
{
    fat16_file_struct* fd = create("huge");
    uint8_t one = 1;
    ASSERT_EQ(fat16_write_file(fd, &one, 1), 1);
    ASSERT_EQ(fat_sync_file(fd), 1);
    std::vector<uint8_t> fat_before(fs_->header.fat_size);
    dev_->read_raw(fs_->header.fat_offset, fat_before.data(), fat_before.size());
    for (uint32_t size : {0xffffffffu, 512u * 65536u + 1u, 512u * 5001u}) {
        EXPECT_EQ(fat16_resize_file(fd, size), 0) << size;
        std::vector<uint8_t> fat_after(fs_->header.fat_size);
        dev_->read_raw(fs_->header.fat_offset, fat_after.data(), fat_after.size());
        EXPECT_EQ(fat_after, fat_before) << size;
        EXPECT_EQ(fd->dir_entry.file_size, 1u);
    }
    // a seek that wraps below 0 asks for such a size
    int32_t off = -2;
    EXPECT_EQ(fat16_seek_file(fd, &off, FAT16_SEEK_SET), 0);
    EXPECT_EQ(off, -2);
    EXPECT_EQ(on_disk("huge").file_size, 1u);
    fat16_close_file(fd);
}

TEST_F(FatFile, OneCallMovesAtMost32767Bytes)
{
    fat16_file_struct* fd = create("big");
    std::vector<uint8_t> data = pattern(40000, 5);
    // The length parameter can hold 40000 but the int16_t result cannot, so the call stops at
    // 32767 and the caller goes on with the remaining 7233 bytes.
    EXPECT_EQ(fat16_write_file(fd, data.data(), 40000), 32767);
    EXPECT_EQ(fat16_write_file(fd, data.data() + 32767, 40000 - 32767), 40000 - 32767);
    int32_t off = 0;
    ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
    std::vector<uint8_t> back(40000);
    EXPECT_EQ(fat16_read_file(fd, back.data(), 40000), 32767);
    // Asks for more than is left: the read must stop at the end of the file, as the buffer has
    // room for just 7233 more bytes.
    EXPECT_EQ(fat16_read_file(fd, back.data() + 32767, 40000), 40000 - 32767);
    EXPECT_EQ(back, data);
    fat16_close_file(fd);
}

TEST_F(FatFile, ShrinkingToAClusterBorderForgetsTheClusterAfterIt)
{
    fat16_file_struct* fd = create("border");
    std::vector<uint8_t> data = pattern(3 * cs_, 9);
    ASSERT_EQ(fat16_write_file(fd, data.data(), uint16_t(data.size())), int16_t(data.size()));
    int32_t off = 0;
    ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
    std::vector<uint8_t> buf(2 * cs_);
    ASSERT_EQ(fat16_read_file(fd, buf.data(), uint16_t(buf.size())), int16_t(buf.size()));
    // pos is 2 clusters in, and the handle knows the third cluster starts there
    uint16_t third = chain(fd->dir_entry.cluster)[2];
    EXPECT_EQ(fd->pos_cluster, third);
    // The new size equals pos, 1024, so the position needs no pulling back; the remembered cluster
    // has to be dropped all the same.
    ASSERT_TRUE(fat16_resize_file(fd, 2 * cs_));
    EXPECT_EQ(entry(third), 0) << "freed";
    // writing on must take a new cluster, not the freed one behind the handle's back
    std::vector<uint8_t> more = pattern(100, 10);
    ASSERT_EQ(fat16_write_file(fd, more.data(), 100), 100);
    fat16_close_file(fd);
    std::vector<uint8_t> want(data.begin(), data.begin() + 2 * cs_);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(contents("border"), want);
    // Counts clusters instead of comparing numbers, since the newly taken cluster may be the one
    // just freed. Data written to an unlinked cluster would leave a chain of two.
    EXPECT_EQ(chain(on_disk("border").cluster).size(), 3u);
}

TEST_F(FatFile, FailedWritesGiveBackAFirstClusterNoEntryPointsTo)
{
    fat16_file_struct* fd = create("fails");
    uint32_t free_before = free_clusters();
    // the cluster is taken (one FAT write), then the data write fails: a
    // failure, never a write of 0 bytes
    dev_->fail_one_write_after(1);
    uint8_t data[100] = {};
    EXPECT_EQ(fat16_write_file(fd, data, 100), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_DEVICE_WRITE);
    dev_->clear_faults();
    EXPECT_EQ(fd->dir_entry.cluster, 0);
    EXPECT_EQ(fd->pos, 0u);
    EXPECT_EQ(free_clusters(), free_before);

    // the data goes; the entry, written by the sync, fails: the medium still
    // shows the empty file without a cluster, and the next sync writes it
    EXPECT_EQ(fat16_write_file(fd, data, 100), 100);
    EXPECT_EQ(on_disk("fails").cluster, 0) << "no entry before the sync";
    dev_->fail_one_write_after(0);
    EXPECT_EQ(fat_sync_file(fd), 0);
    EXPECT_EQ(fat_last_error(), FAT_ERR_DEVICE_WRITE);
    dev_->clear_faults();
    EXPECT_EQ(on_disk("fails").cluster, 0);
    EXPECT_EQ(on_disk("fails").file_size, 0u);
    EXPECT_EQ(fat_sync_file(fd), 1);
    EXPECT_EQ(on_disk("fails").file_size, 100u);
    EXPECT_EQ(on_disk("fails").cluster, fd->dir_entry.cluster);
    EXPECT_EQ(free_clusters(), free_before - 1);

    // a failure inside the file's size before any byte is read is -1, never
    // the 0 of the end of the file
    int32_t off = 0;
    ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
    dev_->fail_reads_after(0);
    uint8_t buf[10];
    EXPECT_EQ(fat16_read_file(fd, buf, 10), -1);
    dev_->clear_faults();
    EXPECT_EQ(fd->pos, 0u);
    fat16_close_file(fd);

    // a full volume: no cluster for the first byte (the FAT is filled on
    // the medium, which the volume is then opened on again)
    fat16_file_struct* full = create("full");
    fat16_close_file(full);
    std::vector<uint8_t> taken(fs_->header.fat_size, 0xff);
    uint64_t fat_at = fs_->header.fat_offset;
    v_.close();
    dev_->write_raw(fat_at, taken.data(), taken.size());
    ASSERT_TRUE(v_.open(dev_.get(), -1));
    fs_ = v_.fs;
    full = reopen("full");
    EXPECT_EQ(fat16_write_file(full, data, 1), -1);
    EXPECT_EQ(fat16_resize_file(full, 1), 0);
    fat16_close_file(full);
}

TEST_F(FatFile, ClustersFirstThenTheEntryThenFreeing)
{
    std::vector<image::WriteRecord> log;
    auto is_fat = [&](const image::WriteRecord& w) {
        return w.offset >= fs_->header.fat_offset && w.offset < fs_->header.fat_offset + fs_->header.fat_size;
    };
    auto is_dir = [&](const image::WriteRecord& w) {
        return w.offset >= fs_->header.root_dir_offset && w.offset < fs_->header.cluster_zero_offset;
    };
    fat16_file_struct* fd = create("order");
    std::vector<uint8_t> data = pattern(3 * cs_, 1);

    dev_->set_write_log(&log);
    ASSERT_EQ(fat16_write_file(fd, data.data(), uint16_t(data.size())), int16_t(data.size()));
    ASSERT_EQ(fat_sync_file(fd), 1);
    // every FAT write (taking clusters) comes before the first entry write
    size_t first_dir = log.size(), last_fat = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (is_dir(log[i]) && first_dir == log.size())
            first_dir = i;
        if (is_fat(log[i]))
            last_fat = i;
    }
    ASSERT_LT(first_dir, log.size());
    EXPECT_LT(last_fat, first_dir) << "clusters before the entry";

    log.clear();
    ASSERT_TRUE(fat16_resize_file(fd, 1));
    size_t entry_at = log.size(), first_free = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (is_dir(log[i]) && entry_at == log.size())
            entry_at = i;
        if (is_fat(log[i]) && first_free == log.size())
            first_free = i;
    }
    ASSERT_LT(entry_at, log.size());
    ASSERT_LT(first_free, log.size());
    EXPECT_LT(entry_at, first_free) << "the entry before the freeing";

    log.clear();
    fat16_close_file(fd);
    fat16_dir_entry_struct e = on_disk("order");
    ASSERT_EQ(fat16_delete_file(fs_, &e), 1);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(is_dir(log.front())) << "the slots are marked before the chain is freed";
    EXPECT_TRUE(is_fat(log.back()));
    dev_->set_write_log(nullptr);
}

TEST_F(FatFile, DeletingMarksEverySlotAndFreesTheChain)
{
    fat16_file_struct* fd = create("two slots name ok"); // 17 characters: 2 slots
    std::vector<uint8_t> data = pattern(3 * cs_, 4);
    ASSERT_EQ(fat16_write_file(fd, data.data(), uint16_t(data.size())), int16_t(data.size()));
    fat16_close_file(fd);
    fat16_file_struct* empty = create("empty");
    fat16_close_file(empty);
    fat16_file_struct* after = create("after");
    fat16_close_file(after);

    fat16_dir_entry_struct e = on_disk("two slots name ok");
    std::vector<uint16_t> clusters = chain(e.cluster);
    ASSERT_EQ(clusters.size(), 3u);
    // Two long-name slots, at 13 characters each, and the short entry make three slots of 32
    // bytes.
    std::vector<uint8_t> before(96), after_bytes(96);
    dev_->read_raw(e.entry_offset, before.data(), 96);
    ASSERT_EQ(fat16_delete_file(fs_, &e), 1);
    dev_->read_raw(e.entry_offset, after_bytes.data(), 96);
    for (int s = 0; s < 3; ++s) {
        // 0xe5 in the first byte is FAT's mark for a deleted slot.
        EXPECT_EQ(after_bytes[32 * s], 0xe5);
        EXPECT_TRUE(std::equal(before.begin() + 32 * s + 1, before.begin() + 32 * s + 32,
                               after_bytes.begin() + 32 * s + 1))
            << "the rest of each slot is left";
    }
    for (uint16_t c : clusters)
        EXPECT_EQ(entry(c), 0);

    e = on_disk("empty");
    EXPECT_EQ(fat16_delete_file(fs_, &e), 1) << "a file without clusters deletes fine";
    // The neighbour that follows the deleted slots is still listed, so the marks neither end the
    // listing nor reach too far.
    EXPECT_EQ(names_of(list_dir(fs_, "/")), std::vector<std::string>{"after"});

    // e is a copy from before the deletion and still holds the old offset, so the call has to
    // check the slots on the medium.
    EXPECT_EQ(fat16_delete_file(fs_, &e), 0) << "its slots are gone already";
    fat16_dir_entry_struct root;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/", &root));
    EXPECT_EQ(fat16_delete_file(fs_, &root), 0) << "the root has no entry";
    EXPECT_EQ(fat16_delete_file(nullptr, &e), 0);
    EXPECT_EQ(fat16_delete_file(fs_, nullptr), 0);
}

} // namespace

namespace {

// A cluster taken ahead of the first write is the file's only once a byte
// went into it: the entry never claims a byte nobody wrote.
struct ReserveCase {
    const char* what;
    uint32_t written; // bytes written after the reserve
    bool resized;     // a resize to 0 after the writes
};

std::ostream& operator<<(std::ostream& os, const ReserveCase& c) { return os << c.what; }

class FatReserve : public FatFile, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(FatReserve, TheEntryCountsOnlyWhatWasWritten)
{
    const ReserveCase& c = GetParam();
    uint32_t free_before = free_clusters();
    fat16_file_struct* fd = create("log.txt");
    ASSERT_TRUE(fd);
    ASSERT_EQ(fat_reserve_file(fd, cs_), 1);
    uint32_t reserved = fd->dir_entry.cluster;
    ASSERT_GE(reserved, 2u);
    EXPECT_EQ(fat_reserve_file(fd, cs_), 1); // a second call takes nothing more
    EXPECT_EQ(fd->dir_entry.cluster, reserved);
    EXPECT_EQ(free_clusters(), free_before - 1);
    // on the medium the file is still empty and without a cluster
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/log.txt", &e));
    EXPECT_EQ(e.file_size, 0u);
    EXPECT_EQ(e.cluster, 0u);

    std::vector<uint8_t> data = pattern(c.written, 7);
    if (c.written) {
        ASSERT_EQ(fat16_write_file(fd, data.data(), uint16_t(c.written)), int16_t(c.written));
    }
    if (c.resized) {
        ASSERT_TRUE(fat16_resize_file(fd, 0));
    }
    EXPECT_EQ(fat_sync_file(fd), 1);
    fat16_close_file(fd);

    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/log.txt", &e));
    uint32_t size = c.resized ? 0 : c.written;
    EXPECT_EQ(e.file_size, size);
    EXPECT_EQ(contents("log.txt"), std::vector<uint8_t>(data.begin(), data.begin() + size));
    if (size == 0) {
        EXPECT_EQ(e.cluster, 0u);
        EXPECT_EQ(free_clusters(), free_before) << "the unused cluster goes back";
    } else {
        EXPECT_EQ(e.cluster, reserved) << "the first write goes into the reserved cluster";
        EXPECT_EQ(free_clusters(), free_before - (size + cs_ - 1) / cs_);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FatReserve,
                         ::testing::Values(ReserveCase{"closed_unwritten", 0, false},
                                           ReserveCase{"one_byte", 1, false},
                                           ReserveCase{"past_the_cluster", 1300, false},
                                           ReserveCase{"written_then_emptied", 100, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(FatFile, ReserveAndSyncRefuseANullHandle)
{
    EXPECT_EQ(fat_reserve_file(nullptr, 1), 0);
    EXPECT_EQ(fat_last_error(), FAT_ERR_ARGUMENT);
    EXPECT_EQ(fat_sync_file(nullptr), 0);
    EXPECT_EQ(fat_last_error(), FAT_ERR_ARGUMENT);
}

} // namespace
