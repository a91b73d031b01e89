// FAT16 workloads on the formatter's volume (and FAT32 ones on a card as a
// shop sells it: mkfs.fat -F 32, 32 KiB clusters, at sector 8192), through the block device over
// the simulated card: card blocks read and written and bytes on the SPI wire.
// Next to them, the distinct blocks each workload touches (what a perfect
// cache would have to move), taken from the same workload through the image
// adapter, and the least the workload needs: the distinct blocks, unless the
// row says otherwise (a create reads the whole root each time; an append at
// 90 % fill is held to the same append on an empty card; the first and the
// last MiB of a big file to each other). Prints a table; mtools lays out the
// files (no other tool needed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/rprintf.h"
#include "sim/board.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"
#include "tools/image/image_device.h"

namespace {

// FAT_BENCH_SCRATCH comes from the build. The paths are put between single quotes in shell
// commands, so a quote inside this directory's name would break each command built from it.
const std::string kScratch = FAT_BENCH_SCRATCH;
const uint64_t kVolume = 1024ull * 512; // the formatter's partition starts at sector 1024

// Takes the firmware's console output and drops it, so that its messages do not land between the
// table's rows.
int quiet_put(int c) { return c; }

// Reports a failing command but lets the run go on. No caller looks at the result, so a failed
// copy shows up on stderr here and then as a workload that fails further on.
int sh(const std::string& command)
{
    int rc = std::system(command.c_str());
    if (rc != 0)
        std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
    return rc;
}

std::string mt(const std::string& image, uint64_t volume = kVolume)
{
    return "-i '" + image + "@@" + std::to_string(volume) + "'";
}

// a 4 GiB card as a PC formats it: one FAT32 partition (type 0x0c) from
// sector 8192 to the end, 32 KiB clusters
const uint64_t kVolume32 = 8192ull * 512;
void fat32_image(const std::string& path)
{
    const uint64_t bytes = 4ull << 30;
    uint32_t sectors = uint32_t((bytes - kVolume32) / 512);
    sh("rm -f '" + path + "' && truncate -s " + std::to_string(bytes) + " '" + path + "'");
    uint8_t mbr[512] = {};
    uint8_t* entry = mbr + 446;
    entry[4] = 0x0c;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = uint8_t(8192u >> (8 * i));
        entry[12 + i] = uint8_t(sectors >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).write(reinterpret_cast<char*>(mbr), 512);
    sh("mkfs.fat -F 32 -s 64 --offset 8192 -h 8192 '" + path + "' " + std::to_string(sectors / 2) + " > /dev/null");
}

void write_local(const std::string& path, size_t size, unsigned seed)
{
    std::vector<char> data(size);
    // The contents depend on the seed and the position alone, so every run lays out the same
    // bytes. 131 * 512 is a multiple of 256, so without the i / 512 term every block would be
    // alike: with seed 2, byte 0 is 14 and byte 512 is 15.
    for (size_t i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed * 7 + i / 512) & 0xff);
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(size));
}

// a card that format_card laid out, in an image file
void format_image(const std::string& path)
{
    // The image of an earlier run goes first, so that none of its blocks survive into the new
    // card.
    sh("rm -f '" + path + "'");
    sim::BoardOptions o;
    o.card_image = path;
    o.card_bytes = 600ull << 20;
    sim::Board board(o);
    sim::set_current_board(&board);
    Initialize();
    format_card(SD_RAW_FORMAT_CONFIRM);
    // Writes out what the block layer may still hold, while the board is alive to take it. The
    // current board is then cleared, because this one is destroyed on return and the pointer would
    // dangle.
    sd_raw_sync();
    sim::set_current_board(nullptr);
}

// The first three come from the run over the simulated card, the distinct counts from the second
// run through the image adapter. A block both read and written counts twice in distinct(), as it
// does in moved(), so the two can be compared.
struct Figures {
    uint64_t blocks_read = 0, blocks_written = 0, spi_bytes = 0;
    uint64_t distinct_read = 0, distinct_written = 0;
    uint64_t moved() const { return blocks_read + blocks_written; }
    uint64_t distinct() const { return distinct_read + distinct_written; }
};

