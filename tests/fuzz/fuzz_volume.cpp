// A FAT16 volume from the fuzzer's bytes, on the whole device or behind a
// partition table: opened, listed to the bottom, every file read, free
// space counted, then a file created, written, cut and deleted. Nothing may
// crash, hang, or write outside the volume.
//
// Input: one byte of flags (bit 0: behind a partition table), the boot
// sector (512), then 2048 bytes for the first FAT, 2048 for the root
// directory and the rest for the data region from cluster 2 on; a short
// input fills less.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sparse_device.h"
#include "storage/fat16.h"
#include "storage/partition.h"

namespace {

constexpr size_t kFat = 2048, kRoot = 2048;
constexpr uint32_t kPartitionSector = 63;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

struct Budget {
    uint32_t entries = 4096;
    uint32_t bytes = 1u << 20;
};

void walk(fat16_fs_struct* fs, const fat16_dir_entry_struct& dir, int depth, Budget* budget)
{
    fat16_dir_struct* dd = fat16_open_dir(fs, &dir);
    if (!dd)
        return;
    std::vector<fat16_dir_entry_struct> entries;
    fat16_dir_entry_struct e;
    while (budget->entries > 0 && fat16_read_dir(dd, &e)) {
        --budget->entries;
        entries.push_back(e);
    }
    fat16_close_dir(dd);
    for (const fat16_dir_entry_struct& entry : entries) {
        std::string name = entry.long_name;
        if (name == "." || name == "..")
            continue;
        char whole[FAT16_LONG_NAME_MAX + 1];
        fat16_get_long_name(fs, &entry, whole, sizeof whole);
        if (entry.attributes & FAT16_ATTRIB_DIR) {
            if (depth < 6)
                walk(fs, entry, depth + 1, budget);
            continue;
        }
        fat16_file_struct* fd = fat16_open_file(fs, &entry);
        if (!fd)
            continue;
        uint8_t buffer[4096];
        while (budget->bytes > 0) {
            int16_t n = fat16_read_file(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            if (uint32_t(n) > sizeof buffer)
                __builtin_trap();
            budget->bytes = budget->bytes > uint32_t(n) ? budget->bytes - uint32_t(n) : 0;
        }
        fat16_close_file(fd);
    }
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
    if (partitioned) {
        uint8_t entry[16] = {0, 0, 0, 0, 0x06, 0, 0, 0, uint8_t(kPartitionSector), 0, 0, 0, 0, 0, 0x10, 0};
        device.put(446, entry, sizeof entry);
        const uint8_t signature[2] = {0x55, 0xaa};
        device.put(510, signature, 2);
    }
    device.put(start, boot, 512);

    // the regions as the boot sector places them, for the bytes that follow
    uint32_t bps = le16(boot + 11);
    if (bps == 0)
        bps = 512;
    uint64_t fat = start + uint64_t(le16(boot + 14)) * bps;
    uint64_t root = fat + uint64_t(boot[16]) * le16(boot + 22) * bps;
    uint64_t cluster2 = root + (uint64_t(le16(boot + 17)) * 32 + bps - 1) / bps * bps;
    size_t n = rest_size < kFat ? rest_size : kFat;
    device.put(fat, rest, n);
    rest += n;
    rest_size -= n;
    n = rest_size < kRoot ? rest_size : kRoot;
    device.put(root, rest, n);
    rest += n;
    rest_size -= n;
    device.put(cluster2, rest, rest_size);

    partition_struct* p =
        partition_open(fuzzdev::read, fuzzdev::read_interval, fuzzdev::write, partitioned ? 0 : -1);
    fat16_fs_struct* fs = p ? fat16_open(p) : nullptr;
    if (fs) {
        // the volume: its FAT, root and data region, nothing before or after
        const fat16_header_struct& h = fs->header;
        device.window_from = h.fat_offset;
        device.window_to = uint64_t(h.cluster_zero_offset) +
                           uint64_t(fat16_get_fs_size(fs));
        if (fat16_get_fs_free(fs) > fat16_get_fs_size(fs))
            __builtin_trap(); // more free space than the volume holds

        fat16_dir_entry_struct root_entry;
        if (fat16_get_dir_entry_of_path(fs, "/", &root_entry)) {
            Budget budget;
            walk(fs, root_entry, 0, &budget);

            fat16_dir_struct* dd = fat16_open_dir(fs, &root_entry);
            fat16_dir_entry_struct e;
            if (dd && fat16_create_file(dd, "fuzzed file with a long name.txt", &e)) {
                fat16_file_struct* fd = fat16_open_file(fs, &e);
                if (fd) {
                    static uint8_t text[3000];
                    for (size_t i = 0; i < sizeof text; ++i)
                        text[i] = uint8_t(i * 7);
                    int16_t written = fat16_write_file(fd, text, sizeof text);
                    if (written > int16_t(sizeof text))
                        __builtin_trap();
                    int32_t at = 10;
                    fat16_seek_file(fd, &at, FAT16_SEEK_SET);
                    uint8_t back[16];
                    fat16_read_file(fd, back, sizeof back);
                    fat16_resize_file(fd, 100);
                    at = 5000;
                    fat16_seek_file(fd, &at, FAT16_SEEK_SET);
                    fat16_close_file(fd);
                }
                fat16_get_dir_entry_of_path(fs, "/fuzzed file with a long name.txt", &e);
                fat16_delete_file(fs, &e);
            }
            fat16_close_dir(dd);
        }
        fat16_close(fs);
    }
    if (p)
        partition_close(p);
    fuzzdev::g_device = nullptr;
    return 0;
}
