// What the layer reads to do its work, counted in device calls through the
// image adapter: a listing reads each slot once, a lookup each directory
// once, a create its directory once; appends and sequential reads walk a
// chain once in all. And what goes with keeping state in the handles: a
// listing's place holds across creates and deletes in its directory, and the
// free-cluster hint takes exactly the clusters a search from cluster 2 would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "fat_support.h"

using namespace fattest;

namespace {

class FatTraffic : public ::testing::Test {
protected:
    // 512-byte clusters, so that chains and directories have many seams
    void make(uint32_t clusters, uint16_t root_entries)
    {
        Geometry g;
        g.data_clusters = clusters;
        g.sectors_per_cluster = 1;
        g.max_root_entries = root_entries;
        dev_ = blank_volume(g);
        ASSERT_TRUE(v_.open(dev_.get(), -1));
        fs_ = v_.fs;
    }
    void SetUp() override { make(5000, 512); }

    uint16_t fat(uint16_t cluster)
    {
        uint8_t b[2];
        dev_->read_raw(fs_->header.fat_offset + 2u * cluster, b, 2);
        return uint16_t(b[0] | b[1] << 8);
    }
    void set_fat(uint16_t cluster, uint16_t value)
    {
        uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
        dev_->write_raw(fs_->header.fat_offset + 2u * cluster, b, 2);
    }
    std::set<uint16_t> free_clusters()
    {
        std::set<uint16_t> free;
        for (uint16_t c = 2; c < fs_->header.fat_size / 2; ++c)
            if (fat(c) == 0)
                free.insert(c);
        return free;
    }
    uint32_t cluster_at(uint16_t c) const
    {
        return fs_->header.cluster_zero_offset + uint32_t(c - 2) * fs_->header.cluster_size;
    }

    // a sub-directory of the root, laid out by hand: one cluster with "." and ".."
    fat16_dir_entry_struct make_dir(const char name11[12], uint32_t root_slot)
    {
        uint16_t c = *free_clusters().begin();
        set_fat(c, 0xffff);
        uint8_t zero[512] = {};
        dev_->write_raw(cluster_at(c), zero, sizeof(zero));
        auto put_short = [&](uint32_t at, const char* n11, uint16_t cluster) {
            uint8_t s[32] = {};
            std::memcpy(s, n11, 11);
            s[11] = FAT16_ATTRIB_DIR;
            s[26] = uint8_t(cluster);
            s[27] = uint8_t(cluster >> 8);
            dev_->write_raw(at, s, 32);
        };
        put_short(cluster_at(c), ".          ", c);
        put_short(cluster_at(c) + 32, "..         ", 0);
        put_short(fs_->header.root_dir_offset + 32 * root_slot, name11, c);
        v_.close();
        EXPECT_TRUE(v_.open(dev_.get(), -1)); // a fresh hint after the hand-made change
        fs_ = v_.fs;
        fat16_dir_entry_struct e;
        std::string path = "/" + std::string(name11, strcspn(name11, " "));
        EXPECT_TRUE(fat16_get_dir_entry_of_path(fs_, path.c_str(), &e)) << path;
        return e;
    }

    bool create(fat16_dir_struct* dd, const std::string& name, fat16_dir_entry_struct* e = nullptr)
    {
        fat16_dir_entry_struct record;
        return fat16_create_file(dd, name.c_str(), e ? e : &record) == 1;
    }

    // a new empty file in the root, open; null if it could not be made
    fat16_file_struct* new_root_file(const std::string& name)
    {
        fat16_dir_entry_struct root;
        std::memset(&root, 0, sizeof(root));
        root.attributes = FAT16_ATTRIB_DIR;
        fat16_dir_struct* dd = fat16_open_dir(fs_, &root);
        fat16_dir_entry_struct e;
        bool made = dd && create(dd, name, &e);
        if (dd)
            fat16_close_dir(dd);
        return made ? fat16_open_file(fs_, &e) : nullptr;
    }