// the card of the run in progress, for workloads that take figures of their parts
sim::Board* g_board = nullptr;

uint64_t card_blocks_moved()
{
    // No card is set while the workload runs through the image adapter. Returning 0 lets the same
    // workload code run there, with differences that come out as 0.
    if (!g_board)
        return 0;
    const sim::CardStats& s = g_board->card_stats();
    return s.blocks_read + s.blocks_written;
}

using Workload = std::function<bool(fat16_fs_struct*)>;

// runs `work` on a copy of `base` through the simulated card, then on another
// copy through the image adapter for the distinct blocks
Figures measure(const std::string& base, const Workload& work)
{
    Figures f;
    std::string card = kScratch + "/work.img";
    sh("cp --sparse=always '" + base + "' '" + card + "'");
    {
        sim::BoardOptions o;
        o.card_image = card;
        sim::Board board(o);
        sim::set_current_board(&board);
        Initialize();
        if (sd_raw_init() != 1) {
            std::fprintf(stderr, "card start failed\n");
            std::exit(1);
        }
        partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
        if (p)
            p->device_sync = sd_raw_sync; // as the firmware sets it: fat_sync reaches the card
        fat16_fs_struct* fs = p ? fat16_open(p) : nullptr;
        if (!fs) {
            std::fprintf(stderr, "no volume\n");
            std::exit(1);
        }
        board.reset_card_stats();
        g_board = &board;
        if (!work(fs))
            std::fprintf(stderr, "workload failed on the card\n");
        g_board = nullptr;
        sd_raw_sync();
        const sim::CardStats& s = board.card_stats();
        f.blocks_read = s.blocks_read;
        f.blocks_written = s.blocks_written;
        f.spi_bytes = s.spi_bytes;
        fat16_close(fs);
        partition_close(p);
        sim::set_current_board(nullptr);
    }
    sh("cp --sparse=always '" + base + "' '" + card + "'");
    {
        auto dev = image::Device::open_file(card);
        image::bind(dev.get());
        partition_struct* p = image::open_partition(0);
        fat16_fs_struct* fs = fat16_open(p);
        std::vector<image::WriteRecord> reads, writes;
        dev->set_read_log(&reads);
        dev->set_write_log(&writes);
        if (!work(fs))
            std::fprintf(stderr, "workload failed on the image\n");
        dev->set_read_log(nullptr);
        dev->set_write_log(nullptr);
        auto distinct = [](const std::vector<image::WriteRecord>& log) {
            std::set<uint32_t> blocks;
            for (const auto& r : log)
                for (uint32_t b = r.offset / 512; r.length && b <= (r.offset + r.length - 1) / 512; ++b)
                    blocks.insert(b);
            return uint64_t(blocks.size());
        };
        f.distinct_read = distinct(reads);
        f.distinct_written = distinct(writes);
        fat16_close(fs);
        partition_close(p);
    }
    return f;
}

// Gives null if the path does not resolve. Otherwise the caller owns the handle and must close it.
fat16_dir_struct* open_path(fat16_fs_struct* fs, const char* path)
{
    fat16_dir_entry_struct e;
    if (!fat16_get_dir_entry_of_path(fs, path, &e))
        return nullptr;
    return fat16_open_dir(fs, &e);
}

// Succeeds when the listing delivers exactly `expect` entries, so a row's figures are also a check
// that nothing was skipped.
bool list(fat16_fs_struct* fs, const char* path, size_t expect)
{
    fat16_dir_struct* dd = open_path(fs, path);
    if (!dd)
        return false;
    fat16_dir_entry_struct e;
    size_t n = 0;
    while (fat16_read_dir(dd, &e))
        ++n;
    fat16_close_dir(dd);
    return n == expect;
}

