// The tests' judges of a FAT volume, shared by every test that makes or
// checks an image: mkfs.fat with one set of parameters (the geometry), and
// fsck.fat with one set of rules.
#ifndef VOBO_TESTS_SUPPORT_FAT_CHECKS_H
#define VOBO_TESTS_SUPPORT_FAT_CHECKS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fatcheck {

// A FAT16 volume as mkfs.fat makes it, the same bytes on every run.
struct MkfsGeometry {
    uint32_t size_kib = 16384;
    int sectors_per_cluster = 4;
    uint32_t partition_sector = 0; // 0: the volume at byte 0, no partition table
    int root_entries = 512;
    std::string label;             // empty: none
};

// a geometry from the values that tell volumes apart
inline MkfsGeometry geometry(uint32_t kib, int sectors_per_cluster, uint32_t partition_sector = 0,
                             const std::string& label = "", int root_entries = 512)
{
    MkfsGeometry g;
    g.size_kib = kib;
    g.sectors_per_cluster = sectors_per_cluster;
    g.partition_sector = partition_sector;
    g.label = label;
    g.root_entries = root_entries;
    return g;
}

// the volume's first byte in the image
inline uint64_t volume_offset(const MkfsGeometry& g) { return uint64_t(g.partition_sector) * 512; }

// Makes `path` anew: the volume alone, or behind a partition table whose
// entry 0 (type 6) holds it.
::testing::AssertionResult make_fat16(const std::string& path, const MkfsGeometry& geometry);

// A card as a PC or a camera formats it: a sparse image of `bytes` with one
// partition of type 0x0C from sector 8192 (its 4 MiB allocation unit) to
// the end, holding FAT32 with 32 KiB clusters made by mkfs.fat, serial
// 1234-ABCD. The volume starts at kShopCardOffset.
constexpr uint64_t kShopCardOffset = 8192ull * 512;
::testing::AssertionResult make_shop_card(const std::string& path, uint64_t bytes);

// What fsck.fat may say about a volume and still pass.
enum class Accept {
    // After a completed change: fsck.fat exits 0 and says nothing but its
    // banner and its summary. Anything else is a fault.
    nothing,
    // An image cut off by a power failure: also leaked space, that is lost
    // clusters ("Reclaimed ... unused clusters") and a file whose chain is
    // longer than its size (then fsck.fat keeps the size). Every other
    // finding is still a fault: a chain shorter than the size, clusters
    // shared or out of range, damaged entries.
    leaked_space,
};

// How fsck.fat meets the copy.
enum class Fsck {
    check,  // -n: reads only
    repair, // -a: repairs what it would; the copy is kept (fsck_copy) so the
            // caller can see that it renamed and dropped nothing
};

// fsck.fat on a copy of the volume at byte `offset` of `image`, in which
// the first FAT is copied over the others (only the first is kept up to
// date). The same rules in both forms. On failure the message holds
// fsck.fat's whole output, and the copy is kept beside the image for a look.
::testing::AssertionResult fsck_clean(const std::string& image, uint64_t offset = 0,
                                      Accept accept = Accept::nothing, Fsck how = Fsck::check);

// The same rules on `volume`, a file that holds just the volume with its
// FAT copies already in step; `what` names it in the message (default: the
// file's name). The file is left as it is.
::testing::AssertionResult fsck_volume_clean(const std::string& volume, Accept accept = Accept::nothing,
                                             Fsck how = Fsck::check, const std::string& what = "");

// where fsck_clean puts its copy of `image`'s volume
std::string fsck_copy(const std::string& image);

} // namespace fatcheck

#endif
