// The board: bus decoding, time, pins and the wiring between the chip's
// peripherals and the devices on the board.
#include "sim/board.h"
#include "sim/board_impl.h"
#include "sim/card_image.h"

#include "board/lpc214x.h"
#include "board/wiring.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

static constexpr size_t kMaxRecordedErrors = 10000;

BoardImpl::BoardImpl(Board& o, const BoardOptions& opt)
    : owner(o), options(opt), syscon(*this), pinsel(*this), gpio(*this), uart0(*this, 0), uart1(*this, 1),
      spi(*this), adc(*this), vic(*this), timer0(*this, "TIMER0"), timer1(*this, "TIMER1"), card([this](const std::string& e) { error(e); }, [this] { return now_; }), gps(*this), cell(*this),
      bluetooth(*this, MUX_BLUETOOTH), aux(*this, MUX_AUX), uart1_watch(*this), end_of_input(*this), time_limit(*this),
      pacer(*this), alarm(*this) {
    devices[MUX_GPS] = &gps;
    devices[MUX_CELL] = &cell;
    devices[MUX_BLUETOOTH] = &bluetooth;
    devices[MUX_AUX] = &aux;

    map = {
        {0xE0004000u, 0x4000u, &timer0}, {0xE0008000u, 0x4000u, &timer1},
        {0xE000C000u, 0x4000u, &uart0}, {0xE0010000u, 0x4000u, &uart1}, {0xE0020000u, 0x4000u, &spi},
        {0xE0028000u, 0x4000u, &gpio},  {0xE002C000u, 0x4000u, &pinsel}, {0xE0034000u, 0x4000u, &adc},
        {0xE01FC000u, 0x4000u, &syscon}, {0xFFFFF000u, 0x1000u, &vic},
    };
    for (const BusEntry& e : map)
        if (e.base - 0xE0000000u < 0x00200000u)
            for (uint32_t a = e.base; a < e.base + e.size; a += 0x4000u) apb_[(a - 0xE0000000u) >> 14] = e.model;

    // devices first, run control last: at equal ticks a byte leaves the
    // transmitter before the end of input looks at it
    Timed* t[kTimed] = {&syscon,      &uart0,        &uart1,      &gps,   &cell, &bluetooth,
                        &aux,         &uart1_watch,  &end_of_input, &time_limit, &pacer, &alarm};
    for (unsigned i = 0; i < kTimed; i++) timed_[i] = t[i];

    std::string why;
    std::unique_ptr<CardMedium> medium;
    if (options.card_image.empty()) {
        medium = make_ram_medium(options.card_bytes, &why);
    } else {
        std::unique_ptr<ImageMedium> file = open_image_medium(options.card_image, options.card_bytes, &why);
        card_image = file.get();
        medium = std::move(file);
    }
    if (!medium) {
        error(why);
    } else if (!card.attach(std::move(medium), options.card_kind, &why)) {
        error("sim: " + (options.card_image.empty() ? std::string("RAM card") : "card image " + options.card_image) +
              ": " + why);
    }
    if (!card.has_medium()) card_image = nullptr;
    card_present = options.card_present && card.has_medium();
    // the image is others' while the socket is empty
    if (card_image && !card_present) card_image->release();

    clocks_changed();
    pins_changed();
    pin_history.clear();
}

BoardImpl::~BoardImpl() = default;

// ---- time ---------------------------------------------------------------------------

void BoardImpl::advance_cycles(uint64_t cycles) {
    if (ticks_per_cycle_) {
        advance_ticks(cycles * ticks_per_cycle_);
        return;
    }
    uint64_t hz = syscon.cclk();
    uint64_t total = cycles * kTicksPerSecond + cycle_rem_;
    cycle_rem_ = total % hz;
    advance_ticks(total / hz);
}

void BoardImpl::clocks_changed() {
    uint32_t hz = syscon.cclk();
    ticks_per_cycle_ = kTicksPerSecond % hz == 0 ? uint32_t(kTicksPerSecond / hz) : 0;
    cycle_rem_ = 0;
    timer0.clock_changed();
    timer1.clock_changed();
}

