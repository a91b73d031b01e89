// Running vobo-card and the standard FAT tools (dosfstools, mtools) on
// images in a private scratch folder, and comparing what they see.
#ifndef VOBO_TESTS_TOOLS_HARNESS_H
#define VOBO_TESTS_TOOLS_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fat_checks.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace tools_test {

using fatcheck::Accept;
using fatcheck::fsck_clean;
using fatcheck::geometry;
using fatcheck::lines;
using fatcheck::MkfsGeometry;
using fatcheck::Outcome;
using fatcheck::splice;

// runs argv[0] (searched in PATH; "vobo-card" and "vobo-sim" are the ones
// built here) with the scratch environment; `input` is its stdin
Outcome run(const std::vector<std::string>& argv, const std::string& input = "");

// ---- files -------------------------------------------------------------------------

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
uint64_t file_size(const std::string& path);
// a sparse file of `bytes` zeros
void make_sparse(const std::string& path, uint64_t bytes);
// a hash of the size and every byte (holes read as zeros, but only data is read)
uint64_t image_digest(const std::string& path);
// deterministic bytes
std::string pattern(size_t length, uint32_t seed);

// ---- the scratch folder -----------------------------------------------------------

// A folder of its own for each test (tests run in parallel), with mtools
// kept away from the user's configuration.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override; // a passing test leaves nothing behind; a failing one keeps its images
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // the test's files go to `dir` (which exists) from here on; the one before is removed
    void use_dir(const std::string& dir);

    // vobo-card IMAGE args...
    Outcome card(const std::string& image, const std::vector<std::string>& args,
             const std::string& input = "");

    // mtools' view: every path (directories end in '/') and the bytes of every file
    std::map<std::string, std::string> mtools_tree(const std::string& image, uint64_t offset = 0);
    // vobo-card's view, walking with ls: every path and its size (-1 for directories)
    std::map<std::string, int64_t> card_listing(const std::string& image,
                                                const std::vector<std::string>& options = {});
    // vobo-card cat
    std::string card_cat(const std::string& image, const std::string& file,
                         const std::vector<std::string>& options = {});
    // vobo-card's view with the bytes of every file
    std::map<std::string, std::string> card_tree(const std::string& image,
                                                 const std::vector<std::string>& options = {});

    std::string dir_;
};

// "IMAGE@@OFFSET" for mtools
std::string mtools_image(const std::string& image, uint64_t offset);

// one line of vobo-card ls, split
struct ListEntry {
    std::string attributes;
    uint64_t size = 0;
    std::string name; // directories end in '/'
};
std::vector<ListEntry> parse_ls(const std::string& out);

// a one-line error from vobo-card
::testing::AssertionResult one_line_error(const Outcome& r);

} // namespace tools_test

#endif
