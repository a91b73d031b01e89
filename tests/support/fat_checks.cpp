#include "fat_checks.h"

#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <vector>

#include "files.h"
#include "run.h"

namespace fatcheck {

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | (uint32_t(le16(p + 2)) << 16); }

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// the first line of fsck.fat's output that the rules do not allow, or ""
std::string first_fault(const std::vector<std::string>& said, Accept accept)
{
    static const std::regex banner(R"(fsck\.fat \S+ \(.*\))");
    static const std::regex summary(R"(.*: \d+ files, \d+/\d+ clusters)");
    static const std::regex reclaimed(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.)");
    static const std::regex longer(R"(  File size is (\d+) bytes, cluster chain length is > \d+ bytes\.)");
    static const std::regex kept(R"(  Truncating file to (\d+) bytes\.)");
    // FAT32's FSInfo count, unknown or behind after a cut: space, not data
    static const std::regex free_summary(R"(Free cluster summary (uninitialized|wrong) .*)");
    for (size_t i = 0; i < said.size(); ++i) {
        const std::string& line = said[i];
        if (std::regex_match(line, banner) || std::regex_match(line, summary))
            continue;
        if (accept == Accept::nothing)
            return line;
        if (line.empty() || line == "Leaving filesystem unchanged." || std::regex_match(line, reclaimed) ||
            std::regex_match(line, free_summary) || line == "  Auto-correcting.")
            continue;
        // "/PATH", then the chain that is too long, then the size it keeps
        std::smatch size, cut;
        if (!line.empty() && line[0] == '/' && i + 2 < said.size() &&
            std::regex_match(said[i + 1], size, longer) && std::regex_match(said[i + 2], cut, kept) &&
            size[1] == cut[1]) {
            i += 2;
            continue;
        }
        return line;
    }
    return "";
}

} // namespace

