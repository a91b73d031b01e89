// The judge itself: fsck.fat on volumes damaged in known ways, under both
// rules. A judge that lets a fault through would pass every test it judges.
#include "fat_checks.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>

#include "files.h"
#include "run.h"

using namespace fatcheck;

namespace {

// What is done to a volume holding F.BIN (5000 bytes: clusters 2, 3, 4 of
// 2 KiB) and G.BIN (3000 bytes: clusters 5, 6), both written by mtools.
struct Damage {
    // Also names the scratch folder and the test itself, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    // True puts the volume behind a partition table, at sector 63.
    bool partitioned;
    // FAT entries set in the first FAT (cluster, value), up to two
    uint16_t fat[2][2];
    int32_t f_size = -1;        // F.BIN's size in its entry, -1: leave
    int32_t f_cluster = -1;     // F.BIN's first cluster in its entry, -1: leave
    bool second_fat_junk = false;
    bool cut_image = false;     // the image ends a cluster before the volume
    // The verdict expected under Accept::nothing; the next field is the one under
    // Accept::leaked_space.
    bool strict_passes;
    bool power_cut_passes;
};

// Lets a failing test print the case's name instead of the raw bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    {"untouched", false, {}, -1, -1, false, false, true, true},
    {"untouched_behind_a_partition_table", true, {}, -1, -1, false, false, true, true},
    {"only_the_second_fat_differs", false, {}, -1, -1, true, false, true, true},
    {"lost_chain", false, {{100, 101}, {101, 0xffff}}, -1, -1, false, false, false, true},
    {"lost_chain_behind_a_partition_table", true, {{100, 0xffff}}, -1, -1, false, false, false, true},
    {"chain_longer_than_the_size", false, {{4, 7}, {7, 0xffff}}, -1, -1, false, false, false, true},
    {"size_zero_with_a_chain", false, {}, 0, -1, false, false, false, true},
    {"chain_shorter_than_the_size", false, {{3, 0xffff}}, -1, -1, false, false, false, false},
    {"size_beyond_the_chain", false, {}, 7000, -1, false, false, false, false},
    {"cross_linked_chains", false, {{4, 5}}, -1, -1, false, false, false, false},
    {"link_out_of_range", false, {{4, 9000}}, -1, -1, false, false, false, false},
    {"first_cluster_out_of_range", false, {}, -1, 9000, false, false, false, false},
    {"first_cluster_free", false, {{2, 0}, {3, 0}}, -1, -1, false, false, false, false},
    {"image_ends_before_the_volume", false, {}, -1, -1, false, true, false, false},
};

class FsckJudge : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override
    {
        // Each case has a folder of its own, emptied first so that nothing from an earlier run is
        // left. TearDown keeps it after a failure, with the image and any copy still inside.
        dir_ = std::string(FATCHECK_SCRATCH) + "/" + GetParam().name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Creates an empty settings file for mtools, to be used in place of the user's own.
        std::ofstream(dir_ + "/mtoolsrc").flush();
        ::setenv("MTOOLSRC", (dir_ + "/mtoolsrc").c_str(), 1);
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    }
    void TearDown() override
    {
        if (!HasFailure())
            std::filesystem::remove_all(dir_);
    }

    void put(const std::string& image, uint64_t offset, const std::string& name, size_t bytes)
    {
        std::string local = dir_ + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before mcopy reads it.
        std::ofstream(local, std::ios::binary) << std::string(bytes, 'x');
        // mtools takes the byte at which the volume starts after "@@", which lets it write behind
        // a partition table.
        Outcome r = run({"mcopy", "-i", image + "@@" + std::to_string(offset), local, "::/" + name}, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string dir_;
};

// The function of the same name in fat_checks.cpp sits in an unnamed namespace and cannot be
// reached from here.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

TEST_P(FsckJudge, PassesExactlyWhatItsRulesAllow)
{
    const Damage& d = GetParam();
    MkfsGeometry g;
    g.partition_sector = d.partitioned ? 63 : 0;
    std::string image = dir_ + "/card.img";
    ASSERT_TRUE(make_fat16(image, g));
    uint64_t at = volume_offset(g);
    // The order matters: on an empty volume F.BIN gets clusters 2 to 4 and G.BIN 5 and 6, and the
    // damage table counts on those numbers.
    put(image, at, "F.BIN", 5000);
    put(image, at, "G.BIN", 3000);

    int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t boot[512];
    ASSERT_TRUE(pread_all(fd, boot, 512, at));
    uint64_t fat = at + uint64_t(le16(boot + 14)) * 512;
    uint64_t fat_bytes = uint64_t(le16(boot + 22)) * 512;
    // The root directory follows the FATs; mkfs.fat makes two unless told otherwise.
    uint64_t root = fat + 2 * fat_bytes;
    for (const auto& e : d.fat) {
        if (e[0] == 0 && e[1] == 0)
            continue;
        uint8_t v[2] = {uint8_t(e[1]), uint8_t(e[1] >> 8)};
        // A FAT16 entry takes two bytes, so cluster 100 is 200 bytes into the table.
        ASSERT_TRUE(pwrite_all(fd, v, 2, fat + 2 * e[0]));
    }
    // no label: F.BIN is the first entry
    uint8_t entry[32];
    ASSERT_TRUE(pread_all(fd, entry, 32, root));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(entry), 11), "F       BIN");
    // Checks what the damage rests on before any of it reaches the entry, where the first cluster
    // is at byte 26 and the size at byte 28.
    ASSERT_EQ(le16(entry + 26), 2);
    if (d.f_size >= 0) {
        // Low byte first: 7000 is 0x1B58 and becomes 58 1b 00 00. The top byte is fixed at 0, so
        // sizes must stay below 16 MiB.
        uint8_t v[4] = {uint8_t(d.f_size), uint8_t(d.f_size >> 8), uint8_t(d.f_size >> 16), 0};
        ASSERT_TRUE(pwrite_all(fd, v, 4, root + 28));
    }
    if (d.f_cluster >= 0) {
        uint8_t v[2] = {uint8_t(d.f_cluster), uint8_t(d.f_cluster >> 8)};
        ASSERT_TRUE(pwrite_all(fd, v, 2, root + 26));
    }
    if (d.second_fat_junk) {
        const uint8_t junk[4] = {0x34, 0x12, 0x78, 0x56};
        // Spoils entries 10 and 11 of the second FAT only. fsck_clean copies the first FAT over
        // them, so the volume must still pass.
        ASSERT_TRUE(pwrite_all(fd, junk, 4, fat + fat_bytes + 2 * 10));
    }
    if (d.cut_image) {
        ASSERT_EQ(::ftruncate(fd, off_t(file_size(image) - 2048)), 0);
    }
    ::close(fd);

    ::testing::AssertionResult strict = fsck_clean(image, at);
    ::testing::AssertionResult power_cut = fsck_clean(image, at, Accept::leaked_space);
    // Compared in both directions: a fault let through fails the test just as a good volume
    // refused does.
    EXPECT_EQ(bool(strict), d.strict_passes) << strict.message();
    EXPECT_EQ(bool(power_cut), d.power_cut_passes) << power_cut.message();
    // a verdict against the volume quotes fsck.fat's own words
    if (!strict && !d.cut_image) {
        // The cut image is left out because fsck_clean gives up on it before fsck.fat is started.
        EXPECT_NE(std::string(strict.message()).find("fsck.fat "), std::string::npos) << strict.message();
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, FsckJudge, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

} // namespace
