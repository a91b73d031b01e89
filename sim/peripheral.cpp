// What every model on the bus shares: how it reports an access it does not know.
#include "sim/board_impl.h"

namespace sim {

uint32_t Peripheral::unknown_read(uint32_t offset) {
    b_.errorf("sim: %s: read of unknown register at offset 0x%03X", name_, unsigned(offset));
    return 0;
}

void Peripheral::unknown_write(uint32_t offset, uint32_t value) {
    b_.errorf("sim: %s: write of 0x%08X to unknown register at offset 0x%03X", name_, unsigned(value), unsigned(offset));
}

uint32_t Peripheral::write_only(uint32_t offset, const char* reg) {
    b_.errorf("sim: %s: read of write-only register %s (offset 0x%03X)", name_, reg, unsigned(offset));
    return 0;
}

void Peripheral::read_only(uint32_t offset, const char* reg, uint32_t value) {
    b_.errorf("sim: %s: write of 0x%08X to read-only register %s (offset 0x%03X)", name_, unsigned(value), reg,
              unsigned(offset));
}

uint32_t Peripheral::peek32(uint32_t offset) { return read32(offset); }

} // namespace sim
