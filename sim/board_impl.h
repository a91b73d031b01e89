// Inside the board model: the bus, the chip's peripheral models and the
// devices on the board. Tests reach these through Board::impl().
#ifndef VOBO_SIM_BOARD_IMPL_H
#define VOBO_SIM_BOARD_IMPL_H

#include "board/wiring.h"
#include "sim/board.h"
#include "sim/sd_card.h"
#include "sim/peripheral.h"
#include "sim/serial_line.h"
#include "sim/timer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

class BoardImpl;
class ImageMedium;

// Processor ticks for `cycles` of a clock of `hz` (whole ticks, rounded down).
inline Tick ticks_for(uint64_t cycles, uint32_t hz) { return cycles * kTicksPerSecond / hz; }

// ---- system control: memory accelerator, PLL, peripheral clock ----------------
class SysCon final : public Peripheral, public Timed {
public:
    static constexpr uint32_t kCrystalHz = 12000000;
    static constexpr Tick kLockTicks = 24000; // 100 us

    explicit SysCon(BoardImpl& b) : Peripheral(b, "system control") { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    Tick due() const override { return lock_pending_ ? lock_at_ : kNever; }
    void run(Tick at) override;
    Tick steady_until(uint32_t) override { return kNever; }

    uint32_t cclk() const { return cclk_; }
    uint32_t pclk() const { return pclk_; }
    bool locked() const { return locked_; }
    uint32_t mamcr() const { return mamcr_; }

private:
    void feed();
    void update_clocks();
    uint32_t mamcr_ = 0, mamtim_ = 7, pllcon_ = 0, pllcfg_ = 0, vpbdiv_ = 0;
    uint32_t pllcon_eff_ = 0, pllcfg_eff_ = 0;
    bool locked_ = false;
    bool lock_pending_ = false;
    Tick lock_at_ = 0;
    bool feed_aa_ = false;
    uint64_t feed_aa_seq_ = 0;
    uint32_t cclk_ = kCrystalHz, pclk_ = kCrystalHz / 4;
};

// ---- pin connect block -----------------------------------------------------------
class PinConnect : public Peripheral {
public:
    explicit PinConnect(BoardImpl& b) : Peripheral(b, "pin connect") { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override { sel_[0] = sel_[1] = sel_[2] = 0; recompute(); }
    Tick steady_until(uint32_t) override { return kNever; }
    // function 0..3 of P0.pin
    unsigned function0(unsigned pin) const {
        return (sel_[pin / 16] >> (2 * (pin % 16))) & 3u;
    }
    uint32_t gpio_mask0() const { return gpio0_; }
    uint32_t gpio_mask1() const { return gpio1_; }
    uint32_t sel(int i) const { return sel_[i]; }

private:
    void recompute();
    uint32_t sel_[3] = {};
    uint32_t gpio0_ = ~0u, gpio1_ = ~0u;
};

// ---- GPIO ports 0 and 1 -------------------------------------------------------------
class Gpio : public Peripheral {
public:
    explicit Gpio(BoardImpl& b) : Peripheral(b, "GPIO") { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override { dir_[0] = dir_[1] = latch_[0] = latch_[1] = 0; }
    Tick steady_until(uint32_t) override { return kNever; }
    uint32_t dir(int port) const { return dir_[port]; }
    uint32_t latch(int port) const { return latch_[port]; }

private:
    uint32_t dir_[2] = {}, latch_[2] = {};
};

// interrupt sources of the VIC that the model drives
constexpr int VIC_SOURCE_UART1 = 7;

// ---- UART0 / UART1 ----------------------------------------------------------------
class Uart final : public Peripheral, public Timed {
public:
    Uart(BoardImpl& b, int index) : Peripheral(b, index == 0 ? "UART0" : "UART1"), index_(index) { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    Tick due() const override { return tsr_busy_ ? tsr_end_ : kNever; }
    void run(Tick at) override;
    uint32_t peek32(uint32_t offset) override;
    Tick steady_until(uint32_t offset) override;

    BitRate rate() const;
    FrameFormat format() const { return format_from_lcr(lcr_); }
    uint32_t divisor() const { return (uint32_t(dlm_) << 8 | dll_) ? (uint32_t(dlm_) << 8 | dll_) : 1u; }
    uint32_t lcr() const { return lcr_; }
    bool fifo_on() const { return fifo_on_; }
    bool tx_idle() const { return tx_count_ == 0 && !tsr_busy_; }
    unsigned rx_count() const { return rx_count_; }
    // a character the receiver has taken in
    void push_rx(const RxChar& c);
    // Receive interrupt (UART1 only): enabled in IER, and the FIFO holds
    // its trigger level. Drives the VIC's UART1 line.
    bool rx_irq_enabled() const { return index_ == 1 && (ier_ & 1u); }
    bool rx_irq() const { return rx_irq_enabled() && rx_count_ >= rx_trigger(); }

private:
    void start_tx(Tick at);
    void before_rx_access();
    uint32_t lsr() const; // as a read now gives it
    unsigned capacity() const { return fifo_on_ ? 16u : 1u; }
    unsigned rx_trigger() const { return fifo_on_ ? kTriggerLevels[fcr_trigger_] : 1u; }
    void update_irq();
    static constexpr unsigned kTriggerLevels[4] = {1, 4, 8, 14};
    uint8_t fcr_trigger_ = 0;
    int index_;
    uint8_t dll_ = 1, dlm_ = 0, lcr_ = 0, scr_ = 0, mcr_ = 0, fdr_ = 0x10, ter_ = 0x80;
    uint32_t ier_ = 0;
    bool fifo_on_ = false;
    uint8_t tx_[16] = {};
    unsigned tx_head_ = 0, tx_count_ = 0;
    bool tsr_busy_ = false;
    bool tsr_on_pin_ = false;
    Tick tsr_end_ = 0;
    uint8_t tsr_byte_ = 0;
    struct RxEntry {
        uint8_t byte;
        uint8_t flags; // LSR bits 2..4 for this character
    };
    RxEntry rx_[16] = {};
    unsigned rx_head_ = 0, rx_count_ = 0;
    bool overrun_ = false;
    uint8_t last_rbr_ = 0;
    // rate() for the divisor, fractional divider and clock it was worked out for
    mutable uint32_t rate_key_dl_ = 0, rate_key_pclk_ = 0;
    mutable uint8_t rate_key_fdr_ = 0;
    mutable BitRate rate_;
    // the span of a frame at span_rate_ in the format of span_lcr_
    BitRate span_rate_{0, 0};
    uint8_t span_lcr_ = 0;
    Tick span_ = 0;
};

// ---- SPI0 -------------------------------------------------------------------------
class Spi : public Peripheral {
public:
    explicit Spi(BoardImpl& b) : Peripheral(b, "SPI0") { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    uint32_t peek32(uint32_t offset) override;
    Tick steady_until(uint32_t offset) override;
    uint32_t clock_divider() const { return spccr_; }

private:
    void settle(); // a transfer whose time is up is complete
    void data_access();
    uint8_t exchange(uint8_t out);
    uint32_t spcr_ = 0, spccr_ = 0, spint_ = 0;
    bool busy_ = false;
    Tick end_ = 0;
    bool spif_ = false, wcol_ = false, seen_ = false;
    uint8_t rx_ = 0, pending_rx_ = 0;
    bool last_mosi_bit_ = true, last_miso_bit_ = true;
};

// ---- ADC0 ---------------------------------------------------------------------------
class Adc : public Peripheral {
public:
    explicit Adc(BoardImpl& b) : Peripheral(b, "ADC0") { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    uint32_t peek32(uint32_t offset) override;
    Tick steady_until(uint32_t offset) override;

private:
    void settle();
    uint32_t result_word() const; // DONE, channel and value of the conversion
    uint32_t cr_ = 0x00000001u;
    bool converting_ = false;
    Tick done_at_ = 0;
    unsigned channel_ = 0;
    uint32_t result_ = 0;
    uint32_t gdr_ = 0;
    uint32_t dr_[8] = {};
};

// ---- vectored interrupt controller -------------------------------------------------------
class Vic : public Peripheral {
public:
    explicit Vic(BoardImpl& b) : Peripheral(b, "VIC") { reset(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    void set_line(int source, bool level) {
        if (level) lines_ |= 1u << source;
        else lines_ &= ~(1u << source);
    }
    uint32_t raw() const { return lines_ | soft_; }
    uint32_t irq_status() const { return raw() & enable_ & ~select_; }
    uint32_t fiq_status() const { return raw() & enable_ & select_; }
    bool irq_pending() const;
    uint32_t peek32(uint32_t offset) override;

private:
    // priority of the highest pending IRQ: slot 0..15, 16 for non-vectored, 17 none
    unsigned pending_priority() const;
    uint32_t lines_ = 0, soft_ = 0, enable_ = 0, select_ = 0, protection_ = 0;
    uint32_t vect_addr_[16] = {}, vect_cntl_[16] = {}, def_vect_ = 0;
    uint32_t in_service_[18] = {}; // stack of priorities being served
    unsigned depth_ = 0;
    uint32_t current_vect_ = 0;
};

// ---- devices on UART1's multiplexer ------------------------------------------------------
class SerialDevice : public Timed {
public:
    SerialDevice(BoardImpl& b, int channel, BitRate rate, bool listens)
        : b_(b), channel_(channel), rate_(rate), listens_(listens) {}
    Tick due() const override;
    void run(Tick at) override;
    void send(const std::string& bytes);
    void send(const std::vector<uint8_t>& bytes);
    // a frame UART1 put on the wire while this device was selected
    void receive_frame(const Frame& f);
    virtual void reset();
    int channel() const { return channel_; }

protected:
    virtual void on_char(const RxChar&) {}
    virtual BitRate tx_rate() const { return rate_; }
    void drop_output() { txq_.clear(); }
    BoardImpl& b_;
    int channel_;
    BitRate rate_;
    bool listens_;
    std::deque<uint8_t> txq_;
    Tick next_tx_ = 0;
    Tick line_free_ = 0;
    Line rx_line_;
    Receiver rx_;
    Tick rx_due_ = kNever;
};

class Gps final : public SerialDevice {
public:
    static constexpr Tick kStartDelay = kTicksPerSecond; // first sentences 1 s after power-up
    Gps(BoardImpl& b) : SerialDevice(b, MUX_GPS, bit_rate_from_baud(4800), false) {}
    void set_power(bool on, Tick at);
    bool powered() const { return powered_; }
    void reset() override;
    // the burst for one second of board time; without a fix: status V, fix 0, no position
    static std::string sentences(uint64_t seconds, const GpsConfig& config = GpsConfig(), bool fix = true);
    static std::string sentences(uint64_t seconds, bool fix) { return sentences(seconds, GpsConfig(), fix); }
    void set_fix(bool fix) { fix_ = fix; }
    bool fix() const { return fix_; }
    void set_config(const GpsConfig& c);
    GpsConfig config;

    // the link's dues and the next burst's
    Tick due() const override;
    void run(Tick at) override;

private:
    Tick timer_due() const { return powered_ ? next_burst_ : kNever; }
    void on_timer(Tick at);

    bool powered_ = false;
    bool fix_ = true; // the sky, not the module: a reset keeps it
    Tick next_burst_ = kNever;
    std::vector<GpsBurst> replay_; // of config.replay
    size_t replay_next_ = 0;
    Tick replay_start_ = 0;
};

class CellModule final : public SerialDevice {
public:
    CellModule(BoardImpl& b) : SerialDevice(b, MUX_CELL, bit_rate_from_baud(115200), true) {}
    void power_key(bool high);
    bool on() const { return on_; }
    void reset() override;
    std::string answer(const std::string& line); // response to one command line (no echo)

protected:
    void on_char(const RxChar& c) override;

private:
    bool on_ = false;
    bool key_high_ = false;
    bool echo_ = true;
    std::string line_;
};

// Bluetooth and auxiliary ports: silent unless a test feeds them.
class PortDevice final : public SerialDevice {
public:
    PortDevice(BoardImpl& b, int channel) : SerialDevice(b, channel, bit_rate_from_baud(115200), false) {}
    void set_baud(uint32_t baud) { baud_ = baud; }

protected:
    BitRate tx_rate() const override;

private:
    uint32_t baud_ = 0; // 0: whatever UART1 runs at
};

// ---- the three-axis accelerometer on AD0.1..AD0.3 --------------------------------------
struct Accelerometer {
    static constexpr double kSupplyMv = 3300.0;
    double g[3] = {0.0, 0.0, 1.0};
    // sensitivity in mV/g for the range the two select lines pick
    static double sensitivity_mv(bool range_a, bool range_b);
    static double range_g(bool range_a, bool range_b);
    // the 10-bit converter value of an axis
    uint32_t counts(int axis, bool range_a, bool range_b) const;
};

// ---- UART1's receiver as an interrupt source --------------------------------------------
// The receiver decodes the wire when the firmware looks at it; with the
// receive interrupt enabled it must also look by itself, at the end of each
// frame on the wire, so that the interrupt comes when the character does.
class Uart1RxWatch final : public Timed {
public:
    explicit Uart1RxWatch(BoardImpl& b) : b_(b) {}
    Tick due() const override;
    void run(Tick at) override;
    void reset() { until_ = 0; }

private:
    Tick frames_due() const; // the receive interrupt is on and not asserted
    BoardImpl& b_;
    Tick until_ = 0; // decoded up to here
};

// ---- run control -----------------------------------------------------------------------
class EndOfInput final : public Timed {
public:
    explicit EndOfInput(BoardImpl& b) : b_(b) {}
    void seen(Tick at);
    bool ended() const { return at_ != kNever; }
    Tick due() const override;
    void run(Tick at) override;
    void reset() { at_ = kNever; check_ = 0; done_ = false; }

private:
    BoardImpl& b_;
    Tick at_ = kNever;
    Tick check_ = 0;
    bool done_ = false;
};

class TimeLimit final : public Timed {
public:
    explicit TimeLimit(BoardImpl& b) : b_(b) {}
    Tick due() const override;
    void run(Tick at) override;
    bool fired = false;

private:
    BoardImpl& b_;
};

class Pacer final : public Timed {
public:
    static constexpr Tick kStep = kTicksPerSecond / 1000;
    explicit Pacer(BoardImpl& b) : b_(b) {}
    Tick due() const override;
    void run(Tick at) override;
    void reset() { started_ = false; next_ = 0; }

private:
    BoardImpl& b_;
    bool started_ = false;
    Tick next_ = 0;
    Tick start_tick_ = 0;
    std::chrono::steady_clock::time_point start_wall_;
};

// A front end's one-shot timer (Board::set_alarm).
class Alarm final : public Timed {
public:
    explicit Alarm(BoardImpl& b) : b_(b) {}
    void set(Tick at, std::function<void(Tick)> hook);
    Tick due() const override;
    void run(Tick at) override;

private:
    BoardImpl& b_;
    Tick at_ = kNever;
    std::function<void(Tick)> hook_;
};

// ---- the board -----------------------------------------------------------------------
struct BusEntry {
    uint32_t base;
    uint32_t size;
    Peripheral* model;
};

class BoardImpl {
public:
    BoardImpl(Board& owner, const BoardOptions& options);
    ~BoardImpl();

    // time
    void advance_ticks(Tick t) {
        now_ += t;
        if (now_ >= next_due_) service();
    }
    void advance_cycles(uint64_t cycles);
    void wake(Tick t) {
        if (t < next_due_) next_due_ = t;
        if (t < woken_) woken_ = t;
    }
    Tick now() const { return now_; }

    // the bus
    uint32_t read32(uint32_t addr);
    void write32(uint32_t addr, uint32_t value);
    uint64_t access_seq() const { return access_seq_; }
    // a debugger's read: no side effect, no error, no time
    bool peek32(uint32_t addr, uint32_t* value);
    Tick steady_until(uint32_t addr);
    bool uart1_rx_idle() const { return uart1_rx_line_.empty(); }

    // errors and halting
    void error(const std::string& what);
    void errorf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void halt(int code, const std::string& why);

    // pins
    void pins_changed();
    uint32_t levels(int port) const { return levels_[port]; }
    bool pin_function(unsigned p0_pin, unsigned function) const { return pinsel.function0(p0_pin) == function; }
    unsigned mux_channel() const { return mux_; }

    // the UART1 wire
    void uart1_frame_out(const Frame& f);             // UART1 started sending a frame
    void device_frame_out(int channel, const Frame& f); // a device started sending one
    void uart1_rx_sync();                             // decode what has arrived so far
    void uart1_rx_sync(Tick upto);
    const Line& uart1_rx_line() const { return uart1_rx_line_; }
    void poll_console();

    void reset();
    void clocks_changed();

    Board& owner;
    BoardOptions options;

    SysCon syscon;
    PinConnect pinsel;
    Gpio gpio;
    Uart uart0;
    Uart uart1;
    Spi spi;
    Adc adc;
    Vic vic;
    Timer timer0;
    Timer timer1;

    SdCard card;
    bool card_present = true;
    ImageMedium* card_image = nullptr;     // the card's medium when it is an image file
    std::function<std::string()> card_gate; // "" lets the card in
    std::string card_refusal;
    Accelerometer accel;
    Gps gps;
    CellModule cell;
    PortDevice bluetooth;
    PortDevice aux;
    SerialDevice* devices[4];

    Uart1RxWatch uart1_watch;
    EndOfInput end_of_input;
    TimeLimit time_limit;
    Pacer pacer;
    Alarm alarm;

    ConsoleHost* console = nullptr;
    std::vector<WireByte> wire;
    std::vector<PinEvent> pin_history;
    std::function<void(const PinEvent&)> pin_hook;
    std::function<void(const WireByte&)> uart1_hook;

    std::vector<std::string> errors;
    uint64_t error_count = 0;
    std::function<void(const std::string&)> error_hook;
    std::function<void(int, const std::string&)> halt_hook;
    bool halted = false;
    int halt_code = 0;
    std::string halt_reason;

    std::vector<BusEntry> map; // what the bus decodes
    bool host_takes_irqs = false; // the host build's firmware installed a handler

private:
    void service();
    Peripheral* decode(uint32_t addr, uint32_t& offset) const {
        if (addr - 0xE0000000u < 0x00200000u) {
            Peripheral* p = apb_[(addr - 0xE0000000u) >> 14];
            offset = addr & 0x3FFFu;
            return p;
        }
        if (addr >= 0xFFFFF000u) {
            offset = addr - 0xFFFFF000u;
            return &const_cast<BoardImpl*>(this)->vic;
        }
        return nullptr;
    }
    Tick now_ = 0;
    Tick next_due_ = 0;
    Tick woken_ = kNever; // the soonest wake() during a run of service()
    uint64_t access_seq_ = 0;
    bool peeking_ = false;
    uint64_t cycle_rem_ = 0;
    uint32_t ticks_per_cycle_ = 20; // 0 when the clock does not divide 240 MHz
    Peripheral* apb_[128] = {};
    static constexpr unsigned kTimed = 12;
    Timed* timed_[kTimed] = {}; // what service() runs, in its order
    uint32_t levels_[2] = {};
    unsigned mux_ = 0;
    Receiver uart1_rx_;
    Line uart1_rx_line_;
};

// The dues the board scans at every event, defined here so that its scan
// calls them directly.
inline Tick SerialDevice::due() const {
    Tick d = txq_.empty() ? kNever : next_tx_;
    return rx_due_ < d ? rx_due_ : d;
}
inline Tick Gps::due() const {
    Tick d = SerialDevice::due(), t = timer_due();
    return t < d ? t : d;
}
inline Tick Uart1RxWatch::due() const {
    const Uart& u = b_.uart1;
    if (!u.rx_irq_enabled() || u.rx_irq()) return kNever;
    return frames_due();
}
inline Tick EndOfInput::due() const { return (at_ == kNever || done_ || b_.halted) ? kNever : check_; }
inline Tick TimeLimit::due() const { return (b_.options.max_time && !fired && !b_.halted) ? b_.options.max_time : kNever; }
inline Tick Pacer::due() const { return b_.options.realtime ? next_ : kNever; }
inline Tick Alarm::due() const { return b_.halted ? kNever : at_; }

} // namespace sim

#endif