void BoardImpl::service() {
    for (;;) {
        // in the order of timed_, called directly: this scan runs at every
        // event (each byte of a busy console)
        const Tick due[] = {syscon.due(), uart0.due(),       uart1.due(),        gps.due(),
                            cell.due(),   bluetooth.due(),   aux.due(),          uart1_watch.due(),
                            end_of_input.due(), time_limit.due(), pacer.due(), alarm.due()};
        static_assert(sizeof due / sizeof due[0] == kTimed, "one due a timed model");
        Tick best = due[0];
        for (unsigned i = 1; i < kTimed; i++) best = due[i] < best ? due[i] : best;
        if (best > now_) {
            next_due_ = best;
            return;
        }
        unsigned next = 0;
        while (due[next] != best) next++; // at equal ticks the first in order runs first
        // The others' dues stand through this run, unless it brings one
        // sooner, and a model whose due comes sooner says so with wake():
        // with nothing due now, no second scan is needed. (A due the run
        // put later only brings a scan that finds nothing to run.)
        woken_ = kNever;
        timed_[next]->run(best);
        Tick soonest = timed_[next]->due();
        for (unsigned i = 0; i < kTimed; i++)
            if (i != next && due[i] < soonest) soonest = due[i];
        if (woken_ < soonest) soonest = woken_;
        if (soonest > now_) {
            next_due_ = soonest;
            return;
        }
    }
}

// ---- bus ------------------------------------------------------------------------------

uint32_t BoardImpl::read32(uint32_t addr) {
    access_seq_++;
    uint32_t offset;
    Peripheral* p = decode(addr, offset);
    if (!p) {
        errorf("sim: read of unknown address 0x%08X", unsigned(addr));
        return 0;
    }
    if (addr & 3) {
        errorf("sim: unaligned read at 0x%08X (%s)", unsigned(addr), p->name());
        return 0;
    }
    return p->read32(offset);
}

void BoardImpl::write32(uint32_t addr, uint32_t value) {
    access_seq_++;
    uint32_t offset;
    Peripheral* p = decode(addr, offset);
    if (!p) {
        errorf("sim: write of 0x%08X to unknown address 0x%08X", unsigned(value), unsigned(addr));
        return;
    }
    if (addr & 3) {
        errorf("sim: unaligned write at 0x%08X (%s)", unsigned(addr), p->name());
        return;
    }
    p->write32(offset, value);
}

bool BoardImpl::peek32(uint32_t addr, uint32_t* value) {
    uint32_t offset;
    Peripheral* p = decode(addr, offset);
    if (!p || (addr & 3)) return false;
    peeking_ = true; // an unknown register reads 0 without a report
    *value = p->peek32(offset);
    peeking_ = false;
    return true;
}

Tick BoardImpl::steady_until(uint32_t addr) {
    uint32_t offset;
    Peripheral* p = decode(addr, offset);
    if (!p || (addr & 3)) return 0;
    Tick t = p->steady_until(offset);
    return t < next_due_ ? t : next_due_;
}

// ---- errors and halting ------------------------------------------------------------------

void BoardImpl::error(const std::string& what) {
    if (peeking_) return;
    error_count++;
    if (errors.size() > kMaxRecordedErrors) return;
    std::string msg = errors.size() == kMaxRecordedErrors ? "sim: too many model errors; only counting from here" : what;
    errors.push_back(msg);
    if (error_hook) error_hook(msg);
}

void BoardImpl::errorf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    error(buf);
}

void BoardImpl::halt(int code, const std::string& why) {
    halted = true;
    halt_code = code;
    halt_reason = why;
    if (halt_hook) halt_hook(code, why);
}

// ---- pins ---------------------------------------------------------------------------------

