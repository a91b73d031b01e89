// Card blocks moved (read plus written, from just after the volume is open)
// by the traffic benchmark's workloads on the formatter's volume (62 622
// clusters of 8 KiB), through the block device over the simulated card. Each
// is held to what it moves today, so that a change that costs blocks fails
// here and not only in the benchmark's table; where the widely used portable
// FAT library for small boards was measured, its figure is the goal too.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "board/board.h"
#include "fat_support.h"
#include "sim/board.h"
#include "storage/sd_raw.h"

using namespace fattest;

namespace {

using Workload = std::function<bool(fat16_fs_struct*)>;

struct Moved {
    uint64_t read = 0, written = 0;
    uint64_t all() const { return read + written; }
};

// `work` on a copy of `base` through the card; the card's blocks moved
Moved measure(const std::string& base, const Workload& work)
{
    std::string card = base + ".work";
    EXPECT_EQ(run("cp --sparse=always " + quote(base) + " " + quote(card)), 0);
    sim::BoardOptions o;
    o.card_image = card;
    sim::Board board(o);
    sim::set_current_board(&board);
    Initialize();
    take_console();
    Moved m;
    partition_struct* p = sd_raw_init() == 1 ? partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0) : nullptr;
    if (p)
        p->device_sync = sd_raw_sync; // as the firmware sets it
    fat16_fs_struct* fs = p ? fat16_open(p) : nullptr;
    EXPECT_NE(fs, nullptr) << take_console();
    if (fs) {
        board.reset_card_stats();
        EXPECT_TRUE(work(fs));
        EXPECT_EQ(sd_raw_sync(), 1);
        m.read = board.card_stats().blocks_read;
        m.written = board.card_stats().blocks_written;
        fat16_close(fs);
    }
    if (p)
        partition_close(p);
    sim::set_current_board(nullptr);
    return m;
}

bool create_in_root(fat16_fs_struct* fs, const std::string& name, fat16_dir_entry_struct* e)
{
    fat16_dir_entry_struct root;
    std::memset(&root, 0, sizeof(root));
    root.attributes = FAT16_ATTRIB_DIR;
    fat16_dir_struct* dd = fat16_open_dir(fs, &root);
    bool ok = dd && fat16_create_file(dd, name.c_str(), e) == 1;
    fat16_close_dir(dd);
    return ok;
}

// a new file of `bytes` in `chunk`-byte writes, synced every `sync_every`
// bytes (0: never), closed and the volume synced; *syncs counts the
// file's syncs
bool append(fat16_fs_struct* fs, const std::string& name, uint32_t bytes, uint16_t chunk,
            uint32_t sync_every = 0, uint32_t* syncs = nullptr)
{
    fat16_dir_entry_struct e;
    fat16_file_struct* fd = create_in_root(fs, name, &e) ? fat16_open_file(fs, &e) : nullptr;
    if (!fd)
        return false;
    std::vector<uint8_t> data = pattern(chunk, 5);
    bool ok = true;
    for (uint32_t done = 0; ok && done < bytes;) {
        uint16_t n = uint16_t(std::min<uint32_t>(chunk, bytes - done));
        ok = fat16_write_file(fd, data.data(), n) == n;
        uint32_t before = done;
        done += n;
        if (ok && sync_every && (done / sync_every != before / sync_every || done == bytes)) {
            ok = fat_sync_file(fd) == 1;
            ++*syncs;
        }
    }
    fat16_close_file(fd);
    return fat_sync(fs) && ok;
}

bool read_back(fat16_fs_struct* fs, const std::string& name, uint32_t bytes, uint16_t chunk)
{
    fat16_dir_entry_struct e;
    fat16_file_struct* fd = fat16_get_dir_entry_of_path(fs, ("/" + name).c_str(), &e) ? fat16_open_file(fs, &e) : nullptr;
    if (!fd)
        return false;
    std::vector<uint8_t> buf(chunk);
    uint32_t got = 0;
    for (int16_t n; (n = fat16_read_file(fd, buf.data(), chunk)) > 0;)
        got += uint32_t(n);
    fat16_close_file(fd);
    return got == bytes;
}

