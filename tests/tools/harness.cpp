#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace tools_test {

namespace {

std::string g_scratch_env; // HOME of the child processes

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | (uint32_t(le16(p + 2)) << 16); }

bool pread_all(int fd, void* buffer, size_t length, uint64_t at)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::pread(fd, p, length, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* buffer, size_t length, uint64_t at)
{
    auto* p = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::pwrite(fd, p, length, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

// calls f(start, end) for each run of data in [from, to) of an open file
template <typename F> void for_each_extent(int fd, uint64_t from, uint64_t to, F f)
{
    uint64_t at = from;
    while (at < to) {
        off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
        if (data < 0 || uint64_t(data) >= to)
            return;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        uint64_t end = hole < 0 ? to : std::min<uint64_t>(uint64_t(hole), to);
        f(uint64_t(data), end);
        at = end;
    }
}

} // namespace

Outcome run(const std::vector<std::string>& argv, const std::string& input)
{
    static int counter = 0;
    std::string base = g_scratch_env + "/run" + std::to_string(counter++);
    std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
    write_file(in_path, input);
    // posix_spawn, not fork: copying a sanitizer-sized address space per run is slow
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    std::string program = argv[0] == "vobo-card" ? std::string(VOBO_CARD)
                          : argv[0] == "vobo-sim"  ? std::string(VOBO_SIM)
                                                   : argv[0];
    args.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < argv.size(); i++)
        args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        Outcome failed;
        failed.err = program + ": cannot run: " + std::strerror(spawned);
        return failed;
    }
    Outcome r;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    ::unlink(in_path.c_str());
    ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());
    return r;
}

// ---- files ---------------------------------------------------------------------------

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

void make_sparse(const std::string& path, uint64_t bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    ::close(fd);
}

uint64_t image_digest(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    uint64_t size = file_size(path);
    uint64_t h = 1469598103934665603ull ^ size;
    std::vector<uint8_t> buffer(1 << 16);
    for_each_extent(fd, 0, size, [&](uint64_t start, uint64_t end) {
        for (uint64_t at = start; at < end;) {
            size_t n = size_t(std::min<uint64_t>(buffer.size(), end - at));
            if (!pread_all(fd, buffer.data(), n, at))
                return;
            for (size_t i = 0; i < n; i++) {
                // zeros hash like holes, so the layout of holes does not matter
                if (buffer[i] == 0)
                    continue;
                h ^= (at + i) * 0x9E3779B97F4A7C15ull ^ buffer[i];
                h *= 1099511628211ull;
            }
            at += n;
        }
    });
    ::close(fd);
    return h;
}

void extract(const std::string& from, uint64_t offset, uint64_t length, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY);
    ASSERT_GE(in, 0) << from;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0) << to;
    ASSERT_EQ(::ftruncate(out, off_t(length)), 0);
    std::vector<uint8_t> buffer(1 << 16);
    for_each_extent(in, offset, offset + length, [&](uint64_t start, uint64_t end) {
        for (uint64_t at = start; at < end;) {
            size_t n = size_t(std::min<uint64_t>(buffer.size(), end - at));
            if (!pread_all(in, buffer.data(), n, at) || !pwrite_all(out, buffer.data(), n, at - offset))
                return;
            at += n;
        }
    });
    ::close(in);
    ::close(out);
}

void splice(const std::string& from, const std::string& to, uint64_t offset)
{
    int in = ::open(from.c_str(), O_RDONLY);
    ASSERT_GE(in, 0) << from;
    int out = ::open(to.c_str(), O_WRONLY);
    ASSERT_GE(out, 0) << to;
    std::vector<uint8_t> buffer(1 << 16);
    for_each_extent(in, 0, file_size(from), [&](uint64_t start, uint64_t end) {
        for (uint64_t at = start; at < end;) {
            size_t n = size_t(std::min<uint64_t>(buffer.size(), end - at));
            if (!pread_all(in, buffer.data(), n, at) || !pwrite_all(out, buffer.data(), n, at + offset))
                return;
            at += n;
        }
    });
    ::close(in);
    ::close(out);
}

std::string pattern(size_t length, uint32_t seed)
{
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x >> 24);
    }
    return s;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

// ---- scratch ----------------------------------------------------------------------------

void Scratch::SetUp()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::string(VOBO_TOOLS_SCRATCH) + "/" + name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    g_scratch_env = dir_;
    write_file(path("mtoolsrc"), "");
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ::setenv("MTOOLSRC", path("mtoolsrc").c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
}

void Scratch::TearDown()
{
    if (!HasFailure())
        fs::remove_all(dir_);
}

