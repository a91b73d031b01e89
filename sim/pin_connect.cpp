// The chip's pin connect block: which function each pin has.
#include "sim/board_impl.h"

namespace sim {

// Register offsets from the base, and the bits the model acts on, as the
// chip's register tables name them.
namespace {

enum PinSelReg : uint32_t {
    kPINSEL0 = 0x00,
    kPINSEL1 = 0x04,
    kPINSEL2 = 0x14,
};
constexpr uint32_t kGPIO1_TRACE = 0x08; // P1.16..25 to the trace port
constexpr uint32_t kGPIO1_DEBUG = 0x04; // P1.26..31 to the debug port

} // namespace

uint32_t PinConnect::read32(uint32_t offset) {
    switch (offset) {
    case kPINSEL0: return sel_[0];
    case kPINSEL1: return sel_[1];
    case kPINSEL2: return sel_[2];
    default: return unknown_read(offset);
    }
}

void PinConnect::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kPINSEL0: sel_[0] = value; break;
    case kPINSEL1: sel_[1] = value; break;
    case kPINSEL2: sel_[2] = value & (kGPIO1_TRACE | kGPIO1_DEBUG); break;
    default: unknown_write(offset, value); return;
    }
    recompute();
    b_.pins_changed();
}

void PinConnect::recompute() {
    uint32_t m = 0;
    for (unsigned pin = 0; pin < 32; pin++)
        if (function0(pin) == 0) m |= 1u << pin;
    gpio0_ = m;
    // port 1 has P1.16..P1.31 only; PINSEL2 bit 3 gives P1.16..25 to the trace
    // port, bit 2 gives P1.26..31 to the debug port
    uint32_t m1 = 0xFFFF0000u;
    if (sel_[2] & kGPIO1_TRACE) m1 &= ~0x03FF0000u;
    if (sel_[2] & kGPIO1_DEBUG) m1 &= ~0xFC000000u;
    gpio1_ = m1;
}

} // namespace sim
