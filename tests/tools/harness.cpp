#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tools_test {

namespace {
std::string g_scratch_env; // HOME of the child processes
} // namespace

Outcome run(const std::vector<std::string>& argv, const std::string& input)
{
    std::vector<std::string> args = argv;
    if (!args.empty() && args[0] == "vobo-card")
        args[0] = VOBO_CARD;
    else if (!args.empty() && args[0] == "vobo-sim")
        args[0] = VOBO_SIM;
    return fatcheck::run(args, g_scratch_env, input);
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
    int64_t size = fatcheck::file_size(path);
    return size < 0 ? 0 : uint64_t(size);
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
    fatcheck::for_each_data_run(fd, 0, size, [&](uint64_t start, uint64_t end) {
        for (uint64_t at = start; at < end;) {
            size_t n = size_t(std::min<uint64_t>(buffer.size(), end - at));
            if (!fatcheck::pread_all(fd, buffer.data(), n, at))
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

// ---- scratch ----------------------------------------------------------------------------

void Scratch::SetUp()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    std::string dir = std::string(VOBO_TOOLS_SCRATCH) + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    use_dir(dir);
}

void Scratch::use_dir(const std::string& dir)
{
    if (!dir_.empty() && dir_ != dir)
        fs::remove_all(dir_);
    dir_ = dir;
    g_scratch_env = dir_;
    write_file(path("mtoolsrc"), "");
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ::setenv("MTOOLSRC", path("mtoolsrc").c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
    // what vobo-card writes carries this time, not the wall clock's
    ::setenv("VOBO_CARD_NOW", "2026-12-31 23:59:58", 1);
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