bool read_all(fat16_fs_struct* fs, const char* path, uint16_t chunk)
{
    fat16_dir_entry_struct e;
    if (!fat16_get_dir_entry_of_path(fs, path, &e))
        return false;
    fat16_file_struct* fd = fat16_open_file(fs, &e);
    std::vector<uint8_t> buf(chunk);
    uint32_t total = 0;
    int16_t n;
    // Ends at the end of the file or on an error, which the comparison with the entry's size then
    // catches. In 100-byte reads 1 MiB takes 10485 full pieces and a last one of 76 bytes.
    while ((n = fat16_read_file(fd, buf.data(), chunk)) > 0)
        total += uint32_t(n);
    fat16_close_file(fd);
    return total == e.file_size;
}

// a new file in the root, open; null if it could not be made
fat16_file_struct* new_root_file(fat16_fs_struct* fs, const char* name)
{
    fat16_dir_struct* root = open_path(fs, "/");
    fat16_dir_entry_struct e;
    bool ok = root && fat16_create_file(root, name, &e);
    if (root)
        fat16_close_dir(root);
    return ok ? fat16_open_file(fs, &e) : nullptr;
}

bool append(fat16_fs_struct* fs, const char* name, uint32_t bytes, uint16_t chunk)
{
    fat16_file_struct* fd = new_root_file(fs, name);
    if (!fd)
        return false;
    bool ok = true;
    std::vector<uint8_t> buf(chunk, 0x5a);
    for (uint32_t done = 0; ok && done < bytes;) {
        uint16_t n = uint16_t(std::min<uint32_t>(chunk, bytes - done));
        ok = fat16_write_file(fd, buf.data(), n) == n;
        done += n;
    }
    fat16_close_file(fd);
    return ok;
}

// 1 MiB in 100-byte writes, the file synced every 64 KiB; *syncs gets the count
bool append_synced(fat16_fs_struct* fs, uint32_t* syncs)
{
    fat16_file_struct* fd = new_root_file(fs, "synced log.txt");
    if (!fd)
        return false;
    bool ok = true;
    uint8_t buf[100];
    std::memset(buf, 0x33, sizeof buf);
    *syncs = 0;
    for (uint32_t done = 0; ok && done < (1u << 20);) {
        uint16_t n = uint16_t(std::min<uint32_t>(sizeof buf, (1u << 20) - done));
        uint32_t before = done / 65536;
        ok = fat16_write_file(fd, buf, n) == n;
        done += n;
        if (ok && (done / 65536 != before || done == (1u << 20))) {
            ok = fat_sync_file(fd) && sd_raw_sync();
            ++*syncs;
        }
    }
    fat16_close_file(fd);
    return ok;
}

// a new file grown to `size` by a resize, or by a seek there and a
// 100-byte write; then synced
bool grow(fat16_fs_struct* fs, const char* name, uint32_t size, bool by_seek)
{
    fat16_file_struct* fd = new_root_file(fs, name);
    if (!fd)
        return false;
    bool ok = true;
    if (by_seek) {
        int32_t at = int32_t(size);
        uint8_t buf[100];
        std::memset(buf, 0x44, sizeof buf);
        ok = fat16_seek_file(fd, &at, FAT16_SEEK_SET) && fat16_write_file(fd, buf, sizeof buf) == 100;
    } else {
        ok = fat16_resize_file(fd, size);
    }
    ok = fat_sync_file(fd) && ok;
    fat16_close_file(fd);
    return ok;
}

// Shared by create_many and delete_many, which must agree on the names: 7 gives "file 007.txt".
std::string file_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof(name), "file %03d.txt", i);
    return name;
}

// 20 characters, two long-name slots and the short entry: the names the
// create and delete goals of 100 files with long names were counted with
std::string long_file_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof(name), "file %03dxxxxxxxx.txt", i);
    return name;
}

using Namer = std::string (*)(int);

bool create_many(fat16_fs_struct* fs, int count, Namer name = file_name)
{
    fat16_dir_struct* root = open_path(fs, "/");
    bool ok = root != nullptr;
    for (int i = 0; ok && i < count; ++i) {
        fat16_dir_entry_struct e;
        ok = fat16_create_file(root, name(i).c_str(), &e);
    }
    fat16_close_dir(root);
    return ok;
}

