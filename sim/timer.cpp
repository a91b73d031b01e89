#include "sim/timer.h"
#include "sim/board_impl.h"

namespace sim {

void Timer::reset() {
    tcr_ = tc_ = pr_ = pc_ = mcr_ = 0;
    for (uint32_t& m : mr_) m = 0;
    pclk_ = b_.syscon.pclk();
    settled_ = b_.now();
    rem_ = 0;
}

uint64_t Timer::cycles_since_settle() const {
    unsigned __int128 t = (unsigned __int128)(b_.now() - settled_) + rem_;
    return uint64_t(t * pclk_ / kTicksPerSecond);
}

// `cycles` peripheral clocks of a running timer
void Timer::count(uint64_t cycles) {
    uint64_t period = uint64_t(pr_) + 1;
    uint64_t total = uint64_t(pc_) + cycles;
    pc_ = uint32_t(total % period);
    uint64_t steps = total / period;
    while (steps > 0) {
        // the first match ahead that resets or stops the counter
        int first = -1;
        uint64_t dist = 0;
        for (int n = 0; n < 4; n++) {
            if (!(mcr_ >> (3 * n) & (kMCR_RESET | kMCR_STOP))) continue;
            uint64_t d = uint32_t(mr_[n] - tc_);
            if (first < 0 || d < dist) first = n, dist = d;
        }
        if (first < 0 || steps < dist) {
            tc_ = uint32_t(tc_ + steps);
            return;
        }
        tc_ = mr_[first];
        steps -= dist;
        if (mcr_ >> (3 * first) & kMCR_STOP) {
            tcr_ &= ~kTCR_ENABLE;
            pc_ = 0;
            return;
        }
        // reset on match: the count after the match is 0, then round again
        if (steps == 0) return;
        steps -= 1;
        tc_ = 0;
        uint64_t round = uint64_t(mr_[first]) + 1;
        if (mr_[first] != 0 && steps >= round) steps %= round;
        else if (mr_[first] == 0) steps = 0;
    }
}

void Timer::settle() {
    Tick now = b_.now();
    if (running() && pclk_) {
        unsigned __int128 t = (unsigned __int128)(now - settled_) * pclk_ + (unsigned __int128)rem_ * pclk_;
        uint64_t cycles = uint64_t(t / kTicksPerSecond);
        // keep the part of a clock already elapsed, in ticks
        uint64_t used = uint64_t((unsigned __int128)cycles * kTicksPerSecond / pclk_);
        rem_ = (now - settled_) + rem_ - used;
        count(cycles);
    } else {
        rem_ = 0;
    }
    settled_ = now;
}

void Timer::clock_changing() { settle(); }

void Timer::clock_changed() {
    settle();
    pclk_ = b_.syscon.pclk();
    rem_ = 0;
}

uint32_t Timer::read32(uint32_t offset) {
    settle();
    return peek32(offset);
}

uint32_t Timer::peek32(uint32_t offset) {
    // peeks see the counters as a read would
    uint32_t tc = tc_, pc = pc_, tcr = tcr_;
    if (running() && pclk_) {
        Timer copy = *this;
        copy.count(cycles_since_settle());
        tc = copy.tc_, pc = copy.pc_, tcr = copy.tcr_;
    }
    switch (offset) {
    case kTIR: return 0;
    case kTTCR: return tcr;
    case kTTC: return tc;
    case kTPR: return pr_;
    case kTPC: return pc;
    case kTMCR: return mcr_;
    case kTMR0:
    case kTMR0 + 4:
    case kTMR0 + 8:
    case kTMR0 + 12: return mr_[(offset - kTMR0) / 4];
    case kTCTCR: return 0;
    default: return unknown_read(offset);
    }
}

Tick Timer::steady_until(uint32_t offset) {
    if (offset != kTTC && offset != kTPC && offset != kTTCR) return 0;
    if (!running() || !pclk_) return kNever;
    // the next prescaler step: PC changes every clock, TC every PR + 1
    uint64_t clocks = offset == kTTC ? uint64_t(pr_) + 1 - pc_ : 1;
    if (offset == kTTCR) { // changes only at a stopping match
        bool stops = false;
        for (int n = 0; n < 4; n++) stops = stops || (mcr_ >> (3 * n) & kMCR_STOP);
        if (!stops) return kNever;
        return 0;
    }
    uint64_t ticks = (clocks * kTicksPerSecond + pclk_ - 1) / pclk_;
    return b_.now() + (ticks > rem_ ? ticks - rem_ : 0);
}

void Timer::write32(uint32_t offset, uint32_t value) {
    settle();
    switch (offset) {
    case kTIR:
        return; // no match interrupts: nothing to clear
    case kTTCR:
        tcr_ = value & (kTCR_ENABLE | kTCR_RESET);
        if (tcr_ & kTCR_RESET) tc_ = pc_ = 0;
        rem_ = 0;
        return;
    case kTTC: tc_ = value; return;
    case kTPR: pr_ = value; return;
    case kTPC: pc_ = value; return;
    case kTMCR:
        mcr_ = value & 0xFFF;
        if (mcr_ & (kMCR_INTERRUPT | kMCR_INTERRUPT << 3 | kMCR_INTERRUPT << 6 | kMCR_INTERRUPT << 9))
            b_.errorf("sim: %s: match interrupts are not modelled (MCR 0x%03X)", name_, unsigned(mcr_));
        return;
    case kTMR0:
    case kTMR0 + 4:
    case kTMR0 + 8:
    case kTMR0 + 12: mr_[(offset - kTMR0) / 4] = value; return;
    case kTCTCR:
        if (value & 3) b_.errorf("sim: %s: counter mode is not modelled (CTCR 0x%02X)", name_, unsigned(value));
        return;
    default: unknown_write(offset, value); return;
    }
}

} // namespace sim