Outcome Scratch::card(const std::string& image, const std::vector<std::string>& args,
                  const std::string& input)
{
    std::vector<std::string> argv{"vobo-card", image};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

std::string mtools_image(const std::string& image, uint64_t offset)
{
    return offset ? image + "@@" + std::to_string(offset) : image;
}

::testing::AssertionResult Scratch::fsck_clean(const std::string& image, uint64_t offset)
{
    uint8_t boot[512];
    int fd = ::open(image.c_str(), O_RDONLY);
    if (fd < 0 || !pread_all(fd, boot, sizeof boot, offset)) {
        if (fd >= 0)
            ::close(fd);
        return ::testing::AssertionFailure() << image << ": no boot sector at " << offset;
    }
    ::close(fd);
    uint32_t bps = le16(boot + 11), reserved = le16(boot + 14), fats = boot[16];
    uint32_t spf = le16(boot + 22);
    uint64_t sectors = le16(boot + 19) ? le16(boot + 19) : le32(boot + 32);
    std::string copy = path("fsck.img");
    extract(image, offset, sectors * bps, copy);
    // only the first FAT is kept up to date: judge the others by it
    int c = ::open(copy.c_str(), O_RDWR);
    std::vector<uint8_t> fat(size_t(spf) * bps);
    bool ok = c >= 0 && pread_all(c, fat.data(), fat.size(), uint64_t(reserved) * bps);
    for (uint32_t i = 1; ok && i < fats; i++)
        ok = pwrite_all(c, fat.data(), fat.size(), (uint64_t(reserved) + uint64_t(i) * spf) * bps);
    if (c >= 0)
        ::close(c);
    if (!ok)
        return ::testing::AssertionFailure() << "cannot copy the FAT of " << image;
    Outcome r = run({"fsck.fat", "-n", copy});
    std::vector<std::string> said = lines(r.out + r.err);
    bool clean = r.status == 0 && said.size() == 2 && said[1].find(" files, ") != std::string::npos;
    ::unlink(copy.c_str());
    if (!clean)
        return ::testing::AssertionFailure() << "fsck.fat (status " << r.status << "):\n" << r.out << r.err;
    return ::testing::AssertionSuccess();
}

std::map<std::string, std::string> Scratch::mtools_tree(const std::string& image, uint64_t offset)
{
    std::map<std::string, std::string> tree;
    std::string img = mtools_image(image, offset);
    Outcome names = run({"mdir", "-i", img, "-b", "-/", "::/"});
    for (const std::string& line : lines(names.out))
        if (line.rfind("::", 0) == 0)
            tree[line.substr(2)] = "";
    if (tree.empty())
        return tree;
    std::string out = path("mcopy.out");
    fs::remove_all(out);
    fs::create_directories(out);
    Outcome copy = run({"mcopy", "-s", "-n", "-i", img, "::/*", out + "/"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    std::map<std::string, std::string> copied;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        std::string rel = "/" + fs::relative(e.path(), out).string();
        if (e.is_directory())
            copied[rel + "/"] = "";
        else
            copied[rel] = read_file(e.path().string());
    }
    // mdir and mcopy must see the same names
    std::vector<std::string> a, b;
    for (auto& kv : tree)
        a.push_back(kv.first);
    for (auto& kv : copied)
        b.push_back(kv.first);
    EXPECT_EQ(a, b) << "mdir and mcopy disagree";
    fs::remove_all(out);
    return copied;
}

std::map<std::string, int64_t> Scratch::card_listing(const std::string& image,
                                                    const std::vector<std::string>& options)
{
    std::map<std::string, int64_t> tree;
    std::vector<std::string> dirs{"/"};
    while (!dirs.empty()) {
        std::string dir = dirs.back();
        dirs.pop_back();
        std::vector<std::string> args = options;
        args.push_back("ls");
        args.push_back(dir);
        Outcome ls = card(image, args);
        EXPECT_EQ(ls.status, 0) << "ls " << dir << ": " << ls.err;
        for (const ListEntry& e : parse_ls(ls.out)) {
            if (e.attributes.find('v') != std::string::npos)
                continue; // the volume label is no file
            std::string p = dir + e.name;
            EXPECT_EQ(tree.count(p), 0u) << p << " listed twice";
            if (!e.name.empty() && e.name.back() == '/') {
                EXPECT_EQ(e.attributes[0], 'd') << p;
                tree[p] = -1;
                dirs.push_back(p);
            } else {
                tree[p] = int64_t(e.size);
            }
        }
    }
    return tree;
}

std::string Scratch::card_cat(const std::string& image, const std::string& file,
                              const std::vector<std::string>& options)
{
    std::vector<std::string> args = options;
    args.push_back("cat");
    args.push_back(file);
    Outcome cat = card(image, args);
    EXPECT_EQ(cat.status, 0) << "cat " << file << ": " << cat.err;
    EXPECT_EQ(cat.err, "") << "cat " << file;
    return cat.out;
}

std::map<std::string, std::string> Scratch::card_tree(const std::string& image,
                                                      const std::vector<std::string>& options)
{
    std::map<std::string, std::string> tree;
    for (const auto& kv : card_listing(image, options)) {
        if (kv.second < 0) {
            tree[kv.first] = "";
            continue;
        }
        tree[kv.first] = card_cat(image, kv.first, options);
        EXPECT_EQ(tree[kv.first].size(), uint64_t(kv.second)) << kv.first << ": ls and cat disagree";
    }
    return tree;
}

std::vector<ListEntry> parse_ls(const std::string& out)
{
    std::vector<ListEntry> entries;
    for (const std::string& line : lines(out)) {
        // "drhsav SIZE NAME", SIZE right-aligned in 10 columns
        ListEntry e;
        if (line.size() < 19)
            continue;
        e.attributes = line.substr(0, 6);
        e.size = std::strtoull(line.substr(7, 10).c_str(), nullptr, 10);
        e.name = line.substr(18);
        entries.push_back(e);
    }
    return entries;
}

::testing::AssertionResult one_line_error(const Outcome& r)
{
    std::vector<std::string> said = lines(r.err);
    if (r.status == 0)
        return ::testing::AssertionFailure() << "exit status 0";
    if (said.size() != 1 || said[0].rfind("vobo-card: ", 0) != 0)
        return ::testing::AssertionFailure() << "stderr is not one vobo-card line:\n" << r.err;
    if (!r.out.empty())
        return ::testing::AssertionFailure() << "stdout not empty:\n" << r.out;
    return ::testing::AssertionSuccess();
}

} // namespace tools_test
