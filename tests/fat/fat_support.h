// Helpers for the FAT16 tests: volumes built in RAM, images made by
// mkfs.fat and filled by mtools, and the checks of fsck.fat and mtools.
#ifndef VOBO_TESTS_FAT_SUPPORT_H
#define VOBO_TESTS_FAT_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/fat16.h"
#include "storage/partition.h"
#include "tests/support/fat_checks.h"
#include "tools/image/image_device.h"

namespace fattest {

// ---- volumes laid out by hand --------------------------------------------
struct Geometry {
    uint16_t bytes_per_sector = 512;
    uint8_t sectors_per_cluster = 4;
    uint16_t reserved_sectors = 1;
    uint8_t fat_copies = 2;
    uint16_t max_root_entries = 512;
    uint32_t data_clusters = 5000; // sector count follows from this
    uint16_t sectors_per_fat = 0;  // 0: the least that holds the clusters
    uint32_t partition_sector = 0; // 0: no partition table, the volume at byte 0
    // FAT32: no fixed root (max_root_entries is ignored), the root's chain
    // starts at root_cluster, FSInfo in sector 1 with a sound count
    bool fat32 = false;
    uint32_t root_cluster = 2;
    uint16_t ext_flags = 0;
};

// a FAT32 geometry of `clusters` data clusters
Geometry fat32_geometry(uint32_t clusters, uint8_t sectors_per_cluster = 1);

// sectors of the volume that `g` describes
uint32_t volume_sectors(const Geometry& g);
uint32_t fat_sectors(const Geometry& g);
// a boot sector (512 bytes) describing `g`
std::vector<uint8_t> boot_sector(const Geometry& g);
// a zeroed image with the partition table (if any), the boot sector and FAT
// entries 0 and 1 in every copy
std::unique_ptr<image::Device> blank_volume(const Geometry& g);

// ---- an open volume on the current image -------------------------------
struct Volume {
    partition_struct* partition = nullptr;
    fat16_fs_struct* fs = nullptr;
    Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;
    ~Volume() { close(); }
    // binds `device` and opens partition `index0` and its volume
    bool open(image::Device* device, int8_t index0);
    void close();
};

// the messages the storage library printed since the last call
std::string take_console();

// ---- directory helpers on an open volume -----------------------------------
struct Entry {
    std::string name; // as the record holds it
    uint8_t attributes;
    uint32_t cluster;
    uint32_t size;
    uint64_t entry_offset;
    bool cut;          // the record holds the name's first 31 characters only
    std::string whole; // the whole name (fat16_get_long_name)
};
// every entry of the directory at `path`; fails the test if it cannot be opened
std::vector<Entry> list_dir(fat16_fs_struct* fs, const std::string& path);
std::vector<std::string> names_of(const std::vector<Entry>& entries);
// whole content of a file through fat16_read_file in `chunk`-byte reads
bool read_whole(fat16_fs_struct* fs, const std::string& path, std::vector<uint8_t>* out,
                uint16_t chunk = 512);
// creates (or opens) `path` in its directory and writes `data` at `at`
bool write_at(fat16_fs_struct* fs, const std::string& dir, const std::string& name, uint32_t at,
              const std::vector<uint8_t>& data, uint16_t chunk = 512);

std::vector<uint8_t> pattern(size_t size, uint32_t seed);

// ---- real tools ------------------------------------------------------------
// a fresh directory for this test's files, under the build tree
std::string scratch_dir();
// runs a shell command; its output (stdout and stderr) in *output
int run(const std::string& command, std::string* output = nullptr);
std::string quote(const std::string& s);

using fatcheck::geometry;
using fatcheck::MkfsGeometry;
// makes `path` with mkfs.fat -F 16 (behind a partition table when asked)
void mkfs(const std::string& path, const MkfsGeometry& geometry);

// mtools on the volume in `image` at byte `offset`
struct Mtools {
    std::string image;
    uint64_t offset = 0;
    std::string target() const; // -i image@@offset
    void put(const std::string& dest, const std::vector<uint8_t>& data) const; // mcopy
    void mkdir(const std::string& dir) const;                                  // mmd
    void del(const std::string& file) const;                                   // mdel
    // every path below the root, recursively (directories end with "/")
    std::vector<std::string> tree() const;
    // names in one directory, long names where there are any
    std::vector<std::string> names(const std::string& dir) const;
    // a file's bytes (mcopy to a local file); false if mtools fails
    bool get(const std::string& path, std::vector<uint8_t>* out) const;
    // mtype's output
    std::string type(const std::string& path) const;
};

// the shared judge after a change (fatcheck::fsck_clean): true when fsck.fat
// finds nothing; what it said in *report
bool fsck_clean(const std::string& image, uint64_t offset, std::string* report);

} // namespace fattest

#endif