std::string long_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof(name), "file %03dxxxxxxxx.txt", i);
    return name;
}

bool delete_all(fat16_fs_struct* fs, int count)
{
    for (int i = 0; i < count; ++i) {
        fat16_dir_entry_struct e;
        if (!fat16_get_dir_entry_of_path(fs, ("/" + long_name(i)).c_str(), &e) || !fat16_delete_file(fs, &e))
            return false;
    }
    return true;
}

bool list_root(fat16_fs_struct* fs, size_t expect)
{
    fat16_dir_entry_struct root;
    std::memset(&root, 0, sizeof(root));
    root.attributes = FAT16_ATTRIB_DIR;
    fat16_dir_struct* dd = fat16_open_dir(fs, &root);
    size_t n = 0;
    fat16_dir_entry_struct e;
    while (dd && fat16_read_dir(dd, &e))
        ++n;
    fat16_close_dir(dd);
    return n == expect;
}

// The images a workload starts from, each made when a test first asks for
// it, in that test's own scratch directory (ctest runs tests side by side).
enum class Card { empty, full, root, hundred };

class FatCardTraffic : public ::testing::Test {
protected:
    const std::string& image(Card card)
    {
        std::string& path = paths_[int(card)];
        if (!path.empty())
            return path;
        if (dir_.empty())
            dir_ = scratch_dir();
        if (card == Card::empty) {
            path = dir_ + "/empty.img";
            sim::BoardOptions o;
            o.card_image = path;
            o.card_bytes = 600ull << 20;
            sim::Board board(o);
            sim::set_current_board(&board);
            Initialize();
            EXPECT_EQ(format_card(SD_RAW_FORMAT_CONFIRM), SD_RAW_FORMAT_DONE);
            sd_raw_sync();
            sim::set_current_board(nullptr);
            take_console();
            return path;
        }
        const std::string& empty = image(Card::empty);
        static const char* const names[] = {"", "/full.img", "/root.img", "/hundred.img"};
        path = dir_ + names[int(card)];
        EXPECT_EQ(run("cp --sparse=always " + quote(empty) + " " + quote(path)), 0);
        auto dev = image::Device::open_file(path);
        Volume v;
        EXPECT_TRUE(v.open(dev.get(), 0));
        if (!v.fs)
            return path;
        const fat16_header_struct h = v.fs->header;
        if (card == Card::full) {
            // 90 % of the clusters taken by one file, from cluster 2 on
            v.close();
            uint32_t clusters = h.fat_size / 2 - 2, taken = clusters * 9 / 10;
            std::vector<uint8_t> fat(h.fat_size, 0);
            fat[0] = 0xf8;
            fat[1] = fat[2] = fat[3] = 0xff;
            for (uint32_t c = 2; c < 2 + taken; ++c) {
                uint32_t next = c + 1 < 2 + taken ? c + 1 : 0xffff;
                fat[2 * c] = uint8_t(next);
                fat[2 * c + 1] = uint8_t(next >> 8);
            }
            uint8_t entry[32] = {'F', 'U', 'L', 'L', ' ', ' ', ' ', ' ', 'B', 'I', 'N', 0x20};
            entry[26] = 2;
            uint32_t size = taken * h.cluster_size;
            for (int i = 0; i < 4; ++i)
                entry[28 + i] = uint8_t(size >> (8 * i));
            dev->write_raw(h.fat_offset, fat.data(), fat.size());
            dev->write_raw(h.root_dir_offset, entry, 32);
        } else if (card == Card::root) {
            // every slot of the root taken by an empty file's 8.3 entry, laid by hand
            v.close();
            EXPECT_EQ(h.root_dir_size, 512u * 32);
            std::vector<uint8_t> slots(512 * 32, 0);
            for (int i = 0; i < 512; ++i) {
                char name[12];
                std::snprintf(name, sizeof(name), "R%04d   TXT", i);
                std::memcpy(&slots[32 * size_t(i)], name, 11);
                slots[32 * size_t(i) + 11] = FAT16_ATTRIB_ARCHIVE;
            }
            dev->write_raw(h.root_dir_offset, slots.data(), slots.size());
        } else {
            // 100 files of 4 KiB with long names
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(append(v.fs, long_name(i), 4096, 4096));
        }
        return path;
    }

private:
    std::string dir_, paths_[4];
};

