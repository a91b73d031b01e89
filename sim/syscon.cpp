// The chip's system control block: memory accelerator, PLL and peripheral clock divider.
#include "sim/board_impl.h"

namespace sim {

// Register offsets from the base, and the bits the model acts on, as the
// chip's register tables name them.
namespace {

enum SysConReg : uint32_t {
    kMAMCR = 0x000,
    kMAMTIM = 0x004,
    kPLLCON = 0x080,
    kPLLCFG = 0x084,
    kPLLSTAT = 0x088,
    kPLLFEED = 0x08C,
    kVPBDIV = 0x100,
};
constexpr uint32_t kPLLE = 0x01;        // PLLCON: enable
constexpr uint32_t kPLLC = 0x02;        // PLLCON: connect
constexpr uint32_t kMSEL = 0x1F;        // PLLCFG: multiplier - 1
constexpr uint32_t kPSEL_SHIFT = 5;     // PLLCFG: divider code
constexpr uint32_t kPLOCK = 0x400;      // PLLSTAT
constexpr uint32_t kPLLSTAT_CON_SHIFT = 8;

} // namespace

void SysCon::reset() {
    mamcr_ = 0;
    mamtim_ = 7;
    pllcon_ = pllcfg_ = vpbdiv_ = 0;
    pllcon_eff_ = pllcfg_eff_ = 0;
    locked_ = lock_pending_ = false;
    lock_at_ = 0;
    feed_aa_ = false;
    cclk_ = kCrystalHz;
    pclk_ = kCrystalHz / 4;
}

uint32_t SysCon::read32(uint32_t offset) {
    switch (offset) {
    case kMAMCR: return mamcr_;
    case kMAMTIM: return mamtim_;
    case kPLLCON: return pllcon_;
    case kPLLCFG: return pllcfg_;
    case kPLLSTAT: {
        // the configuration and control in effect, and the lock
        uint32_t s = (pllcfg_eff_ & 0x7F) | (pllcon_eff_ & (kPLLE | kPLLC)) << kPLLSTAT_CON_SHIFT;
        if (locked_) s |= kPLOCK;
        return s;
    }
    case kPLLFEED: return write_only(offset, "PLLFEED");
    case kVPBDIV: return vpbdiv_;
    default: return unknown_read(offset);
    }
}

void SysCon::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kMAMCR: mamcr_ = value & 3; return;
    case kMAMTIM: mamtim_ = value & 7; return;
    case kPLLCON: pllcon_ = value & (kPLLE | kPLLC); return;
    case kPLLCFG: pllcfg_ = value & 0x7F; return;
    case kPLLSTAT: read_only(offset, "PLLSTAT", value); return;
    case kPLLFEED:
        // 0xAA then 0x55 on consecutive bus cycles; anything else starts over
        if (value == 0xAA) {
            feed_aa_ = true;
            feed_aa_seq_ = b_.access_seq();
        } else if (value == 0x55 && feed_aa_ && b_.access_seq() == feed_aa_seq_ + 1) {
            feed_aa_ = false;
            feed();
        } else {
            feed_aa_ = false;
        }
        return;
    case kVPBDIV:
        if ((value & 3) != 3) { // 3 is reserved and leaves the divider alone
            vpbdiv_ = value & 3;
            update_clocks();
        }
        return;
    default: unknown_write(offset, value); return;
    }
}

void SysCon::feed() {
    bool was_enabled = pllcon_eff_ & kPLLE;
    bool cfg_changed = pllcfg_ != pllcfg_eff_;
    pllcon_eff_ = pllcon_;
    pllcfg_eff_ = pllcfg_;
    if (!(pllcon_eff_ & kPLLE)) {
        locked_ = lock_pending_ = false;
    } else if (!was_enabled || cfg_changed) {
        unsigned m = (pllcfg_eff_ & kMSEL) + 1, p = 1u << ((pllcfg_eff_ >> kPSEL_SHIFT) & 3);
        uint64_t fcco = uint64_t(kCrystalHz) * m * 2 * p;
        if (fcco < 156000000ull || fcco > 320000000ull)
            b_.errorf("sim: PLL: oscillator at %llu Hz, outside 156..320 MHz (PLLCFG 0x%02X)",
                      (unsigned long long)fcco, unsigned(pllcfg_eff_));
        if (uint64_t(kCrystalHz) * m > 60000000ull)
            b_.errorf("sim: PLL: processor clock %llu Hz above 60 MHz", (unsigned long long)(uint64_t(kCrystalHz) * m));
        locked_ = false;
        lock_pending_ = true;
        lock_at_ = b_.now() + kLockTicks;
        b_.wake(lock_at_);
    }
    update_clocks();
}

void SysCon::run(Tick) {
    lock_pending_ = false;
    locked_ = true;
    update_clocks();
}

void SysCon::update_clocks() {
    uint32_t cclk = kCrystalHz;
    // connected only while enabled, connected and locked
    if ((pllcon_eff_ & (kPLLE | kPLLC)) == (kPLLE | kPLLC) && locked_) cclk = kCrystalHz * ((pllcfg_eff_ & kMSEL) + 1);
    static const uint32_t div[3] = {4, 1, 2};
    uint32_t pclk = cclk / div[vpbdiv_ & 3];
    if (cclk != cclk_ || pclk != pclk_) {
        cclk_ = cclk;
        pclk_ = pclk;
        b_.clocks_changed();
    }
}

} // namespace sim