void BoardImpl::pins_changed() {
    // what the outside world puts on the pins that nothing on the chip drives:
    // the card's pull-up on P0.7, idle receive lines, idle transmit pins
    uint32_t ext0 = (card_present ? SD_CS : 0u) | pin_bit(UART0_RXD_PIN) | pin_bit(UART1_RXD_PIN);
    if (pinsel.function0(UART0_TXD_PIN) == 1) ext0 |= pin_bit(UART0_TXD_PIN);
    if (pinsel.function0(UART1_TXD_PIN) == 1) ext0 |= pin_bit(UART1_TXD_PIN);
    uint32_t drive0 = pinsel.gpio_mask0() & gpio.dir(0);
    uint32_t l0 = (drive0 & gpio.latch(0)) | (~drive0 & ext0);
    uint32_t drive1 = pinsel.gpio_mask1() & gpio.dir(1);
    uint32_t l1 = drive1 & gpio.latch(1) & 0xFFFF0000u;

    bool c0 = l0 != levels_[0], c1 = l1 != levels_[1];
    levels_[0] = l0;
    levels_[1] = l1;
    if (c0) {
        pin_history.push_back(PinEvent{now_, 0, l0});
        if (pin_hook) pin_hook(pin_history.back());
    }
    if (c1) {
        pin_history.push_back(PinEvent{now_, 1, l1});
        if (pin_hook) pin_hook(pin_history.back());
    }
    if (!c0 && !c1) return;
    card.set_selected(card_present && !(l0 & SD_CS));
    gps.set_power(l0 & GPS_POWER, now_);
    cell.power_key(l0 & CELL_KEY);
    mux_ = (l1 & MUX_LO ? 1u : 0u) | (l0 & MUX_HI ? 2u : 0u);
}

// ---- the UART1 wire ------------------------------------------------------------------------

void BoardImpl::uart1_frame_out(const Frame& f) {
    wire.push_back(WireByte{f.start, true, f.byte, int(mux_)});
    if (uart1_hook) uart1_hook(wire.back());
    devices[mux_]->receive_frame(f);
}

void BoardImpl::device_frame_out(int channel, const Frame& f) {
    if (unsigned(channel) != mux_ || !pin_function(UART1_RXD_PIN, 1)) return;
    uart1_rx_.decode(uart1_rx_line_, f.start, uart1.rate(), uart1.format(), [this](const RxChar& c) { uart1.push_rx(c); });
    uart1_rx_line_.push(f);
    if (uart1.rx_irq_enabled()) wake(f.end);
    wire.push_back(WireByte{f.start, false, f.byte, channel});
    if (uart1_hook) uart1_hook(wire.back());
}

void BoardImpl::uart1_rx_sync() { uart1_rx_sync(now_); }

void BoardImpl::uart1_rx_sync(Tick upto) {
    uart1_rx_.decode(uart1_rx_line_, upto, uart1.rate(), uart1.format(), [this](const RxChar& c) { uart1.push_rx(c); });
}

Tick Uart1RxWatch::frames_due() const {
    const Uart& u = b_.uart1;
    const Line& line = b_.uart1_rx_line();
    for (const Frame& f : line.frames())
        if (f.end > until_) return f.end;
    // a receiver slower than the sender finishes its last character later
    Tick tail = line.empty() ? 0 : line.last_end() + bit_offset(u.rate(), u.format().length());
    return tail > until_ ? tail : kNever;
}

void Uart1RxWatch::run(Tick at) {
    until_ = at;
    b_.uart1_rx_sync(at);
}

void BoardImpl::poll_console() {
    if (uart0.rx_count() > 0 || !console || end_of_input.ended() || !pin_function(UART0_RXD_PIN, 1)) return;
    int c = console->poll_input(now_);
    if (c >= 0) {
        RxChar rc;
        rc.at = now_;
        rc.byte = uint8_t(c);
        uart0.push_rx(rc);
    } else if (c == ConsoleHost::kEndOfInput) {
        end_of_input.seen(now_);
    }
}

void BoardImpl::reset() {
    Peripheral* models[] = {&syscon, &pinsel, &gpio, &uart0, &uart1, &spi, &adc, &vic, &timer0, &timer1};
    for (Peripheral* p : models) p->reset();
    for (SerialDevice* d : devices) d->reset();
    card.power_on();
    end_of_input.reset();
    time_limit.fired = false;
    pacer.reset();
    uart1_rx_.reset();
    uart1_rx_line_.clear();
    uart1_watch.reset();
    wire.clear();
    now_ = 0;
    next_due_ = 0;
    access_seq_ = 0;
    halted = false;
    halt_code = 0;
    halt_reason.clear();
    clocks_changed();
    levels_[0] = levels_[1] = ~0u; // force the devices to look at the pins again
    pins_changed();
    pin_history.clear();
}

