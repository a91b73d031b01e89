// A FAT16 or FAT32 volume from the fuzzer's bytes, on the whole device or
// behind a partition table: opened, listed to the bottom, every file read,
// free space counted, then a file created, written, cut and deleted.
// Nothing may crash, hang, or write outside the volume (nor past its
// partition's end), and a file reported written must read back as written
// through a fresh lookup: what no reader would find again (an entry put
// past the directory's end, bytes written over the directory itself) is a
// finding too.
//
// Input: one byte of flags, the boot sector (512), then 2048 bytes for the
// first FAT, 2048 for the root directory (FAT32: its first cluster) and the
// rest for the data region from cluster 2 on; a short input fills less.
// Flags: bit 0 behind a partition table; bit 1 an FSInfo sector with sound
// signatures, its free count and hint from boot sector bytes 488 to 495;
// bit 2 a table entry whose length is the boot sector's hidden-sector field
// (else 512 MiB).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sparse_device.h"
#include "storage/fat.h"
#include "storage/partition.h"

namespace {

constexpr size_t kFat = 2048, kRoot = 2048;
constexpr uint32_t kPartitionSector = 63;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct Budget {
    uint32_t entries = 4096;
    uint32_t bytes = 1u << 20;
    // first clusters of the directories listed: a directory that holds
    // itself or an ancestor is listed once, not over and over to the depth
    // limit (most of a grown corpus's time, with nothing new to reach)
    std::set<uint32_t> listed;
};

void walk(fat_fs_struct* fs, const fat_dir_entry_struct& dir, int depth, Budget* budget)
{
    if (!budget->listed.insert(dir.cluster).second)
        return;
    fat_dir_struct* dd = fat_open_dir(fs, &dir);
    if (!dd)
        return;
    std::vector<fat_dir_entry_struct> entries;
    fat_dir_entry_struct e;
    while (budget->entries > 0 && fat_read_dir(dd, &e)) {
        --budget->entries;
        entries.push_back(e);
    }
    fat_close_dir(dd);
    for (const fat_dir_entry_struct& entry : entries) {
        std::string name = entry.long_name;
        if (name == "." || name == "..")
            continue;
        char whole[FAT_LONG_NAME_MAX + 1];
        fat_get_long_name(fs, &entry, whole, sizeof whole);
        if (entry.attributes & FAT_ATTRIB_DIR) {
            if (depth < 6)
                walk(fs, entry, depth + 1, budget);
            continue;
        }
        fat_file_struct* fd = fat_open_file(fs, &entry);
        if (!fd)
            continue;
        uint8_t buffer[4096];
        while (budget->bytes > 0) {
            int16_t n = fat_read_file(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            if (uint32_t(n) > sizeof buffer)
                __builtin_trap();
            budget->bytes = budget->bytes > uint32_t(n) ? budget->bytes - uint32_t(n) : 0;
        }
        fat_close_file(fd);
    }
}

const char kName[] = "fuzzed file with a long name.txt";

// the file just written, looked up afresh and read back
void check_written(fat_fs_struct* fs, const uint8_t* text, int16_t written)
{
    fat_dir_entry_struct e;
    if (!fat_get_dir_entry_of_path(fs, kName, &e) || e.file_size < uint32_t(written))
        __builtin_trap(); // reported written, but not there
    fat_file_struct* fd = fat_open_file(fs, &e);
    if (!fd)
        __builtin_trap();
    static uint8_t back[3000];
    int16_t n = fat_read_file(fd, back, uint16_t(written));
    if (n != written || std::memcmp(back, text, size_t(written)) != 0)
        __builtin_trap(); // not what was written
    fat_close_file(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + 512)
        return 0;
    bool partitioned = data[0] & 1;
    const uint8_t* boot = data + 1;
    const uint8_t* rest = data + 1 + 512;
    size_t rest_size = size - 1 - 512;

    fuzzdev::Device device;
    fuzzdev::g_device = &device;
    uint64_t start = partitioned ? uint64_t(kPartitionSector) * 512 : 0;
    uint32_t entry_sectors = (data[0] & 4) ? le32(boot + 28) : 0x100000u;
    if (partitioned) {
        uint8_t entry[16] = {0, 0, 0, 0, 0x0c, 0, 0, 0, uint8_t(kPartitionSector), 0, 0, 0,
                             uint8_t(entry_sectors), uint8_t(entry_sectors >> 8),
                             uint8_t(entry_sectors >> 16), uint8_t(entry_sectors >> 24)};
        device.put(446, entry, sizeof entry);
        const uint8_t signature[2] = {0x55, 0xaa};
        device.put(510, signature, 2);
    }
    device.put(start, boot, 512);

    // the regions as the boot sector places them, for the bytes that follow
    uint32_t bps = le16(boot + 11);
    if (bps == 0)
        bps = 512;
    bool fat32 = le16(boot + 22) == 0;
    uint64_t spf = fat32 ? le32(boot + 36) : le16(boot + 22);
    uint64_t fat = start + uint64_t(le16(boot + 14)) * bps;
    uint64_t root = fat + uint64_t(boot[16]) * spf * bps;
    uint64_t cluster2 = root + (uint64_t(le16(boot + 17)) * 32 + bps - 1) / bps * bps;
    if (fat32) {
        uint32_t root_cluster = le32(boot + 44);
        root = cluster2 + uint64_t(root_cluster >= 2 && root_cluster < 4096 ? root_cluster - 2 : 0) *
                              boot[13] * bps;
    }
    if (data[0] & 2) {
        uint8_t fsinfo[512] = {};
        const uint8_t lead[4] = {0x52, 0x52, 0x61, 0x41}, mid[4] = {0x72, 0x72, 0x41, 0x61},
                      trail[4] = {0x00, 0x00, 0x55, 0xaa};
        std::memcpy(fsinfo, lead, 4);
        std::memcpy(fsinfo + 484, mid, 4);
        std::memcpy(fsinfo + 488, boot + 488, 8);
        std::memcpy(fsinfo + 508, trail, 4);
        device.put(start + uint64_t(le16(boot + 48)) * bps, fsinfo, sizeof fsinfo);
    }
    size_t n = rest_size < kFat ? rest_size : kFat;
    device.put(fat, rest, n);
    rest += n;
    rest_size -= n;
    n = rest_size < kRoot ? rest_size : kRoot;
    const uint8_t* root_bytes = rest;
    size_t root_size = n;
    rest += n;
    rest_size -= n;
    device.put(cluster2, rest, rest_size);
    device.put(root, root_bytes, root_size); // a FAT32 root may be cluster 2

    partition_struct* p =
        partition_open(fuzzdev::read, fuzzdev::read_interval, fuzzdev::write, partitioned ? 0 : -1);
    fat_fs_struct* fs = p ? fat_open(p) : nullptr;
    if (fs) {
        // the volume: its FAT (and FSInfo before it), root and data region,
        // nothing before or after, nor past the partition's end
        const fat_header_struct& h = fs->header;
        device.window_from = h.fsinfo_offset && h.fsinfo_offset < h.fat_offset ? h.fsinfo_offset : h.fat_offset;
        device.window_to = h.cluster_zero_offset + fat_get_fs_size(fs);
        uint64_t partition_end = start + uint64_t(entry_sectors) * 512;
        if (partitioned && device.window_to > partition_end)
            device.window_to = partition_end;
        // (a FAT32 FAT is counted only where FSInfo gives the count or it
        // is no longer than a FAT16's: the input fills 2 KiB of it, the rest
        // reads as zeros, and counting those took most of the fuzzer's time)
        if ((fs->free_clusters != FAT_UNKNOWN || h.cluster_count <= (1u << 16)) &&
            fat_get_fs_free(fs) > fat_get_fs_size(fs))
            __builtin_trap(); // more free space than the volume holds

        fat_dir_entry_struct root_entry;
        if (fat_get_dir_entry_of_path(fs, "/", &root_entry)) {
            Budget budget;
            walk(fs, root_entry, 0, &budget);

            fat_dir_struct* dd = fat_open_dir(fs, &root_entry);
            fat_dir_entry_struct e;
            if (dd && fat_create_file(dd, kName, &e)) {
                fat_file_struct* fd = fat_open_file(fs, &e);
                if (fd) {
                    static uint8_t text[3000];
                    for (size_t i = 0; i < sizeof text; ++i)
                        text[i] = uint8_t(i * 7);
                    int16_t written = fat_write_file(fd, text, sizeof text);
                    // a count, or -1: never 0 bytes for a failure
                    if (written > int16_t(sizeof text) || written == 0)
                        __builtin_trap();
                    fat_close_file(fd);
                    if (written > 0)
                        check_written(fs, text, written);
                    fd = fat_open_file(fs, &e);
                }
                if (fd) {
                    int32_t at = 10;
                    fat_seek_file(fd, &at, FAT_SEEK_SET);
                    uint8_t back[16];
                    fat_read_file(fd, back, sizeof back);
                    uint8_t cut = fat_resize_file(fd, 100);
                    at = 5000;
                    if (cut && fat_seek_file(fd, &at, FAT_SEEK_SET) && fs->header.fat_type == FAT_TYPE_FAT16) {
                        // what the seek grew the file over reads 0 (on FAT16
                        // only: a FAT32 FAT may give the file the root's
                        // cluster as free, and the entry then lands in it)
                        static uint8_t grown[4900];
                        at = 100;
                        if (fat_seek_file(fd, &at, FAT_SEEK_SET) &&
                            fat_read_file(fd, grown, sizeof grown) == int16_t(sizeof grown))
                            for (uint8_t b : grown)
                                if (b != 0)
                                    __builtin_trap();
                    }
                    fat_close_file(fd);
                }
                fat_get_dir_entry_of_path(fs, "/fuzzed file with a long name.txt", &e);
                fat_delete_file(fs, &e);
            }
            // the tree operations on whatever the volume holds: a directory
            // made, a file moved into it and back, attributes, times, label,
            // a reservation
            fat_dir_entry_struct d;
            if (dd && fat_create_dir(dd, "fuzzed dir", &d)) {
                fat_dir_struct* sub = fat_open_dir(fs, &d);
                if (sub && fat_create_file(dd, "moved.txt", &e) && fat_rename(fs, &e, sub, "Moved Into A Dir.txt")) {
                    fat_set_attributes(fs, &e, FAT_ATTRIB_HIDDEN);
                    fat_date_time_struct when{2026, 12, 31, 23, 59, 58};
                    fat_set_modify_time(fs, &e, &when);
                    fat_times_struct times;
                    fat_get_times(fs, &e, &times);
                    fat_rename(fs, &e, dd, "MOVED.TXT");
                    fat_file_struct* fd = fat_open_file(fs, &e);
                    if (fd && fat_reserve_file(fd, 5000))
                        fat_write_file(fd, reinterpret_cast<const uint8_t*>(kName), 10);
                    fat_close_file(fd);
                }
                fat_close_dir(sub);
            }
            char label[FAT_LABEL_MAX + 1];
            fat_get_label(fs, label, sizeof label);
            // the label's copies lie in the boot sectors, before the FAT
            uint64_t window_from = device.window_from;
            device.window_from = start;
            fat_set_label(fs, "FUZZ");
            device.window_from = window_from;
            fat_dir_list_label(dd, 1);
            while (dd && fat_read_dir(dd, &e))
                ;
            fat_close_dir(dd);
        }
        fat_close(fs);
    }
    if (p)
        partition_close(p);
    fuzzdev::g_device = nullptr;
    return 0;
}
