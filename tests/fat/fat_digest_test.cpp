// Workloads whose every effect on the medium is pinned down: after each, the
// SHA-256 of the whole image and of a log (every call's result, the listing
// of every directory, every file's bytes as fat16_read_file gives them) must
// match the digests recorded in fixtures/digests.txt. A change to how the
// layer finds things may change its traffic, never what it writes.
//
// To record the digests anew (only when what is written is meant to change):
//   FAT_DIGEST_RECORD=1 build/test/tests/fat/fat_tests --gtest_filter='*FatDigest.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "fat_support.h"

#ifndef FAT_DIGEST_FIXTURES
#error "FAT_DIGEST_FIXTURES must name the digest file in the source tree"
#endif

using namespace fattest;

namespace {

// ---- SHA-256 -----------------------------------------------------------------

class Sha256 {
public:
    Sha256() { std::memcpy(h_, kInit, sizeof(h_)); }
    void add(const void* data, size_t length)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        total_ += length;
        while (length > 0) {
            size_t n = std::min(length, sizeof(block_) - fill_);
            std::memcpy(block_ + fill_, p, n);
            fill_ += n;
            p += n;
            length -= n;
            if (fill_ == sizeof(block_)) {
                compress();
                fill_ = 0;
            }
        }
    }
    void add(const std::string& s) { add(s.data(), s.size()); }
    std::string hex()
    {
        uint64_t bits = total_ * 8;
        uint8_t pad = 0x80;
        add(&pad, 1);
        pad = 0;
        while (fill_ != 56)
            add(&pad, 1);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = uint8_t(bits >> (56 - 8 * i));
        add(length, 8);
        char out[65];
        for (int i = 0; i < 8; ++i)
            std::snprintf(out + 8 * i, 9, "%08x", h_[i]);
        return out;
    }

private:
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static constexpr uint32_t kRound[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void compress()
    {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 |
                   uint32_t(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                 h = h_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kRound[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        uint32_t add[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i)
            h_[i] += add[i];
    }

    uint32_t h_[8];
    uint8_t block_[64];
    size_t fill_ = 0;
    uint64_t total_ = 0;
};

TEST(FatDigestSha256, KnownAnswers)
{
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case& c : cases) {
        Sha256 sha;
        sha.add(c.input);
        EXPECT_EQ(sha.hex(), c.digest) << c.input.size() << " bytes";
    }
}

// ---- the volumes the workloads start from --------------------------------------

// every short entry's times and dates set to one fixed value: mtools stamps
// what it makes with the clock
void fix_times(image::Device* dev, uint64_t from, uint64_t to)
{
    for (uint64_t at = from; at < to; at += 32) {
        uint8_t slot[32];
        ASSERT_TRUE(dev->read_raw(at, slot, sizeof(slot)));
        if (slot[0] == 0 || slot[0] == 0xe5 || slot[11] == 0x0f)
            continue;
        static const uint8_t kStamp[] = {0, 0, 0x21, 0x21, 0x21};    // 13..17: 2000-01-01 00:00
        static const uint8_t kDate[] = {0x21, 0x21};                // 18..19
        static const uint8_t kWrite[] = {0, 0, 0x21, 0x21};         // 22..25
        std::memcpy(slot + 13, kStamp, sizeof(kStamp));
        std::memcpy(slot + 18, kDate, sizeof(kDate));
        std::memcpy(slot + 22, kWrite, sizeof(kWrite));
        ASSERT_TRUE(dev->write_raw(at, slot, sizeof(slot)));
    }
}

void fix_times_tree(image::Device* dev, fat16_fs_struct* fs, const std::string& path,
                    uint32_t cluster)
{
    bool fat32 = fs->header.fat_type == FAT_TYPE_FAT32;
    if (cluster == 0 && !fat32) {
        fix_times(dev, fs->header.root_dir_offset, fs->header.cluster_zero_offset);
    } else {
        if (cluster == 0)
            cluster = fs->header.root_cluster;
        for (uint32_t c = cluster; c >= 2 && c < fs->header.cluster_count + 2;) {
            uint64_t at = fs->header.cluster_zero_offset + uint64_t(c - 2) * fs->header.cluster_size;
            fix_times(dev, at, at + fs->header.cluster_size);
            uint8_t next[4] = {};
            ASSERT_TRUE(dev->read_raw(fs->header.fat_offset + (fat32 ? 4u : 2u) * c, next, fat32 ? 4 : 2));
            c = uint32_t(next[0] | next[1] << 8 | next[2] << 16 | (next[3] & 0x0f) << 24);
        }
    }
    for (const Entry& e : list_dir(fs, path))
        if ((e.attributes & FAT16_ATTRIB_DIR) && e.name != "." && e.name != "..")
            fix_times_tree(dev, fs, (path == "/" ? "/" : path + "/") + e.name, e.cluster);
}

struct Base {
    const char* name;
    std::function<void(const std::string& path)> make;
};

// mkfs.fat alone: 16 MiB, 2 KiB clusters, 512 root slots
void make_fresh(const std::string& path) { mkfs(path, geometry(16384, 4)); }

// 9 MiB, 2 KiB clusters; a file FULL.BIN holds clusters 2 on, 90 % of them
void make_full(const std::string& path)
{
    mkfs(path, geometry(9216, 4));
    auto dev = image::Device::open_file(path);
    ASSERT_TRUE(dev);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    const fat16_header_struct& h = v.fs->header;
    uint32_t clusters = h.fat_size / 2 - 2;
    uint32_t taken = clusters * 9 / 10;
    std::vector<uint8_t> fat(h.fat_size, 0);
    fat[0] = 0xf8;
    fat[1] = fat[2] = fat[3] = 0xff;
    for (uint32_t c = 2; c < 2 + taken; ++c) {
        uint32_t next = c + 1 < 2 + taken ? c + 1 : 0xffff;
        fat[2 * c] = uint8_t(next);
        fat[2 * c + 1] = uint8_t(next >> 8);
    }
    ASSERT_TRUE(dev->write_raw(h.fat_offset, fat.data(), fat.size()));
    uint8_t entry[32] = {'F', 'U', 'L', 'L', ' ', ' ', ' ', ' ', 'B', 'I', 'N', 0x20};
    entry[26] = 2;
    uint32_t size = taken * h.cluster_size;
    for (int i = 0; i < 4; ++i)
        entry[28 + i] = uint8_t(size >> (8 * i));
    ASSERT_TRUE(dev->write_raw(h.root_dir_offset, entry, 32));
}

// 16 MiB, 512-byte clusters, behind a partition table; directories, long and
// short names and files of several clusters laid out by mtools
void make_mtools(const std::string& path)
{
    MkfsGeometry g = geometry(16384, 1);
    g.partition_sector = 2048;
    mkfs(path, g);
    Mtools mt;
    mt.image = path;
    mt.offset = 2048ull * 512;
    std::string local = path + ".local";
    struct File {
        const char* dest;
        size_t size;
    } files[] = {
        {"/README.TXT", 300},
        {"/a long name for a file.dat", 5000},
        {"/DATA/LOG.TXT", 1536},
        {"/DATA/measurements of the day.csv", 2600},
        {"/DATA/INNER/DEEP.BIN", 700},
        {"/DATA/INNER/another long one.bin", 0},
        {"/EMPTY.TXT", 0},
    };
    mt.mkdir("/DATA");
    mt.mkdir("/DATA/INNER");
    mt.mkdir("/SPARE");
    uint32_t seed = 1;
    for (const File& f : files) {
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        auto data = pattern(f.size, seed++);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        out.close();
        std::string text;
        ASSERT_EQ(run("touch -d @1000000000 " + quote(local) + " && mcopy -m " + mt.target() +
                          " " + quote(local) + " " + quote("::" + std::string(f.dest)),
                      &text),
                  0)
            << f.dest << ": " << text;
    }
    auto dev = image::Device::open_file(path);
    ASSERT_TRUE(dev);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), 0));
    fix_times_tree(dev.get(), v.fs, "/", 0);
}

