// The chip's peripherals as the firmware sees them through the bus.
#include "sim/board_impl.h"

#include <numeric>

namespace sim {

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
    case 0x000: return mamcr_;
    case 0x004: return mamtim_;
    case 0x080: return pllcon_;
    case 0x084: return pllcfg_;
    case 0x088: {
        uint32_t s = (pllcfg_eff_ & 0x7F) | (pllcon_eff_ & 3) << 8;
        if (locked_) s |= 0x400;
        return s;
    }
    case 0x08C: return write_only(offset, "PLLFEED");
    case 0x100: return vpbdiv_;
    default: return unknown_read(offset);
    }
}

void SysCon::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x000: mamcr_ = value & 3; return;
    case 0x004: mamtim_ = value & 7; return;
    case 0x080: pllcon_ = value & 3; return;
    case 0x084: pllcfg_ = value & 0x7F; return;
    case 0x088: read_only(offset, "PLLSTAT", value); return;
    case 0x08C:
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
    case 0x100:
        if ((value & 3) != 3) { // 3 is reserved and leaves the divider alone
            vpbdiv_ = value & 3;
            update_clocks();
        }
        return;
    default: unknown_write(offset, value); return;
    }
}

void SysCon::feed() {
    bool was_enabled = pllcon_eff_ & 1;
    bool cfg_changed = pllcfg_ != pllcfg_eff_;
    pllcon_eff_ = pllcon_;
    pllcfg_eff_ = pllcfg_;
    if (!(pllcon_eff_ & 1)) {
        locked_ = lock_pending_ = false;
    } else if (!was_enabled || cfg_changed) {
        unsigned m = (pllcfg_eff_ & 0x1F) + 1, p = 1u << ((pllcfg_eff_ >> 5) & 3);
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
    if ((pllcon_eff_ & 3) == 3 && locked_) cclk = kCrystalHz * ((pllcfg_eff_ & 0x1F) + 1);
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
    case 0x00: return sel_[0];
    case 0x04: return sel_[1];
    case 0x14: return sel_[2];
    default: return unknown_read(offset);
    }
}

void PinConnect::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x00: sel_[0] = value; break;
    case 0x04: sel_[1] = value; break;
    case 0x14: sel_[2] = value & 0x0C; break;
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
    if (sel_[2] & 0x08) m1 &= ~0x03FF0000u;
    if (sel_[2] & 0x04) m1 &= ~0xFC000000u;
    gpio1_ = m1;
}

// ---- GPIO -------------------------------------------------------------------------------

uint32_t Gpio::read32(uint32_t offset) {
    int port = offset >= 0x10 ? 1 : 0;
    switch (offset) {
    case 0x00:
    case 0x10: return b_.levels(port);
    case 0x04:
    case 0x14: return latch_[port];
    case 0x08:
    case 0x18: return dir_[port];
    case 0x0C: return write_only(offset, "IO0CLR");
    case 0x1C: return write_only(offset, "IO1CLR");
    default: return unknown_read(offset);
    }
}