// ---- Board ------------------------------------------------------------------------------------

std::string without_model_prefix(const std::string& e) { return e.compare(0, 5, "sim: ") == 0 ? e.substr(5) : e; }

std::string user_text(const std::string& e, const char* program) { return std::string(program) + ": " + without_model_prefix(e); }

// the name the user ran: vobo-sim, vobo-card, a test
static void print_model_error(const std::string& e) {
    std::fprintf(stderr, "%s\n", user_text(e, program_invocation_short_name).c_str());
}

Board::Board(const BoardOptions& options) : impl_(nullptr) {
    impl_.reset(new BoardImpl(*this, options));
    impl_->error_hook = print_model_error;
    // errors found while building (a card image that would not open) were not printed yet
    for (const std::string& e : impl_->errors) print_model_error(e);
}

Board::~Board() {
    if (current_board() == this) set_current_board(nullptr);
}

uint32_t Board::read32(uint32_t addr) { return impl_->read32(addr); }
void Board::write32(uint32_t addr, uint32_t value) { impl_->write32(addr, value); }
void Board::bad_access(uint32_t addr, unsigned size, bool write) {
    impl_->errorf("sim: %u-byte %s at 0x%08X: the peripherals take 32-bit accesses only", size,
                  write ? "write" : "read", unsigned(addr));
}

bool Board::peek32(uint32_t addr, uint32_t* value) { return impl_->peek32(addr, value); }

uint64_t Board::steady_cycles(uint32_t addr) {
    BoardImpl& b = *impl_;
    Tick until = b.steady_until(addr), now = b.now();
    if (until <= now) return 0;
    uint64_t hz = b.syscon.cclk();
    if (kTicksPerSecond % hz == 0) {
        uint64_t per = kTicksPerSecond / hz;
        return (until - now + per - 1) / per; // a read at cycle c < this lands before `until`
    }
    uint64_t whole = (until - now) * hz / kTicksPerSecond; // rounding left over from earlier cycles
    return whole > 1 ? whole - 1 : 0;
}

Tick Board::now() const { return impl_->now(); }
void Board::advance_cycles(uint64_t cpu_cycles) { impl_->advance_cycles(cpu_cycles); }
uint32_t Board::cpu_hz() const { return impl_->syscon.cclk(); }
uint32_t Board::pclk_hz() const { return impl_->syscon.pclk(); }

void Board::set_halt_hook(std::function<void(int, const std::string&)> hook) { impl_->halt_hook = std::move(hook); }
void Board::halt(int code, const std::string& why) { impl_->halt(code, why); }
bool Board::halted() const { return impl_->halted; }
int Board::halt_code() const { return impl_->halt_code; }
const std::string& Board::halt_reason() const { return impl_->halt_reason; }

const std::vector<std::string>& Board::errors() const { return impl_->errors; }
uint64_t Board::error_count() const { return impl_->error_count; }
void Board::set_error_hook(std::function<void(const std::string&)> hook) { impl_->error_hook = std::move(hook); }
void Board::report_error(const std::string& what) { impl_->error(what); }

void Board::reset() { impl_->reset(); }

void Board::set_console(ConsoleHost* console) { impl_->console = console; }
const std::vector<WireByte>& Board::uart1_wire() const { return impl_->wire; }
const std::vector<PinEvent>& Board::pin_history() const { return impl_->pin_history; }
void Board::set_pin_hook(std::function<void(const PinEvent&)> hook) { impl_->pin_hook = std::move(hook); }
void Board::set_uart1_hook(std::function<void(const WireByte&)> hook) { impl_->uart1_hook = std::move(hook); }
uint32_t Board::pin_levels(int port) const { return impl_->levels(port ? 1 : 0); }

bool Board::led_lit(int led) const {
    if (led < 0 || led > 2) return false;
    uint32_t bit = pin_bit(led_pin(unsigned(led)));
    const BoardImpl& b = *impl_;
    bool output = (b.pinsel.gpio_mask0() & b.gpio.dir(0) & bit) != 0;
    return output && !(b.gpio.latch(0) & bit);
}

