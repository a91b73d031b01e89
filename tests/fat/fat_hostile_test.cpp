// Corrupt and hostile volumes: chains that loop or leave the volume,
// directories that never end, long-name slots that belong to nothing, huge
// root directories. Nothing may hang, crash, or touch the medium outside
// the volume; what can be read is read.
#include <gtest/gtest.h>

#include <set>

#include <cstring>

#include "fat_support.h"

using namespace fattest;

namespace {

class FatHostile : public ::testing::Test {
protected:
    void make(uint32_t clusters, uint8_t spc, uint16_t root_entries)
    {
        g_ = Geometry();
        g_.data_clusters = clusters;
        g_.sectors_per_cluster = spc;
        g_.max_root_entries = root_entries;
        dev_ = blank_volume(g_);
        ASSERT_TRUE(v_.open(dev_.get(), -1));
        fs_ = v_.fs;
        // the volume is the whole image: nothing may be written before its FAT
        dev_->set_write_window(fs_->header.fat_offset, dev_->size());
    }
    void SetUp() override { make(5000, 4, 512); }
    void TearDown() override
    {
        EXPECT_EQ(dev_->stats().writes_outside, 0u);
        EXPECT_EQ(dev_->stats().failed_reads, 0u) << "something read outside the volume";
    }

    void set_entry(uint16_t cluster, uint16_t value)
    {
        uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
        dev_->write_raw(fs_->header.fat_offset + 2 * cluster, b, 2);
    }
    uint16_t entry(uint16_t cluster)
    {
        uint8_t b[2];
        dev_->read_raw(fs_->header.fat_offset + 2 * cluster, b, 2);
        return uint16_t(b[0] | b[1] << 8);
    }
    uint32_t cluster_at(uint16_t c) const
    {
        return fs_->header.cluster_zero_offset + uint32_t(c - 2) * fs_->header.cluster_size;
    }
    void short_entry(uint32_t at, const char name11[12], uint8_t attributes, uint16_t cluster,
                     uint32_t size)
    {
        uint8_t s[32] = {};
        std::memcpy(s, name11, 11);
        s[11] = attributes;
        s[26] = uint8_t(cluster);
        s[27] = uint8_t(cluster >> 8);
        for (int i = 0; i < 4; ++i)
            s[28 + i] = uint8_t(size >> (8 * i));
        dev_->write_raw(at, s, 32);
    }
    // long-name slots for `name` ending right before `at`, as other systems write them
    // every slot in [at, at + bytes) deleted: gaps between hand-placed
    // entries (a never-used slot would end the directory)
    void deleted_slots(uint64_t at, uint32_t bytes)
    {
        uint8_t e5 = 0xe5;
        for (uint32_t i = 0; i < bytes; i += 32)
            dev_->write_raw(at + i, &e5, 1);
    }

    uint32_t long_name(uint32_t at, const std::string& name)
    {
        size_t slots = (name.size() + 12) / 13;
        uint32_t first = at - 32 * uint32_t(slots);
        static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t i = 0; i < slots; ++i) {
            size_t n = slots - i;
            uint8_t s[32];
            std::memset(s, 0xff, 32);
            s[0] = uint8_t(n | (i == 0 ? 0x40 : 0));
            s[11] = 0x0f;
            s[12] = 0;
            s[13] = 0;
            s[26] = s[27] = 0;
            for (size_t k = 0; k < 13; ++k) {
                size_t c = (n - 1) * 13 + k;
                uint8_t ch = c < name.size() ? uint8_t(name[c]) : 0;
                s[pos[k]] = ch;
                s[pos[k] + 1] = 0;
                if (!ch)
                    break;
            }
            dev_->write_raw(first + 32 * uint32_t(i), s, 32);
        }
        return first;
    }
    fat16_dir_entry_struct dir_record(uint16_t cluster)
    {
        fat16_dir_entry_struct d;
        std::memset(&d, 0, sizeof(d));
        d.attributes = FAT16_ATTRIB_DIR;
        d.cluster = cluster;
        return d;
    }
    std::vector<std::string> list(uint16_t cluster)
    {
        fat16_dir_entry_struct d = dir_record(cluster);
        fat16_dir_struct* dd = fat16_open_dir(fs_, &d);
        std::vector<std::string> names;
        fat16_dir_entry_struct e;
        while (dd && fat16_read_dir(dd, &e) && names.size() < 100000)
            names.push_back(e.long_name);
        fat16_close_dir(dd);
        return names;
    }

