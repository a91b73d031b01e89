// What a sync makes durable, on the one-block write-back card of the sweeps:
// a file kept open across many writes, synced part of the way. A cut right
// after the sync shows exactly the synced bytes; a cut after more writes
// shows at least those and never a byte that was not written; and the
// writes between two syncs touch no directory block.
#include <gtest/gtest.h>

#include "fat_support.h"
#include "sweep_support.h"

using namespace sweep;

namespace {

CachedCard* g_card = nullptr;
uint8_t card_sync() { return g_card->sync(); }

struct DurabilityCase {
    const char* what;
    const char* path;   // in the root
    uint32_t existing;  // bytes the file holds before (0: created)
    uint32_t synced;    // bytes written, then fat_sync_file
    uint32_t unsynced;  // bytes written after it, then the cut
    uint16_t chunk;     // bytes per fat_write_file
    bool fat32;
};

std::ostream& operator<<(std::ostream& os, const DurabilityCase& c) { return os << c.what; }

const DurabilityCase kCases[] = {
    {"small_appends_new_file", "/log file.txt", 0, 1000, 900, 100, false},
    {"appends_across_clusters", "/log file.txt", 0, 1300, 2000, 128, false},
    {"sync_at_a_cluster_border", "/LOG.TXT", 0, 1024, 512, 512, false},
    {"append_to_a_synced_file", "/base file one.bin", 1, 700, 300, 50, false},
    {"nothing_after_the_sync", "/log file.txt", 0, 600, 0, 60, false},
    {"fat32_small_appends", "/log file.txt", 0, 1000, 1100, 100, true},
};

class FatDurability : public ::testing::TestWithParam<DurabilityCase> {
protected:
    // the file as the library reads it from `image` (false: not there)
    static bool file_on(const Image& image, const char* path, std::vector<uint8_t>* out)
    {
        CachedCard card(image);
        bind(&card);
        partition_struct* p = partition_open(device_read, device_read_interval, device_write, -1);
        fat16_fs_struct* fs = p ? fat16_open(p) : nullptr;
        Tree tree;
        if (fs)
            tree = survey(fs);
        fat16_close(fs);
        partition_close(p);
        bind(nullptr);
        auto it = tree.files.find(path);
        if (it == tree.files.end())
            return false;
        *out = it->second;
        return true;
    }
};

TEST_P(FatDurability, ACutKeepsWhatTheLastSyncGave)
{
    const DurabilityCase& c = GetParam();
    Contents files;
    const std::vector<uint8_t>& base = base_volume(&files, c.fat32);
    std::string dir = fattest::scratch_dir();
    CachedCard card(base);
    std::vector<BlockWrite> log;
    card.set_log(&log);
    bind(&card);
    g_card = &card;
    partition_struct* p = partition_open(device_read, device_read_interval, device_write, -1);
    ASSERT_TRUE(p);
    p->device_sync = card_sync;
    fat16_fs_struct* fs = fat16_open(p);
    ASSERT_TRUE(fs);

    std::vector<int> want;
    if (c.existing) {
        ASSERT_TRUE(files.count(c.path)) << c.path;
        want = files[c.path];
    }
    fat16_dir_entry_struct e;
    if (!c.existing) {
        fat16_dir_entry_struct root;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(fs, "/", &root));
        fat16_dir_struct* dd = fat16_open_dir(fs, &root);
        ASSERT_TRUE(fat16_create_file(dd, c.path + 1, &e));
        fat16_close_dir(dd);
    } else {
        ASSERT_TRUE(fat16_get_dir_entry_of_path(fs, c.path, &e));
    }
    fat16_file_struct* fd = fat16_open_file(fs, &e);
    ASSERT_TRUE(fd);
    int32_t end = 0;
    ASSERT_TRUE(fat16_seek_file(fd, &end, FAT16_SEEK_END));
    auto write = [&](uint32_t bytes, uint32_t seed) {
        std::vector<uint8_t> data = fattest::pattern(bytes, seed);
        for (uint32_t done = 0; done < bytes;) {
            uint16_t n = uint16_t(std::min<uint32_t>(c.chunk, bytes - done));
            ASSERT_EQ(fat16_write_file(fd, data.data() + done, n), int16_t(n));
            done += n;
        }
        want.insert(want.end(), data.begin(), data.end());
    };
    write(c.synced, 21);
    ASSERT_EQ(fat_sync_file(fd), 1);
    Contents synced = files;
    synced[c.path] = want;
    // a cut right after the sync: exactly the synced bytes, the volume sound
    EXPECT_EQ(judge(card.image(), synced, dir), "");
    bind(&card); // the judges bind their own copies