// FAT32: the smallest volume of 512-byte clusters mkfs.fat makes (33 MB),
// the whole device, the same tree as make_mtools
void make_mtools32(const std::string& path)
{
    std::remove(path.c_str());
    std::string text;
    ASSERT_EQ(run("mkfs.fat -F 32 -s 1 --invariant -i 1234abcd -C " + quote(path) + " 33300", &text), 0) << text;
    Mtools mt;
    mt.image = path;
    std::string local = path + ".local";
    mt.mkdir("/DATA");
    mt.mkdir("/DATA/INNER");
    mt.mkdir("/SPARE");
    const char* files[] = {"/README.TXT", "/a long name for a file.dat", "/DATA/LOG.TXT",
                           "/DATA/measurements of the day.csv", "/DATA/INNER/DEEP.BIN"};
    const size_t sizes[] = {300, 5000, 1536, 2600, 700};
    for (size_t i = 0; i < std::size(files); ++i) {
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        auto data = pattern(sizes[i], uint32_t(i + 1));
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        out.close();
        ASSERT_EQ(run("touch -d @1000000000 " + quote(local) + " && mcopy -m " + mt.target() + " " + quote(local) +
                          " " + quote("::" + std::string(files[i])),
                      &text),
                  0)
            << files[i] << ": " << text;
    }
    auto dev = image::Device::open_file(path);
    ASSERT_TRUE(dev);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    fix_times_tree(dev.get(), v.fs, "/", 0);
}