    Geometry g_;
    std::unique_ptr<image::Device> dev_;
    Volume v_;
    fat16_fs_struct* fs_ = nullptr;
};

TEST_F(FatHostile, DirectoryChainThatLoopsEndsAtTheLoop)
{
    make(5000, 64, 512); // 32 KiB clusters: a directory has at most 64 of them
    set_entry(2, 2);     // cluster 2 links to itself
    short_entry(cluster_at(2), "ONLY    TXT", 0, 0, 0);

    std::vector<std::string> names = list(2);
    EXPECT_EQ(names.size(), 1u) << "the one entry, once, though the chain comes back to it";

    // lookups and creation end too, and creation changes nothing
    fat16_dir_entry_struct d = dir_record(2);
    fat16_dir_struct* dd = fat16_open_dir(fs_, &d);
    fat16_dir_entry_struct e;
    EXPECT_FALSE(find_file_in_dir(fs_, dd, "MISSING", &e));
    dev_->reset_stats();
    // fill the rest of the cluster with long-name slots: no slot is free,
    // and the chain never ends
    for (uint32_t at = cluster_at(2) + 32; at < cluster_at(3); at += 32) {
        uint8_t slot[32];
        std::memset(slot, 'y', 32);
        slot[0] = 0x01;
        slot[11] = 0x0f;
        dev_->write_raw(at, slot, 32);
    }
    // a card changed behind the volume's back is opened again
    fat16_close_dir(dd);
    ASSERT_TRUE(v_.open(dev_.get(), -1));
    fs_ = v_.fs;
    dd = fat16_open_dir(fs_, &d);
    dev_->reset_stats();
    EXPECT_EQ(fat16_create_file(dd, "new", &e), 0);
    EXPECT_EQ(dev_->stats().writes, 0u);
    fat16_close_dir(dd);
}

TEST_F(FatHostile, FileChainThatLoopsOrLeavesTheVolume)
{
    struct Row {
        const char* what;
        uint16_t link; // what cluster 10 links to
    } rows[] = {{"loop", 10}, {"reserved value 1", 1}, {"past the last cluster", 5002},
                {"reserved range", 0xfff3}};
    for (const Row& r : rows) {
        make(5000, 4, 512);
        set_entry(10, r.link);
        // the entry claims 1 MiB
        short_entry(fs_->header.root_dir_offset, "BROKEN  BIN", 0, 10, 1u << 20);
        fat16_dir_entry_struct e;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/BROKEN.BIN", &e)) << r.what;
        fat16_file_struct* fd = fat16_open_file(fs_, &e);
        ASSERT_NE(fd, nullptr);
        std::vector<uint8_t> buf(512);
        uint32_t total = 0;
        for (int i = 0; i < 5000; ++i) {
            int16_t n = fat16_read_file(fd, buf.data(), 512);
            if (n <= 0)
                break;
            total += uint32_t(n);
        }
        // a loop ends the chain where it comes back, like any other bad link
        EXPECT_EQ(total, 2048u) << r.what << ": the chain ends with its first cluster";

        // seeking into the middle and writing there fails cleanly
        int32_t off = 600000;
        ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
        uint8_t byte = 1;
        EXPECT_EQ(fat16_write_file(fd, &byte, 1), -1) << r.what;
        // growing walks the chain: bounded either way
        fat16_resize_file(fd, 3u << 20);
        fat16_close_file(fd);
        EXPECT_TRUE(fat16_delete_file(fs_, &e) <= 1);
        TearDown();
    }
}