struct TrafficCase {
    const char* what;
    Card card;
    Workload work;
    uint64_t today; // blocks moved when this test was written
    uint64_t goal;  // the portable library's figure; 0: none measured
};

std::ostream& operator<<(std::ostream& os, const TrafficCase& c) { return os << c.what; }

class FatCardWorkload : public FatCardTraffic, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(FatCardWorkload, MovesNoMoreThanToday)
{
    const TrafficCase& c = GetParam();
    Moved m = measure(image(c.card), c.work);
    EXPECT_LE(m.all(), c.today) << m.read << " read, " << m.written << " written";
    if (c.goal) {
        EXPECT_LE(m.all(), c.goal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Goals, FatCardWorkload,
    ::testing::Values(
        TrafficCase{"append_1MiB_512B_writes_empty", Card::empty,
                    [](fat16_fs_struct* fs) { return append(fs, "new file.bin", 1u << 20, 512); }, 2054, 2055},
        TrafficCase{"append_1MiB_512B_writes_90_percent_full", Card::full,
                    [](fat16_fs_struct* fs) { return append(fs, "new file.bin", 1u << 20, 512); }, 2274, 2275},
        TrafficCase{"append_1MiB_100B_writes_empty", Card::empty,
                    [](fat16_fs_struct* fs) { return append(fs, "new file.bin", 1u << 20, 100); }, 2054, 0},
        TrafficCase{"count_free_90_percent_full", Card::full,
                    [](fat16_fs_struct* fs) { return fat16_get_fs_free(fs) > 0; }, 245, 245},
        TrafficCase{"list_root_of_512_short_entries", Card::root,
                    [](fat16_fs_struct* fs) { return list_root(fs, 512); }, 32, 32},
        TrafficCase{"create_100_empty_files_long_names", Card::empty,
                    [](fat16_fs_struct* fs) {
                        for (int i = 0; i < 100; ++i) {
                            fat16_dir_entry_struct e;
                            if (!create_in_root(fs, long_name(i), &e))
                                return false;
                        }
                        return true;
                    },
                    1198, 3077},
        TrafficCase{"delete_100_files_of_4KiB_long_names", Card::hundred,
                    [](fat16_fs_struct* fs) { return delete_all(fs, 100); }, 1350, 1430},
        // the 64 MiB goals' workload at 4 MiB: the data, each FAT block read
        // and written about once, the entry; read back in the same session
        // (the entry's block still held, no lookup read): the data and each
        // FAT block once
        TrafficCase{"write_new_4MiB_file_4KiB_writes", Card::empty,
                    [](fat16_fs_struct* fs) { return append(fs, "big file.bin", 4u << 20, 4096); }, 8210, 0},
        TrafficCase{"write_new_4MiB_file_then_read_it_back", Card::empty,
                    [](fat16_fs_struct* fs) {
                        return append(fs, "big file.bin", 4u << 20, 4096) &&
                               read_back(fs, "big file.bin", 4u << 20, 4096);
                    },
                    8210 + 8192 + 3, 0}),
    [](const ::testing::TestParamInfo<TrafficCase>& info) { return std::string(info.param.what); });

// Appending in 100-byte writes with a sync every 64 KiB: at most 1.1 times
// the blocks of the data, and each sync's FAT block and entry block.
TEST_F(FatCardTraffic, SyncedSmallAppendsCostLittleMoreThanTheirData)
{
    uint32_t syncs = 0;
    Moved m = measure(image(Card::empty), [&](fat16_fs_struct* fs) {
        return append(fs, "synced log.txt", 1u << 20, 100, 64u << 10, &syncs);
    });
    EXPECT_EQ(syncs, 16u);
    const uint64_t data_blocks = (1u << 20) / 512;
    EXPECT_LE(m.all(), data_blocks * 11 / 10 + 2 * syncs) << m.read << " read, " << m.written << " written";
}

} // namespace