const Base kBases[] = {
    {"fresh", make_fresh},
    {"full", make_full},
    {"mtools", make_mtools},
    {"mtools32", make_mtools32},
};

// ---- what a workload does, logged --------------------------------------------------

class Steps {
public:
    explicit Steps(fat16_fs_struct* fs) : fs_(fs) {}
    std::ostringstream log;

    bool create(const std::string& dir, const std::string& name)
    {
        fat16_dir_entry_struct e;
        bool ok = open_dir(dir, [&](fat16_dir_struct* dd) { return fat16_create_file(dd, name.c_str(), &e) == 1; });
        log << "create " << dir << " '" << name << "' " << ok;
        if (ok)
            log << " '" << e.long_name << "' @" << e.entry_offset << " c" << e.cluster;
        log << "\n";
        return ok;
    }

    // writes `size` pattern bytes at `at` in `chunk`-byte calls
    bool write(const std::string& path, uint32_t at, uint32_t size, uint16_t chunk, uint32_t seed)
    {
        auto data = pattern(size, seed);
        fat16_file_struct* fd = open_file(path);
        log << "write " << path << " at " << at << " " << size << "/" << chunk << ":";
        if (!fd) {
            log << " no file\n";
            return false;
        }
        int32_t offset = int32_t(at);
        bool ok = fat16_seek_file(fd, &offset, FAT16_SEEK_SET) == 1;
        uint32_t done = 0;
        while (ok && done < size) {
            uint16_t n = uint16_t(std::min<uint32_t>(chunk, size - done));
            int16_t w = fat16_write_file(fd, data.data() + done, n);
            if (w != n)
                log << " short " << w << " at " << done;
            ok = w == n;
            done += w > 0 ? uint32_t(w) : 0;
        }
        log << " " << ok << " " << done << " size " << fat16_file_size(fd) << "\n";
        fat16_close_file(fd);
        return ok;
    }

    bool seek(const std::string& path, int32_t offset, uint8_t whence)
    {
        fat16_file_struct* fd = open_file(path);
        if (!fd)
            return false;
        bool ok = fat16_seek_file(fd, &offset, whence) == 1;
        log << "seek " << path << " " << int(whence) << " " << ok << " to " << offset << " size "
            << fat16_file_size(fd) << "\n";
        fat16_close_file(fd);
        return ok;
    }

    bool resize(const std::string& path, uint32_t size)
    {
        fat16_file_struct* fd = open_file(path);
        if (!fd)
            return false;
        bool ok = fat16_resize_file(fd, size) == 1;
        log << "resize " << path << " " << size << " " << ok << "\n";
        fat16_close_file(fd);
        return ok;
    }

    bool sync()
    {
        bool ok = fat_sync(fs_) == 1;
        log << "sync " << ok << "\n";
        return ok;
    }