bool delete_many(fat16_fs_struct* fs, int count, Namer name = file_name)
{
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        fat16_dir_entry_struct e;
        ok = fat16_get_dir_entry_of_path(fs, ("/" + name(i)).c_str(), &e) && fat16_delete_file(fs, &e);
    }
    return ok;
}

// A copy of `empty` named `copy` in the scratch folder, holding 100 files of
// 4 KiB named by `name`; its path.
std::string hundred_files(const std::string& empty, const char* copy, Namer name)
{
    std::string filled = kScratch + "/" + copy;
    sh("cp --sparse=always '" + empty + "' '" + filled + "'");
    auto dev = image::Device::open_file(filled);
    image::bind(dev.get());
    partition_struct* p = image::open_partition(0);
    fat16_fs_struct* fs = fat16_open(p);
    for (int i = 0; i < 100; ++i)
        append(fs, name(i).c_str(), 4096, 4096);
    fat16_close(fs);
    partition_close(p);
    return filled;
}

// clusters 2 .. 2 + 90 % taken by one file
void fill_90_percent(const std::string& image)
{
    auto dev = image::Device::open_file(image);
    image::bind(dev.get());
    partition_struct* p = image::open_partition(0);
    fat16_fs_struct* fs = fat16_open(p);
    // Two bytes an entry, less the two reserved entries at the front, gives the data clusters.
    // With 100 of them `taken` is 90 and the file's chain runs from cluster 2 to 91.
    uint32_t clusters = fs->header.fat_size / 2 - 2;
    uint32_t taken = clusters * 9 / 10;
    std::vector<uint8_t> fat(fs->header.fat_size, 0);
    // The reserved entries, low byte first: 0xfff8 with the media byte, then 0xffff.
    fat[0] = 0xf8; fat[1] = fat[2] = fat[3] = 0xff;
    for (uint32_t c = 2; c < 2 + taken; ++c) {
        // Each entry points to the cluster after it and the last one holds the end mark 0xffff.
        // Entries beyond the chain stay 0, which is free, so a search from the start must pass the
        // whole chain.
        uint32_t next = c + 1 < 2 + taken ? c + 1 : 0xffff;
        fat[2 * c] = uint8_t(next);
        fat[2 * c + 1] = uint8_t(next >> 8);
    }
    dev->write_raw(fs->header.fat_offset, fat.data(), fat.size());
    // The distance is fixed at 245 sectors a copy, so it holds for the formatter's present layout
    // and must change along with it.
    dev->write_raw(fs->header.fat_offset + 245 * 512, fat.data(), fat.size()); // second copy
    uint8_t entry[32] = {'F', 'U', 'L', 'L', ' ', ' ', ' ', ' ', 'B', 'I', 'N', 0x20};
    // The first cluster, low byte first; the high byte stays 0. The size follows at byte 28 and
    // has to match the chain's length in clusters.
    entry[26] = 2;
    uint32_t size = taken * fs->header.cluster_size;
    for (int i = 0; i < 4; ++i)
        entry[28 + i] = uint8_t(size >> (8 * i));
    // Takes the first slot of the root, replacing whatever was there.
    dev->write_raw(fs->header.root_dir_offset, entry, 32);
    fat16_close(fs);
    partition_close(p);
}

// What the widely used portable FAT library for small boards moves for the
// same workloads on this layout, built with a 4 KiB sector buffer per open
// file and a 4 KiB volume window: the blocks these rows must not exceed.
struct Goal {
    const char* workload;
    uint64_t blocks;
};
const Goal kGoals[] = {
    {"count the free space (90 % full)", 245},
    {"list the full root (512 entries)", 32},
    {"append 1 MiB, 512-byte writes, empty card", 2055},
    {"append 1 MiB, 512-byte writes, 90 % full", 2275},
    {"write a new 64 MiB file, 4 KiB writes", 131367},
    {"read the 64 MiB file back, 4 KiB reads", 131105},
    {"create 100 empty files, 20-character names", 3077},
    {"delete 100 files of 4 KiB, 20-character names", 1430},
};

// the goals are of the FAT16 layout's rows only
bool g_goals = true;

std::string goal_of(const char* workload)
{
    for (const Goal& g : kGoals)
        if (g_goals && std::strcmp(g.workload, workload) == 0)
            return std::to_string(g.blocks);
    return "";
}

