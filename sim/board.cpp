// Board: a first stub so that everything links; the models follow.
#include "sim/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

class BoardImpl {
public:
    BoardOptions opt;
    Tick now = 0;
    bool halted = false;
    int halt_code = 0;
    std::vector<std::string> errors;
    std::function<void(const std::string&)> error_hook;
    std::function<void(int, const std::string&)> halt_hook;
    std::vector<WireByte> wire;
    std::vector<PinEvent> pins;
    CardStats stats;
    std::vector<uint8_t> cid = std::vector<uint8_t>(16, 0);
    std::vector<uint8_t> csd = std::vector<uint8_t>(16, 0);
};

Board::Board(const BoardOptions& options) : impl_(new BoardImpl) { impl_->opt = options; }
Board::~Board() { if (current_board() == this) set_current_board(nullptr); }
uint32_t Board::read32(uint32_t addr) { report_error("sim: stub bus read " + std::to_string(addr)); return 0; }
void Board::write32(uint32_t addr, uint32_t) { report_error("sim: stub bus write " + std::to_string(addr)); }
void Board::bad_access(uint32_t addr, unsigned, bool) { report_error("sim: bad access " + std::to_string(addr)); }
Tick Board::now() const { return impl_->now; }
void Board::advance_cycles(uint64_t c) { impl_->now += c * 20; }
uint32_t Board::cpu_hz() const { return 12000000; }
uint32_t Board::pclk_hz() const { return 3000000; }
void Board::set_halt_hook(std::function<void(int, const std::string&)> hook) { impl_->halt_hook = std::move(hook); }
void Board::halt(int code, const std::string& why) {
    impl_->halted = true;
    impl_->halt_code = code;
    if (impl_->halt_hook) impl_->halt_hook(code, why);
}
bool Board::halted() const { return impl_->halted; }
int Board::halt_code() const { return impl_->halt_code; }
const std::vector<std::string>& Board::errors() const { return impl_->errors; }
void Board::set_error_hook(std::function<void(const std::string&)> hook) { impl_->error_hook = std::move(hook); }
void Board::report_error(const std::string& what) {
    impl_->errors.push_back(what);
    if (impl_->error_hook) impl_->error_hook(what);
    else std::fprintf(stderr, "%s\n", what.c_str());
}
void Board::reset() { impl_->now = 0; }
void Board::set_console(ConsoleHost*) {}
const std::vector<WireByte>& Board::uart1_wire() const { return impl_->wire; }
const std::vector<PinEvent>& Board::pin_history() const { return impl_->pins; }
void Board::set_pin_hook(std::function<void(const PinEvent&)>) {}
void Board::set_uart1_hook(std::function<void(const WireByte&)>) {}
uint32_t Board::pin_levels(int) const { return 0; }
bool Board::led_lit(int) const { return false; }
void Board::set_card_fault(CardFault) {}
void Board::set_card_present(bool) {}
const CardStats& Board::card_stats() const { return impl_->stats; }
void Board::reset_card_stats() { impl_->stats = CardStats(); }
uint64_t Board::card_size() const { return impl_->opt.card_bytes; }
bool Board::card_read_raw(uint64_t, void* buffer, size_t length) { std::memset(buffer, 0, length); return true; }
bool Board::card_write_raw(uint64_t, const void*, size_t) { return true; }
std::vector<uint8_t>& Board::card_cid() { return impl_->cid; }
std::vector<uint8_t>& Board::card_csd() { return impl_->csd; }
void Board::set_tilt(double, double, double) {}
void Board::inject_port_bytes(int, const std::vector<uint8_t>&) {}
bool Board::gps_powered() const { return false; }
bool Board::cell_on() const { return false; }
void Board::set_irq_line(int, bool) {}
bool Board::irq_pending() const { return false; }
bool Board::fiq_pending() const { return false; }
BoardImpl& Board::impl() { return *impl_; }

static Board* g_current = nullptr;
void set_current_board(Board* board) { g_current = board; }
Board* current_board() { return g_current; }

} // namespace sim

extern "C" uint32_t vobo_bus_read32(uint32_t addr) {
    sim::Board* b = sim::current_board();
    if (!b) {
        std::fprintf(stderr, "vobo: register read at 0x%08X with no board model attached\n", (unsigned)addr);
        std::abort();
    }
    b->advance_cycles(4);
    return b->read32(addr);
}

extern "C" void vobo_bus_write32(uint32_t addr, uint32_t value) {
    sim::Board* b = sim::current_board();
    if (!b) {
        std::fprintf(stderr, "vobo: register write at 0x%08X with no board model attached\n", (unsigned)addr);
        std::abort();
    }
    b->advance_cycles(4);
    b->write32(addr, value);
}