// Chains that come back to a cluster they passed: to the first, or into
// their middle, after 1, 2 or many clusters, for an entry in the root and one
// in a sub-directory. A listing delivers each slot once, a read stops at the
// loop with each cluster's bytes once, a delete frees each cluster once.
TEST_F(FatHostile, LoopsEndWhereTheChainComesBack)
{
    struct Row {
        const char* what;
        bool directory;
        bool nested;
        uint16_t length;  // distinct clusters
        uint16_t back_to; // index the last one links to
    } rows[] = {
        {"file, itself", false, false, 1, 0},
        {"file, two", false, false, 2, 0},
        {"file, many to the first", false, false, 40, 0},
        {"file, many into the middle", false, false, 40, 17},
        {"nested file, two into the second", false, true, 3, 1},
        {"nested file, many into the middle", false, true, 9, 4},
        {"directory, itself", true, false, 1, 0},
        {"directory, two", true, false, 2, 0},
        {"directory, many to the first", true, false, 30, 0},
        {"directory, many into the middle", true, false, 30, 11},
        {"nested directory, two into the second", true, true, 3, 1},
        {"nested directory, many into the middle", true, true, 9, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        make(5000, 4, 512);
        const uint32_t cs = fs_->header.cluster_size;
        std::vector<uint16_t> chain;
        for (uint16_t i = 0; i < r.length; ++i)
            chain.push_back(uint16_t(100 + 3 * i));
        for (uint16_t i = 0; i < r.length; ++i)
            set_entry(chain[i], i + 1 < r.length ? chain[i + 1] : chain[r.back_to]);

        uint32_t where = fs_->header.root_dir_offset;
        std::string path = "/LOOP";
        if (r.nested) {
            set_entry(50, 0xffff);
            short_entry(where, "PARENT     ", FAT16_ATTRIB_DIR, 50, 0);
            short_entry(cluster_at(50), ".          ", FAT16_ATTRIB_DIR, 50, 0);
            short_entry(cluster_at(50) + 32, "..         ", FAT16_ATTRIB_DIR, 0, 0);
            where = cluster_at(50) + 64;
            path = "/PARENT/LOOP";
        }
        short_entry(where, r.directory ? "LOOP       " : "LOOP    BIN",
                    r.directory ? FAT16_ATTRIB_DIR : 0, chain[0],
                    r.directory ? 0 : (r.length + 5u) * cs);
        if (!r.directory)
            path += ".BIN";
        std::vector<std::string> expected;
        for (uint16_t i = 0; i < r.length; ++i) {
            if (r.directory) {
                uint32_t at = cluster_at(chain[i]);
                deleted_slots(at, cs);
                if (i == 0) {
                    short_entry(at, ".          ", FAT16_ATTRIB_DIR, chain[0], 0);
                    short_entry(at + 32, "..         ", FAT16_ATTRIB_DIR, r.nested ? 50 : 0, 0);
                    expected.push_back(".");
                    expected.push_back("..");
                    at += 64;
                }
                char name[16];
                std::snprintf(name, sizeof(name), "E%02u     TXT", unsigned(i % 100));
                short_entry(at, name, 0, 0, 0);
                expected.push_back(std::string(name, 3) + ".TXT");
            } else {
                std::vector<uint8_t> bytes(cs, uint8_t(i + 1));
                dev_->write_raw(cluster_at(chain[i]), bytes.data(), cs);
            }
        }

        fat16_dir_entry_struct e;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, path.c_str(), &e)) << path;
        if (r.directory) {
            EXPECT_EQ(list(chain[0]), expected);
            // a lookup of a missing name and a create end at the loop too;
            // the create finds room in the first cluster
            fat16_dir_struct* dd = fat16_open_dir(fs_, &e);
            fat16_dir_entry_struct found;
            EXPECT_FALSE(find_file_in_dir(fs_, dd, "MISSING", &found));
            EXPECT_TRUE(fat16_create_file(dd, "new", &found));
            EXPECT_EQ(found.entry_offset, cluster_at(chain[0]) + 96);
            fat16_close_dir(dd);
        } else {
            fat16_file_struct* fd = fat16_open_file(fs_, &e);
            ASSERT_NE(fd, nullptr);
            std::vector<uint8_t> all, buf(700);
            int16_t n;
            for (int i = 0; i < 10000 && (n = fat16_read_file(fd, buf.data(), 700)) > 0; ++i)
                all.insert(all.end(), buf.begin(), buf.begin() + n);
            ASSERT_EQ(all.size(), size_t(r.length) * cs) << "each cluster once";
            for (uint16_t i = 0; i < r.length; ++i)
                EXPECT_EQ(all[size_t(i) * cs + cs / 2], uint8_t(i + 1)) << "cluster " << i;
            fat16_close_file(fd);

            std::vector<image::WriteRecord> writes;
            dev_->set_write_log(&writes);
            EXPECT_TRUE(fat16_delete_file(fs_, &e));
            dev_->set_write_log(nullptr);
            // the frees gather in the volume's FAT block: each block the
            // chain lies in is written once
            size_t fat_writes = 0;
            for (const auto& w : writes)
                if (w.offset >= fs_->header.fat_offset &&
                    w.offset < fs_->header.fat_offset + fs_->header.fat_size)
                    ++fat_writes;
            std::set<uint64_t> fat_blocks;
            for (uint16_t c : chain)
                fat_blocks.insert((fs_->header.fat_offset + 2u * c) / 512);
            EXPECT_EQ(fat_writes, fat_blocks.size()) << "each cluster freed once";
            for (uint16_t c : chain)
                EXPECT_EQ(entry(c), 0u);
        }
        TearDown();
    }
}