    std::unique_ptr<image::Device> dev_;
    Volume v_;
    fat16_fs_struct* fs_ = nullptr;
};

// ---- a listing's place -----------------------------------------------------------

enum class Change { reset, create_short, create_long, delete_delivered, delete_ahead, reuse_last };

struct PlaceCase {
    const char* what;
    bool sub_directory;
    int entries;   // files in the directory before the listing
    int delivered; // entries the listing has delivered when the change comes
    Change change;
};

std::ostream& operator<<(std::ostream& os, const PlaceCase& c) { return os << c.what; }

class FatListingPlace : public FatTraffic, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(FatListingPlace, NeverSkipsNorRepeatsALiveEntry)
{
    const PlaceCase& c = GetParam();
    fat16_dir_entry_struct dir;
    std::memset(&dir, 0, sizeof(dir));
    dir.attributes = FAT16_ATTRIB_DIR;
    if (c.sub_directory)
        dir = make_dir("SUB        ", 0);
    fat16_dir_struct* maker = fat16_open_dir(fs_, &dir);
    ASSERT_NE(maker, nullptr);
    for (int i = 0; i < c.entries; ++i)
        ASSERT_TRUE(create(maker, "entry " + std::to_string(i)));
    // a hole early in the directory that a create can take
    fat16_dir_entry_struct victim;
    ASSERT_TRUE(create(maker, "victim", &victim));
    ASSERT_TRUE(fat16_delete_file(fs_, &victim));
    fat16_close_dir(maker);

    fat16_dir_struct* dd = fat16_open_dir(fs_, &dir);
    ASSERT_NE(dd, nullptr);
    std::vector<fat16_dir_entry_struct> seen;
    fat16_dir_entry_struct e;
    for (int i = 0; i < c.delivered && fat16_read_dir(dd, &e); ++i)
        seen.push_back(e);
    ASSERT_EQ(int(seen.size()), c.delivered);
    uint32_t place = seen.back().entry_offset;

    std::set<std::string> gone, made_behind, made_ahead;
    auto make = [&](const std::string& name) {
        fat16_dir_entry_struct made;
        ASSERT_TRUE(create(dd, name, &made));
        (made.entry_offset < place ? made_behind : made_ahead).insert(name);
    };
    switch (c.change) {
    case Change::reset:
        ASSERT_TRUE(fat16_reset_dir(dd));
        seen.clear();
        break;
    case Change::create_short:
        make("NEW.TXT");
        make("N2");
        break;
    case Change::create_long:
        make("a new entry with a long name");
        break;
    case Change::delete_delivered:
    case Change::delete_ahead: {
        std::string name = c.change == Change::delete_delivered ? seen[seen.size() / 2].long_name
                                                                 : "entry " + std::to_string(c.entries - 2);
        std::string path = (c.sub_directory ? "/SUB/" : "/") + name;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, path.c_str(), &e)) << path;
        ASSERT_TRUE(fat16_delete_file(fs_, &e));
        gone.insert(name);
        break;
    }
    case Change::reuse_last: {
        // the entry delivered last goes, and a longer one takes its slots and
        // runs past the place
        e = seen.back();
        ASSERT_TRUE(fat16_delete_file(fs_, &e));
        gone.insert(e.long_name);
        // and the one after it
        std::string next = "entry " + std::to_string(std::stoi(std::string(e.long_name).substr(6)) + 1);
        std::string path = (c.sub_directory ? "/SUB/" : "/") + next;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, path.c_str(), &e));
        ASSERT_TRUE(fat16_delete_file(fs_, &e));
        gone.insert(next);
        fat16_dir_entry_struct made;
        ASSERT_TRUE(create(dd, "a name long enough for two slots", &made));
        EXPECT_LT(made.entry_offset, place + 32) << "the new entry begins behind the place";
        made_behind.insert(made.long_name);
        break;
    }
    }
    while (fat16_read_dir(dd, &e))
        seen.push_back(e);
    fat16_close_dir(dd);

    // what a fresh listing finds now, with their slots
    std::map<std::string, uint32_t> live;
    fat16_dir_struct* fresh = fat16_open_dir(fs_, &dir);
    while (fat16_read_dir(fresh, &e))
        live[e.long_name] = e.entry_offset;
    fat16_close_dir(fresh);

    std::map<std::string, int> count;
    for (const auto& s : seen) {
        ++count[s.long_name];
        if (live.count(s.long_name) && !gone.count(s.long_name)) {
            EXPECT_EQ(s.entry_offset, live[s.long_name]) << s.long_name;
        }
    }
    for (const auto& [name, offset] : live) {
        (void)offset;
        int expected = made_behind.count(name) ? 0 : 1;
        EXPECT_EQ(count[name], expected) << name;
    }
    for (const auto& [name, n] : count) {
        EXPECT_LE(n, 1) << name << " delivered twice";
        if (!gone.count(name)) {
            EXPECT_TRUE(live.count(name)) << name << " is no entry";
        }
    }
    for (const std::string& name : made_ahead)
        EXPECT_EQ(count[name], 1) << name;
}