    bool del(const std::string& path)
    {
        fat16_dir_entry_struct e;
        bool ok = fat16_get_dir_entry_of_path(fs_, path.c_str(), &e) && fat16_delete_file(fs_, &e);
        log << "delete " << path << " " << ok << "\n";
        return ok;
    }

    // every directory's entries and every file's bytes, from the root down
    void tree(const std::string& path = "/")
    {
        log << "dir " << path << "\n";
        for (const Entry& e : list_dir(fs_, path)) {
            log << "  '" << e.name << "' a" << int(e.attributes) << " c" << e.cluster << " s"
                << e.size << " @" << e.entry_offset;
            std::string child = (path == "/" ? "/" : path + "/") + e.name;
            if (!(e.attributes & (FAT16_ATTRIB_DIR | FAT16_ATTRIB_VOLUME))) {
                std::vector<uint8_t> bytes;
                bool ok = read_whole(fs_, child, &bytes, 333);
                Sha256 sha;
                sha.add(bytes.data(), bytes.size());
                log << " read " << ok << " " << sha.hex().substr(0, 16);
            }
            log << "\n";
            if ((e.attributes & FAT16_ATTRIB_DIR) && e.name != "." && e.name != "..")
                tree(child);
        }
        log << "free " << fat16_get_fs_free(fs_) << "\n";
    }

private:
    bool open_dir(const std::string& dir, const std::function<bool(fat16_dir_struct*)>& f)
    {
        fat16_dir_entry_struct e;
        if (!fat16_get_dir_entry_of_path(fs_, dir.c_str(), &e))
            return false;
        fat16_dir_struct* dd = fat16_open_dir(fs_, &e);
        if (!dd)
            return false;
        bool ok = f(dd);
        fat16_close_dir(dd);
        return ok;
    }
    fat16_file_struct* open_file(const std::string& path)
    {
        fat16_dir_entry_struct e;
        if (!fat16_get_dir_entry_of_path(fs_, path.c_str(), &e))
            return nullptr;
        return fat16_open_file(fs_, &e);
    }

    fat16_fs_struct* fs_;
};

std::string leaf_name(const char* stem, int i)
{
    char name[64];
    std::snprintf(name, sizeof(name), stem, i);
    return name;
}

struct Workload {
    const char* name;
    const char* base;
    std::function<void(Steps&)> work;
};