TEST_F(FatHostile, RecordsWithClustersOutsideTheVolume)
{
    for (uint16_t cluster : {uint16_t(1), uint16_t(5002), uint16_t(0xfff0), uint16_t(0xffff)}) {
        make(5000, 4, 512);
        short_entry(fs_->header.root_dir_offset, "FILE    BIN", 0, cluster, 5000);
        short_entry(fs_->header.root_dir_offset + 32, "DIR        ", FAT16_ATTRIB_DIR, cluster, 0);
        fat16_dir_entry_struct e;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/FILE.BIN", &e));
        fat16_file_struct* fd = fat16_open_file(fs_, &e);
        ASSERT_NE(fd, nullptr);
        uint8_t buf[16];
        EXPECT_EQ(fat16_read_file(fd, buf, sizeof(buf)), -1) << cluster;
        EXPECT_EQ(fat16_write_file(fd, buf, sizeof(buf)), -1) << cluster;
        EXPECT_EQ(fat16_resize_file(fd, 1), 0) << cluster;
        fat16_close_file(fd);
        EXPECT_EQ(fat16_delete_file(fs_, &e), 0) << "its clusters cannot be freed";

        EXPECT_TRUE(list(cluster).empty()) << cluster;
        EXPECT_FALSE(fat16_get_dir_entry_of_path(fs_, "/DIR/X", &e));
        TearDown();
    }
}

