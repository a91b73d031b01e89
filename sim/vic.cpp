// The chip's vectored interrupt controller.
#include "sim/board_impl.h"

namespace sim {

// Register offsets from the base, and the bits the model acts on, as the
// chip's register tables name them.
namespace {

enum VicReg : uint32_t {
    kVICIRQStatus = 0x000,
    kVICFIQStatus = 0x004,
    kVICRawIntr = 0x008,
    kVICIntSelect = 0x00C,
    kVICIntEnable = 0x010,
    kVICIntEnClr = 0x014,
    kVICSoftInt = 0x018,
    kVICSoftIntClr = 0x01C,
    kVICProtection = 0x020,
    kVICVectAddr = 0x030,
    kVICDefVectAddr = 0x034,
    kVICVectAddr0 = 0x100, // 16 slots, 4 bytes apart
    kVICVectAddr15_END = 0x140,
    kVICVectCntl0 = 0x200,
    kVICVectCntl15_END = 0x240,
};
constexpr uint32_t kCNTL_ENABLE = 0x20;
constexpr uint32_t kCNTL_SOURCE = 0x1F;
constexpr uint32_t kCNTL_WRITABLE = 0x3F;

} // namespace

void Vic::reset() {
    lines_ = soft_ = enable_ = select_ = protection_ = 0;
    for (unsigned i = 0; i < 16; i++) vect_addr_[i] = vect_cntl_[i] = 0;
    def_vect_ = 0;
    depth_ = 0;
    current_vect_ = 0;
}

unsigned Vic::pending_priority() const {
    uint32_t pending = irq_status();
    if (!pending) return 17;
    for (unsigned slot = 0; slot < 16; slot++) {
        uint32_t c = vect_cntl_[slot];
        if ((c & kCNTL_ENABLE) && (pending & (1u << (c & kCNTL_SOURCE)))) return slot;
    }
    return 16;
}

bool Vic::irq_pending() const {
    unsigned p = pending_priority();
    if (p == 17) return false;
    // while a handler runs, only a higher priority gets through
    return depth_ == 0 || p < in_service_[depth_ - 1];
}

uint32_t Vic::peek32(uint32_t offset) {
    if (offset != kVICVectAddr) return read32(offset);
    // the vector a read would give, without taking the interrupt into service
    unsigned p = pending_priority();
    if (p == 17) return depth_ > 0 ? current_vect_ : def_vect_;
    if (depth_ > 0 && p >= in_service_[depth_ - 1]) return current_vect_;
    return p < 16 ? vect_addr_[p] : def_vect_;
}

uint32_t Vic::read32(uint32_t offset) {
    switch (offset) {
    case kVICIRQStatus: return irq_status();
    case kVICFIQStatus: return fiq_status();
    case kVICRawIntr: return raw();
    case kVICIntSelect: return select_;
    case kVICIntEnable: return enable_;
    case kVICIntEnClr: return write_only(offset, "VICIntEnClr");
    case kVICSoftInt: return soft_;
    case kVICSoftIntClr: return write_only(offset, "VICSoftIntClr");
    case kVICProtection: return protection_;
    case kVICVectAddr: {
        unsigned p = pending_priority();
        if (p == 17) return depth_ > 0 ? current_vect_ : def_vect_;
        if (depth_ > 0 && p >= in_service_[depth_ - 1]) return current_vect_;
        current_vect_ = p < 16 ? vect_addr_[p] : def_vect_;
        if (depth_ < 18) in_service_[depth_++] = p;
        return current_vect_;
    }
    case kVICDefVectAddr: return def_vect_;
    default:
        if (offset >= kVICVectAddr0 && offset < kVICVectAddr15_END) return vect_addr_[(offset - kVICVectAddr0) / 4];
        if (offset >= kVICVectCntl0 && offset < kVICVectCntl15_END) return vect_cntl_[(offset - kVICVectCntl0) / 4];
        return unknown_read(offset);
    }
}

void Vic::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kVICIRQStatus: read_only(offset, "VICIRQStatus", value); return;
    case kVICFIQStatus: read_only(offset, "VICFIQStatus", value); return;
    case kVICRawIntr: read_only(offset, "VICRawIntr", value); return;
    case kVICIntSelect: select_ = value; return;
    case kVICIntEnable: enable_ |= value; return;
    case kVICIntEnClr: enable_ &= ~value; return;
    case kVICSoftInt: soft_ |= value; return;
    case kVICSoftIntClr: soft_ &= ~value; return;
    case kVICProtection: protection_ = value & 1; return;
    case kVICVectAddr: // end of interrupt: the priority logic lets the next one in
        if (depth_ > 0) depth_--;
        return;
    case kVICDefVectAddr: def_vect_ = value; return;
    default:
        if (offset >= kVICVectAddr0 && offset < kVICVectAddr15_END) {
            vect_addr_[(offset - kVICVectAddr0) / 4] = value;
            return;
        }
        if (offset >= kVICVectCntl0 && offset < kVICVectCntl15_END) {
            vect_cntl_[(offset - kVICVectCntl0) / 4] = value & kCNTL_WRITABLE;
            return;
        }
        unknown_write(offset, value);
        return;
    }
}

} // namespace sim
