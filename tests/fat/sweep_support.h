// Power cuts and card failures, swept: a one-block write-back cache over a
// RAM image that behaves as the SD block device does (the last block written
// stays dirty until another block is needed or the cache is synced), with
// its block reads and writes counted and faulted; scripted workloads run
// through it; and the judges of an image that a workload left.
#ifndef VOBO_TESTS_FAT_SWEEP_SUPPORT_H
#define VOBO_TESTS_FAT_SWEEP_SUPPORT_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/fat16.h"

namespace sweep {

constexpr uint64_t kNever = ~uint64_t(0);

// One block write that reached the card: where and what.
struct BlockWrite {
    uint64_t address;
    std::array<uint8_t, 512> data;
};

// A card image as the blocks written over a base that its copies share. A
// sweep judges thousands of images of a 33 MB volume, each a few blocks
// away from its base: a copy costs those blocks, not the volume.
class Image {
public:
    Image() : base_(std::make_shared<const std::vector<uint8_t>>()) {}
    // the whole image, copied once
    Image(const std::vector<uint8_t>& whole) : base_(std::make_shared<const std::vector<uint8_t>>(whole)) {}

    uint64_t size() const { return base_->size(); }
    // the 512 bytes at `address` (a multiple of 512, inside the image)
    const uint8_t* block(uint64_t address) const
    {
        auto it = written_.find(address);
        return it != written_.end() ? it->second.data() : base_->data() + address;
    }
    void put(uint64_t address, const uint8_t* data);
    // bytes anywhere inside the image
    void read(uint64_t offset, uint8_t* out, size_t length) const;
    void patch(uint64_t offset, const uint8_t* data, size_t length);
    uint8_t at(uint64_t offset) const { return block(offset & ~uint64_t(511))[offset & 511]; }
    std::vector<uint8_t> flat() const;

    // what a file written from another image of the same base needs rewritten
    const std::shared_ptr<const std::vector<uint8_t>>& base() const { return base_; }
    const std::map<uint64_t, std::array<uint8_t, 512>>& written() const { return written_; }

private:
    std::shared_ptr<const std::vector<uint8_t>> base_;
    std::map<uint64_t, std::array<uint8_t, 512>> written_;
};

class CachedCard {
public:
    explicit CachedCard(Image image) : image_(std::move(image)) {}

    // Block operations are numbered from 1 in the order they are tried.
    // Writes from number `n` on are lost (reported done): power is cut.
    void cut_power_at(uint64_t n) { cut_at_ = n; }
    // Block read (write) number `n` fails once; the card works again after.
    void fail_read(uint64_t n) { fail_read_ = n; }
    void fail_write(uint64_t n) { fail_write_ = n; }
    // true once an injected failure has been met
    bool failed() const { return failed_; }
    void set_log(std::vector<BlockWrite>* log) { log_ = log; }
    // the address of every block read from the card
    void set_read_log(std::vector<uint64_t>* log) { read_log_ = log; }

    uint64_t block_reads() const { return reads_; }
    uint64_t block_writes() const { return writes_; }
    const Image& image() const { return image_; }

    uint8_t read(uint64_t offset, uint8_t* buffer, uint32_t length);
    uint8_t write(uint64_t offset, const uint8_t* buffer, uint32_t length);
    uint8_t sync();

private:
    bool read_block(uint64_t address);
    bool write_block();
    bool write_back();

    Image image_;
    uint8_t block_[512] = {};
    uint64_t address_ = ~uint64_t(0);
    bool clean_ = true;
    uint64_t reads_ = 0, writes_ = 0;
    uint64_t cut_at_ = kNever, fail_read_ = kNever, fail_write_ = kNever;
    bool failed_ = false;
    std::vector<BlockWrite>* log_ = nullptr;
    std::vector<uint64_t>* read_log_ = nullptr;
};

// The card the device functions below work on.
void bind(CachedCard* card);
uint8_t device_read(uint64_t offset, uint8_t* buffer, uint32_t length);
uint8_t device_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                             device_read_callback_t callback, void* p);
uint8_t device_write(uint64_t offset, const uint8_t* buffer, uint32_t length);

// ---- workloads ---------------------------------------------------------------
// What the files hold, byte by byte (-1: any byte).
using Contents = std::map<std::string, std::vector<int>>;