TEST_F(FatHostile, LongNameSlotsOfNoEntryAreSkipped)
{
    uint32_t root = fs_->header.root_dir_offset;
    deleted_slots(root, fs_->header.root_dir_size);
    // slots of a name whose short entry was deleted, then a live 8.3 entry
    long_name(root + 64, "orphaned long name");
    uint8_t deleted[32] = {0xe5, 'G', 'O', 'N', 'E', ' ', ' ', ' ', ' ', 'T', 'X', 'T'};
    dev_->write_raw(root + 64, deleted, 32);
    short_entry(root + 96, "LIVE    TXT", 0, 0, 0);
    // a run cut short by the start of another name
    long_name(root + 160, "cut name");
    uint32_t second = long_name(root + 256, "whole name here");
    short_entry(root + 256, "WHOLEN~1   ", 0, 0, 0);
    ASSERT_LT(root + 160, second + 32);
    // slots at the very end of the root with no short entry after them
    long_name(fs_->header.cluster_zero_offset, "dangling at the end");

    std::vector<std::string> names = list(0);
    ASSERT_EQ(names, (std::vector<std::string>{"LIVE.TXT", "whole name here"}));

    // the entries found are the runs that carry them
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/LIVE.TXT", &e));
    EXPECT_EQ(e.entry_offset, root + 96);
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/whole name here", &e));
    EXPECT_EQ(e.entry_offset, second);
    // and deleting one marks only its own slots
    ASSERT_EQ(fat16_delete_file(fs_, &e), 1);
    uint8_t first = 0;
    dev_->read_raw(root + 128, &first, 1);
    EXPECT_EQ(first, 0x41) << "the cut run before it is not touched";
    EXPECT_EQ(list(0), (std::vector<std::string>{"LIVE.TXT"}));
}

TEST_F(FatHostile, RootDirectoryOf4096SlotsIsReadInSeveralRuns)
{
    make(5000, 4, 4096); // 131072 bytes of root
    uint32_t root = fs_->header.root_dir_offset;
    deleted_slots(root, fs_->header.root_dir_size);
    std::vector<std::string> want;
    // entries all over, one with slots across the end of the first 65504-byte run
    for (uint32_t slot : {0u, 100u, 2040u, 2044u, 2048u, 2049u, 4000u, 4095u}) {
        char name[12];
        std::snprintf(name, sizeof(name), "S%04u   BIN", slot);
        short_entry(root + 32 * slot, name, 0, 0, slot);
        if (slot == 2049) {
            // slots 2045..2048 hold a long name over the seam at slot 2047
            continue;
        }
        char shown[16];
        std::snprintf(shown, sizeof(shown), "S%04u.BIN", slot);
        want.push_back(shown);
    }
    // replace entry 2048 with a long-named one whose slots begin at 2045
    short_entry(root + 32 * 2048, "LONGNA~1BIN", 0, 0, 0);
    uint32_t first = long_name(root + 32 * 2048, "a name of thirty characters ok");
    ASSERT_EQ(first, root + 32 * 2045);
    want[4] = "a name of thirty characters ok";
    want.insert(want.begin() + 5, "S2049.BIN");

    EXPECT_EQ(list(0), want);
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/S4095.BIN", &e));
    EXPECT_EQ(e.file_size, 4095u);
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/a name of thirty characters ok", &e));
    EXPECT_EQ(e.entry_offset, first);

    // creation finds room past the first run too
    for (uint32_t slot = 0; slot < 4090; ++slot)
        if (slot != 2045 && slot != 2046 && slot != 2047 && slot != 2048 && slot != 2049 && slot != 4000)
            short_entry(root + 32 * slot, "FILL    BIN", 0, 0, 0);
    fat16_dir_entry_struct r = dir_record(0);
    fat16_dir_struct* dd = fat16_open_dir(fs_, &r);
    ASSERT_TRUE(fat16_create_file(dd, "late", &e));
    EXPECT_EQ(e.entry_offset, root + 32 * 4090);
    fat16_close_dir(dd);
}