void row(const char* workload, const Figures& f, uint64_t least, const char* bound,
         uint64_t payload = 0)
{
    std::printf("| %-50s | %8llu | %8llu | %8llu | %8llu | %8llu | %5.2f | %-10s | %10llu |",
                workload, (unsigned long long)f.blocks_read, (unsigned long long)f.blocks_written,
                (unsigned long long)f.moved(), (unsigned long long)f.distinct(),
                (unsigned long long)least, least ? double(f.moved()) / double(least) : 0.0, bound,
                (unsigned long long)f.spi_bytes);
    if (payload)
        std::printf(" %7.2f |", double(f.spi_bytes) / double(payload));
    else
        std::printf("         |");
    std::printf(" %8s |\n", goal_of(workload).c_str());
    std::fflush(stdout);
}

void row(const char* workload, const Figures& f, const char* bound = "", uint64_t payload = 0)
{
    // Without a stated least, the distinct blocks are the least.
    row(workload, f, f.distinct(), bound, payload);
}

// a part of a workload, of which only the blocks moved are counted
void part_row(const char* workload, uint64_t moved, uint64_t least, const char* bound)
{
    char least_text[24] = "", ratio[16] = "";
    if (least) {
        std::snprintf(least_text, sizeof(least_text), "%llu", (unsigned long long)least);
        std::snprintf(ratio, sizeof(ratio), "%5.2f", double(moved) / double(least));
    }
    std::printf("| %-50s | %8s | %8s | %8llu | %8s | %8s | %5s | %-10s | %10s |         | %8s |\n", workload,
                "", "", (unsigned long long)moved, "", least_text, ratio, bound, "", goal_of(workload).c_str());
    std::fflush(stdout);
}

// entries a listing of the root of `image` delivers
size_t root_entries(const std::string& image)
{
    auto dev = image::Device::open_file(image);
    image::bind(dev.get());
    partition_struct* p = image::open_partition(0);
    fat16_fs_struct* fs = fat16_open(p);
    size_t n = 0;
    fat16_dir_struct* dd = fs ? open_path(fs, "/") : nullptr;
    fat16_dir_entry_struct e;
    // A volume or root that does not open gives 0 entries.
    while (dd && fat16_read_dir(dd, &e))
        ++n;
    fat16_close_dir(dd);
    fat16_close(fs);
    partition_close(p);
    return n;
}

// blocks moved by all of a big file's 4 KiB calls, by its first MiB and by
// its last
struct BigFile {
    uint64_t all = 0, first = 0, last = 0;
};

const uint32_t kBigChunk = 4096;

// a new file "big file.bin" of `mib` MiB in 4 KiB writes, closed and the
// volume synced (the entry is on the card when the write is done)
bool big_write(fat16_fs_struct* fs, uint32_t mib, BigFile* out)
{
    const uint32_t per_mib = (1u << 20) / kBigChunk;
    uint64_t start = card_blocks_moved(), mark = start;
    fat16_file_struct* fd = new_root_file(fs, "big file.bin");
    if (!fd)
        return false;
    bool ok = true;
    std::vector<uint8_t> buf(kBigChunk, 0xa5);
    for (uint32_t i = 0; ok && i < mib * per_mib; ++i) {
        if (i == per_mib)
            out->first = card_blocks_moved() - start;
        if (i == (mib - 1) * per_mib)
            mark = card_blocks_moved();
        ok = fat16_write_file(fd, buf.data(), kBigChunk) == int16_t(kBigChunk);
    }
    fat16_close_file(fd);
    ok = fat_sync(fs) && ok;
    out->last = card_blocks_moved() - mark;
    out->all = card_blocks_moved() - start;
    return ok;
}