    size_t writes_before = log.size();
    write(c.unsynced, 22);
    Contents full = synced;
    full[c.path] = want;
    // a cut now: the card without the block its cache still holds
    std::vector<uint8_t> got;
    ASSERT_TRUE(file_on(card.image(), c.path, &got));
    EXPECT_GE(got.size(), synced[c.path].size()) << "the synced bytes stay";
    EXPECT_EQ(judge_claims(card.image(), {&synced, &full}, {c.path}), "");
    bind(&card);
    // small appends rewrite no directory block between two syncs
    uint64_t dir_start = fs->header.root_dir_offset, dir_end = fs->header.root_dir_offset + fs->header.root_dir_size;
    for (size_t i = writes_before; !c.fat32 && i < log.size(); ++i)
        EXPECT_FALSE(log[i].address >= dir_start && log[i].address < dir_end)
            << "directory block written at block write " << i;

    ASSERT_EQ(fat_sync_file(fd), 1);
    fat16_close_file(fd);
    EXPECT_EQ(judge(card.image(), full, dir), "");
    bind(&card);
    fat16_close(fs);
    partition_close(p);
    bind(nullptr);
    g_card = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, FatDurability, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.what); });

// A file grown past its last sync is cut back (as the logger cuts a partial
// sentence when the card fills), and the FAT cannot be read while the cut
// walks the chain: the bytes past the cut are gone from the handle all the
// same, so the entry closing writes never counts them. Every block read the
// cut makes fails in turn, once; the card is judged after the close.
struct ShrinkCase {
    const char* what;
    uint32_t synced, unsynced; // bytes written before and after fat_sync_file
    uint32_t cut;              // the size asked for, between the two
    bool fat32;
};

const ShrinkCase kShrinks[] = {
    {"cut_in_the_last_cluster", 1000, 1500, 2300, false},
    {"cut_back_clusters", 1000, 3000, 1100, false},
    {"fat32_cut_in_the_last_cluster", 1000, 1500, 2300, true},
};

TEST(FatShrink, AFailedCutLeavesNoEntryPastIt)
{
    std::string dir = fattest::scratch_dir();
    for (const ShrinkCase& c : kShrinks) {
        Contents files;
        const std::vector<uint8_t>& base = base_volume(&files, c.fat32);
        std::vector<uint8_t> data = fattest::pattern(c.synced + c.unsynced, 31);
        Contents want = files;
        want["/log file.txt"] = std::vector<int>(data.begin(), data.begin() + c.cut);
        uint64_t cut_reads = 0;
        // k 0: no failure, to count the reads the cut makes
        for (uint64_t k = 0; k == 0 || k <= cut_reads; ++k) {
            CachedCard card(base);
            bind(&card);
            g_card = &card;
            partition_struct* p = partition_open(device_read, device_read_interval, device_write, -1);
            ASSERT_TRUE(p);
            p->device_sync = card_sync;
            fat16_fs_struct* fs = fat16_open(p);
            ASSERT_TRUE(fs);
            fat16_dir_entry_struct root, e;
            ASSERT_TRUE(fat16_get_dir_entry_of_path(fs, "/", &root));
            fat16_dir_struct* dd = fat16_open_dir(fs, &root);
            ASSERT_TRUE(fat16_create_file(dd, "log file.txt", &e));
            fat16_close_dir(dd);
            fat16_file_struct* fd = fat16_open_file(fs, &e);
            ASSERT_TRUE(fd);
            for (uint32_t done = 0; done < c.synced + c.unsynced; done += 100) {
                ASSERT_EQ(fat16_write_file(fd, data.data() + done, 100), 100);
                if (done + 100 == c.synced) {
                    ASSERT_EQ(fat_sync_file(fd), 1);
                }
            }
            // another lookup takes the volume's block: the cut reads the FAT
            ASSERT_TRUE(fat16_get_dir_entry_of_path(fs, "/SUB", &e));
            uint64_t before = card.block_reads();
            if (k > 0)
                card.fail_read(before + k);
            uint8_t cut = fat16_resize_file(fd, c.cut);
            if (k == 0) {
                ASSERT_EQ(cut, 1) << c.what;
                cut_reads = card.block_reads() - before;
                ASSERT_GT(cut_reads, 0u) << c.what << ": the cut must read the FAT";
            } else {
                EXPECT_EQ(cut, 0) << c.what << ", read " << k << " failed";
                EXPECT_EQ(fat16_file_size(fd), c.cut) << c.what << ", read " << k << " failed";
            }
            fat16_close_file(fd);
            fat16_close(fs);
            partition_close(p);
            bind(nullptr);
            g_card = nullptr;
            EXPECT_EQ(judge(card.image(), want, dir), "") << c.what << ", read " << k << " failed";
        }
    }
}

} // namespace
