// Timer 0 or 1 of the chip: a 32-bit counter (TC) that counts up once every
// PR + 1 peripheral clocks (PC counts them) while TCR bit 0 is set; TCR bit 1
// holds both at 0. Four match registers may reset the counter (MCR bit 1 of
// each) or stop it (bit 2). Match interrupts, captures, external match
// outputs and counter mode are not modelled: using them is reported.
//
// The counter is worked out from board time when it is looked at, so a
// running timer costs nothing between accesses.
#ifndef VOBO_SIM_TIMER_H
#define VOBO_SIM_TIMER_H

#include "sim/peripheral.h"

#include <cstdint>

namespace sim {

// register offsets, as the chip's manual gives them
enum TimerReg : uint32_t {
    kTIR = 0x00,
    kTTCR = 0x04,
    kTTC = 0x08,
    kTPR = 0x0C,
    kTPC = 0x10,
    kTMCR = 0x14,
    kTMR0 = 0x18, // MR1..MR3 follow, 4 bytes apart
    kTCCR = 0x28,
    kTEMR = 0x3C,
    kTCTCR = 0x70,
};
constexpr uint32_t kTCR_ENABLE = 0x1, kTCR_RESET = 0x2;
constexpr uint32_t kMCR_INTERRUPT = 0x1, kMCR_RESET = 0x2, kMCR_STOP = 0x4; // for MRn: shifted by 3n

class Timer : public Peripheral {
public:
    Timer(BoardImpl& b, const char* name) : Peripheral(b, name) { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    uint32_t peek32(uint32_t offset) override;
    Tick steady_until(uint32_t offset) override;
    // the peripheral clock is about to change: count up to now at the old one
    void clock_changing();
    // the peripheral clock the counters run on now
    void clock_changed();

private:
    bool running() const { return (tcr_ & (kTCR_ENABLE | kTCR_RESET)) == kTCR_ENABLE; }
    void settle();
    void count(uint64_t pclk_cycles);
    uint64_t cycles_since_settle() const;
    uint32_t tcr_ = 0, tc_ = 0, pr_ = 0, pc_ = 0, mcr_ = 0, mr_[4] = {};
    uint32_t pclk_ = 0;   // the clock counted at since settled_
    Tick settled_ = 0;    // board time the counters stand at
    uint64_t rem_ = 0;    // ticks counted but short of a whole peripheral clock
};

} // namespace sim

#endif
