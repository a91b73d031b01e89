#include "fat_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sys/wait.h>

#include "storage/storage_print.h"
#include "tests/support/run.h"

#ifndef FAT_TEST_SCRATCH
#error "FAT_TEST_SCRATCH must name a directory in the build tree"
#endif

namespace fattest {

namespace {

void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

std::string& console()
{
    static std::string text;
    return text;
}

// the storage library's messages as it gives them, without a board's console
void console_print(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    console() += text;
}

struct ConsoleInstaller {
    ConsoleInstaller() { storage_set_print(console_print); }
} console_installer;

std::vector<uint8_t> read_file_bytes(const std::string& path, bool* ok)
{
    std::ifstream in(path, std::ios::binary);
    *ok = bool(in);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    ASSERT_TRUE(bool(out)) << path;
}

void mtools_environment()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string base = FAT_TEST_SCRATCH;
    run("mkdir -p " + quote(base));
    std::string rc = base + "/mtoolsrc";
    std::ofstream(rc) << "mtools_skip_check=1\n";
    // the user's own configuration must not change what mtools does here
    setenv("MTOOLSRC", rc.c_str(), 1);
    setenv("HOME", base.c_str(), 1);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    setenv("LC_ALL", "C", 1);
}

} // namespace

// ---- volumes laid out by hand --------------------------------------------

Geometry fat32_geometry(uint32_t clusters, uint8_t sectors_per_cluster)
{
    Geometry g;
    g.fat32 = true;
    g.data_clusters = clusters;
    g.sectors_per_cluster = sectors_per_cluster;
    g.reserved_sectors = 32;
    g.max_root_entries = 0;
    return g;
}

uint32_t fat_sectors(const Geometry& g)
{
    if (g.sectors_per_fat)
        return g.sectors_per_fat;
    uint32_t bytes = (g.data_clusters + 2) * (g.fat32 ? 4 : 2);
    return (bytes + g.bytes_per_sector - 1) / g.bytes_per_sector;
}