TEST_F(FatHostile, EntryOverASubDirectoryClusterBorder)
{
    // directory of clusters 7 -> 3 (512-byte clusters, 16 slots each)
    make(5000, 1, 512);
    set_entry(7, 3);
    set_entry(3, 0xffff);
    uint32_t c7 = cluster_at(7), c3 = cluster_at(3);
    short_entry(c7, ".          ", FAT16_ATTRIB_DIR, 7, 0);
    short_entry(c7 + 32, "..         ", FAT16_ATTRIB_DIR, 0, 0);
    for (uint32_t s = 2; s < 14; ++s)
        short_entry(c7 + 32 * s, "FILLER  BIN", 0, 0, 0);
    // "spanning the border.txt" (23 chars: 2 slots) in slots 14, 15 of 7, short entry in slot 0 of 3
    std::string name = "spanning the border.txt";
    uint32_t scratch = c3 + 32 * 8; // build the slots elsewhere, then move them
    uint32_t first = long_name(scratch, name);
    std::vector<uint8_t> slots(64);
    dev_->read_raw(first, slots.data(), 64);
    std::vector<uint8_t> zero(64, 0);
    dev_->write_raw(first, zero.data(), 64);
    dev_->write_raw(c7 + 32 * 14, slots.data(), 64);
    short_entry(c3, "SPANNI~1TXT", 0, 0, 77);
    short_entry(c3 + 32, "AFTER   TXT", 0, 0, 1);

    std::vector<std::string> names = list(7);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[14], name);
    EXPECT_EQ(names[15], "AFTER.TXT");

    fat16_dir_entry_struct d = dir_record(7);
    fat16_dir_struct* dd = fat16_open_dir(fs_, &d);
    fat16_dir_entry_struct e;
    ASSERT_TRUE(find_file_in_dir(fs_, dd, name.c_str(), &e));
    EXPECT_EQ(e.entry_offset, c7 + 32 * 14);
    EXPECT_EQ(e.file_size, 77u);

    // writing gives it its first cluster: the run across the border is
    // rewritten in place, and so is a later growth
    fat16_file_struct* fd = fat16_open_file(fs_, &e);
    uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(fat16_write_file(fd, data, 3), 3);
    int32_t end = 0;
    ASSERT_TRUE(fat16_seek_file(fd, &end, FAT16_SEEK_END));
    ASSERT_EQ(fat16_write_file(fd, data, 3), 3);
    fat16_close_file(fd);
    EXPECT_EQ(list(7), names);
    ASSERT_TRUE(find_file_in_dir(fs_, dd, name.c_str(), &e));
    EXPECT_EQ(e.file_size, 80u);
    EXPECT_NE(e.cluster, 0);
    EXPECT_EQ(e.entry_offset, c7 + 32 * 14);

    // and deleting it marks the slots on both sides of the border
    ASSERT_EQ(fat16_delete_file(fs_, &e), 1);
    uint8_t b = 0;
    for (uint32_t at : {c7 + 32 * 14, c7 + 32 * 15, c3}) {
        dev_->read_raw(at, &b, 1);
        EXPECT_EQ(b, 0xe5) << at;
    }
    dev_->read_raw(c3 + 32, &b, 1);
    EXPECT_EQ(b, 'A');
    fat16_close_dir(dd);
}

TEST_F(FatHostile, EndlessLongNameRunStaysInItsDirectory)
{
    // the whole root is long-name slots: no entry, and nothing past the root is read
    uint32_t root = fs_->header.root_dir_offset;
    for (uint32_t s = 0; s < 512; ++s) {
        uint8_t slot[32];
        std::memset(slot, 'x', 32);
        slot[0] = uint8_t(1 + s % 20);
        slot[11] = 0x0f;
        dev_->write_raw(root + 32 * s, slot, 32);
    }
    EXPECT_TRUE(list(0).empty());
    fat16_dir_entry_struct e;
    std::memset(&e, 0, sizeof(e));
    std::strcpy(e.long_name, "xxxx");
    e.entry_offset = root;
    EXPECT_EQ(fat16_delete_file(fs_, &e), 0) << "no short entry ends the run";
    uint8_t b;
    dev_->read_raw(root, &b, 1);
    EXPECT_EQ(b, 1) << "nothing marked";
}