const Workload kWorkloads[] = {
    {"names_in_the_root", "fresh",
     [](Steps& r) {
         for (const char* n : {"A.TXT", "README", "x", "a long file name.text", "exactly13char",
                               "twenty six characters long", "a name of thirty-one characters",
                               "a name longer than thirty-one characters in all.txt",
                               "longname_one.txt", "longname_two.txt", "longname_three.txt",
                               ".hidden", "noext.", "UPPER.CAS", "Mixed.Case", "A.TXT",
                               "many.dots.in.name", "spaces in name"})
             r.create("/", n);
     }},
    {"chunk_sizes_across_seams", "fresh",
     [](Steps& r) {
         uint16_t chunks[] = {1, 100, 512, 777, 2048, 4096, 32767};
         uint32_t seed = 10;
         for (uint16_t chunk : chunks) {
             std::string name = "w" + std::to_string(chunk) + ".bin";
             r.create("/", name);
             uint32_t size = chunk == 1 ? 4200 : 3 * 2048 + 123 + chunk;
             r.write("/" + name, 0, size, chunk, seed++);
             // over the seam again, inside the file
             r.write("/" + name, 2048 - 7, 14, chunk < 14 ? chunk : 14, seed++);
         }
     }},
    {"seek_grow_shrink", "fresh",
     [](Steps& r) {
         r.create("/", "grow.bin");
         r.write("/grow.bin", 0, 5000, 512, 1);
         r.seek("/grow.bin", 20000, FAT16_SEEK_SET);
         r.write("/grow.bin", 20000, 10, 10, 2);
         r.resize("/grow.bin", 3000);
         r.resize("/grow.bin", 9000);
         r.seek("/grow.bin", 4096, FAT16_SEEK_END);
         r.resize("/grow.bin", 2048);
         r.resize("/grow.bin", 0);
         r.write("/grow.bin", 0, 3000, 1000, 3);
         r.create("/", "hole.bin");
         r.seek("/hole.bin", 10000, FAT16_SEEK_SET);
         r.write("/hole.bin", 6144, 4096, 4096, 4);
         r.resize("/hole.bin", 6144);
     }},
    {"delete_and_reuse", "fresh",
     [](Steps& r) {
         for (int i = 0; i < 30; ++i) {
             std::string name = leaf_name("file number %02d.dat", i);
             r.create("/", name);
             r.write("/" + name, 0, uint32_t(1000 + 1500 * (i % 3)), 512, uint32_t(i));
         }
         for (int i = 0; i < 30; i += 3)
             r.del("/" + leaf_name("file number %02d.dat", i));
         for (int i = 0; i < 10; ++i) {
             std::string name = leaf_name(i % 2 ? "N%d.TXT" : "a much longer new name %d.txt", i);
             r.create("/", name);
             r.write("/" + name, 0, 2500, 700, uint32_t(100 + i));
         }
         r.del("/file number 13.dat");
         r.create("/", "a name too long for the hole left behind");
     }},
    {"fill_the_root", "fresh",
     [](Steps& r) {
         int made = 0;
         for (int i = 0; i < 600; ++i) {
             if (!r.create("/", leaf_name("entry %03d", i)))
                 break;
             ++made;
         }
         for (int i = 5; i < made; i += 50)
             r.del("/" + leaf_name("entry %03d", i));
         r.create("/", "SHORT.TXT");
         r.create("/", "a long name that needs three slots");
     }},
    {"interleaved_chains", "fresh",
     [](Steps& r) {
         r.create("/", "first.bin");
         r.create("/", "second.bin");
         for (int i = 0; i < 6; ++i) {
             r.write("/first.bin", uint32_t(i) * 1500, 1500, 500, uint32_t(i));
             r.write("/second.bin", uint32_t(i) * 2500, 2500, 2500, uint32_t(50 + i));
         }
         r.del("/first.bin");
         r.create("/", "third.bin");
         r.write("/third.bin", 0, 30000, 4096, 7);
         r.write("/second.bin", 15000, 5000, 512, 8);
     }},
    {"append_and_fill_at_90_percent", "full",
     [](Steps& r) {
         r.create("/", "new file.bin");
         r.write("/new file.bin", 0, 256 * 1024, 512, 1);
         r.create("/", "rest.bin");
         r.write("/rest.bin", 0, 2u << 20, 4096, 2); // runs out of room
         r.create("/", "none.bin");
         r.write("/none.bin", 0, 100, 100, 3);
         r.del("/FULL.BIN");
         r.create("/", "after.bin");
         r.write("/after.bin", 0, 20000, 1000, 4);
         r.resize("/rest.bin", 100000);
         r.write("/none.bin", 0, 5000, 512, 5);
     }},
    {"sub_directories", "mtools",
     [](Steps& r) {
         r.create("/DATA", "new in data.txt");
         r.write("/DATA/new in data.txt", 0, 1200, 100, 1);
         r.write("/DATA/LOG.TXT", 1530, 20, 20, 2);
         r.write("/a long name for a file.dat", 4900, 1000, 333, 3);
         r.resize("/DATA/measurements of the day.csv", 1000);
         r.del("/README.TXT");
         r.create("/DATA/INNER", "X.BIN");
         r.write("/DATA/INNER/X.BIN", 0, 5000, 4096, 4);
         // the sub-directory grows over several clusters
         for (int i = 0; i < 40; ++i)
             r.create("/SPARE", leaf_name("spare file with a long name %02d", i));
         for (int i = 0; i < 40; i += 7)
             r.del("/SPARE/" + leaf_name("spare file with a long name %02d", i));
         r.create("/SPARE", "fits a hole.txt");
         r.del("/DATA/INNER");
     }},
    // FAT32: the root grows as a chain, both FATs and FSInfo follow
    {"fat32_tree", "mtools32",
     [](Steps& r) {
         for (int i = 0; i < 20; ++i)
             r.create("/", leaf_name("root file with a long name %02d", i));
         r.write("/root file with a long name 07", 0, 3000, 700, 1);
         r.create("/DATA", "new in data.txt");
         r.write("/DATA/new in data.txt", 0, 1200, 100, 2);
         r.write("/a long name for a file.dat", 4900, 1000, 333, 3);
         r.resize("/DATA/measurements of the day.csv", 1000);
         r.del("/README.TXT");
         for (int i = 0; i < 40; ++i)
             r.create("/SPARE", leaf_name("spare file with a long name %02d", i));
         for (int i = 0; i < 40; i += 7)
             r.del("/SPARE/" + leaf_name("spare file with a long name %02d", i));
         r.del("/DATA/INNER/DEEP.BIN");
         r.del("/DATA/INNER");
         r.sync();
     }},
    {"empty_and_remove_a_directory", "mtools",
     [](Steps& r) {
         r.del("/DATA/INNER/DEEP.BIN");
         r.del("/DATA/INNER/another long one.bin");
         r.del("/DATA/INNER/.");
         r.del("/DATA/INNER");
         r.del("/DATA/INNER");
         r.create("/DATA", "INNER");
         r.write("/DATA/INNER", 0, 600, 600, 1);
         r.del("/EMPTY.TXT");
         r.write("/a long name for a file.dat", 0, 100, 100, 2);
     }},
};