::testing::AssertionResult make_fat16(const std::string& path, const MkfsGeometry& g)
{
    std::string dir = folder_of(path);
    std::vector<std::string> mkfs{"env", "LC_ALL=C", "mkfs.fat", "-F", "16", "--invariant", "-i", "1234abcd",
                                  "-s", std::to_string(g.sectors_per_cluster),
                                  "-r", std::to_string(g.root_entries)};
    if (!g.label.empty())
        mkfs.insert(mkfs.end(), {"-n", g.label});
    std::remove(path.c_str());
    if (g.partition_sector == 0) {
        mkfs.insert(mkfs.end(), {"-C", path, std::to_string(g.size_kib)});
    } else {
        // the table first: mkfs.fat writes into the file from the offset on
        uint64_t bytes = volume_offset(g) + uint64_t(g.size_kib) * 1024;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        uint8_t entry[16] = {};
        entry[4] = 0x06;
        put32(entry + 8, g.partition_sector);
        put32(entry + 12, g.size_kib * 2);
        const uint8_t signature[2] = {0x55, 0xaa};
        bool ok = fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0 && pwrite_all(fd, entry, 16, 446) &&
                  pwrite_all(fd, signature, 2, 510);
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return ::testing::AssertionFailure() << path << ": cannot write the partition table";
        std::string sector = std::to_string(g.partition_sector);
        mkfs.insert(mkfs.end(), {"--offset", sector, "-h", sector, path, std::to_string(g.size_kib)});
    }
    Outcome r = run(mkfs, dir, "", true);
    if (r.status != 0)
        return ::testing::AssertionFailure() << "mkfs.fat (exit status " << r.status << ") on " << path
                                             << ":\n" << r.out << r.err;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult make_shop_card(const std::string& path, uint64_t bytes)
{
    std::remove(path.c_str());
    const uint32_t start = uint32_t(kShopCardOffset / 512);
    uint64_t sectors = bytes / 512 - start;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint8_t entry[16] = {};
    entry[4] = 0x0C;
    put32(entry + 8, start);
    put32(entry + 12, uint32_t(sectors));
    const uint8_t signature[2] = {0x55, 0xaa};
    bool ok = fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0 && pwrite_all(fd, entry, 16, 446) &&
              pwrite_all(fd, signature, 2, 510);
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        return ::testing::AssertionFailure() << path << ": cannot write the partition table";
    std::string s = std::to_string(start);
    Outcome r = run({"env", "LC_ALL=C", "mkfs.fat", "-F", "32", "--invariant", "-i", "1234abcd", "-S", "512", "-s",
                     "64", "--offset", s, "-h", s, path, std::to_string(sectors / 2)},
                    folder_of(path), "", true);
    if (r.status != 0)
        return ::testing::AssertionFailure() << "mkfs.fat (exit status " << r.status << ") on " << path << ":\n"
                                             << r.out << r.err;
    return ::testing::AssertionSuccess();
}

std::string fsck_copy(const std::string& image) { return image + ".fsck"; }

::testing::AssertionResult fsck_clean(const std::string& image, uint64_t offset, Accept accept, Fsck how)
{
    uint8_t boot[512];
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && pread_all(fd, boot, sizeof boot, offset);
    if (fd >= 0)
        ::close(fd);
    if (!read)
        return ::testing::AssertionFailure() << image << ": no boot sector at byte " << offset;
    uint32_t bps = le16(boot + 11), reserved = le16(boot + 14), fats = boot[16], spf = le16(boot + 22);
    if (spf == 0)
        spf = le32(boot + 36); // FAT32
    uint64_t sectors = le16(boot + 19) ? le16(boot + 19) : le32(boot + 32);
    if (bps < 512 || (bps & (bps - 1)) || fats == 0 || spf == 0 || sectors == 0)
        return ::testing::AssertionFailure() << image << ": the boot sector at byte " << offset
                                             << " does not describe a FAT volume";

    std::string copy = fsck_copy(image);
    if (!extract(image, offset, sectors * bps, copy))
        return ::testing::AssertionFailure() << image << ": the image ends before the volume at byte "
                                             << offset << " does (" << sectors * bps << " bytes)";
    int c = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<uint8_t> fat(size_t(spf) * bps);
    bool copied = c >= 0 && pread_all(c, fat.data(), fat.size(), uint64_t(reserved) * bps);
    for (uint32_t i = 1; copied && i < fats; i++)
        copied = pwrite_all(c, fat.data(), fat.size(), (uint64_t(reserved) + uint64_t(i) * spf) * bps);
    if (c >= 0)
        ::close(c);
    if (!copied)
        return ::testing::AssertionFailure() << copy << ": cannot copy the first FAT over the others";

    std::string what = copy + " (the volume at byte " + std::to_string(offset) + " of " + image + ")";
    ::testing::AssertionResult clean = fsck_volume_clean(copy, accept, how, what);
    if (clean && how == Fsck::check)
        std::remove(copy.c_str());
    return clean;
}

::testing::AssertionResult fsck_volume_clean(const std::string& volume, Accept accept, Fsck how,
                                             const std::string& what)
{
    // its messages as the rules know them, whatever the test's locale
    const char* form = how == Fsck::repair ? "-a" : "-n";
    Outcome r = run({"env", "LC_ALL=C", "fsck.fat", form, volume}, folder_of(volume), "", true);
    std::vector<std::string> said = lines(r.out);
    // 1 is fsck.fat's "errors found" (left or mended); anything above is trouble of its own
    bool status_ok = r.status == 0 || (accept == Accept::leaked_space && r.status == 1);
    std::string fault = first_fault(said, accept);
    bool summary = !said.empty() && said.back().find(" files, ") != std::string::npos;
    if (status_ok && fault.empty() && summary)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "fsck.fat " << form << " " << (what.empty() ? volume : what) << " exits " << r.status
           << (fault.empty() ? std::string() : ", first finding \"" + fault + "\"") << ":\n" << r.out << r.err;
}

} // namespace fatcheck