void Board::set_card_fault(CardFault fault) { impl_->card.set_fault(fault); }
void Board::set_card_timing(const CardTiming& timing) { impl_->card.set_timing(timing); }
void Board::set_card_trace(std::function<void(const CardEvent&)> hook) { impl_->card.set_trace(std::move(hook)); }

void Board::set_card_present(bool present) {
    BoardImpl& b = *impl_;
    bool now_present = present && b.card.has_medium();
    if (now_present == b.card_present) return;
    b.card_refusal.clear();
    if (now_present) {
        // the card goes in only with its image locked, and with the front end's consent
        if (b.card_image) b.card_refusal = b.card_image->hold();
        if (b.card_refusal.empty() && b.card_gate) {
            b.card_refusal = b.card_gate();
            if (!b.card_refusal.empty() && b.card_image) b.card_image->release();
        }
        if (!b.card_refusal.empty()) return;
    }
    if (!now_present) {
        b.card.set_selected(false);
        b.card.power_on(); // pulled out: it starts again from power-on when it comes back
    }
    b.card_present = now_present;
    b.pins_changed();
    if (!now_present && b.card_image) b.card_image->release();
}

bool Board::card_present() const { return impl_->card_present; }

void Board::set_card_gate(std::function<std::string()> gate) { impl_->card_gate = std::move(gate); }

const std::string& Board::card_refusal() const { return impl_->card_refusal; }

const CardStats& Board::card_stats() const { return impl_->card.stats(); }
void Board::reset_card_stats() { impl_->card.stats() = CardStats(); }
uint64_t Board::card_size() const { return impl_->card.size(); }
CardKind Board::card_kind() const { return impl_->card.kind(); }

bool Board::card_read_raw(uint64_t offset, void* buffer, size_t length) {
    CardMedium* m = impl_->card.medium();
    if (!m || offset > m->size() || length > m->size() - offset) return false;
    return m->read(offset, buffer, length);
}

bool Board::card_write_raw(uint64_t offset, const void* buffer, size_t length) {
    CardMedium* m = impl_->card.medium();
    if (!m || offset > m->size() || length > m->size() - offset) return false;
    return m->write(offset, buffer, length);
}

std::vector<uint8_t>& Board::card_cid() { return impl_->card.cid(); }
std::vector<uint8_t>& Board::card_csd() { return impl_->card.csd(); }

void Board::set_tilt(double x_g, double y_g, double z_g) {
    impl_->accel.g[0] = x_g;
    impl_->accel.g[1] = y_g;
    impl_->accel.g[2] = z_g;
}

void Board::inject_port_bytes(int mux_channel, const std::vector<uint8_t>& bytes) {
    if (mux_channel == MUX_BLUETOOTH) impl_->bluetooth.send(bytes);
    else if (mux_channel == MUX_AUX) impl_->aux.send(bytes);
    else impl_->errorf("sim: inject_port_bytes: channel %d is not a free port (2 or 3)", mux_channel);
}

void Board::set_port_baud(int mux_channel, uint32_t baud) {
    if (mux_channel == MUX_BLUETOOTH) impl_->bluetooth.set_baud(baud);
    else if (mux_channel == MUX_AUX) impl_->aux.set_baud(baud);
    else impl_->errorf("sim: set_port_baud: channel %d is not a free port (2 or 3)", mux_channel);
}

void Board::set_gps_fix(bool fix) { impl_->gps.set_fix(fix); }
bool Board::gps_fix() const { return impl_->gps.fix(); }
void Board::set_alarm(Tick at, std::function<void(Tick)> hook) { impl_->alarm.set(at, std::move(hook)); }

int Board::mux_channel() const { return int(impl_->mux_channel()); }
bool Board::gps_powered() const { return impl_->gps.powered(); }
void Board::set_gps_config(const GpsConfig& config) { impl_->gps.set_config(config); }
bool Board::cell_on() const { return impl_->cell.on(); }

void Board::set_irq_line(int source, bool level) {
    if (source < 0 || source > 31) {
        impl_->errorf("sim: interrupt source %d does not exist", source);
        return;
    }
    impl_->vic.set_line(source, level);
}

bool Board::irq_pending() const { return impl_->vic.irq_pending(); }
bool Board::fiq_pending() const { return impl_->vic.fiq_status() != 0; }

BoardImpl& Board::impl() { return *impl_; }