void Gpio::write32(uint32_t offset, uint32_t value) {
    int port = offset >= 0x10 ? 1 : 0;
    uint32_t exists = port ? 0xFFFF0000u : 0xFFFFFFFFu;
    value &= exists;
    switch (offset) {
    case 0x00:
    case 0x10: latch_[port] = value; break; // writing IOPIN sets the latch directly
    case 0x04:
    case 0x14: latch_[port] |= value; break;
    case 0x08:
    case 0x18: dir_[port] = value; break;
    case 0x0C:
    case 0x1C: latch_[port] &= ~value; break;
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
    if (c.parity_error) flags |= 0x04;
    if (c.framing_error) flags |= 0x08;
    if (c.break_seen) flags |= 0x10;
    rx_[(rx_head_ + rx_count_) % 16] = RxEntry{c.byte, flags};
    rx_count_++;
}

void Uart::before_rx_access() {
    if (index_ == 0) b_.poll_console();
    else b_.uart1_rx_sync();
}

void Uart::start_tx(Tick at) {
    if (!(ter_ & 0x80)) return;
    tsr_byte_ = tx_[tx_head_];
    tx_head_ = (tx_head_ + 1) % 16;
    tx_count_--;
    Frame f = make_frame(at, rate(), format(), tsr_byte_);
    tsr_busy_ = true;
    tsr_end_ = f.end;
    // the byte reaches the wire only through the TxD pin function
    tsr_on_pin_ = b_.pin_function(index_ == 0 ? 0 : 8, 1);
    b_.wake(tsr_end_);
    if (index_ == 1 && tsr_on_pin_) b_.uart1_frame_out(f);
}

void Uart::run(Tick at) {
    tsr_busy_ = false;
    if (index_ == 0 && tsr_on_pin_ && b_.console) b_.console->output(tsr_byte_);
    if (tx_count_ > 0) start_tx(at);
}

uint32_t Uart::read32(uint32_t offset) {
    bool dlab = lcr_ & 0x80;
    switch (offset) {
    case 0x00: {
        if (dlab) return dll_;
        before_rx_access();
        if (rx_count_ > 0) {
            last_rbr_ = rx_[rx_head_].byte;
            rx_head_ = (rx_head_ + 1) % 16;
            rx_count_--;
        }
        return last_rbr_;
    }
    case 0x04: return dlab ? dlm_ : ier_;
    case 0x08: return 0x01u | (fifo_on_ ? 0xC0u : 0u); // nothing pending
    case 0x0C: return lcr_;
    case 0x10:
        if (index_ == 1) return mcr_;
        return unknown_read(offset);
    case 0x14: {
        before_rx_access();
        uint32_t v = lsr();
        if (rx_count_ > 0) rx_[rx_head_].flags = 0; // reported once, like the chip's error bits
        overrun_ = false;
        return v;
    }
    case 0x18:
        if (index_ == 1) return 0; // modem lines are not wired on this board
        return unknown_read(offset);
    case 0x1C: return scr_;
    case 0x28: return fdr_;
    case 0x30: return ter_;
    default: return unknown_read(offset);
    }
}

uint32_t Uart::lsr() const {
    uint32_t v = overrun_ ? 0x02u : 0u;
    if (rx_count_ > 0) v |= 0x01 | rx_[rx_head_].flags;
    for (unsigned i = 0; i < rx_count_; i++)
        if (rx_[(rx_head_ + i) % 16].flags) v |= 0x80;
    if (tx_count_ == 0) v |= 0x20;
    if (tx_count_ == 0 && !tsr_busy_) v |= 0x40;
    return v;
}

uint32_t Uart::peek32(uint32_t offset) {
    switch (offset) {
    case 0x00: return (lcr_ & 0x80) ? dll_ : rx_count_ > 0 ? rx_[rx_head_].byte : last_rbr_;
    case 0x14: return lsr(); // the far ends are not asked, the error bits stay
    default: return read32(offset);
    }
}

Tick Uart::steady_until(uint32_t offset) {
    if (offset != 0x14) return 0;
    // the read just made cleared the error bits; what changes LSR now is the
    // transmitter (a timed event) and the receiver's far end
    if (index_ == 1) return b_.uart1_rx_idle() ? kNever : 0;
    bool asks_console = rx_count_ == 0 && b_.console && !b_.end_of_input.ended() && b_.pin_function(1, 1);
    return asks_console ? b_.console->quiet_until(b_.now()) : kNever;
}

void Uart::write32(uint32_t offset, uint32_t value) {
    bool dlab = lcr_ & 0x80;
    switch (offset) {
    case 0x00:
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
    case 0x04:
        if (dlab) {
            if (index_ == 1) b_.uart1_rx_sync();
            dlm_ = uint8_t(value);
            return;
        }
        ier_ = value & 0x307;
        if (ier_) b_.errorf("sim: %s: interrupts are not modelled (IER 0x%03X)", name_, unsigned(ier_));
        return;
    case 0x08: {
        bool on = value & 1;
        if (on != fifo_on_ || (value & 2)) {
            rx_head_ = rx_count_ = 0;
        }
        if (on != fifo_on_ || (value & 4)) {
            tx_head_ = tx_count_ = 0;
        }
        fifo_on_ = on;
        return;
    }
    case 0x0C:
        if (index_ == 1) b_.uart1_rx_sync();
        lcr_ = uint8_t(value);
        return;
    case 0x10:
        if (index_ == 1) {
            mcr_ = uint8_t(value);
            return;
        }
        unknown_write(offset, value);
        return;
    case 0x14: read_only(offset, "LSR", value); return;
    case 0x18:
        if (index_ == 1) {
            read_only(offset, "MSR", value);
            return;
        }
        unknown_write(offset, value);
        return;
    case 0x1C: scr_ = uint8_t(value); return;
    case 0x28:
        if (index_ == 1) b_.uart1_rx_sync();
        fdr_ = uint8_t(value);
        return;
    case 0x30:
        ter_ = uint8_t(value & 0x80);
        if ((ter_ & 0x80) && !tsr_busy_ && tx_count_ > 0) start_tx(b_.now());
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
        if (spcr_ & 0x80) spint_ |= 1;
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
    bool wired = b_.pin_function(4, 1) && b_.pin_function(5, 1) && b_.pin_function(6, 1);
    if (!wired || !b_.card_present) return 0xFF;
    bool lsb_first = spcr_ & 0x40;
    uint8_t wire_out = lsb_first ? reverse_bits(out) : out; // what goes on MOSI, first bit first
    bool cpha = spcr_ & 0x08, cpol = spcr_ & 0x10;
    if (cpha != cpol) {
        // modes 1 and 2 sample on the edge the card shifts on: every bit one late
        uint8_t shifted = uint8_t(wire_out >> 1 | (last_mosi_bit_ ? 0x80 : 0));
        last_mosi_bit_ = wire_out & 1;
        wire_out = shifted;
    }
    uint8_t in = b_.card.exchange(wire_out);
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
    case 0x00: return spcr_;
    case 0x04: {
        uint32_t s = (spif_ ? 0x80u : 0u) | (wcol_ ? 0x40u : 0u);
        seen_ = spif_ || wcol_;
        return s;
    }
    case 0x08:
        data_access();
        return rx_;
    case 0x0C: return spccr_;
    case 0x1C: return spint_;
    default: return unknown_read(offset);
    }
}

uint32_t Spi::peek32(uint32_t offset) {
    bool done = busy_ && b_.now() >= end_; // what settle() would make of it
    switch (offset) {
    case 0x04: return (spif_ || done ? 0x80u : 0u) | (wcol_ ? 0x40u : 0u);
    case 0x08: return done ? pending_rx_ : rx_;
    case 0x1C: return spint_ | (done && (spcr_ & 0x80) ? 1u : 0u);
    case 0x00: return spcr_;
    case 0x0C: return spccr_;
    default: return unknown_read(offset);
    }
}

Tick Spi::steady_until(uint32_t offset) {
    if (offset != 0x04) return 0;
    return busy_ ? end_ : kNever;
}

void Spi::write32(uint32_t offset, uint32_t value) {
    settle();
    switch (offset) {
    case 0x00:
        spcr_ = value & 0xFC;
        if (spcr_ & 0x80) b_.errorf("sim: SPI0: interrupts are not modelled (S0SPCR 0x%02X)", unsigned(spcr_));
        return;
    case 0x04: read_only(offset, "S0SPSR", value); return;
    case 0x08: {
        data_access();
        if (busy_) {
            wcol_ = true;
            return;
        }
        if (!(spcr_ & 0x20)) {
            b_.errorf("sim: SPI0: S0SPDR written in slave mode; nothing on this board drives the clock");
            return;
        }
        uint32_t div = spccr_ < 8 ? 8 : spccr_;
        pending_rx_ = exchange(uint8_t(value));
        busy_ = true;
        end_ = b_.now() + ticks_for(8ull * div, b_.syscon.pclk());
        return;
    }
    case 0x0C:
        spccr_ = value & 0xFF;
        if (spccr_ < 8 || (spccr_ & 1))
            b_.errorf("sim: SPI0: S0SPCCR %u: the master clock needs an even divider of at least 8", unsigned(spccr_));
        return;
    case 0x1C:
        if (value & 1) spint_ = 0;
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
        uint32_t was_done = dr_[channel_] & 0x80000000u;
        uint32_t v = result_word();
        dr_[channel_] = v | (was_done ? 0x40000000u : 0);
        gdr_ = v | ((gdr_ & 0x80000000u) ? 0x40000000u : 0);
    }
}

uint32_t Adc::peek32(uint32_t offset) {
    // what settle() would make of a conversion whose time is up
    bool done = converting_ && b_.now() >= done_at_;
    auto settled = [&](uint32_t was) { return result_word() | ((was & 0x80000000u) ? 0x40000000u : 0); };
    if (offset == 0x04) return done ? settled(gdr_) : gdr_;
    if (offset >= 0x10 && offset <= 0x2C) {
        unsigned ch = (offset - 0x10) / 4;
        return done && ch == channel_ ? settled(dr_[ch]) : dr_[ch];
    }
    if (offset == 0x30) {
        uint32_t s = 0;
        for (unsigned i = 0; i < 8; i++) {
            uint32_t d = peek32(0x10 + 4 * i);
            if (d & 0x80000000u) s |= 1u << i;
            if (d & 0x40000000u) s |= 1u << (8 + i);
        }
        return s;
    }
    return offset == 0x00 ? cr_ : unknown_read(offset);
}

Tick Adc::steady_until(uint32_t offset) {
    if (offset != 0x04 && !(offset >= 0x10 && offset <= 0x2C)) return 0;
    return converting_ ? done_at_ : kNever;
}

uint32_t Adc::read32(uint32_t offset) {
    settle();
    switch (offset) {
    case 0x00: return cr_;
    case 0x04: {
        uint32_t v = gdr_;
        gdr_ &= ~0xC0000000u; // reading clears DONE and OVERRUN
        return v;
    }
    case 0x30: { // ADSTAT
        uint32_t s = 0;
        for (unsigned i = 0; i < 8; i++) {
            if (dr_[i] & 0x80000000u) s |= 1u << i;
            if (dr_[i] & 0x40000000u) s |= 1u << (8 + i);
        }
        return s;
    }
    default:
        if (offset >= 0x10 && offset <= 0x2C) {
            unsigned ch = (offset - 0x10) / 4;
            uint32_t v = dr_[ch];
            dr_[ch] &= ~0xC0000000u;
            return v;
        }
        return unknown_read(offset);
    }
}

void Adc::write32(uint32_t offset, uint32_t value) {
    settle();
    switch (offset) {
    case 0x00: {
        cr_ = value & 0x0F2FFFFFu;
        gdr_ &= ~0x80000000u; // writing the control register clears DONE
        if (!(cr_ & 0x00200000u)) {
            converting_ = false; // powered down
            if (cr_ & 0x07000000u) b_.errorf("sim: ADC0: start while powered down (AD0CR 0x%08X)", unsigned(cr_));
            return;
        }
        if (cr_ & 0x00010000u) {
            b_.errorf("sim: ADC0: burst mode is not modelled (AD0CR 0x%08X)", unsigned(cr_));
            return;
        }
        unsigned start = (cr_ >> 24) & 7;
        if (start == 0) return;
        if (start != 1) {
            b_.errorf("sim: ADC0: start on an edge (START %u) is not modelled", start);
            return;
        }
        uint32_t sel = cr_ & 0xFF;
        if (sel == 0) {
            b_.errorf("sim: ADC0: conversion started with no channel selected");
            return;
        }
        unsigned ch = 0;
        while (!(sel & (1u << ch))) ch++;
        unsigned clks = (cr_ >> 17) & 7; // 0: 11 clocks, 10 bits ... 7: 4 clocks, 3 bits
        unsigned clocks = 11 - clks, bits = 10 - clks;
        uint32_t value10 = 0;
        // AD0.1..AD0.3 are the accelerometer, through P0.28..P0.30 in their converter function
        if (ch >= 1 && ch <= 3 && b_.pin_function(27 + ch, 1)) {
            uint32_t p1 = b_.levels(1);
            value10 = b_.accel.counts(int(ch - 1), p1 & (1u << 16), p1 & (1u << 17));
        }
        result_ = (value10 >> (10 - bits)) << (10 - bits);
        channel_ = ch;
        converting_ = true;
        uint64_t div = ((cr_ >> 8) & 0xFF) + 1;
        done_at_ = b_.now() + ticks_for(uint64_t(clocks) * div, b_.syscon.pclk());
        return;
    }
    case 0x04: read_only(offset, "AD0GDR", value); return;
    case 0x30: read_only(offset, "ADSTAT", value); return;
    default:
        if (offset >= 0x10 && offset <= 0x2C) {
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
        if ((c & 0x20) && (pending & (1u << (c & 31)))) return slot;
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
    if (offset != 0x030) return read32(offset);
    // the vector a read would give, without taking the interrupt into service
    unsigned p = pending_priority();
    if (p == 17) return depth_ > 0 ? current_vect_ : def_vect_;
    if (depth_ > 0 && p >= in_service_[depth_ - 1]) return current_vect_;
    return p < 16 ? vect_addr_[p] : def_vect_;
}

uint32_t Vic::read32(uint32_t offset) {
    switch (offset) {
    case 0x000: return irq_status();
    case 0x004: return fiq_status();
    case 0x008: return raw();
    case 0x00C: return select_;
    case 0x010: return enable_;
    case 0x014: return write_only(offset, "VICIntEnClr");
    case 0x018: return soft_;
    case 0x01C: return write_only(offset, "VICSoftIntClr");
    case 0x020: return protection_;
    case 0x030: {
        unsigned p = pending_priority();
        if (p == 17) return depth_ > 0 ? current_vect_ : def_vect_;
        if (depth_ > 0 && p >= in_service_[depth_ - 1]) return current_vect_;
        current_vect_ = p < 16 ? vect_addr_[p] : def_vect_;
        if (depth_ < 18) in_service_[depth_++] = p;
        return current_vect_;
    }
    case 0x034: return def_vect_;
    default:
        if (offset >= 0x100 && offset < 0x140) return vect_addr_[(offset - 0x100) / 4];
        if (offset >= 0x200 && offset < 0x240) return vect_cntl_[(offset - 0x200) / 4];
        return unknown_read(offset);
    }
}

void Vic::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x000: read_only(offset, "VICIRQStatus", value); return;
    case 0x004: read_only(offset, "VICFIQStatus", value); return;
    case 0x008: read_only(offset, "VICRawIntr", value); return;
    case 0x00C: select_ = value; return;
    case 0x010: enable_ |= value; return;
    case 0x014: enable_ &= ~value; return;
    case 0x018: soft_ |= value; return;
    case 0x01C: soft_ &= ~value; return;
    case 0x020: protection_ = value & 1; return;
    case 0x030: // end of interrupt: the priority logic lets the next one in
        if (depth_ > 0) depth_--;
        return;
    case 0x034: def_vect_ = value; return;
    default:
        if (offset >= 0x100 && offset < 0x140) {
            vect_addr_[(offset - 0x100) / 4] = value;
            return;
        }
        if (offset >= 0x200 && offset < 0x240) {
            vect_cntl_[(offset - 0x200) / 4] = value & 0x3F;
            return;
        }
        unknown_write(offset, value);
        return;
    }
}

} // namespace sim
