// A failed call leaves its reason (fat_last_error), and a call that works
// leaves none: the card tool and the logger print from it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "fat_support.h"
#include "storage/fat.h"

using namespace fattest;

namespace {

struct Fixture {
    std::unique_ptr<image::Device> device;
    Volume v;
    Fixture()
    {
        Geometry g;
        g.data_clusters = 4100;
        g.sectors_per_cluster = 1;
        g.max_root_entries = 16;
        device = blank_volume(g);
        EXPECT_TRUE(v.open(device.get(), -1));
    }
    fat_dir_struct* root()
    {
        fat_dir_entry_struct e;
        EXPECT_TRUE(fat_get_dir_entry_of_path(v.fs, "/", &e));
        return fat_open_dir(v.fs, &e);
    }
};

struct ReasonCase {
    const char* name;
    uint8_t error;
    // the failing call on a fresh volume; returns whether it reported failure
    std::function<bool(Fixture&)> call;
};

bool create(Fixture& f, const char* name)
{
    fat_dir_struct* dd = f.root();
    fat_dir_entry_struct e;
    uint8_t ok = fat_create_file(dd, name, &e);
    fat_close_dir(dd);
    return ok;
}

const ReasonCase kCases[] = {
    {"missing_file", FAT_ERR_NOT_FOUND,
     [](Fixture& f) {
         fat_dir_entry_struct e;
         return !fat_get_dir_entry_of_path(f.v.fs, "/nope.txt", &e);
     }},
    {"file_as_directory", FAT_ERR_NOT_DIR,
     [](Fixture& f) {
         fat_dir_entry_struct e;
         return create(f, "a.txt") && !fat_get_dir_entry_of_path(f.v.fs, "/a.txt/b", &e);
     }},
    {"illegal_name", FAT_ERR_NAME, [](Fixture& f) { return !create(f, "a:b"); }},
    {"case_twin", FAT_ERR_CASE_TWIN, [](Fixture& f) { return create(f, "Log.txt") && !create(f, "LOG.TXT"); }},
    {"root_full", FAT_ERR_DIR_FULL,
     [](Fixture& f) {
         // 16 slots: eight names of two slots each fill the root
         for (int i = 0; i < 8; ++i)
             if (!create(f, ("f" + std::to_string(i) + ".txt").c_str()))
                 return false;
         return !create(f, "one more.txt");
     }},
    {"volume_full", FAT_ERR_FULL,
     [](Fixture& f) {
         fat_dir_entry_struct e;
         if (!create(f, "big.bin") || !fat_get_dir_entry_of_path(f.v.fs, "/big.bin", &e))
             return false;
         fat_file_struct* fd = fat_open_file(f.v.fs, &e);
         uint8_t ok = fat_resize_file(fd, 4101u * 512u);
         fat_close_file(fd);
         return !ok;
     }},
    {"read_fails", FAT_ERR_DEVICE_READ,
     [](Fixture& f) {
         f.device->fail_reads_after(0);
         fat_dir_entry_struct e;
         return !fat_get_dir_entry_of_path(f.v.fs, "/any.txt", &e);
     }},
    {"write_fails", FAT_ERR_DEVICE_WRITE,
     [](Fixture& f) {
         f.device->fail_writes_after(0);
         return !create(f, "a.txt");
     }},
    {"directory_opened_as_file", FAT_ERR_IS_DIR,
     [](Fixture& f) {
         fat_dir_entry_struct e;
         return fat_get_dir_entry_of_path(f.v.fs, "/", &e) && !fat_open_file(f.v.fs, &e);
     }},
    {"null_handle", FAT_ERR_ARGUMENT, [](Fixture&) { return fat_read_file(nullptr, nullptr, 1) < 0; }},
};

class FatReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(FatReason, FailedCallLeavesItsReason)
{
    Fixture f;
    ASSERT_TRUE(GetParam().call(f)) << "the call did not fail";
    EXPECT_EQ(fat_last_error(), GetParam().error) << fat_error_text(fat_last_error());
    // a call that works clears it
    f.device->clear_faults();
    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_get_dir_entry_of_path(f.v.fs, "/", &e));
    EXPECT_EQ(fat_last_error(), FAT_ERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatReason, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

TEST(FatReasonText, EveryReasonHasItsOwnText)
{
    std::set<std::string> texts;
    for (uint8_t e = 0; e < FAT_ERR_COUNT; ++e) {
        const char* t = fat_error_text(e);
        ASSERT_NE(t, nullptr);
        EXPECT_GT(std::strlen(t), 3u);
        texts.insert(t);
    }
    EXPECT_EQ(texts.size(), size_t(FAT_ERR_COUNT));
    EXPECT_STREQ(fat_error_text(FAT_ERR_COUNT), "unknown error");
}

TEST(FatReasonText, NoVolumeOnAnEmptyDevice)
{
    auto device = image::Device::in_ram(1 << 20);
    image::bind(device.get());
    partition_struct* p = partition_open(image::device_read, image::device_read_interval, image::device_write, -1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fat_open(p), nullptr);
    EXPECT_EQ(fat_last_error(), FAT_ERR_NO_VOLUME);
    EXPECT_EQ(fat_probe(p), FAT_TYPE_NONE);
    partition_close(p);
    take_console();
}

} // namespace