const PlaceCase kPlaceCases[] = {
    {"reset_starts_again", false, 20, 7, Change::reset},
    {"short_names_created", false, 20, 7, Change::create_short},
    {"long_name_created", false, 20, 12, Change::create_long},
    {"delivered_entry_deleted", false, 20, 12, Change::delete_delivered},
    {"entry_ahead_deleted", false, 20, 5, Change::delete_ahead},
    {"last_delivered_slots_reused", false, 20, 9, Change::reuse_last},
    {"sub_directory_reset", true, 30, 20, Change::reset},
    {"sub_directory_created_over_clusters", true, 30, 17, Change::create_short},
    {"sub_directory_long_name_created", true, 30, 3, Change::create_long},
    {"sub_directory_entry_ahead_deleted", true, 30, 10, Change::delete_ahead},
    {"sub_directory_last_delivered_slots_reused", true, 30, 14, Change::reuse_last},
};

INSTANTIATE_TEST_SUITE_P(Changes, FatListingPlace, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- traffic ------------------------------------------------------------------------

TEST_F(FatTraffic, AListingReadsEachSlotOnce)
{
    for (int n : {16, 128, 1000}) {
        make(5000, 2048);
        fat16_dir_entry_struct root;
        std::memset(&root, 0, sizeof(root));
        root.attributes = FAT16_ATTRIB_DIR;
        fat16_dir_struct* dd = fat16_open_dir(fs_, &root);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(create(dd, "f" + std::to_string(i)));
        fat16_reset_dir(dd);
        dev_->reset_stats();
        fat16_dir_entry_struct e;
        int listed = 0;
        while (fat16_read_dir(dd, &e))
            ++listed;
        fat16_close_dir(dd);
        EXPECT_EQ(listed, n);
        // every slot of the root once, and for each entry the slot before its place
        EXPECT_LE(dev_->stats().reads, 2048u + uint64_t(n) + 4) << n << " entries";
    }
}

TEST_F(FatTraffic, ALookupReadsEachDirectoryOnceAndACreateItsDirectoryOnce)
{
    fat16_dir_entry_struct sub = make_dir("SUB        ", 0);
    fat16_dir_struct* dd = fat16_open_dir(fs_, &sub);
    for (int i = 0; i < 60; ++i) {
        dev_->reset_stats();
        ASSERT_TRUE(create(dd, "file number " + std::to_string(i)));
        // one pass: the directory's slots (three for each entry, five entries
        // a cluster), its chain counted and walked, and what the new entry's
        // writing reads
        uint64_t clusters = uint64_t(i / 5 + 1);
        EXPECT_LE(dev_->stats().reads, clusters * (16 + 2) + 12) << "create " << i;
    }
    fat16_close_dir(dd);
    dev_->reset_stats();
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs_, "/SUB/file number 59", &e));
    // the root up to SUB, then SUB up to the entry once (three slots an
    // entry, and the slot before each place), its chain counted and walked
    EXPECT_LE(dev_->stats().reads, 2u + (2 + 3 * 60) + 60 + 2 * 12 + 4);
}

TEST_F(FatTraffic, EntryWritesInASubDirectoryDoNotSearchTheFat)
{
    fat16_dir_entry_struct sub = make_dir("SUB        ", 0);
    fat16_dir_struct* dd = fat16_open_dir(fs_, &sub);
    fat16_dir_entry_struct e;
    ASSERT_TRUE(create(dd, "log.txt", &e));
    fat16_close_dir(dd);
    fat16_file_struct* fd = fat16_open_file(fs_, &e);
    uint8_t byte = 'x';
    ASSERT_EQ(fat16_write_file(fd, &byte, 1), 1);
    for (int i = 0; i < 20; ++i) {
        dev_->reset_stats();
        ASSERT_EQ(fat16_write_file(fd, &byte, 1), 1);
        // the byte, the entry's slots and its short entry: no stream of the FAT
        EXPECT_LE(dev_->stats().interval_reads, 1u);
        EXPECT_LE(dev_->stats().reads, 6u);
    }
    fat16_close_file(fd);
    EXPECT_TRUE(fat16_delete_file(fs_, &e));
}

