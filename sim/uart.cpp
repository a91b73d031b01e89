// The chip's UART0 and UART1.
#include "sim/board_impl.h"

#include "board/wiring.h"

#include <numeric>

namespace sim {

// Register offsets from the base, and the bits the model acts on, as the
// chip's register tables name them.
namespace {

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

} // namespace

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
    // a frame's span divides: worked out once a rate and format
    BitRate r = rate();
    if (r.num != span_rate_.num || r.den != span_rate_.den || lcr_ != span_lcr_) {
        span_rate_ = r;
        span_lcr_ = lcr_;
        span_ = bit_offset(r, format().length());
    }
    Frame f = make_frame(at, r, format(), tsr_byte_, span_);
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

} // namespace sim
