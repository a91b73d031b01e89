// The image adapter keeps the device functions' contracts.
#include <gtest/gtest.h>

#include <cstring>

#include "fat_support.h"

namespace {

struct Slices {
    std::vector<uint32_t> offsets;
    int stop_after = -1;
};

uint8_t record(uint8_t* buffer, uint64_t offset, void* p)
{
    auto* s = static_cast<Slices*>(p);
    (void)buffer;
    s->offsets.push_back(offset);
    return s->stop_after < 0 || int(s->offsets.size()) < s->stop_after;
}

TEST(FatImageDevice, IntervalReadSlicesAsTheContractSays)
{
    auto dev = image::Device::in_ram(4096);
    image::bind(dev.get());
    uint8_t buf[32];
    struct Row {
        uint32_t offset;
        uint16_t interval, length;
        int stop_after;
        uint8_t result;
        std::vector<uint32_t> slices;
    } rows[] = {
        {100, 32, 100, -1, 1, {100, 132, 164}},  // the 4-byte tail is not read
        {100, 32, 31, -1, 0, {}},                // shorter than one slice
        {0, 32, 96, 1, 1, {0}},                  // the callback stops it
        {0, 0, 96, -1, 0, {}},                   // no interval
        {4064, 32, 64, -1, 0, {4064}},           // the second slice is past the end
    };
    for (const Row& r : rows) {
        Slices s;
        s.stop_after = r.stop_after;
        EXPECT_EQ(image::device_read_interval(r.offset, buf, r.interval, r.length, record, &s), r.result);
        EXPECT_EQ(s.offsets, r.slices);
    }
    Slices s;
    EXPECT_EQ(image::device_read_interval(0, nullptr, 32, 64, record, &s), 0);
    EXPECT_EQ(image::device_read_interval(0, buf, 32, 64, nullptr, &s), 0);
}

TEST(FatImageDevice, OffsetBoundsFaultsAndCounters)
{
    auto dev = image::Device::in_ram(1024, 512); // device 0 is image byte 512
    EXPECT_EQ(dev->size(), 1024u);
    dev->ram()[512] = 0xab;
    image::bind(dev.get());
    uint8_t b[4] = {};
    EXPECT_EQ(image::device_read(0, b, 1), 1);
    EXPECT_EQ(b[0], 0xab);
    EXPECT_EQ(image::device_read(1023, b, 2), 0) << "past the end";
    EXPECT_EQ(image::device_write(1024, b, 1), 0);
    EXPECT_EQ(image::device_write(1020, b, 4), 1);
    EXPECT_EQ(dev->stats().reads, 2u);
    EXPECT_EQ(dev->stats().failed_reads, 1u);
    EXPECT_EQ(dev->stats().bytes_written, 4u);

    dev->fail_reads_after(2);
    EXPECT_EQ(image::device_read(0, b, 1), 1);
    EXPECT_EQ(image::device_read(0, b, 1), 1);
    EXPECT_EQ(image::device_read(0, b, 1), 0);
    EXPECT_EQ(image::device_read(0, b, 1), 0) << "a cut stays cut";
    dev->clear_faults();
    dev->fail_one_write_after(1);
    EXPECT_EQ(image::device_write(0, b, 1), 1);
    EXPECT_EQ(image::device_write(0, b, 1), 0);
    EXPECT_EQ(image::device_write(0, b, 1), 1) << "a passing fault passes";
    dev->set_write_window(100, 200);
    EXPECT_EQ(image::device_write(99, b, 2), 0);
    EXPECT_EQ(dev->stats().writes_outside, 1u);
    EXPECT_EQ(image::device_write(100, b, 4), 1);

    image::bind(nullptr);
    EXPECT_EQ(image::device_read(0, b, 1), 0) << "nothing bound";
    image::bind(dev.get());
    dev.reset();
    EXPECT_EQ(image::current(), nullptr) << "a destroyed image unbinds itself";
}

TEST(FatImageDevice, FileImagesWriteThrough)
{
    std::string path = fattest::scratch_dir() + "/file.img";
    ASSERT_EQ(fattest::run("truncate -s 2048 " + fattest::quote(path)), 0);
    auto dev = image::Device::open_file(path, 1024);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->size(), 1024u);
    image::bind(dev.get());
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(image::device_write(10, data, 3), 1);
    auto copy = image::Device::load_file(path);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->ram()[1035], 2);
    auto ro = image::Device::open_file(path, 0, true);
    image::bind(ro.get());
    EXPECT_EQ(image::device_write(0, data, 1), 0);
    std::string error;
    EXPECT_FALSE(image::Device::open_file(path + ".missing", 0, false, &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
}

} // namespace