uint32_t volume_sectors(const Geometry& g)
{
    uint32_t root_sectors =
        g.fat32 ? 0 : (uint32_t(g.max_root_entries) * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
    return g.reserved_sectors + uint32_t(fat_sectors(g)) * g.fat_copies + root_sectors +
           g.data_clusters * g.sectors_per_cluster;
}

std::vector<uint8_t> boot_sector(const Geometry& g)
{
    std::vector<uint8_t> bs(512, 0);
    bs[0] = 0xeb;
    bs[1] = 0x3c;
    bs[2] = 0x90;
    put16(&bs[11], g.bytes_per_sector);
    bs[13] = g.sectors_per_cluster;
    put16(&bs[14], g.reserved_sectors);
    bs[16] = g.fat_copies;
    put16(&bs[17], g.max_root_entries);
    uint32_t sectors = volume_sectors(g);
    if (sectors < 0x10000)
        put16(&bs[19], sectors);
    else
        put32(&bs[32], sectors);
    bs[21] = 0xf8;
    put16(&bs[22], fat_sectors(g));
    put16(&bs[24], 32);
    put16(&bs[26], 64);
    put32(&bs[28], g.partition_sector);
    bs[38] = 0x29;
    std::memcpy(&bs[43], "NO NAME    FAT16   ", 19);
    if (g.fat32) {
        put16(&bs[17], 0);
        put16(&bs[19], 0);
        put32(&bs[32], sectors);
        put16(&bs[22], 0);
        std::memset(&bs[36], 0, 54);
        put32(&bs[36], fat_sectors(g));
        put16(&bs[40], g.ext_flags);
        put32(&bs[44], g.root_cluster);
        put16(&bs[48], 1); // FSInfo
        put16(&bs[50], 6); // backup boot sector
        bs[66] = 0x29;
        std::memcpy(&bs[71], "NO NAME    FAT32   ", 19);
    }
    bs[510] = 0x55;
    bs[511] = 0xaa;
    return bs;
}

std::unique_ptr<image::Device> blank_volume(const Geometry& g)
{
    uint64_t start = uint64_t(g.partition_sector) * 512;
    uint64_t size = start + uint64_t(volume_sectors(g)) * g.bytes_per_sector;
    auto dev = image::Device::in_ram(size);
    if (g.partition_sector) {
        uint8_t entry[16] = {};
        entry[4] = g.fat32 ? 0x0c : 0x06;
        put32(entry + 8, g.partition_sector);
        put32(entry + 12, uint32_t((size - start) / 512));
        dev->write_raw(446, entry, sizeof(entry));
        uint8_t sig[2] = {0x55, 0xaa};
        dev->write_raw(510, sig, 2);
    }
    auto bs = boot_sector(g);
    dev->write_raw(start, bs.data(), bs.size());
    uint8_t first[4] = {0xf8, 0xff, 0xff, 0xff};
    uint8_t first32[8] = {0xf8, 0xff, 0xff, 0x0f, 0xff, 0xff, 0xff, 0x0f};
    uint8_t end32[4] = {0xff, 0xff, 0xff, 0x0f};
    for (int copy = 0; copy < g.fat_copies; ++copy) {
        uint64_t fat = start + (uint64_t(g.reserved_sectors) + uint64_t(copy) * fat_sectors(g)) *
                                   g.bytes_per_sector;
        if (!g.fat32) {
            dev->write_raw(fat, first, sizeof(first));
            continue;
        }
        dev->write_raw(fat, first32, sizeof(first32));
        if (g.root_cluster >= 2 && g.root_cluster < g.data_clusters + 2)
            dev->write_raw(fat + 4 * uint64_t(g.root_cluster), end32, 4);
    }
    if (g.fat32) {
        // FSInfo: every cluster but the root's free, the next free one after it
        std::vector<uint8_t> fsi(512, 0);
        put32(&fsi[0], 0x41615252);
        put32(&fsi[484], 0x61417272);
        put32(&fsi[488], g.data_clusters - 1);
        put32(&fsi[492], g.root_cluster + 1);
        put32(&fsi[508], 0xaa550000);
        dev->write_raw(start + g.bytes_per_sector, fsi.data(), fsi.size());
        // the backup boot sector
        dev->write_raw(start + 6 * uint64_t(g.bytes_per_sector), bs.data(), bs.size());
    }
    return dev;
}

bool Volume::open(image::Device* device, int8_t index0)
{
    close();
    image::bind(device);
    partition = image::open_partition(index0);
    if (!partition)
        return false;
    fs = fat16_open(partition);
    return fs != nullptr;
}

void Volume::close()
{
    if (fs)
        fat16_close(fs);
    if (partition)
        partition_close(partition);
    fs = nullptr;
    partition = nullptr;
}

std::string take_console()
{
    std::string text;
    text.swap(console());
    return text;
}

// ---- directory helpers -------------------------------------------------------

std::vector<Entry> list_dir(fat16_fs_struct* fs, const std::string& path)
{
    std::vector<Entry> entries;
    fat16_dir_entry_struct record;
    if (!fat16_get_dir_entry_of_path(fs, path.c_str(), &record)) {
        ADD_FAILURE() << "no directory " << path;
        return entries;
    }
    fat16_dir_struct* dd = fat16_open_dir(fs, &record);
    if (!dd) {
        ADD_FAILURE() << "cannot open " << path;
        return entries;
    }
    while (fat16_read_dir(dd, &record)) {
        char whole[FAT16_LONG_NAME_MAX + 1];
        if (!fat16_get_long_name(fs, &record, whole, sizeof(whole))) {
            ADD_FAILURE() << "no whole name for " << record.long_name << " in " << path;
            whole[0] = 0;
        }
        entries.push_back({record.long_name, record.attributes, record.cluster, record.file_size,
                           record.entry_offset, record.long_name_cut != 0, whole});
        if (entries.size() > 70000) {
            ADD_FAILURE() << "listing of " << path << " does not end";
            break;
        }
    }
    fat16_close_dir(dd);
    return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries)
{
    std::vector<std::string> names;
    for (const Entry& e : entries)
        names.push_back(e.name);
    return names;
}

bool read_whole(fat16_fs_struct* fs, const std::string& path, std::vector<uint8_t>* out,
                uint16_t chunk)
{
    out->clear();
    fat16_dir_entry_struct record;
    if (!fat16_get_dir_entry_of_path(fs, path.c_str(), &record))
        return false;
    fat16_file_struct* fd = fat16_open_file(fs, &record);
    if (!fd)
        return false;
    std::vector<uint8_t> buffer(chunk);
    bool ok = true;
    for (;;) {
        int16_t n = fat16_read_file(fd, buffer.data(), chunk);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out->insert(out->end(), buffer.begin(), buffer.begin() + n);
        if (out->size() > record.file_size) {
            ok = false;
            break;
        }
    }
    fat16_close_file(fd);
    return ok && out->size() == record.file_size;
}

bool write_at(fat16_fs_struct* fs, const std::string& dir, const std::string& name, uint32_t at,
              const std::vector<uint8_t>& data, uint16_t chunk)
{
    fat16_dir_entry_struct record;
    if (!fat16_get_dir_entry_of_path(fs, dir.c_str(), &record))
        return false;
    fat16_dir_struct* dd = fat16_open_dir(fs, &record);
    if (!dd)
        return false;
    bool ok = fat16_create_file(dd, name.c_str(), &record);
    fat16_close_dir(dd);
    if (!ok)
        return false;
    fat16_file_struct* fd = fat16_open_file(fs, &record);
    if (!fd)
        return false;
    int32_t offset = int32_t(at);
    ok = fat16_seek_file(fd, &offset, FAT16_SEEK_SET) && offset == int32_t(at);
    for (size_t done = 0; ok && done < data.size();) {
        uint16_t n = uint16_t(std::min<size_t>(chunk, data.size() - done));
        int16_t w = fat16_write_file(fd, data.data() + done, n);
        ok = w == n;
        done += n;
    }
    fat16_close_file(fd);
    return ok;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out)
        b = uint8_t(gen());
    return out;
}

