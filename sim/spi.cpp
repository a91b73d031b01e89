// The chip's SPI0, the SD card's port.
#include "sim/board_impl.h"

#include "board/wiring.h"

namespace sim {

// Register offsets from the base, and the bits the model acts on, as the
// chip's register tables name them.
namespace {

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

} // namespace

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

} // namespace sim