std::ostream& operator<<(std::ostream& os, const Workload& w) { return os << w.name; }

std::map<std::string, std::string> read_fixtures()
{
    std::map<std::string, std::string> digests;
    std::ifstream in(FAT_DIGEST_FIXTURES);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        digests[line.substr(0, space)] = line.substr(space + 1);
    }
    return digests;
}

std::map<std::string, std::string>& recorded()
{
    static std::map<std::string, std::string> digests;
    return digests;
}

class FatDigest : public ::testing::TestWithParam<Workload> {
protected:
    static void TearDownTestSuite()
    {
        if (!std::getenv("FAT_DIGEST_RECORD"))
            return;
        auto digests = read_fixtures();
        for (const auto& [name, digest] : recorded())
            digests[name] = digest;
        std::ofstream out(FAT_DIGEST_FIXTURES, std::ios::trunc);
        out << "# workload, SHA-256 of the image, SHA-256 of the log (fat_digest_test.cpp)\n";
        for (const auto& [name, digest] : digests)
            out << name << " " << digest << "\n";
    }
};

TEST_P(FatDigest, MediumAndResultsAsRecorded)
{
    const Workload& w = GetParam();
    std::string path = scratch_dir() + "/base.img";
    const Base* base = nullptr;
    for (const Base& b : kBases)
        if (std::strcmp(b.name, w.base) == 0)
            base = &b;
    ASSERT_TRUE(base);
    base->make(path);
    if (HasFatalFailure())
        return;
    auto dev = image::Device::load_file(path, 0);
    ASSERT_TRUE(dev);
    std::string log;
    {
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), std::strcmp(w.base, "mtools") == 0 ? 0 : -1));
        Steps r(v.fs);
        w.work(r);
        r.tree();
        log = r.log.str();
    }
    Sha256 image_sha;
    image_sha.add(dev->ram().data(), dev->ram().size());
    Sha256 log_sha;
    log_sha.add(log);
    std::string digest = image_sha.hex() + " " + log_sha.hex();

    if (std::getenv("FAT_DIGEST_RECORD")) {
        recorded()[w.name] = digest;
        std::ofstream(std::string(FAT_TEST_SCRATCH) + "/" + w.name + ".log") << log;
        return;
    }
    auto fixtures = read_fixtures();
    ASSERT_TRUE(fixtures.count(w.name)) << "no digest recorded for " << w.name;
    EXPECT_EQ(digest.substr(0, 64), fixtures[w.name].substr(0, 64)) << "image differs";
    EXPECT_EQ(digest.substr(65), fixtures[w.name].substr(65)) << "results differ; log:\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Workloads, FatDigest, ::testing::ValuesIn(kWorkloads),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