// ---- real tools --------------------------------------------------------------

std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int run(const std::string& command, std::string* output)
{
    mtools_environment();
    std::string full = "( " + command + " ) 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string scratch_dir()
{
    mtools_environment();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::string dir = std::string(FAT_TEST_SCRATCH) + "/" + name;
    run("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir));
    return dir;
}

void mkfs(const std::string& path, const MkfsGeometry& geometry)
{
    ASSERT_TRUE(fatcheck::make_fat16(path, geometry));
}

std::string Mtools::target() const
{
    return "-i " + quote(image + "@@" + std::to_string(offset));
}

void Mtools::put(const std::string& dest, const std::vector<uint8_t>& data) const
{
    std::string local = image + ".put";
    write_file_bytes(local, data);
    std::string out;
    ASSERT_EQ(run("mcopy -o " + target() + " " + quote(local) + " " + quote("::" + dest), &out), 0)
        << dest << ": " << out;
}

void Mtools::mkdir(const std::string& dir) const
{
    std::string out;
    ASSERT_EQ(run("mmd " + target() + " " + quote("::" + dir), &out), 0) << dir << ": " << out;
}

void Mtools::del(const std::string& file) const
{
    std::string out;
    ASSERT_EQ(run("mdel " + target() + " " + quote("::" + file), &out), 0) << file << ": " << out;
}

std::vector<std::string> Mtools::tree() const
{
    std::string out;
    EXPECT_EQ(run("mdir -b -/ " + target() + " ::/", &out), 0) << out;
    std::vector<std::string> paths;
    for (const std::string& line : fatcheck::lines(out))
        if (line.rfind("::", 0) == 0)
            paths.push_back(line.substr(2));
    return paths;
}

std::vector<std::string> Mtools::names(const std::string& dir) const
{
    std::string out;
    std::string d = dir;
    if (d.empty() || d.back() != '/')
        d += '/';
    EXPECT_EQ(run("mdir -b " + target() + " " + quote("::" + d), &out), 0) << out;
    std::vector<std::string> names;
    for (const std::string& line : fatcheck::lines(out)) {
        if (line.rfind("::", 0) != 0)
            continue;
        std::string p = line.substr(2);
        if (!p.empty() && p.back() == '/')
            p.pop_back();
        names.push_back(p.substr(p.rfind('/') + 1));
    }
    return names;
}

bool Mtools::get(const std::string& path, std::vector<uint8_t>* out) const
{
    std::string local = image + ".get";
    std::string text;
    run("rm -f " + quote(local));
    if (run("mcopy -n " + target() + " " + quote("::" + path) + " " + quote(local), &text) != 0)
        return false;
    bool ok;
    *out = read_file_bytes(local, &ok);
    return ok;
}

std::string Mtools::type(const std::string& path) const
{
    std::string out;
    EXPECT_EQ(run("mtype " + target() + " " + quote("::" + path), &out), 0) << out;
    return out;
}

bool fsck_clean(const std::string& image, uint64_t offset, std::string* report)
{
    ::testing::AssertionResult verdict = fatcheck::fsck_clean(image, offset);
    *report = verdict.message();
    return bool(verdict);
}

} // namespace fattest
