// A device of 2 TiB for the fuzz targets: sparse blocks in
// RAM (unwritten ones read as zero), and a write window outside of which a
// write is a finding: the library must never write outside its volume.
#ifndef VOBO_TESTS_FUZZ_SPARSE_DEVICE_H
#define VOBO_TESTS_FUZZ_SPARSE_DEVICE_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "storage/partition.h"

namespace fuzzdev {

struct Device {
    static constexpr uint64_t kSize = 1ull << 41;
    std::unordered_map<uint64_t, std::array<uint8_t, 512>> blocks;
    uint64_t window_from = 0, window_to = 0; // empty: no write allowed
    uint64_t reads = 0, writes = 0;
    // the block looked up last (elements of the map never move)
    uint64_t last_address = ~0ull;
    const std::array<uint8_t, 512>* last = nullptr;

    void put(uint64_t at, const uint8_t* data, size_t length)
    {
        last_address = ~0ull;
        while (length > 0 && at < kSize) {
            size_t in = size_t(at & 511), piece = 512 - in < length ? 512 - in : length;
            std::memcpy(blocks[at - in].data() + in, data, piece);
            at += piece;
            data += piece;
            length -= piece;
        }
    }
    // the block at `address`, null when it was never written
    const std::array<uint8_t, 512>* find(uint64_t address)
    {
        if (address != last_address) {
            auto it = blocks.find(address);
            last = it == blocks.end() ? nullptr : &it->second;
            last_address = address;
        }
        return last;
    }
};

inline Device* g_device = nullptr;

inline uint8_t read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (offset > Device::kSize || length > Device::kSize - offset)
        return 0;
    ++g_device->reads;
    while (length) {
        uint64_t block = offset & ~uint64_t(511);
        uint32_t in = uint32_t(offset - block);
        uint32_t piece = 512 - in < length ? 512 - in : length;
        const std::array<uint8_t, 512>* bytes = g_device->find(block);
        if (!bytes)
            std::memset(buffer, 0, piece);
        else
            std::memcpy(buffer, bytes->data() + in, piece);
        buffer += piece;
        offset += piece;
        length -= piece;
    }
    return 1;
}

inline uint8_t read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                             device_read_callback_t callback, void* p)
{
    return device_read_pieces(read, offset, buffer, interval, length, callback, p);
}

inline uint8_t write(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (offset < g_device->window_from || offset + length > g_device->window_to ||
        offset + length < offset) {
        std::fprintf(stderr, "write of %u bytes at %llu, outside the volume [%llu, %llu)\n", length,
                     (unsigned long long)offset, (unsigned long long)g_device->window_from,
                     (unsigned long long)g_device->window_to);
        std::abort();
    }
    ++g_device->writes;
    g_device->put(offset, buffer, length);
    return 1;
}

} // namespace fuzzdev

#endif