// The same work at the start and at the end of a long file costs the same.
TEST_F(FatTraffic, LongFilesCostTheSameAtTheirEnd)
{
    struct Case {
        const char* what;
        uint16_t chunk;
    } cases[] = {{"512-byte calls", 512}, {"100-byte calls", 100}, {"4 KiB calls", 4096}};
    for (const Case& c : cases) {
        make(5000, 512);
        fat16_file_struct* fd = new_root_file("long");
        ASSERT_NE(fd, nullptr);
        auto data = pattern(c.chunk, 1);
        const uint32_t span = 200 * 512, total = 4000 * 512; // 4000 of the 5000 clusters
        auto calls = [&] {
            const image::Stats& s = dev_->stats();
            return s.reads + s.writes;
        };
        uint64_t first = 0, last = 0;
        for (uint32_t done = 0; done < total;) {
            if (done == span)
                first = calls();
            if (done == total - span)
                dev_->reset_stats();
            uint16_t n = uint16_t(std::min<uint32_t>(c.chunk, total - done));
            ASSERT_EQ(fat16_write_file(fd, data.data(), n), n) << c.what << " at " << done;
            done += n;
            if (done == span && first == 0)
                first = calls();
        }
        last = calls();
        EXPECT_LE(last, first + first / 20) << c.what << ": writing the last clusters";

        // reading back a span near the start and one at the end, after seeks
        auto read_span = [&](uint32_t from) {
            int32_t off = int32_t(from);
            EXPECT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
            dev_->reset_stats();
            std::vector<uint8_t> buf(c.chunk);
            for (uint32_t pos = from; pos < from + span;) {
                int16_t r = fat16_read_file(fd, buf.data(), c.chunk);
                if (r <= 0) {
                    ADD_FAILURE() << c.what << ": read at " << pos;
                    break;
                }
                for (int16_t k = 0; k < r; ++k)
                    if (buf[size_t(k)] != data[(pos + uint32_t(k)) % c.chunk]) {
                        ADD_FAILURE() << c.what << ": byte " << pos + uint32_t(k);
                        return calls();
                    }
                pos += uint32_t(r);
            }
            return calls();
        };
        first = read_span(777);
        last = read_span(total - span - 777);
        // the seek to the end walks the chain once: one FAT entry a cluster
        EXPECT_LE(last, first + first / 20 + 4000) << c.what << ": reading the last clusters";
        fat16_close_file(fd);
    }
}

// A file written and read cluster by cluster finds its FAT block in the
// volume's own block, whatever the data moving between: while writing, each
// FAT block is read and written once, and twice more where the chain
// crosses into the next block (the new cluster's end mark goes there first,
// then the link in the block before); no directory block is written before
// the sync. Reading reads each block once and writes nothing.
TEST_F(FatTraffic, FatBlocksMoveOncePerFileNotOncePerCluster)
{
    struct Case {
        const char* what;
        uint16_t chunk;
    } cases[] = {{"512-byte calls", 512}, {"100-byte calls", 100}, {"4 KiB calls", 4096}};
    const uint32_t clusters = 1200; // 512-byte clusters: the chain's FAT entries span five blocks
    for (const Case& c : cases) {
        make(5000, 512);
        fat16_file_struct* fd = new_root_file("clusters.bin");
        ASSERT_NE(fd, nullptr);
        auto data = pattern(c.chunk, 3);
        const uint64_t fat_from = fs_->header.fat_offset, fat_to = fat_from + fs_->header.fat_size;
        const uint64_t root_from = fs_->header.root_dir_offset, root_to = root_from + fs_->header.root_dir_size;
        auto blocks_in = [](const std::vector<image::WriteRecord>& log, uint64_t from, uint64_t to) {
            uint64_t n = 0;
            for (const auto& r : log)
                n += r.offset >= from && r.offset < to;
            return n;
        };
        std::vector<image::WriteRecord> reads, writes;
        dev_->set_read_log(&reads);
        dev_->set_write_log(&writes);
        for (uint32_t done = 0; done < clusters * 512;) {
            uint16_t n = uint16_t(std::min<uint32_t>(c.chunk, clusters * 512 - done));
            ASSERT_EQ(fat16_write_file(fd, data.data(), n), n) << c.what << " at " << done;
            done += n;
        }
        std::set<uint64_t> fat_blocks;
        for (uint16_t k = 0; k < clusters; ++k)
            fat_blocks.insert((fat_from + 2u * (2 + k)) / 512);
        const uint64_t crossings = fat_blocks.size() - 1, once_and_crossings = fat_blocks.size() + 2 * crossings;
        EXPECT_EQ(blocks_in(writes, root_from, root_to), 0u) << c.what << ": no entry before the sync";
        EXPECT_LE(blocks_in(reads, fat_from, fat_to), once_and_crossings) << c.what << ": FAT reads while writing";
        EXPECT_LT(blocks_in(writes, fat_from, fat_to), once_and_crossings) << c.what << ": FAT writes while writing";
        ASSERT_TRUE(fat_sync_file(fd));
        EXPECT_EQ(blocks_in(writes, fat_from, fat_to), once_and_crossings) << c.what << ": FAT writes";
        EXPECT_EQ(blocks_in(writes, root_from, root_to), 1u) << c.what << ": the entry, once";

        reads.clear();
        writes.clear();
        int32_t off = 0;
        ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
        std::vector<uint8_t> buf(c.chunk);
        uint32_t got = 0;
        for (int16_t n; (n = fat16_read_file(fd, buf.data(), c.chunk)) > 0;)
            got += uint32_t(n);
        EXPECT_EQ(got, clusters * 512) << c.what;
        // the last cluster's end mark is in the last block
        EXPECT_LE(blocks_in(reads, fat_from, fat_to), fat_blocks.size()) << c.what << ": FAT reads while reading";
        EXPECT_TRUE(writes.empty()) << c.what << ": a read writes nothing";
        dev_->set_read_log(nullptr);
        dev_->set_write_log(nullptr);
        fat16_close_file(fd);
    }
}

