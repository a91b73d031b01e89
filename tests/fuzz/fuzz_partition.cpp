// The partition table alone: sector 0 from the fuzzer's bytes, every entry
// opened, and a volume looked for in each one that opens.
#include <cstddef>
#include <cstdint>

#include "sparse_device.h"
#include "storage/fat16.h"
#include "storage/partition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzdev::Device device;
    fuzzdev::g_device = &device;
    device.put(0, data, size < 512 ? size : 512);

    for (int8_t index : {int8_t(-1), int8_t(0), int8_t(1), int8_t(2), int8_t(3), int8_t(4), int8_t(127)}) {
        partition_struct* p = partition_open(fuzzdev::read, fuzzdev::read_interval, fuzzdev::write, index);
        if (index > 3 && p)
            __builtin_trap(); // there are four entries
        if (!p)
            continue;
        if (index >= 0 && p->type == 0)
            __builtin_trap(); // an empty entry opens nothing
        // nothing may be written while the volume is only looked for
        fat16_fs_struct* fs = fat16_open(p);
        if (fs)
            fat16_close(fs);
        partition_close(p);
    }
    fuzzdev::g_device = nullptr;
    return 0;
}