static Board* g_current = nullptr;
void set_current_board(Board* board) { g_current = board; }
Board* current_board() { return g_current; }

} // namespace sim

// ---- the host build's register layer -------------------------------------------------------------

static sim::BoardImpl& bus_board(uint32_t addr, bool write) {
    sim::Board* b = sim::current_board();
    if (!b) {
        std::fprintf(stderr, "vobo: register %s at 0x%08X with no board model attached\n", write ? "write" : "read",
                     unsigned(addr));
        std::abort();
    }
    return b->impl();
}

// The host build's interrupt handlers, by the number VIC_VECTOR gave them.
// Numbers carry a tag so that a slot the firmware never filled is told apart.
static constexpr uint32_t kHostVectorTag = 0xC0DE0000u;
static std::vector<vobo_irq_handler_t> g_host_handlers;
static bool g_in_host_irq = false;

extern "C" uint32_t vobo_host_irq_vector(vobo_irq_handler_t handler) {
    // from now on the host CPU of this board takes interrupts
    if (sim::Board* b = sim::current_board()) b->impl().host_takes_irqs = true;
    for (size_t i = 0; i < g_host_handlers.size(); i++)
        if (g_host_handlers[i] == handler) return kHostVectorTag | uint32_t(i);
    g_host_handlers.push_back(handler);
    return kHostVectorTag | uint32_t(g_host_handlers.size() - 1);
}

// Between two accesses, as the chip between two instructions: an asserted
// IRQ runs its handler to the end (the host build does not nest them).
// Only once the firmware has put a handler in a slot: tests of the bare
// model raise interrupts with no CPU to take them.
static void host_take_irq(sim::BoardImpl& b) {
    if (!b.host_takes_irqs || g_in_host_irq || !b.vic.irq_pending() || b.halted) return;
    g_in_host_irq = true;
    b.advance_cycles(b.options.cycles_per_bus_access);
    uint32_t vector = b.read32(VICVectAddr_ADDR);
    uint32_t index = vector - kHostVectorTag;
    if ((vector & 0xFFFF0000u) == kHostVectorTag && index < g_host_handlers.size()) {
        g_host_handlers[index]();
    } else {
        b.errorf("sim: IRQ taken with VICVectAddr 0x%08X, which is no handler", unsigned(vector));
        b.halt(3, "an interrupt without a handler");
    }
    g_in_host_irq = false;
}

// A wait polling one register: once a read repeats the one before it, the
// board says how long the register keeps reading so (no timed event, no
// console input, no interrupt before then). Until then a repeat costs only
// its time: the same time and values, without asking every model again.
namespace {
struct HostPoll {
    const sim::BoardImpl* board = nullptr;
    uint32_t addr = 0, value = 0;
    uint64_t seq = 0; // the board's access count right after the read
    sim::Tick steady_until = 0;
};
HostPoll g_host_poll;
} // namespace

extern "C" uint32_t vobo_bus_read32(uint32_t addr) {
    sim::BoardImpl& b = bus_board(addr, false);
    b.advance_cycles(b.options.cycles_per_bus_access);
    HostPoll& p = g_host_poll;
    bool again = p.board == &b && p.addr == addr && p.seq == b.access_seq() && !b.halted;
    if (again && b.now() < p.steady_until) return p.value;
    uint32_t value = b.read32(addr);
    bool same = again && value == p.value;
    p = HostPoll{&b, addr, value, b.access_seq(), 0};
    if (same) p.steady_until = b.steady_until(addr);
    host_take_irq(b);
    p.seq = b.access_seq(); // an interrupt handler's accesses end the poll
    return value;
}

extern "C" void vobo_bus_write32(uint32_t addr, uint32_t value) {
    sim::BoardImpl& b = bus_board(addr, true);
    b.advance_cycles(b.options.cycles_per_bus_access);
    b.write32(addr, value);
    host_take_irq(b);
}

// the host build's counted loops: the cycles the chip would have spent
extern "C" void vobo_cpu_spend(uint64_t cycles) {
    sim::Board* b = sim::current_board();
    if (!b) {
        std::fprintf(stderr, "vobo: a counted delay with no board model attached\n");
        std::abort();
    }
    b->advance_cycles(cycles);
}