// "big file.bin" looked up and read in 4 KiB reads
bool big_read(fat16_fs_struct* fs, uint32_t mib, BigFile* out)
{
    const uint32_t per_mib = (1u << 20) / kBigChunk;
    uint64_t start = card_blocks_moved(), mark = start;
    fat16_dir_entry_struct e;
    fat16_file_struct* fd = fat16_get_dir_entry_of_path(fs, "/big file.bin", &e) ? fat16_open_file(fs, &e) : nullptr;
    if (!fd || e.file_size != (mib << 20))
        return false;
    std::vector<uint8_t> buf(kBigChunk);
    bool ok = true;
    for (uint32_t i = 0; ok && i < mib * per_mib; ++i) {
        if (i == per_mib)
            out->first = card_blocks_moved() - start;
        if (i == (mib - 1) * per_mib)
            mark = card_blocks_moved();
        ok = fat16_read_file(fd, buf.data(), kBigChunk) == int16_t(kBigChunk);
    }
    fat16_close_file(fd);
    out->last = card_blocks_moved() - mark;
    out->all = card_blocks_moved() - start;
    return ok;
}

} // namespace

int main()
{
    rprintf_devopen(quiet_put);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    sh("mkdir -p '" + kScratch + "'");
    std::ofstream(kScratch + "/mtoolsrc") << "mtools_skip_check=1\n";
    setenv("MTOOLSRC", (kScratch + "/mtoolsrc").c_str(), 1);
    setenv("HOME", kScratch.c_str(), 1);

    // the read workloads share one card
    std::string reads = kScratch + "/reads.img";
    format_image(reads);
    std::string local = kScratch + "/local";
    sh("rm -rf '" + local + "' && mkdir -p '" + local + "'");
    for (int n : {16, 128, 512}) {
        std::string dir = "/D" + std::to_string(n);
        sh("mmd " + mt(reads) + " ::" + dir);
        std::string files;
        sh("rm -rf '" + local + "/d' && mkdir '" + local + "/d'");
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "F%04d.TXT", i);
            write_local(local + "/d/" + name, 10, unsigned(i));
        }
        sh("mcopy " + mt(reads) + " '" + local + "/d/'* ::" + dir + "/");
    }
    sh("mmd " + mt(reads) + " ::/L1 ::/L1/L2 ::/L1/L2/L3");
    sh("rm -rf '" + local + "/d' && mkdir '" + local + "/d'");
    for (int i = 0; i < 15; ++i)
        write_local(local + "/d/OTHER" + std::to_string(i) + ".TXT", 100, unsigned(i));
    for (const char* d : {"/L1", "/L1/L2", "/L1/L2/L3"})
        sh("mcopy " + mt(reads) + " '" + local + "/d/'* ::" + d + "/");
    write_local(local + "/TARGET.TXT", 100, 1);
    sh("mcopy " + mt(reads) + " '" + local + "/TARGET.TXT' ::/L1/L2/L3/");
    write_local(local + "/BIG.BIN", 1u << 20, 2);
    sh("mcopy " + mt(reads) + " '" + local + "/BIG.BIN' ::/");

    std::printf("\nFAT16 over the simulated card (formatter's volume: 8 KiB clusters, 512 root slots)\n\n");
    std::printf("| %-50s | %8s | %8s | %8s | %8s | %8s | %5s | %-10s | %10s | %7s | %8s |\n", "workload",
                "blk read", "blk wr", "moved", "distinct", "least", "x", "bound", "SPI bytes", "SPI/B", "goal");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(7, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(), std::string(9, '-').c_str(),
                std::string(10, '-').c_str());

    for (int n : {16, 128, 512}) {
        std::string path = "/D" + std::to_string(n);
        std::string label = "list a directory of " + std::to_string(n) + " entries";
        row(label.c_str(), measure(reads, [&](fat16_fs_struct* fs) { return list(fs, path.c_str(), size_t(n) + 2); }), "1.10");
    }
    row("resolve /L1/L2/L3/TARGET.TXT (16 entries each)", measure(reads, [](fat16_fs_struct* fs) {
            fat16_dir_entry_struct e;
            return fat16_get_dir_entry_of_path(fs, "/L1/L2/L3/TARGET.TXT", &e) == 1;
        }), "1.00");
    row("read 1 MiB sequentially, 512-byte reads", measure(reads, [](fat16_fs_struct* fs) { return read_all(fs, "/BIG.BIN", 512); }), "", 1u << 20);
    row("read 1 MiB sequentially, 100-byte reads", measure(reads, [](fat16_fs_struct* fs) { return read_all(fs, "/BIG.BIN", 100); }), "", 1u << 20);

    std::string empty = kScratch + "/empty.img";
    format_image(empty);
    row("count the free space (formatter's volume)", measure(empty, [](fat16_fs_struct* fs) {
            return fat16_get_fs_free(fs) == 62622u * 8192u;
        }), "1.00");

    {
        // every one of the root's 512 slots in use: its 32 blocks, once
        std::string root = kScratch + "/root.img";
        sh("cp --sparse=always '" + empty + "' '" + root + "'");
        size_t held = root_entries(root);
        sh("rm -rf '" + local + "/d' && mkdir '" + local + "/d'");
        for (size_t i = held; i < 512; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "R%04zu.TXT", i);
            write_local(local + "/d/" + name, 10, unsigned(i));
        }
        sh("mcopy " + mt(root) + " '" + local + "/d/'* ::/");
        row("list the full root (512 entries)", measure(root, [](fat16_fs_struct* fs) { return list(fs, "/", 512); }),
            32, "1.10");
    }

    std::string full = kScratch + "/full.img";
    sh("cp --sparse=always '" + empty + "' '" + full + "'");
    fill_90_percent(full);
    for (uint16_t chunk : {uint16_t(512), uint16_t(100)}) {
        std::string label = "append 1 MiB, " + std::to_string(chunk) + "-byte writes, empty card";
        Figures on_empty = measure(empty, [&](fat16_fs_struct* fs) { return append(fs, "new file.bin", 1u << 20, chunk); });
        row(label.c_str(), on_empty, "", 1u << 20);
        label = "append 1 MiB, " + std::to_string(chunk) + "-byte writes, 90 % full";
        row(label.c_str(), measure(full, [&](fat16_fs_struct* fs) { return append(fs, "new file.bin", 1u << 20, chunk); }),
            on_empty.moved(), "1.05 empty", 1u << 20);
    }
    {
        // at most 1.1 times the data's blocks, and each sync's FAT block and
        // entry block
        uint32_t syncs = 0;
        Figures f = measure(empty, [&](fat16_fs_struct* fs) { return append_synced(fs, &syncs); });
        uint64_t data_blocks = (1u << 20) / 512;
        row("append 1 MiB, 100-byte writes, sync every 64 KiB", f, data_blocks * 11 / 10 + 2 * syncs,
            "1.00", 1u << 20);
    }
    // what a file grows over is written as zeros: the blocks it claims
    row("grow a new file to 1 MiB by resize", measure(empty, [](fat16_fs_struct* fs) {
            return grow(fs, "grown.bin", 1u << 20, false);
        }), "", 1u << 20);
    row("seek a new file to 1 MiB, write 100 bytes", measure(empty, [](fat16_fs_struct* fs) {
            return grow(fs, "grown.bin", 1u << 20, true);
        }), "", 1u << 20);
    row("count the free space (90 % full)", measure(full, [](fat16_fs_struct* fs) { return fat16_get_fs_free(fs) > 0; }),
        "1.00");
    {
        // each create reads the whole root (32 blocks), once
        Figures f = measure(empty, [](fat16_fs_struct* fs) { return create_many(fs, 100); });
        row("create 100 files in the root", f, 100 * 32 + f.distinct_written, "1.10");
    }
    std::string hundred = kScratch + "/hundred.img";
    sh("cp --sparse=always '" + empty + "' '" + hundred + "'");
    {
        auto dev = image::Device::open_file(hundred);
        image::bind(dev.get());
        partition_struct* p = image::open_partition(0);
        fat16_fs_struct* fs = fat16_open(p);
        create_many(fs, 100);
        fat16_close(fs);
        partition_close(p);
    }
    row("delete those 100 files", measure(hundred, [](fat16_fs_struct* fs) { return delete_many(fs, 100); }));
    {
        std::string filled = hundred_files(empty, "hundred4k.img", file_name);
        row("delete 100 files of 4 KiB", measure(filled, [](fat16_fs_struct* fs) { return delete_many(fs, 100); }));
    }
    {
        Figures f = measure(empty, [](fat16_fs_struct* fs) { return create_many(fs, 100, long_file_name); });
        row("create 100 empty files, 20-character names", f);
        std::string filled = hundred_files(empty, "hundred4k_long.img", long_file_name);
        row("delete 100 files of 4 KiB, 20-character names",
            measure(filled, [](fat16_fs_struct* fs) { return delete_many(fs, 100, long_file_name); }));
    }

    // a big file written, closed, then looked up and read back in the same
    // session, each counted from where the other ended: the last MiB costs
    // what the first did (the first also holds the create or the lookup)
    const uint32_t big_mib = 64;
    BigFile written, read;
    Figures f = measure(empty, [&](fat16_fs_struct* fs) {
        BigFile w, r;
        bool ok = big_write(fs, big_mib, &w) && big_read(fs, big_mib, &r);
        if (g_board)
            written = w, read = r;
        return ok;
    });
    row("write a 64 MiB file, then read it back, 4 KiB calls", f, "", 2ull * big_mib << 20);
    part_row("write a new 64 MiB file, 4 KiB writes", written.all, 0, "");
    part_row("  first MiB", written.first, 0, "");
    part_row("  last MiB (least: the first MiB)", written.last, written.first, "1.00 first");
    part_row("read the 64 MiB file back, 4 KiB reads", read.all, 0, "");
    part_row("  first MiB", read.first, 0, "");
    part_row("  last MiB (least: the first MiB)", read.last, read.first, "1.00 first");
    // FAT32: the same kinds of work on a card as a shop sells it
    g_goals = false;
    std::string card32 = kScratch + "/fat32.img";
    fat32_image(card32);
    sh("rm -rf '" + local + "/d' && mkdir '" + local + "/d'");
    for (int i = 0; i < 128; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "F%04d.TXT", i);
        write_local(local + "/d/" + name, 10, unsigned(i));
    }
    std::string reads32 = kScratch + "/reads32.img";
    sh("cp --sparse=always '" + card32 + "' '" + reads32 + "'");
    sh("mmd " + mt(reads32, kVolume32) + " ::/D128");
    sh("mcopy " + mt(reads32, kVolume32) + " '" + local + "/d/'* ::/D128/");
    sh("mcopy " + mt(reads32, kVolume32) + " '" + local + "/BIG.BIN' ::/");
    std::printf("\nFAT32 over the simulated card (4 GiB, mkfs.fat -F 32 at sector 8192: 32 KiB clusters)\n\n");
    row("list a directory of 128 entries", measure(reads32, [](fat16_fs_struct* fs) { return list(fs, "/D128", 130); }),
        "1.10");
    row("read 1 MiB sequentially, 512-byte reads",
        measure(reads32, [](fat16_fs_struct* fs) { return read_all(fs, "/BIG.BIN", 512); }), "", 1u << 20);
    row("count the free space (FSInfo)", measure(card32, [](fat16_fs_struct* fs) { return fat_get_fs_free(fs) > 0; }),
        "1.00");
    row("append 1 MiB, 512-byte writes, empty card",
        measure(card32, [](fat16_fs_struct* fs) { return append(fs, "new file.bin", 1u << 20, 512) && fat_sync(fs); }),
        "", 1u << 20);
    {
        Figures f = measure(card32, [](fat16_fs_struct* fs) { return create_many(fs, 100); });
        row("create 100 files in the root", f);
    }
    row("grow a new file to 1 MiB by resize", measure(card32, [](fat16_fs_struct* fs) {
            return grow(fs, "grown.bin", 1u << 20, false) && fat_sync(fs);
        }), "", 1u << 20);

    std::printf("\nmoved: card blocks read and written; distinct: blocks the workload touches at\n"
                "least once (through the image adapter); least: what the workload needs at the\n"
                "least (the distinct blocks unless said); x: moved / least; bound: the most x may be\n");
    std::printf("SPI/B: bytes on the SPI wire per payload byte\n");
    return 0;
}
