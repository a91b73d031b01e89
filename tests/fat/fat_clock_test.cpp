// Time stamps of directory entries: none without a clock (as the layer has
// always written), the clock's time on creation and on every write-back,
// the creation time kept, and what mdir shows.
#include <gtest/gtest.h>

#include <cstring>

#include "fat_support.h"

using namespace fattest;

namespace {

fat16_date_time_struct g_now;
bool g_known;

uint8_t test_clock(fat16_date_time_struct* now)
{
    if (!g_known)
        return 0;
    *now = g_now;
    return 1;
}

struct Stamp {
    uint16_t create_time, create_date, modify_time, modify_date;
};

class FatClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = scratch_dir() + "/clock.img";
        MkfsGeometry g;
        mkfs(path_, g);
        mt_.image = path_;
        dev_ = image::Device::open_file(path_);
        ASSERT_TRUE(dev_);
        ASSERT_TRUE(v_.open(dev_.get(), -1));
        g_known = false;
    }
    void TearDown() override { fat16_set_clock(nullptr); }

    fat16_file_struct* create(const char* name)
    {
        fat16_dir_entry_struct root, e;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(v_.fs, "/", &root));
        fat16_dir_struct* dd = fat16_open_dir(v_.fs, &root);
        EXPECT_TRUE(fat16_create_file(dd, name, &e));
        fat16_close_dir(dd);
        return fat16_open_file(v_.fs, &e);
    }
    // the short entry of the file `name` in the root, read off the image
    Stamp stamp(const char* name)
    {
        fat16_dir_entry_struct e;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(v_.fs, (std::string("/") + name).c_str(), &e)) << name;
        uint8_t slot[32] = {};
        for (uint32_t at = e.entry_offset; e.entry_offset; at += 32) {
            EXPECT_TRUE(dev_->read_raw(at, slot, 32));
            if (slot[11] != 0x0f)
                break;
        }
        auto get16 = [&](int o) { return uint16_t(slot[o] | slot[o + 1] << 8); };
        return {get16(14), get16(16), get16(22), get16(24)};
    }

    std::string path_;
    Mtools mt_;
    std::unique_ptr<image::Device> dev_;
    Volume v_;
};

constexpr uint16_t fat_date(int y, int m, int d) { return uint16_t((y - 1980) << 9 | m << 5 | d); }
constexpr uint16_t fat_time(int h, int m, int s) { return uint16_t(h << 11 | m << 5 | s / 2); }

TEST_F(FatClock, WithoutClockTheFieldsStayZero)
{
    fat16_file_struct* f = create("LOG00001.TXT");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fat16_write_file(f, (const uint8_t*)"abc", 3), 3);
    fat16_close_file(f);
    Stamp s = stamp("LOG00001.TXT");
    EXPECT_EQ(s.create_time | s.create_date | s.modify_time | s.modify_date, 0);
}

TEST_F(FatClock, CreationAndWriteBackTakeTheClocksTime)
{
    fat16_set_clock(test_clock);
    g_known = true;
    g_now = {2024, 6, 15, 12, 0, 7};
    // a plain 8.3 name and a long one take different paths when written back
    const char* names[] = {"LOG00001.TXT", "a long log name.txt"};
    fat16_file_struct* f[2];
    for (int i = 0; i < 2; i++) {
        f[i] = create(names[i]);
        ASSERT_NE(f[i], nullptr) << names[i];
    }
    g_now = {2024, 6, 15, 12, 3, 59};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(fat16_write_file(f[i], (const uint8_t*)"abc", 3), 3);
        ASSERT_EQ(fat_sync_file(f[i]), 1); // the entry is written here
        Stamp s = stamp(names[i]);
        EXPECT_EQ(s.create_date, fat_date(2024, 6, 15)) << names[i];
        EXPECT_EQ(s.create_time, fat_time(12, 0, 7)) << names[i];
        EXPECT_EQ(s.modify_date, fat_date(2024, 6, 15)) << names[i];
        EXPECT_EQ(s.modify_time, fat_time(12, 3, 59)) << names[i];
    }
    // the clock loses its time: a write-back keeps the last one
    g_known = false;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(fat16_write_file(f[i], (const uint8_t*)"d", 1), 1);
        ASSERT_EQ(fat_sync_file(f[i]), 1);
        EXPECT_EQ(stamp(names[i]).modify_time, fat_time(12, 3, 59)) << names[i];
        fat16_close_file(f[i]);
    }
    std::string out;
    ASSERT_EQ(run("mdir -i " + quote(path_) + " :: 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("LOG00001 TXT         4 2024-06-15  12:03"), std::string::npos) << out;
}

TEST_F(FatClock, ATimeNoEntryCanHoldIsNotWritten)
{
    fat16_set_clock(test_clock);
    g_known = true;
    const fat16_date_time_struct bad[] = {
        {1979, 12, 31, 23, 59, 58}, {2108, 1, 1, 0, 0, 0}, {2024, 13, 1, 0, 0, 0},
        {2024, 6, 0, 0, 0, 0},      {2024, 6, 15, 24, 0, 0}, {2024, 6, 15, 12, 60, 0},
    };
    for (const auto& t : bad) {
        g_now = t;
        fat16_file_struct* f = create("BAD.TXT");
        ASSERT_NE(f, nullptr);
        fat16_close_file(f);
        Stamp s = stamp("BAD.TXT");
        EXPECT_EQ(s.create_date | s.modify_date, 0) << t.year << "-" << int(t.month) << "-" << int(t.day);
        fat16_dir_entry_struct e;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(v_.fs, "/BAD.TXT", &e));
        ASSERT_TRUE(fat16_delete_file(v_.fs, &e));
    }
}

} // namespace