// ---- the free-cluster hint ----------------------------------------------------------

// Every allocation takes the lowest free clusters: after frees below the
// hint, after a full volume, in a long run of grows, shrinks and deletes.
TEST_F(FatTraffic, AllocationTakesTheLowestFreeClusters)
{
    make(4100, 512);
    fat16_dir_entry_struct root;
    std::memset(&root, 0, sizeof(root));
    root.attributes = FAT16_ATTRIB_DIR;
    std::mt19937 gen(9);
    std::vector<fat16_dir_entry_struct> files;
    bool filled = false;
    for (int step = 0; step < 400; ++step) {
        std::set<uint16_t> before = free_clusters();
        int what = int(gen() % 10);
        if (step == 300 && !filled) {
            what = 9; // grow until the volume is full
        }
        if (files.empty() || what < 4) {
            fat16_dir_struct* dd = fat16_open_dir(fs_, &root);
            fat16_dir_entry_struct e;
            ASSERT_TRUE(create(dd, "file " + std::to_string(step), &e));
            fat16_close_dir(dd);
            files.push_back(e);
            continue;
        }
        size_t i = gen() % files.size();
        fat16_file_struct* fd = fat16_open_file(fs_, &files[i]);
        ASSERT_NE(fd, nullptr);
        uint32_t size = fd->dir_entry.file_size;
        bool takes = false;
        if (what < 7) {
            int32_t off = 0;
            ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_END));
            auto data = pattern(1 + gen() % 3000, uint32_t(step));
            takes = fat16_write_file(fd, data.data(), uint16_t(data.size())) > 0;
        } else if (what < 8) {
            ASSERT_TRUE(fat16_resize_file(fd, size / 3));
        } else if (what < 9) {
            fat16_close_file(fd);
            fd = nullptr;
            ASSERT_TRUE(fat16_delete_file(fs_, &files[i]));
            files.erase(files.begin() + long(i));
        } else {
            filled = true;
            int32_t off = 0;
            ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_END));
            auto data = pattern(30000, 5);
            while (fat16_write_file(fd, data.data(), uint16_t(data.size())) > 0) {
            }
            EXPECT_TRUE(free_clusters().empty());
            takes = true;
        }
        if (fd) {
            files[i] = fd->dir_entry;
            fat16_close_file(fd);
        }
        std::set<uint16_t> after = free_clusters();
        if (takes) {
            // what was taken: the lowest free clusters there were
            std::vector<uint16_t> taken;
            for (uint16_t c : before)
                if (!after.count(c))
                    taken.push_back(c);
            std::vector<uint16_t> lowest(before.begin(), std::next(before.begin(), long(taken.size())));
            EXPECT_EQ(taken, lowest) << "step " << step;
        }
        // the hint never passes a free cluster
        if (!after.empty()) {
            EXPECT_LE(fs_->cluster_free_hint, *after.begin()) << "step " << step;
        }
    }
    EXPECT_TRUE(filled);
}

} // namespace
