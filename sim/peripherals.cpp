// The chip's peripherals as the firmware sees them through the bus.
#include "sim/board_impl.h"

#include "board/wiring.h"

#include <numeric>

namespace sim {

// Register offsets of each model from its base, and the bits the models act
// on, as the chip's register tables name them.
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

enum PinSelReg : uint32_t {
    kPINSEL0 = 0x00,
    kPINSEL1 = 0x04,
    kPINSEL2 = 0x14,
};
constexpr uint32_t kGPIO1_TRACE = 0x08; // P1.16..25 to the trace port
constexpr uint32_t kGPIO1_DEBUG = 0x04; // P1.26..31 to the debug port

// the two ports are 0x10 apart
enum GpioReg : uint32_t {
    kIOPIN = 0x00,
    kIOSET = 0x04,
    kIODIR = 0x08,
    kIOCLR = 0x0C,
    kIO_PORT_STRIDE = 0x10,
    kIO_END = 0x20,
};

enum UartReg : uint32_t {
    kRBR = 0x00, // read, DLAB 0
    kTHR = 0x00, // write, DLAB 0
    kDLL = 0x00, // DLAB 1
    kDLM = 0x04, // DLAB 1
    kIER = 0x04, // DLAB 0
    kIIR = 0x08, // read
    kFCR = 0x08, // write
    kLCR = 0x0C,
    kMCR = 0x10, // UART1 only
    kLSR = 0x14,
    kMSR = 0x18, // UART1 only
    kSCR = 0x1C,
    kFDR = 0x28,
    kTER = 0x30,
};
constexpr uint32_t kLCR_DLAB = 0x80;
constexpr uint32_t kFCR_FIFO_ON = 0x01;
constexpr uint32_t kFCR_RX_RESET = 0x02;
constexpr uint32_t kFCR_TX_RESET = 0x04;
constexpr uint32_t kIER_MASK = 0x307;
constexpr uint32_t kIER_RBR = 0x01;
constexpr uint32_t kIIR_NONE_PENDING = 0x01;
constexpr uint32_t kIIR_RDA = 0x04;
constexpr uint32_t kIIR_FIFOS_ON = 0xC0;
constexpr uint32_t kLSR_RDR = 0x01;
constexpr uint32_t kLSR_OE = 0x02;
constexpr uint32_t kLSR_PE = 0x04;
constexpr uint32_t kLSR_FE = 0x08;
constexpr uint32_t kLSR_BI = 0x10;
constexpr uint32_t kLSR_THRE = 0x20;
constexpr uint32_t kLSR_TEMT = 0x40;
constexpr uint32_t kLSR_RXFE = 0x80;
constexpr uint32_t kTER_TXEN = 0x80;

enum SpiReg : uint32_t {
    kS0SPCR = 0x00,
    kS0SPSR = 0x04,
    kS0SPDR = 0x08,
    kS0SPCCR = 0x0C,
    kS0SPINT = 0x1C,
};
constexpr uint32_t kSPCR_WRITABLE = 0xFC;
constexpr uint32_t kSPCR_CPHA = 0x08;
constexpr uint32_t kSPCR_CPOL = 0x10;
constexpr uint32_t kSPCR_MSTR = 0x20;
constexpr uint32_t kSPCR_LSBF = 0x40;
constexpr uint32_t kSPCR_SPIE = 0x80;
constexpr uint32_t kSPSR_WCOL = 0x40;
constexpr uint32_t kSPSR_SPIF = 0x80;
constexpr uint32_t kSPINT_FLAG = 0x01;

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

// ---- common -------------------------------------------------------------------------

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

// ---- system control -------------------------------------------------------------------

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

// ---- pin connect block ------------------------------------------------------------------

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

// ---- GPIO -------------------------------------------------------------------------------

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

// ---- UART ---------------------------------------------------------------------------------

void Uart::reset() {
    dll_ = 1;
    dlm_ = 0;
    lcr_ = 0;
    scr_ = 0;
    mcr_ = 0;
    fdr_ = 0x10;
    ter_ = 0x80;
    ier_ = 0;
    fcr_trigger_ = 0;
    fifo_on_ = false;
    tx_head_ = tx_count_ = 0;
    tsr_busy_ = false;
    tsr_on_pin_ = false;
    rx_head_ = rx_count_ = 0;
    overrun_ = false;
    last_rbr_ = 0;
}

BitRate Uart::rate() const {
    uint32_t pclk = b_.syscon.pclk();
    if (divisor() == rate_key_dl_ && fdr_ == rate_key_fdr_ && pclk == rate_key_pclk_) return rate_;
    rate_key_dl_ = divisor();
    rate_key_fdr_ = fdr_;
    rate_key_pclk_ = pclk;
    // bit time = 16 x divisor x (MulVal + DivAddVal) / MulVal peripheral clocks
    uint64_t mul = fdr_ >> 4, add = fdr_ & 15;
    if (mul == 0) mul = 1;
    if (add == 0) mul = 1; // fractional divider bypassed
    uint64_t num = 16ull * divisor() * (mul + add) * kTicksPerSecond;
    uint64_t den = mul * pclk;
    uint64_t g = std::gcd(num, den);
    rate_ = BitRate{num / g, den / g};
    return rate_;
}

void Uart::push_rx(const RxChar& c) {
    if (rx_count_ >= capacity()) {
        overrun_ = true; // the new character is lost, the FIFO keeps its contents
        return;
    }
    uint8_t flags = 0;
    if (c.parity_error) flags |= kLSR_PE;
    if (c.framing_error) flags |= kLSR_FE;
    if (c.break_seen) flags |= kLSR_BI;
    rx_[(rx_head_ + rx_count_) % 16] = RxEntry{c.byte, flags};
    rx_count_++;
    update_irq();
}

void Uart::update_irq() {
    if (index_ != 1) return;
    bool level = rx_irq();
    b_.vic.set_line(VIC_SOURCE_UART1, level);
    // below the trigger again: the receiver watches the wire for the next one
    if (!level && rx_irq_enabled()) b_.wake(b_.now());
}

void Uart::before_rx_access() {
    if (index_ == 0) b_.poll_console();
    else b_.uart1_rx_sync();
}

void Uart::start_tx(Tick at) {
    if (!(ter_ & kTER_TXEN)) return;
    tsr_byte_ = tx_[tx_head_];
    tx_head_ = (tx_head_ + 1) % 16;
    tx_count_--;
    Frame f = make_frame(at, rate(), format(), tsr_byte_);
    tsr_busy_ = true;
    tsr_end_ = f.end;
    // the byte reaches the wire only through the TxD pin function
    tsr_on_pin_ = b_.pin_function(index_ == 0 ? UART0_TXD_PIN : UART1_TXD_PIN, 1);
    b_.wake(tsr_end_);
    if (index_ == 1 && tsr_on_pin_) b_.uart1_frame_out(f);
}

void Uart::run(Tick at) {
    tsr_busy_ = false;
    if (index_ == 0 && tsr_on_pin_ && b_.console) b_.console->output(tsr_byte_);
    if (tx_count_ > 0) start_tx(at);
}

uint32_t Uart::read32(uint32_t offset) {
    bool dlab = lcr_ & kLCR_DLAB;
    switch (offset) {
    case kRBR: {
        if (dlab) return dll_;
        before_rx_access();
        if (rx_count_ > 0) {
            last_rbr_ = rx_[rx_head_].byte;
            rx_head_ = (rx_head_ + 1) % 16;
            rx_count_--;
            update_irq();
        }
        return last_rbr_;
    }
    case kDLM: return dlab ? dlm_ : ier_;
    case kIIR:
        if (index_ == 1) b_.uart1_rx_sync();
        return (rx_irq() ? kIIR_RDA : kIIR_NONE_PENDING) | (fifo_on_ ? kIIR_FIFOS_ON : 0u);
    case kLCR: return lcr_;
    case kMCR:
        if (index_ == 1) return mcr_;
        return unknown_read(offset);
    case kLSR: {
        before_rx_access();
        uint32_t v = lsr();
        if (rx_count_ > 0) rx_[rx_head_].flags = 0; // reported once, like the chip's error bits
        overrun_ = false;
        return v;
    }
    case kMSR:
        if (index_ == 1) return 0; // modem lines are not wired on this board
        return unknown_read(offset);
    case kSCR: return scr_;
    case kFDR: return fdr_;
    case kTER: return ter_;
    default: return unknown_read(offset);
    }
}

uint32_t Uart::lsr() const {
    uint32_t v = overrun_ ? kLSR_OE : 0u;
    if (rx_count_ > 0) v |= kLSR_RDR | rx_[rx_head_].flags;
    for (unsigned i = 0; i < rx_count_; i++)
        if (rx_[(rx_head_ + i) % 16].flags) v |= kLSR_RXFE;
    if (tx_count_ == 0) v |= kLSR_THRE;
    if (tx_count_ == 0 && !tsr_busy_) v |= kLSR_TEMT;
    return v;
}

uint32_t Uart::peek32(uint32_t offset) {
    switch (offset) {
    case kRBR: return (lcr_ & kLCR_DLAB) ? dll_ : rx_count_ > 0 ? rx_[rx_head_].byte : last_rbr_;
    case kLSR: return lsr(); // the far ends are not asked, the error bits stay
    default: return read32(offset);
    }
}

Tick Uart::steady_until(uint32_t offset) {
    if (offset != kLSR) return 0;
    // the read just made cleared the error bits; what changes LSR now is the
    // transmitter (a timed event) and the receiver's far end
    if (index_ == 1) return b_.uart1_rx_idle() ? kNever : 0;
    bool asks_console = rx_count_ == 0 && b_.console && !b_.end_of_input.ended() && b_.pin_function(1, 1);
    return asks_console ? b_.console->quiet_until(b_.now()) : kNever;
}

void Uart::write32(uint32_t offset, uint32_t value) {
    bool dlab = lcr_ & kLCR_DLAB;
    switch (offset) {
    case kTHR:
        if (dlab) {
            if (index_ == 1) b_.uart1_rx_sync();
            dll_ = uint8_t(value);
            return;
        }
        if (tx_count_ >= capacity()) return; // the chip drops a byte written to a full FIFO
        tx_[(tx_head_ + tx_count_) % 16] = uint8_t(value);
        tx_count_++;
        if (!tsr_busy_) start_tx(b_.now());
        return;
    case kIER:
        if (dlab) {
            if (index_ == 1) b_.uart1_rx_sync();
            dlm_ = uint8_t(value);
            return;
        }
        if (index_ == 1) b_.uart1_rx_sync();
        ier_ = value & kIER_MASK;
        // only UART1's receive-data interrupt is modelled, without the
        // character time-out: a FIFO trigger above 1 would strand characters
        if (ier_ & ~(index_ == 1 ? kIER_RBR : 0u))
            b_.errorf("sim: %s: interrupts other than UART1's receive data are not modelled (IER 0x%03X)", name_,
                      unsigned(ier_));
        else if (rx_irq_enabled() && rx_trigger() > 1)
            b_.errorf("sim: %s: the character time-out interrupt is not modelled: use the FIFO trigger level 1 "
                      "with the receive interrupt", name_);
        update_irq();
        if (rx_irq_enabled()) b_.wake(b_.now());
        return;
    case kFCR: {
        bool on = value & kFCR_FIFO_ON;
        if (index_ == 1) b_.uart1_rx_sync();
        if (on != fifo_on_ || (value & kFCR_RX_RESET)) {
            rx_head_ = rx_count_ = 0;
        }
        fcr_trigger_ = uint8_t(value >> 6 & 3u);
        if (on != fifo_on_ || (value & kFCR_TX_RESET)) {
            tx_head_ = tx_count_ = 0;
        }
        fifo_on_ = on;
        if (rx_irq_enabled() && rx_trigger() > 1)
            b_.errorf("sim: %s: the character time-out interrupt is not modelled: use the FIFO trigger level 1 "
                      "with the receive interrupt", name_);
        update_irq();
        return;
    }
    case kLCR:
        if (index_ == 1) b_.uart1_rx_sync();
        lcr_ = uint8_t(value);
        return;
    case kMCR:
        if (index_ == 1) {
            mcr_ = uint8_t(value);
            return;
        }
        unknown_write(offset, value);
        return;
    case kLSR: read_only(offset, "LSR", value); return;
    case kMSR:
        if (index_ == 1) {
            read_only(offset, "MSR", value);
            return;
        }
        unknown_write(offset, value);
        return;
    case kSCR: scr_ = uint8_t(value); return;
    case kFDR:
        if (index_ == 1) b_.uart1_rx_sync();
        fdr_ = uint8_t(value);
        return;
    case kTER:
        ter_ = uint8_t(value & kTER_TXEN);
        if ((ter_ & kTER_TXEN) && !tsr_busy_ && tx_count_ > 0) start_tx(b_.now());
        return;
    default: unknown_write(offset, value); return;
    }
}

// ---- SPI0 ----------------------------------------------------------------------------------

void Spi::reset() {
    spcr_ = 0;
    spccr_ = 0;
    spint_ = 0;
    busy_ = false;
    end_ = 0;
    spif_ = wcol_ = seen_ = false;
    rx_ = pending_rx_ = 0;
    last_mosi_bit_ = last_miso_bit_ = true;
}

void Spi::settle() {
    if (busy_ && b_.now() >= end_) {
        busy_ = false;
        spif_ = true;
        rx_ = pending_rx_;
        if (spcr_ & kSPCR_SPIE) spint_ |= kSPINT_FLAG;
    }
}

void Spi::data_access() {
    // the status read that saw SPIF, then this access, clears it
    if (seen_) {
        spif_ = false;
        wcol_ = false;
    }
    seen_ = false;
}

static uint8_t reverse_bits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

uint8_t Spi::exchange(uint8_t out) {
    b_.card.stats().spi_bytes++;
    // the card sees the clock and data only through the SPI pin functions
    bool wired = b_.pin_function(SPI_SCK_PIN, 1) && b_.pin_function(SPI_MISO_PIN, 1) && b_.pin_function(SPI_MOSI_PIN, 1);
    if (!wired || !b_.card_present) return 0xFF;
    bool lsb_first = spcr_ & kSPCR_LSBF;
    uint8_t wire_out = lsb_first ? reverse_bits(out) : out; // what goes on MOSI, first bit first
    bool cpha = spcr_ & kSPCR_CPHA, cpol = spcr_ & kSPCR_CPOL;
    if (cpha != cpol) {
        // modes 1 and 2 sample on the edge the card shifts on: every bit one late
        uint8_t shifted = uint8_t(wire_out >> 1 | (last_mosi_bit_ ? 0x80 : 0));
        last_mosi_bit_ = wire_out & 1;
        wire_out = shifted;
    }
    uint32_t div = spccr_ < 8 ? 8 : spccr_;
    uint8_t in = b_.card.exchange(wire_out, b_.syscon.pclk() / div);
    if (cpha != cpol) {
        uint8_t shifted = uint8_t(in >> 1 | (last_miso_bit_ ? 0x80 : 0));
        last_miso_bit_ = in & 1;
        in = shifted;
    }
    return lsb_first ? reverse_bits(in) : in;
}

uint32_t Spi::read32(uint32_t offset) {
    settle();
    switch (offset) {
    case kS0SPCR: return spcr_;
    case kS0SPSR: {
        uint32_t s = (spif_ ? kSPSR_SPIF : 0u) | (wcol_ ? kSPSR_WCOL : 0u);
        seen_ = spif_ || wcol_;
        return s;
    }
    case kS0SPDR:
        data_access();
        return rx_;
    case kS0SPCCR: return spccr_;
    case kS0SPINT: return spint_;
    default: return unknown_read(offset);
    }
}

uint32_t Spi::peek32(uint32_t offset) {
    bool done = busy_ && b_.now() >= end_; // what settle() would make of it
    switch (offset) {
    case kS0SPSR: return (spif_ || done ? kSPSR_SPIF : 0u) | (wcol_ ? kSPSR_WCOL : 0u);
    case kS0SPDR: return done ? pending_rx_ : rx_;
    case kS0SPINT: return spint_ | (done && (spcr_ & kSPCR_SPIE) ? kSPINT_FLAG : 0u);
    case kS0SPCR: return spcr_;
    case kS0SPCCR: return spccr_;
    default: return unknown_read(offset);
    }
}

Tick Spi::steady_until(uint32_t offset) {
    if (offset != kS0SPSR) return 0;
    return busy_ ? end_ : kNever;
}

void Spi::write32(uint32_t offset, uint32_t value) {
    settle();
    switch (offset) {
    case kS0SPCR:
        spcr_ = value & kSPCR_WRITABLE;
        if (spcr_ & kSPCR_SPIE) b_.errorf("sim: SPI0: interrupts are not modelled (S0SPCR 0x%02X)", unsigned(spcr_));
        return;
    case kS0SPSR: read_only(offset, "S0SPSR", value); return;
    case kS0SPDR: {
        data_access();
        if (busy_) {
            wcol_ = true;
            return;
        }
        if (!(spcr_ & kSPCR_MSTR)) {
            b_.errorf("sim: SPI0: S0SPDR written in slave mode; nothing on this board drives the clock");
            return;
        }
        uint32_t div = spccr_ < 8 ? 8 : spccr_;
        pending_rx_ = exchange(uint8_t(value));
        busy_ = true;
        end_ = b_.now() + ticks_for(8ull * div, b_.syscon.pclk());
        return;
    }
    case kS0SPCCR:
        spccr_ = value & 0xFF;
        if (spccr_ < 8 || (spccr_ & 1))
            b_.errorf("sim: SPI0: S0SPCCR %u: the master clock needs an even divider of at least 8", unsigned(spccr_));
        return;
    case kS0SPINT:
        if (value & kSPINT_FLAG) spint_ = 0;
        return;
    default: unknown_write(offset, value); return;
    }
}

// ---- ADC0 -------------------------------------------------------------------------------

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

// ---- VIC ------------------------------------------------------------------------------------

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
