// The chip's two GPIO ports.
#include "sim/board_impl.h"

namespace sim {

// Register offsets from the base, and the bits the model acts on, as the
// chip's register tables name them.
namespace {

// the two ports are 0x10 apart
enum GpioReg : uint32_t {
    kIOPIN = 0x00,
    kIOSET = 0x04,
    kIODIR = 0x08,
    kIOCLR = 0x0C,
    kIO_PORT_STRIDE = 0x10,
    kIO_END = 0x20,
};

} // namespace

uint32_t Gpio::read32(uint32_t offset) {
    if (offset >= kIO_END) return unknown_read(offset);
    int port = int(offset / kIO_PORT_STRIDE);
    switch (offset % kIO_PORT_STRIDE) {
    case kIOPIN: return b_.levels(port);
    case kIOSET: return latch_[port];
    case kIODIR: return dir_[port];
    case kIOCLR: return write_only(offset, port ? "IO1CLR" : "IO0CLR");
    default: return unknown_read(offset);
    }
}

void Gpio::write32(uint32_t offset, uint32_t value) {
    if (offset >= kIO_END) {
        unknown_write(offset, value);
        return;
    }
    int port = int(offset / kIO_PORT_STRIDE);
    uint32_t exists = port ? 0xFFFF0000u : 0xFFFFFFFFu; // port 1 has P1.16..P1.31 only
    value &= exists;
    switch (offset % kIO_PORT_STRIDE) {
    case kIOPIN: latch_[port] = value; break; // writing IOPIN sets the latch directly
    case kIOSET: latch_[port] |= value; break;
    case kIODIR: dir_[port] = value; break;
    case kIOCLR: latch_[port] &= ~value; break;
    default: unknown_write(offset, value); return;
    }
    b_.pins_changed();
}

} // namespace sim