TEST_F(FatHostile, EntriesWhoseNameBeginsWithASpaceDoNotEndTheListing)
{
    struct Row {
        const char* raw;   // the 11 bytes of its short entry
        const char* shown; // null: passed over
    } rows[] = {
        {"           ", nullptr}, // nothing to show
        {" X         ", " X"},
        {" AB     TXT", " AB.TXT"},
        {"  A B      ", "  A B"},
    };
    for (const Row& r : rows) {
        make(5000, 4, 512);
        uint32_t root = fs_->header.root_dir_offset;
        short_entry(root, "FIRST   TXT", 0, 0, 1);
        short_entry(root + 32, r.raw, 0, 0, 2);
        short_entry(root + 64, "LATER   TXT", 0, 0, 3);
        std::vector<std::string> want{"FIRST.TXT"};
        if (r.shown)
            want.push_back(r.shown);
        want.push_back("LATER.TXT");
        EXPECT_EQ(list(0), want) << r.raw;

        // a file made after it is found again, and made only once
        fat16_dir_entry_struct d = dir_record(0), e;
        fat16_dir_struct* dd = fat16_open_dir(fs_, &d);
        ASSERT_TRUE(fat16_create_file(dd, "made after", &e));
        ASSERT_TRUE(fat16_create_file(dd, "made after", &e));
        fat16_close_dir(dd);
        want.push_back("made after");
        EXPECT_EQ(list(0), want) << r.raw;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(fs_, "/made after", &e));
        TearDown();
    }
}

TEST_F(FatHostile, FreeSpaceNeverCountsTheFirstTwoFatEntries)
{
    uint32_t all = 5000u * fs_->header.cluster_size;
    EXPECT_EQ(fat16_get_fs_free(fs_), all);
    // a FAT whose entries 0 and 1 read as free still has 5000 clusters
    set_entry(0, 0);
    set_entry(1, 0);
    EXPECT_EQ(fat16_get_fs_free(fs_), all);
    EXPECT_EQ(fat16_get_fs_size(fs_), all);
    set_entry(2, 0xffff);
    EXPECT_EQ(fat16_get_fs_free(fs_), all - fs_->header.cluster_size);
}

TEST_F(FatHostile, DirectoryGrowsByAsManyClustersAsTheEntryNeeds)
{
    // a full one-cluster directory (512 bytes, 16 slots) at cluster 7; cluster
    // 3 belongs to a file, so the two clusters the entry takes are 2 and 4
    make(5000, 1, 512);
    set_entry(7, 0xffff);
    set_entry(3, 0xffff);
    uint32_t c7 = cluster_at(7);
    short_entry(c7, ".          ", FAT16_ATTRIB_DIR, 7, 0);
    short_entry(c7 + 32, "..         ", FAT16_ATTRIB_DIR, 0, 0);
    for (uint32_t s = 2; s < 16; ++s)
        short_entry(c7 + 32 * s, "FILLER  BIN", 0, 0, 0);
    std::vector<uint8_t> other = pattern(512, 3);
    dev_->write_raw(cluster_at(3), other.data(), other.size());

    // 250 characters: 20 long-name slots and the short entry, 672 bytes
    std::string name(250, 'n');
    fat16_dir_entry_struct d = dir_record(7), e;
    fat16_dir_struct* dd = fat16_open_dir(fs_, &d);
    ASSERT_TRUE(fat16_create_file(dd, name.c_str(), &e));
    fat16_close_dir(dd);
    // new clusters are chained from the highest down: 7 -> 4 -> 2
    EXPECT_EQ(e.entry_offset, cluster_at(4));
    EXPECT_EQ(entry(7), 4);
    EXPECT_EQ(entry(4), 2);
    EXPECT_EQ(entry(2), 0xffff);
    std::vector<uint8_t> after(512);
    dev_->read_raw(cluster_at(3), after.data(), after.size());
    EXPECT_EQ(after, other) << "the other file's cluster is untouched";

    std::vector<std::string> names = list(7);
    ASSERT_EQ(names.size(), 17u);
    EXPECT_EQ(names.back(), name.substr(0, FAT16_NAME_MAX));
    dd = fat16_open_dir(fs_, &d);
    EXPECT_TRUE(find_file_in_dir(fs_, dd, name.c_str(), &e));
    fat16_close_dir(dd);
}

} // namespace
