// Power cut at every block write, and one failed block read or rejected
// block write at every place, for scripted workloads through a one-block
// write-back cache. What a cut leaves must open, pass fsck.fat with nothing
// worse than leaked space, show mtools what the library shows, and keep every
// file synced before the cut and not touched since; and the library must go
// on working on it.
#include <gtest/gtest.h>

#include <iostream>

#include "fat_support.h"
#include "sweep_support.h"

using namespace sweep;

namespace {

const Workload kWorkloads[] = {
    {"root_files",
     {do_write("/short.txt", 0, 7, 7, 1), do_write("/a long name for a file.bin", 0, 3000, 512, 2),
      do_sync(), do_write("/short.txt", 7, 1500, 700, 3),
      do_write("/several clusters.dat", 0, 2600, 2600, 4), do_sync()}},
    {"shrink",
     {do_resize("/base file one.bin", 1024), do_sync(), do_resize("/base file two.bin", 0), do_sync(),
      do_write("/base file two.bin", 0, 300, 100, 5), do_sync()}},
    {"seek_grow_overwrite",
     {do_seek_grow("/grown.bin", 2000), do_write("/grown.bin", 2000, 600, 600, 6), do_sync(),
      do_write("/base file one.bin", 1000, 2500, 500, 7), do_sync()}},
    // growth over old bytes: the cut file's own tail, then the clusters it
    // and a deleted file gave back, by resize and by a seek and a write
    {"grow_over_old_bytes",
     {do_resize("/base file one.bin", 700), do_remove("/base file two.bin"), do_sync(),
      do_resize("/base file one.bin", 2300), do_seek_grow("/grown over two.bin", 1800),
      do_write("/grown over two.bin", 1800, 300, 300, 20), do_sync()}},
    {"delete",
     {do_remove("/base file one.bin"), do_sync(), do_write("/after delete.txt", 0, 900, 900, 8),
      do_remove("/SUB/sub file 02.txt"), do_sync()}},
    {"sub_grow",
     {do_write("/SUB/new file in sub 1.txt", 0, 1200, 400, 9), do_sync(),
      do_write("/SUB/new file in sub 2.txt", 0, 10, 10, 10), do_sync()}},
    // the fourth entry would straddle the root's first two blocks
    {"near_block_end",
     {do_create("/straddle name 1.txt"), do_create("/straddle name 2.txt"), do_sync(),
      do_write("/straddle name 3.txt", 0, 40, 40, 11), do_write("/straddle name 4.txt", 0, 40, 40, 12),
      do_sync()}},
    // FAT32 (two FAT copies, FSInfo, a root that is a chain): a file in the
    // root, a delete, a sub-directory that grows; short, since each point
    // judges a 33 MB volume
    // the tree's operations: a directory made and filled, a file moved across
    // directories, a directory with a file in it moved into another,
    // attributes, a time, the label, a reserved file that fills part of its run
    {"tree",
     {do_mkdir("/logs"), do_write("/logs/day one.txt", 0, 700, 700, 15), do_sync(),
      do_rename("/SUB/sub file 03.txt", "/logs/moved from sub.txt"), do_sync(),
      do_rename("/logs", "/SUB/logs of 2026"), do_set_attributes("/base file two.bin", FAT_ATTRIB_READONLY),
      do_set_modify_time("/base file one.bin", 1234567), do_set_label("Day logs"), do_sync(),
      do_reserve("/SUB/reserved.log", 4096, 1300, 16), do_sync()}},
    {"fat32_tree",
     {do_mkdir("/logs"), do_rename("/SUB/sub file 03.txt", "/logs/moved from sub.txt"), do_sync(),
      do_set_label("Day logs"), do_set_attributes("/base file two.bin", FAT_ATTRIB_READONLY), do_sync(),
      do_reserve("/logs/reserved.log", 2048, 700, 17), do_sync()}},
    // growth over the file's own cut tail and the clusters the cut gave
    // back, by resize; a new file grown by a seek
    {"fat32_grow",
     {do_resize("/base file one.bin", 4000), do_sync(), do_resize("/base file one.bin", 4700),
      do_seek_grow("/grown.bin", 600), do_sync()}},
    {"fat32_mixed",
     {do_write("/a long name for a file.bin", 0, 1100, 550, 13), do_sync(), do_remove("/base file one.bin"),
      do_write("/SUB/new file in sub 1.txt", 0, 300, 300, 14), do_sync()}},
};

enum class Mode { cut, read, write };

struct Case {
    const Workload* workload;
    Mode mode;
    bool fat32;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    const char* mode[] = {"power_cut", "failed_read", "rejected_write"};
    return info.param.workload->name + "_" + mode[int(info.param.mode)];
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const Workload& w : kWorkloads) {
        bool fat32 = w.name.rfind("fat32", 0) == 0;
        for (Mode m : {Mode::cut, Mode::read, Mode::write})
            cases.push_back({&w, m, fat32});
    }
    return cases;
}

class FatPowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(FatPowerCut, EveryPointLeavesASoundVolume)
{
    Contents files;
    const Case& c = GetParam();
    const std::vector<uint8_t>& base = base_volume(&files, c.fat32);
    std::string dir = fattest::scratch_dir();
    Figures f = c.mode == Mode::cut ? sweep_power_cuts(base, files, *c.workload, dir)
                                    : sweep_failures(base, files, *c.workload, c.mode == Mode::read, dir);
    const char* what[] = {"cut points", "single failed block reads", "single rejected block writes"};
    std::cout << c.workload->name << ": " << f.points << " " << what[int(c.mode)] << " swept, "
              << f.clean << " clean";
    if (c.mode != Mode::cut)
        std::cout << ", " << f.told_success << " calls reporting success after the failure and losing something, " << f.absorbed
              << " reporting success after it with all done";
    std::cout << "\n";
    EXPECT_GT(f.points, 0u);
    EXPECT_EQ(f.clean, f.points) << faults_text(f);
}

INSTANTIATE_TEST_SUITE_P(Workloads, FatPowerCut, ::testing::ValuesIn(all_cases()), case_name);

} // namespace