struct Step {
    enum Kind {
        create, write, resize, seek_grow, remove, sync,
        // the tree's operations (run_tree_step)
        mkdir, rename, set_attributes, set_modify_time, set_label, reserve
    } kind;
    std::string path;    // absolute; its directory exists
    uint32_t at = 0;     // write: position; resize, seek_grow: the new size;
                         // set_attributes: the bits; set_modify_time: seconds
                         // past 2026-01-01 00:00:00; reserve: bytes reserved
    uint32_t length = 0; // write, reserve: bytes written
    uint16_t chunk = 0;  // write: bytes per fat16_write_file call
    uint32_t seed = 0;   // write, reserve: pattern
    std::string to = {}; // rename: the new path; set_label: the label
};
Step do_create(const std::string& path);
Step do_write(const std::string& path, uint32_t at, uint32_t length, uint16_t chunk, uint32_t seed);
Step do_resize(const std::string& path, uint32_t size);
Step do_seek_grow(const std::string& path, uint32_t size);
Step do_remove(const std::string& path);
Step do_sync();
// the tree's operations: a directory made; a file or directory renamed or
// moved to `to` (its directory exists); attributes and modification time
// set; the volume label set; a new file given `reserved` bytes of
// contiguous clusters, then `length` bytes written into it from 0
Step do_mkdir(const std::string& path);
Step do_rename(const std::string& from, const std::string& to);
Step do_set_attributes(const std::string& path, uint8_t attributes);
Step do_set_modify_time(const std::string& path, uint32_t seconds);
Step do_set_label(const std::string& label);
Step do_reserve(const std::string& path, uint32_t reserved, uint32_t length, uint32_t seed);
std::string describe(const Step& step);
// the paths of `files` a step changes or may leave under another name
std::set<std::string> step_paths(const Step& step, const Contents& files);

void apply(const Step& step, Contents* files);

// Runs one step through the library on the bound card; true when every call
// it made reported success.
bool run_step(fat16_fs_struct* fs, CachedCard* card, const Step& step);

// ---- judges --------------------------------------------------------------------
// Everything the library shows below the root: file bytes by path, and the
// path of everything it could not read (a listing or a file).
struct Tree {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> unreadable;
};
Tree survey(fat16_fs_struct* fs);

// The judges of an image in `dir` (a scratch directory). Each returns ""
// when the image passes, else what is wrong.
// fsck.fat -n on the image with its first FAT copied over the others; only
// lost clusters and chains longer than their file's size may be reported.
std::string fsck_leaks_only(const Image& image, const std::string& dir);
// The volume opens, every listing and file reads, mtools sees the same
// files with the same bytes, and every file in `expected` holds just those
// bytes (-1: any byte).
std::string judge(const Image& image, const Contents& expected, const std::string& dir);

// What the image shows of the files in `paths` (those a cut fell among the
// writes of) must be bytes one of `states` gave them, in order: no more bytes
// than the largest state holds, and at each position a byte some state has
// there (-1: any). A file may be missing. "" when it holds.
std::string judge_claims(const Image& image, const std::vector<const Contents*>& states,
                         const std::set<std::string>& paths);

// The volume the workloads start from (made once): 512-byte clusters, 64
// root slots, /SUB with two free slots left in its one cluster, two files
// in the root; *files gets what they hold. FAT32: the same files on the
// smallest FAT32 volume of 512-byte clusters mkfs.fat makes (33 MB).
const std::vector<uint8_t>& base_volume(Contents* files, bool fat32 = false);

// ---- sweeps ------------------------------------------------------------------------
struct Workload {
    std::string name;
    std::vector<Step> steps;
};

struct Figures {
    uint64_t points = 0;       // cut points or failures swept
    uint64_t clean = 0;        // of them, judged sound
    uint64_t told_success = 0; // a call met the failure, reported success, and something is lost
    uint64_t absorbed = 0;     // a call met the failure and reported success, having done all it said
    std::vector<std::string> faults; // the first few, for the report
};

// the faults noted, one a line
std::string faults_text(const Figures& figures);

// `base` is a volume at byte 0 whose files (all in `base_files`) are synced.
// For every k from 1 to the workload's block writes: the image with write k
// and every later one lost, judged; then the rest of the workload run on
// it, judged again.
Figures sweep_power_cuts(const std::vector<uint8_t>& base, const Contents& base_files,
                         const Workload& workload, const std::string& dir);
// For every k: block read k (or write k) fails once and the card works
// again; the call that met it must report it, every call that reported
// success must have done all it said, and the image is judged.
Figures sweep_failures(const std::vector<uint8_t>& base, const Contents& base_files,
                       const Workload& workload, bool reads, const std::string& dir);

} // namespace sweep

#endif
