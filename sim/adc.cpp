// The chip's converter ADC0.
#include "sim/board_impl.h"

#include "board/wiring.h"

namespace sim {

// Register offsets from the base, and the bits the model acts on, as the
// chip's register tables name them.
namespace {

enum AdcReg : uint32_t {
    kAD0CR = 0x00,
    kAD0GDR = 0x04,
    kAD0DR0 = 0x10, // AD0DR0..AD0DR7, 4 bytes apart
    kAD0DR7 = 0x2C,
    kADSTAT = 0x30,
};
constexpr uint32_t kCR_WRITABLE = 0x0F2FFFFF;
constexpr uint32_t kCR_SEL = 0x000000FF;
constexpr uint32_t kCR_CLKDIV_SHIFT = 8;
constexpr uint32_t kCR_BURST = 0x00010000;
constexpr uint32_t kCR_CLKS_SHIFT = 17;
constexpr uint32_t kCR_PDN = 0x00200000;
constexpr uint32_t kCR_START = 0x07000000;
constexpr uint32_t kCR_START_SHIFT = 24;
constexpr uint32_t kDR_DONE = 0x80000000;
constexpr uint32_t kDR_OVERRUN = 0x40000000;
constexpr uint32_t kDR_CHN_SHIFT = 24;
constexpr uint32_t kDR_RESULT_SHIFT = 6;

} // namespace

void Adc::reset() {
    cr_ = 0x00000001u;
    converting_ = false;
    done_at_ = 0;
    channel_ = 0;
    result_ = 0;
    gdr_ = 0;
    for (uint32_t& d : dr_) d = 0;
}

void Adc::settle() {
    if (converting_ && b_.now() >= done_at_) {
        converting_ = false;
        uint32_t was_done = dr_[channel_] & kDR_DONE;
        uint32_t v = result_word();
        dr_[channel_] = v | (was_done ? kDR_OVERRUN : 0u);
        gdr_ = v | ((gdr_ & kDR_DONE) ? kDR_OVERRUN : 0u);
    }
}

uint32_t Adc::result_word() const { return kDR_DONE | (channel_ << kDR_CHN_SHIFT) | (result_ << kDR_RESULT_SHIFT); }

uint32_t Adc::peek32(uint32_t offset) {
    // what settle() would make of a conversion whose time is up
    bool done = converting_ && b_.now() >= done_at_;
    auto settled = [&](uint32_t was) { return result_word() | ((was & kDR_DONE) ? kDR_OVERRUN : 0u); };
    if (offset == kAD0GDR) return done ? settled(gdr_) : gdr_;
    if (offset >= kAD0DR0 && offset <= kAD0DR7) {
        unsigned ch = (offset - kAD0DR0) / 4;
        return done && ch == channel_ ? settled(dr_[ch]) : dr_[ch];
    }
    if (offset == kADSTAT) {
        uint32_t s = 0;
        for (unsigned i = 0; i < 8; i++) {
            uint32_t d = peek32(kAD0DR0 + 4 * i);
            if (d & kDR_DONE) s |= 1u << i;
            if (d & kDR_OVERRUN) s |= 1u << (8 + i);
        }
        return s;
    }
    return offset == kAD0CR ? cr_ : unknown_read(offset);
}

Tick Adc::steady_until(uint32_t offset) {
    if (offset != kAD0GDR && !(offset >= kAD0DR0 && offset <= kAD0DR7)) return 0;
    return converting_ ? done_at_ : kNever;
}

uint32_t Adc::read32(uint32_t offset) {
    settle();
    switch (offset) {
    case kAD0CR: return cr_;
    case kAD0GDR: {
        uint32_t v = gdr_;
        gdr_ &= ~(kDR_DONE | kDR_OVERRUN); // reading clears DONE and OVERRUN
        return v;
    }
    case kADSTAT: {
        uint32_t s = 0;
        for (unsigned i = 0; i < 8; i++) {
            if (dr_[i] & kDR_DONE) s |= 1u << i;
            if (dr_[i] & kDR_OVERRUN) s |= 1u << (8 + i);
        }
        return s;
    }
    default:
        if (offset >= kAD0DR0 && offset <= kAD0DR7) {
            unsigned ch = (offset - kAD0DR0) / 4;
            uint32_t v = dr_[ch];
            dr_[ch] &= ~(kDR_DONE | kDR_OVERRUN);
            return v;
        }
        return unknown_read(offset);
    }
}

void Adc::write32(uint32_t offset, uint32_t value) {
    settle();
    switch (offset) {
    case kAD0CR: {
        cr_ = value & kCR_WRITABLE;
        gdr_ &= ~kDR_DONE; // writing the control register clears DONE
        if (!(cr_ & kCR_PDN)) {
            converting_ = false; // powered down
            if (cr_ & kCR_START) b_.errorf("sim: ADC0: start while powered down (AD0CR 0x%08X)", unsigned(cr_));
            return;
        }
        if (cr_ & kCR_BURST) {
            b_.errorf("sim: ADC0: burst mode is not modelled (AD0CR 0x%08X)", unsigned(cr_));
            return;
        }
        unsigned start = (cr_ & kCR_START) >> kCR_START_SHIFT;
        if (start == 0) return;
        if (start != 1) {
            b_.errorf("sim: ADC0: start on an edge (START %u) is not modelled", start);
            return;
        }
        uint32_t sel = cr_ & kCR_SEL;
        if (sel == 0) {
            b_.errorf("sim: ADC0: conversion started with no channel selected");
            return;
        }
        unsigned ch = 0;
        while (!(sel & (1u << ch))) ch++;
        unsigned clks = (cr_ >> kCR_CLKS_SHIFT) & 7; // 0: 11 clocks, 10 bits ... 7: 4 clocks, 3 bits
        unsigned clocks = 11 - clks, bits = 10 - clks;
        uint32_t value10 = 0;
        // the accelerometer's axes, through their pins in the converter function
        if (ch >= ACCEL_X_CHANNEL && ch <= ACCEL_Z_CHANNEL && b_.pin_function(adc0_pin(ch), 1)) {
            uint32_t p1 = b_.levels(1);
            value10 = b_.accel.counts(int(ch - ACCEL_X_CHANNEL), p1 & RANGE_A, p1 & RANGE_B);
        }
        result_ = (value10 >> (10 - bits)) << (10 - bits);
        channel_ = ch;
        converting_ = true;
        uint64_t div = ((cr_ >> kCR_CLKDIV_SHIFT) & 0xFF) + 1;
        done_at_ = b_.now() + ticks_for(uint64_t(clocks) * div, b_.syscon.pclk());
        return;
    }
    case kAD0GDR: read_only(offset, "AD0GDR", value); return;
    case kADSTAT: read_only(offset, "ADSTAT", value); return;
    default:
        if (offset >= kAD0DR0 && offset <= kAD0DR7) {
            read_only(offset, "AD0DRn", value);
            return;
        }
        unknown_write(offset, value);
        return;
    }
}

} // namespace sim
