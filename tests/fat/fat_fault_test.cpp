// A card that fails one block read or rejects one block write, then works
// again: the call that met the failure reports it, and nothing reported as
// done is lost. The cases are the ones where a failed read used to pass for
// the end of a chain, of a directory or of the free slots.
#include <gtest/gtest.h>

#include "fat_support.h"
#include "sweep_support.h"

using namespace sweep;

namespace {

struct FaultCase {
    Workload workload;
    bool reads; // fail reads; else reject writes
};

std::string case_name(const ::testing::TestParamInfo<FaultCase>& info)
{
    return info.param.workload.name + (info.param.reads ? "_read" : "_write");
}

const Workload kOverwriteInChain{"overwrite_in_chain",
                                 {do_write("/base file one.bin", 0, 5000, 5000, 1), do_sync()}};
// the three puts: a failed name scan must not make a second a.txt
const Workload kPutTwice{"put_twice",
                         {do_write("/a.txt", 0, 700, 700, 2), do_write("/SUB/b.txt", 0, 700, 700, 3),
                          do_write("/a.txt", 0, 900, 900, 4), do_sync()}};
const Workload kResize{"resize",
                       {do_resize("/base file two.bin", 1024), do_sync(), do_resize("/base file one.bin", 0), do_sync()}};
// the fourth new entry's slots straddle the root's first and second block
const Workload kStraddle{"straddle",
                         {do_create("/straddle name 1.txt"), do_create("/straddle name 2.txt"),
                          do_create("/straddle name 3.txt"), do_write("/straddle name 4.txt", 0, 10, 10, 5),
                          do_sync()}};

class FatFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FatFault, EveryFailureIsReportedAndNothingDoneIsLost)
{
    Contents files;
    const std::vector<uint8_t>& base = base_volume(&files);
    const FaultCase& c = GetParam();
    Figures f = sweep_failures(base, files, c.workload, c.reads, fattest::scratch_dir());
    std::cout << c.workload.name << ": " << f.points << " single failed block "
              << (c.reads ? "reads" : "writes") << " swept, " << f.clean << " sound, "
              << f.told_success << " calls reporting success after the failure and losing something, " << f.absorbed
              << " reporting success after it with all done\n";
    EXPECT_GT(f.points, 0u);
    EXPECT_EQ(f.told_success, 0u);
    EXPECT_EQ(f.clean, f.points) << faults_text(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatFault,
                         ::testing::Values(FaultCase{kOverwriteInChain, false},
                                           FaultCase{kOverwriteInChain, true},
                                           FaultCase{kPutTwice, false}, FaultCase{kPutTwice, true},
                                           FaultCase{kResize, false}, FaultCase{kResize, true},
                                           FaultCase{kStraddle, false}, FaultCase{kStraddle, true}),
                         case_name);

} // namespace
