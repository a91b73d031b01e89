// The three device functions of a partition over a disk image: a file, or a
// buffer in RAM. Tests, tools and fuzzers use the storage library on images
// through it, without the block device.
//
// The device functions are plain function pointers without a context, so one
// image is "current" at a time: bind() it, then pass image::device_read,
// image::device_read_interval and image::device_write to partition_open.
// Binding another image (or null) redirects every open partition at once.
//
// Device position p is image byte base_offset + p, so a volume that lives at
// some offset inside a bigger file can be opened as a whole device.
//
// Every access is checked against the image's size: reading or writing past
// its end fails (no implicit growth), which is what catches a layer that
// strays off the medium. Writes go straight through; there is no cache.
#ifndef VOBO_TOOLS_IMAGE_DEVICE_H
#define VOBO_TOOLS_IMAGE_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "storage/partition.h"

namespace image {

struct Stats {
    uint64_t reads = 0;           // device_read calls, the pieces of interval reads included
    uint64_t interval_reads = 0;  // device_read_interval calls
    uint64_t writes = 0;          // device_write calls
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint64_t failed_reads = 0;    // refused: out of range, injected fault, I/O error
    uint64_t failed_writes = 0;
    uint64_t writes_outside = 0;  // refused because they fell outside the write window
};

// One device_write (or device_read), for tests that check the order of
// updates and benchmarks that count the blocks a workload touches.
struct WriteRecord {
    uint64_t offset;
    uint32_t length;
};

class Device {
public:
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    // An image file, opened read-write (or read-only). Null with a message in
    // *error when it cannot be opened.
    static std::unique_ptr<Device> open_file(const std::string& path, uint64_t base_offset = 0,
                                             bool read_only = false, std::string* error = nullptr);
    // A zero-filled image of `size` bytes in RAM.
    static std::unique_ptr<Device> in_ram(uint64_t size, uint64_t base_offset = 0);
    // A copy of a file's bytes in RAM; the file is not changed by writes.
    static std::unique_ptr<Device> load_file(const std::string& path, uint64_t base_offset = 0,
                                             std::string* error = nullptr);

    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Bytes of the image past base_offset: the device's size.
    uint64_t size() const;
    bool read_only() const { return read_only_; }

    // Raw access by device position, bypassing counters and faults.
    bool read_raw(uint64_t pos, void* buffer, size_t length) const;
    bool write_raw(uint64_t pos, const void* buffer, size_t length);
    // RAM images: the bytes (from image byte 0, base_offset not applied).
    std::vector<uint8_t>& ram() { return ram_; }
    // Writes a RAM image (all of it) to a file; true on success.
    bool save(const std::string& path) const;

    // ---- counters and faults -------------------------------------------
    const Stats& stats() const { return stats_; }
    void reset_stats() { stats_ = Stats(); }
    // The next n reads (writes) succeed, every later one fails, until
    // clear_faults(). An interval read fails at the piece that hits the limit.
    void fail_reads_after(uint64_t n) { reads_left_ = n; }
    void fail_writes_after(uint64_t n) { writes_left_ = n; }
    // Only the write after the next n fails (a passing fault); later ones work.
    void fail_one_write_after(uint64_t n) { one_write_left_ = n; }
    // Writes outside [from, to) of device positions fail and are counted.
    void set_write_window(uint64_t from, uint64_t to) { window_from_ = from; window_to_ = to; }
    void clear_faults();
    // Appends every successful device_write to *log (null: stop logging).
    void set_write_log(std::vector<WriteRecord>* log) { write_log_ = log; }
    // The same for every successful device_read (interval pieces included).
    void set_read_log(std::vector<WriteRecord>* log) { read_log_ = log; }

    // Used by the device functions.
    uint8_t do_read(uint64_t offset, uint8_t* buffer, uint32_t length);
    uint8_t do_write(uint64_t offset, const uint8_t* buffer, uint32_t length);
    void count_interval_read() { ++stats_.interval_reads; }

private:
    Device() = default;

    int fd_ = -1;              // file images
    std::vector<uint8_t> ram_; // RAM images
    uint64_t base_ = 0;
    bool read_only_ = false;
    Stats stats_;
    uint64_t reads_left_ = kNever;
    uint64_t writes_left_ = kNever;
    uint64_t one_write_left_ = kNever;
    uint64_t window_from_ = 0;
    uint64_t window_to_ = kNever;
    std::vector<WriteRecord>* write_log_ = nullptr;
    std::vector<WriteRecord>* read_log_ = nullptr;
};

// The image the device functions work on; null: every access fails.
void bind(Device* device);
Device* current();

// The device functions, with the contracts of partition.h.
uint8_t device_read(uint64_t offset, uint8_t* buffer, uint32_t length);
uint8_t device_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                             device_read_callback_t callback, void* p);
uint8_t device_write(uint64_t offset, const uint8_t* buffer, uint32_t length);

// partition_open on the current image (a negative index: the whole device).
struct partition_struct* open_partition(int8_t index0, bool writable = true);

} // namespace image

#endif
