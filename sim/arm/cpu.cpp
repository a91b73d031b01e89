#include "sim/arm/cpu.h"

#include "sim/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace sim::arm {

// ---- the board as the CPU's bus ---------------------------------------------

uint32_t BoardBus::read32(uint32_t addr) { return board_.read32(addr); }
void BoardBus::write32(uint32_t addr, uint32_t value) { board_.write32(addr, value); }
void BoardBus::bad_access(uint32_t addr, unsigned size, bool write) { board_.bad_access(addr, size, write); }
void BoardBus::report_error(const std::string& what) { board_.report_error(what); }
void BoardBus::advance_cycles(uint64_t cycles) { board_.advance_cycles(cycles); }
uint32_t BoardBus::cpu_hz() const { return board_.cpu_hz(); }
bool BoardBus::irq_pending() const { return board_.irq_pending(); }
bool BoardBus::fiq_pending() const { return board_.fiq_pending(); }
bool BoardBus::halted() const { return board_.halted(); }
uint64_t BoardBus::steady_cycles(uint32_t addr) { return board_.steady_cycles(addr); }
bool BoardBus::peek32(uint32_t addr, uint32_t* value) { return board_.peek32(addr, value); }

namespace {

// exception vectors
constexpr uint32_t kVecUndef = 0x04, kVecSwi = 0x08, kVecPabt = 0x0C, kVecDabt = 0x10;
constexpr uint32_t kVecIrq = 0x18, kVecFiq = 0x1C;
// exception numbers the library reports instead of taking the vector
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPabt = 3, kExcpDabt = 4, kExcpBkpt = 7;
constexpr uint32_t kRamPattern = 0xA5A5A5A5u; // power-on RAM: not zero, so clearing shows
constexpr uint32_t kNoStop = 0xFFFFFFFEu;     // an "until" address nothing runs
constexpr uint64_t kMaxPollSkip = 1ull << 32;   // instructions passed over in one step at most

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

} // namespace

struct Cpu::Impl {
    Bus& bus;
    uc_engine* uc = nullptr;
    Image image;
    uint64_t executed = 0;     // instructions since load
    uint64_t unflushed = 0;    // instructions not yet given to the board as time
    uint64_t slice_start = 0, slice_end = 0; // a slice runs at least one block
    bool stop_for_irq = false; // an interrupt is asserted: check the mask bits at block starts
    bool stuck = false;
    uint32_t stuck_pc = 0;
    // an exception the library reported instead of taking it
    bool exception = false;
    uint32_t exception_no = 0;
    // a memory fault
    bool fault = false;
    uc_mem_type fault_type = UC_MEM_READ;
    uint32_t fault_addr = 0;
    // an access to a hole of the memory map, or a store to flash: a data
    // abort once the library has stopped
    bool abort = false;
    // flash bytes a store changed, to be put back
    bool flash_dirty = false;
    uint32_t dirty_lo = UINT32_MAX, dirty_hi = 0;
    uint32_t last_block = 0; // start of the block running now
    uint32_t last_size = 0;  // its bytes
    bool last_thumb = false;
    uint64_t run_limit = UINT64_MAX; // run()'s instruction budget, as a count
    bool stop_asked = false;         // by stop(), during this run
    // status polls passed over: the last peripheral read and what it gave
    struct PollSeen {
        uint32_t block = ~0u, addr = 0, value = 0;
        uint64_t executed = 0, seq = 0;
    } poll;
    uint64_t mmio_seq = 0;       // peripheral accesses so far
    uint64_t polled_over = 0;    // instructions passed over in polls
    bool skip_polls = true;
    std::unordered_map<uint64_t, bool> poll_loop; // block (start, size, state) -> is a polling loop
    // counted delays: a loop head -> its shape (size 0: not one)
    struct Delay {
        uint32_t size = 0;     // bytes of the head block
        uint32_t body_size = 0;
        unsigned counter = 0;  // register
        unsigned bound = 0;    // register, or the constant when bound_is_imm
        bool bound_is_imm = false;
        uint32_t slot = 0;     // sp offset of the counter
        bool store_in_head = false;
        unsigned cond = 0;     // of the head's branch into the body
    };
    std::unordered_map<uint32_t, Delay> delays;
    // a debugger's stops
    std::vector<uint32_t> breakpoints;
    struct Watch {
        uint32_t addr, len;
        uc_hook hook;
    };
    std::vector<Watch> watches;
    uc_hook code_hook = 0;
    bool per_insn = false;      // counting in the code hook, not per block
    bool stepping = false, stepped = false;
    bool first_insn = false;    // the first of a run: a breakpoint there was already reported
    bool bp_hit = false, watch_hit = false;
    uint32_t watch_addr = 0;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    // per halfword of flash: 0 unknown, 1 ARM, 2 Thumb; | kNoDelay once a
    // block there is known to be no counted delay's head, | kNoSelfLoop no
    // branch to itself
    std::vector<uint8_t> block_state = std::vector<uint8_t>(kFlashSize / 2);
    static constexpr uint8_t kNoDelay = 4, kNoSelfLoop = 8;
    std::unordered_map<uint32_t, bool> self_loop; // one-instruction blocks seen
    uc_hook hooks[3] = {};

    explicit Impl(Bus& b) : bus(b) {}

    uint32_t get(int reg) const
    {
        uint32_t v = 0;
        uc_reg_read(uc, reg, &v);
        return v;
    }
    void put(int reg, uint32_t v) { uc_reg_write(uc, reg, &v); }

    void flush()
    {
        if (unflushed) {
            bus.advance_cycles(unflushed);
            unflushed = 0;
        }
    }

    void after_access()
    {
        if (bus.halted())
            uc_emu_stop(uc);
        if (bus.irq_pending() || bus.fiq_pending())
            stop_for_irq = true;
    }

    // The core's exception entry: the mode's SPSR gets the old status word,
    // its LR the return address; ARM state, IRQ masked (and FIQ for FIQ).
    void enter(uint32_t vector, uint32_t mode, uint32_t lr, bool mask_fiq)
    {
        uint32_t old = get(UC_ARM_REG_CPSR);
        uint32_t cpsr = (old & ~0xFFu) | mode | kIrqMask | (mask_fiq ? kFiqMask : (old & kFiqMask));
        put(UC_ARM_REG_CPSR, cpsr);
        put(UC_ARM_REG_SPSR, old);
        put(UC_ARM_REG_LR, lr);
        put(UC_ARM_REG_PC, vector);
    }

    bool is_self_loop(uint32_t addr, bool thumb, uint32_t size)
    {
        if (size != (thumb ? 2u : 4u))
            return false;
        uint32_t key = addr | (thumb ? 1u : 0u);
        auto it = self_loop.find(key);
        if (it != self_loop.end())
            return it->second;
        uint32_t word = 0;
        uc_mem_read(uc, addr, &word, size);
        bool loop = thumb ? (word & 0xFFFF) == 0xE7FE : word == 0xEAFFFFFEu;
        self_loop[key] = loop;
        if (!loop && addr < kFlashSize) // asked once: the lookup is a good part of a short block
            block_state[addr >> 1] |= kNoSelfLoop;
        return loop;
    }

    // The library only knows the running block, not the instruction.
    std::string near_code() const
    {
        std::string s = " in the code at " + hex32(last_block);
        std::string sym = image.symbol_at(last_block);
        return sym.empty() ? s : s + " (" + sym + ")";
    }

    void unmapped(uc_engine* engine, uint32_t addr, bool write)
    {
        flush();
        if (!abort)
            bus.report_error(std::string(write ? "write to" : "read of") + " unmapped address " + hex32(addr) +
                             near_code());
        abort = true;
        uc_emu_stop(engine);
    }

    void update_debug_hooks();
    bool is_poll_loop(uint32_t addr, uint32_t size, bool thumb);
    const Delay& delay_at(uint32_t addr, uint32_t size);
    void skip_delay(uint32_t addr, uint32_t size, uint64_t n);
    void skip_poll(uint32_t addr, uint32_t value);
    void map_memory();
    RunResult run(uint32_t until, uint64_t max_instructions);
    RunResult result(Stop why, const std::string& message);
};

// ---- library callbacks ------------------------------------------------------

namespace {

void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user)
{
    auto* c = static_cast<Cpu::Impl*>(user);
    uint32_t addr = uint32_t(address);
    // the state a block runs in never changes: ask the library once per
    // block of flash (reading the status word is a good part of the cost)
    bool thumb;
    if (addr < kFlashSize) {
        uint8_t& known = c->block_state[addr >> 1];
        if (!(known & 3))
            known |= (c->get(UC_ARM_REG_CPSR) & kThumbBit) ? 2 : 1;
        thumb = (known & 3) == 2;
    } else {
        thumb = c->get(UC_ARM_REG_CPSR) & kThumbBit;
    }
    // A stop asked for here comes before the block runs: count it only
    // when it goes ahead, so that slices of any length count the same.
    uint64_t n = thumb ? size / 2 : size / 4;
    c->last_block = addr;
    c->last_size = size;
    c->last_thumb = thumb;
    if (size <= 4 && (addr >= kFlashSize || !(c->block_state[addr >> 1] & Cpu::Impl::kNoSelfLoop)) &&
        c->is_self_loop(addr, thumb, size)) {
        uint32_t cpsr = c->get(UC_ARM_REG_CPSR);
        bool can_interrupt = (c->bus.irq_pending() && !(cpsr & kIrqMask)) ||
                             (c->bus.fiq_pending() && !(cpsr & kFiqMask));
        if (!can_interrupt) {
            c->stuck = true;
            c->stuck_pc = addr;
        }
        uc_emu_stop(uc);
        return;
    }
    if (c->per_insn)
        return; // counted, and stopped, instruction by instruction
    if (c->executed + n > c->slice_end && c->executed > c->slice_start) {
        uc_emu_stop(uc);
        return;
    }
    if (c->stop_for_irq) {
        bool irq = c->bus.irq_pending(), fiq = c->bus.fiq_pending();
        if (irq || fiq) {
            uint32_t cpsr = c->get(UC_ARM_REG_CPSR);
            if ((irq && !(cpsr & kIrqMask)) || (fiq && !(cpsr & kFiqMask))) {
                uc_emu_stop(uc);
                return;
            }
        } else {
            c->stop_for_irq = false; // its handler has taken it
        }
    }
    // A delay's passes touch no device, so an interrupt masked now stays
    // masked and none is asserted meanwhile: they may be counted all the same.
    if (thumb && c->skip_polls && (size == 6 || size == 8) &&
        (addr >= kFlashSize || !(c->block_state[addr >> 1] & Cpu::Impl::kNoDelay)))
        c->skip_delay(addr, size, n);
    c->executed += n;
    c->unflushed += n;
}

// With a debugger's stops set: before each instruction. Only a stop asked
// for here is safe then: one asked for in a block or memory hook would run
// the instructions the block has done so far again.
void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user)
{
    auto* c = static_cast<Cpu::Impl*>(user);
    uint32_t addr = uint32_t(address);
    bool first = c->first_insn;
    c->first_insn = false;
    if (c->watch_hit || (c->stepping && c->stepped)) {
        uc_emu_stop(uc);
        return;
    }
    if (!first && std::find(c->breakpoints.begin(), c->breakpoints.end(), addr) != c->breakpoints.end()) {
        c->bp_hit = true;
        uc_emu_stop(uc);
        return;
    }
    if (!c->stepping && c->executed >= c->slice_end && c->executed > c->slice_start) {
        uc_emu_stop(uc);
        return;
    }
    if (c->stop_for_irq && !first) {
        uint32_t cpsr = c->get(UC_ARM_REG_CPSR);
        if ((c->bus.irq_pending() && !(cpsr & kIrqMask)) || (c->bus.fiq_pending() && !(cpsr & kFiqMask))) {
            uc_emu_stop(uc);
            return;
        }
    }
    c->stepped = true;
    c->executed++;
    c->unflushed++;
}

void on_watch(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user)
{
    auto* c = static_cast<Cpu::Impl*>(user);
    c->watch_hit = true; // stops before the next instruction
    c->watch_addr = uint32_t(address);
}

void on_interrupt(uc_engine* uc, uint32_t intno, void* user)
{
    auto* c = static_cast<Cpu::Impl*>(user);
    c->exception = true;
    c->exception_no = intno;
    uc_emu_stop(uc);
}

bool on_bad_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
{
    auto* c = static_cast<Cpu::Impl*>(user);
    if (type == UC_MEM_WRITE_PROT && address < kFlashBase + kFlashSize) {
        // report, let the instruction finish, put the bytes back, then abort
        if (!c->flash_dirty && !c->abort)
            c->bus.report_error("write to flash at " + hex32(uint32_t(address)) + c->near_code());
        c->flash_dirty = true;
        c->abort = true;
        c->dirty_lo = std::min(c->dirty_lo, uint32_t(address));
        c->dirty_hi = std::max(c->dirty_hi, uint32_t(address) + uint32_t(size));
        uc_emu_stop(uc);
        return true;
    }
    c->fault = true;
    c->fault_type = type;
    c->fault_addr = uint32_t(address);
    return false;
}

// The holes of the memory map answer like a device, so that the library
// finishes cleanly; the data abort is taken when it has stopped.
template <uint32_t Base>
uint64_t on_gap_read(uc_engine* uc, uint64_t offset, unsigned, void* user)
{
    static_cast<Cpu::Impl*>(user)->unmapped(uc, Base + uint32_t(offset), false);
    return 0;
}

template <uint32_t Base>
void on_gap_write(uc_engine* uc, uint64_t offset, unsigned, uint64_t, void* user)
{
    static_cast<Cpu::Impl*>(user)->unmapped(uc, Base + uint32_t(offset), true);
}

uint64_t on_mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    auto* c = static_cast<Cpu::Impl*>(user);
    uint32_t addr = kPeripheralBase + uint32_t(offset);
    c->flush();
    c->mmio_seq++;
    uint32_t v = 0;
    if (size != 4 || (addr & 3)) {
        c->bus.bad_access(addr, size, false);
    } else {
        v = c->bus.read32(addr);
        c->skip_poll(addr, v);
    }
    c->after_access();
    return v;
}

void on_mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    auto* c = static_cast<Cpu::Impl*>(user);
    uint32_t addr = kPeripheralBase + uint32_t(offset);
    c->flush();
    c->mmio_seq++;
    if (size != 4 || (addr & 3))
        c->bus.bad_access(addr, size, true);
    else
        c->bus.write32(addr, uint32_t(value));
    c->after_access();
}

} // namespace

// ---- status polls ---------------------------------------------------------------
//
// A loop of three instructions -- load a word, test it (writing no register
// but the one loaded), branch back while the test fails -- does the same on
// every pass while the word stays the same: only time goes on. Once a pass
// has read what the pass before it read, the passes whose reads would come
// before the board says the word may change are counted without running them.
// Board time is the instruction count, so time and everything that happens
// in it stay as they would be.

namespace {

int16_t sext8(uint32_t v) { return int16_t(int8_t(uint8_t(v))); }

// load rD,[rB,#imm]; test; b<cond> back to the load
bool thumb_poll_loop(const uint16_t* h, uint32_t addr)
{
    if ((h[0] & 0xF800) != 0x6800) // ldr rD, [rB, #imm5]
        return false;
    unsigned rd = h[0] & 7, rb = (h[0] >> 3) & 7;
    if (rd == rb)
        return false;
    uint16_t t = h[1];
    bool writes_nothing = (t & 0xFFC0) == 0x4200 || (t & 0xF800) == 0x2800 || (t & 0xFFC0) == 0x4280; // tst, cmp
    bool writes_rd = ((t & 0xF000) == 0x0000 && (t & 0x1800) != 0x1800 && (t & 7) == rd &&
                      ((t >> 3) & 7) == rd) ||                          // lsls/lsrs/asrs rD, rD, #n
                     ((t & 0xFFC0) == 0x4000 && (t & 7) == rd);         // ands rD, rM
    if (!writes_nothing && !writes_rd)
        return false;
    unsigned cond = (h[2] >> 8) & 0xF;
    if ((h[2] & 0xF000) != 0xD000 || cond >= 0xE)
        return false;
    return addr + 4 + 4 + uint32_t(int32_t(sext8(h[2])) * 2) == addr;
}

bool arm_poll_loop(const uint32_t* w, uint32_t addr)
{
    // ldr rD, [rB, #imm12], always
    if ((w[0] & 0xFF700000u) != 0xE5100000u)
        return false;
    unsigned rb = (w[0] >> 16) & 15, rd = (w[0] >> 12) & 15;
    if (rd == rb || rd == 15 || rb == 15)
        return false;
    // tst, teq, cmp or cmn, always, immediate or register shifted by a constant
    uint32_t op = (w[1] >> 21) & 15;
    bool imm = w[1] & (1u << 25);
    if ((w[1] & 0xFC100000u) != 0xE0100000u || op < 8 || op > 11 || (!imm && ((w[1] >> 4) & 1)) ||
        (!imm && (w[1] & 15) == 15) || ((w[1] >> 16) & 15) == 15)
        return false;
    // b<cond> back
    unsigned cond = w[2] >> 28;
    if ((w[2] & 0x0F000000u) != 0x0A000000u || cond >= 0xE)
        return false;
    int32_t off = int32_t(w[2] << 8) >> 6;
    return addr + 8 + 8 + uint32_t(off) == addr;
}

} // namespace

bool Cpu::Impl::is_poll_loop(uint32_t addr, uint32_t size, bool thumb)
{
    uint64_t key = uint64_t(addr) << 32 | uint64_t(size) << 1 | (thumb ? 1u : 0u);
    auto it = poll_loop.find(key);
    if (it != poll_loop.end())
        return it->second;
    bool loop = false;
    if (size == (thumb ? 6u : 12u)) {
        uint32_t words[3] = {};
        if (uc_mem_read(uc, addr, words, size) == UC_ERR_OK)
            loop = thumb ? thumb_poll_loop(reinterpret_cast<const uint16_t*>(words), addr)
                         : arm_poll_loop(words, addr);
    }
    poll_loop[key] = loop;
    return loop;
}

void Cpu::Impl::skip_poll(uint32_t addr, uint32_t value)
{
    // a loop that crosses a page of the library's runs as two blocks, the
    // read in the first: it is judged, and passed over, whole
    uint32_t size = std::max(last_size, last_thumb ? 6u : 12u);
    uint64_t n = last_thumb ? size / 2 : size / 4;
    bool again = poll.block == last_block && poll.addr == addr && poll.value == value && poll.seq + 1 == mmio_seq &&
                 poll.executed + n == executed;
    poll = PollSeen{last_block, addr, value, executed, mmio_seq};
    if (!again || !skip_polls || per_insn || stop_asked || bus.halted() ||
        !is_poll_loop(last_block, size, last_thumb))
        return;
    // an interrupt asserted now is taken at the next block, in the middle
    // of the wait: nothing to pass over (the board's promise of a steady
    // word knows nothing of it)
    bool irq = bus.irq_pending(), fiq = bus.fiq_pending();
    if (irq || fiq) {
        uint32_t cpsr = get(UC_ARM_REG_CPSR);
        if ((irq && !(cpsr & kIrqMask)) || (fiq && !(cpsr & kFiqMask)))
            return;
    }
    // pass k reads at cycle k * n from now; skip those before the word may change
    uint64_t steady = bus.steady_cycles(addr);
    if (steady <= n)
        return;
    // a wait for what never comes still goes on in steps
    uint64_t k = std::min<uint64_t>((steady - 1) / n, kMaxPollSkip / n);
    if (run_limit != UINT64_MAX)
        k = std::min(k, (run_limit - executed) / n);
    if (!k)
        return;
    executed += k * n;
    polled_over += k * n;
    bus.advance_cycles(k * n);
    poll.executed = executed;
}

// ---- counted delays -------------------------------------------------------------
//
// The firmware's busy delays count a variable on the stack up to a bound:
//   head: [str c,[sp,#k]] ldr c,[sp,#k]; cmp c,bound; b<lt|le|lo|ls> body
//   body: ldr c,[sp,#k]; adds c,#1; [str c,[sp,#k]] b head
// (the store in one of the two). Nothing else changes on a pass, so the
// passes still to come are counted in one step at the head, up to the end of
// the slice, leaving the counter, its slot and the time as the passes would.

namespace {

bool sp_slot(uint16_t h, unsigned op, unsigned* reg, uint32_t* off)
{
    if ((h & 0xF800) != op)
        return false;
    *reg = (h >> 8) & 7;
    *off = (h & 0xFF) * 4u;
    return true;
}

} // namespace

const Cpu::Impl::Delay& Cpu::Impl::delay_at(uint32_t addr, uint32_t size)
{
    auto it = delays.find(addr);
    if (it != delays.end())
        return it->second;
    Delay& d = delays[addr];
    uint16_t h[4] = {}, b[4] = {};
    if (uc_mem_read(uc, addr, h, size) != UC_ERR_OK)
        return d;
    unsigned i = 0, c = 0, r = 0;
    uint32_t k = 0, off = 0;
    bool head_store = size == 8;
    if (head_store && !sp_slot(h[i++], 0x9000, &c, &k)) // str c,[sp,#k]
        return d;
    if (!sp_slot(h[i++], 0x9800, &r, &off) || (head_store && (r != c || off != k))) // ldr c,[sp,#k]
        return d;
    c = r;
    k = off;
    Delay x;
    uint16_t cmp = h[i++];
    if ((cmp & 0xFFC0) == 0x4280 && (cmp & 7) == c && ((cmp >> 3) & 7) != c) { // cmp c, bound
        x.bound = (cmp >> 3) & 7;
    } else if ((cmp & 0xF800) == 0x2800 && ((cmp >> 8) & 7) == c) { // cmp c, #bound
        x.bound = cmp & 0xFF;
        x.bound_is_imm = true;
    } else {
        return d;
    }
    uint16_t br = h[i];
    unsigned cond = (br >> 8) & 0xF;
    if ((br & 0xF000) != 0xD000 || !(cond == 0xB || cond == 0xD || cond == 0x3 || cond == 0x9))
        return d;
    uint32_t body = addr + 2 * i + 4 + uint32_t(int32_t(int8_t(uint8_t(br))) * 2);
    // the body: ldr c,[sp,#k]; adds c,#1; [str c,[sp,#k]]; b head
    uint32_t body_size = head_store ? 6 : 8;
    if (uc_mem_read(uc, body, b, body_size) != UC_ERR_OK)
        return d;
    if (!sp_slot(b[0], 0x9800, &r, &off) || r != c || off != k)
        return d;
    if (b[1] != (0x3001 | c << 8) && b[1] != (0x1C40 | c << 3 | c))
        return d;
    unsigned j = 2;
    if (!head_store && (!sp_slot(b[j++], 0x9000, &r, &off) || r != c || off != k))
        return d;
    if ((b[j] & 0xF800) != 0xE000)
        return d;
    int32_t jump = int32_t(uint32_t(b[j] & 0x7FF) << 21) >> 20;
    if (body + 2 * j + 4 + uint32_t(jump) != addr)
        return d;
    x.size = size;
    x.body_size = body_size;
    x.counter = c;
    x.slot = k;
    x.store_in_head = head_store;
    x.cond = cond;
    d = x;
    return d;
}

void Cpu::Impl::skip_delay(uint32_t addr, uint32_t size, uint64_t n)
{
    const Delay& d = delay_at(addr, size);
    if (!d.size && addr < kFlashSize) // asked once: the hash lookup was a good part of every block
        block_state[addr >> 1] |= kNoDelay;
    if (d.size != size || per_insn || bus.halted() || executed + n > slice_end)
        return;
    // whole passes that leave room in the slice for this head to run
    uint64_t pass = n + d.body_size / 2;
    uint64_t room = (slice_end - executed - n) / pass;
    uint32_t at = get(UC_ARM_REG_SP) + d.slot;
    if (!room || at - kRamBase > kRamSize - 4)
        return;
    uint32_t v;
    if (d.store_in_head)
        v = get(UC_ARM_REG_R0 + int(d.counter));
    else
        std::memcpy(&v, &ram[at - kRamBase], 4);
    uint32_t bound = d.bound_is_imm ? d.bound : get(UC_ARM_REG_R0 + int(d.bound));
    int64_t left; // passes into the body from here
    switch (d.cond) {
    case 0xB: left = int64_t(int32_t(bound)) - int32_t(v); break;     // lt
    case 0xD: left = int64_t(int32_t(bound)) - int32_t(v) + 1; break; // le
    case 0x3: left = int64_t(bound) - int64_t(v); break;              // lo
    default: left = int64_t(bound) - int64_t(v) + 1; break;           // ls
    }
    if (left <= 0)
        return;
    uint64_t k = std::min<uint64_t>(uint64_t(left), room);
    uint32_t end = v + uint32_t(k);
    put(UC_ARM_REG_R0 + int(d.counter), end);
    uint32_t slot = d.store_in_head ? end - 1 : end;
    std::memcpy(&ram[at - kRamBase], &slot, 4);
    executed += k * pass;
    unflushed += k * pass;
    polled_over += k * pass;
}

void Cpu::Impl::map_memory()
{
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK)
        throw std::runtime_error("cannot open the ARM emulator");
    // the only ARMv4T core the library offers, as the ARM7TDMI-S is
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
    uc_mem_map(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data());
    uc_mmio_map(uc, kPeripheralBase, 0x20000000u, on_mmio_read, this, on_mmio_write, this);
    uc_hook_add(uc, &hooks[0], UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0);
    uc_hook_add(uc, &hooks[1], UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
    uc_hook_add(uc, &hooks[2], UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                reinterpret_cast<void*>(on_bad_memory), this, 1, 0);
    constexpr uint32_t gap1 = kFlashBase + kFlashSize, gap2 = kRamBase + kRamSize;
    uc_mmio_map(uc, gap1, kRamBase - gap1, on_gap_read<gap1>, this, on_gap_write<gap1>, this);
    uc_mmio_map(uc, gap2, kPeripheralBase - gap2, on_gap_read<gap2>, this, on_gap_write<gap2>, this);
}

void Cpu::Impl::update_debug_hooks()
{
    bool want = stepping || !breakpoints.empty() || !watches.empty();
    if (want == per_insn)
        return;
    if (want)
        uc_hook_add(uc, &code_hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0);
    else
        uc_hook_del(uc, code_hook);
    per_insn = want;
    uc_ctl_flush_tlb(uc); // translated code carries its hooks: translate again
}

RunResult Cpu::Impl::result(Stop why, const std::string& message)
{
    RunResult r;
    r.reason = why;
    r.pc = get(UC_ARM_REG_PC);
    r.where = image.symbol_at(r.pc);
    r.message = message;
    return r;
}

RunResult Cpu::Impl::run(uint32_t until, uint64_t max_instructions)
{
    uint64_t limit = max_instructions ? executed + max_instructions : UINT64_MAX;
    run_limit = limit;
    // The library decides whether an address stops a run when it translates
    // the block, and keeps blocks translated before: one cached from a run
    // that went to elsewhere would run past `until`. Translate it again.
    if (until != kNoStop)
        uc_ctl_remove_cache(uc, uint64_t(until) - 2, uint64_t(until) + 2);
    stop_for_irq = bus.irq_pending() || bus.fiq_pending();
    stop_asked = false;
    for (;;) {
        if (bus.halted())
            return result(Stop::halted, "board halted");
        if (executed >= limit)
            return result(Stop::limit, "instruction limit reached");

        uint32_t cpsr = get(UC_ARM_REG_CPSR);
        uint32_t pc = get(UC_ARM_REG_PC);
        bool thumb = cpsr & kThumbBit;
        if (stepping && stepped)
            return result(Stop::step, "stepped");
        if (pc == until)
            return result(Stop::breakpoint, "reached " + hex32(until));
        if (stop_asked) {
            stop_asked = false;
            return result(Stop::limit, "stopped on request");
        }
        // interrupts are taken between instructions; LR is the next one + 4
        if (bus.fiq_pending() && !(cpsr & kFiqMask)) {
            enter(kVecFiq, kModeFiq, pc + 4, true);
            continue;
        }
        if (bus.irq_pending() && !(cpsr & kIrqMask)) {
            enter(kVecIrq, kModeIrq, pc + 4, false);
            continue;
        }
        stop_for_irq = bus.irq_pending() || bus.fiq_pending();

        // slices end at whole multiples of kSlice, however the run got
        // there: where the board's halt is noticed outside a bus access
        // depends on nothing else
        slice_start = executed;
        slice_end = std::min(limit, (executed / kSlice + 1) * kSlice);
        stuck = exception = fault = abort = false;
        bp_hit = watch_hit = false;
        first_insn = true;
        uc_err err = uc_emu_start(uc, pc | (thumb ? 1u : 0u), until, 0, 0);
        flush();
        if (bp_hit)
            return result(Stop::breakpoint, "breakpoint at " + hex32(get(UC_ARM_REG_PC)));
        if (watch_hit && !abort && !fault)
            return result(Stop::watchpoint, "watched word written at " + hex32(watch_addr));

        if (stuck) {
            std::string where = image.symbol_at(stuck_pc);
            std::string msg = "firmware stopped in an endless loop at " + hex32(stuck_pc);
            if (!where.empty())
                msg += " (" + where + ")";
            put(UC_ARM_REG_PC, stuck_pc);
            for (unsigned ms = 0; ms < Cpu::kSettleMs && !bus.halted(); ++ms)
                bus.advance_cycles(bus.cpu_hz() / 1000);
            return result(Stop::stuck, msg);
        }
        if (exception) {
            // the library stops with pc after the instruction that raised it
            uint32_t next = get(UC_ARM_REG_PC);
            bool t = get(UC_ARM_REG_CPSR) & kThumbBit;
            switch (exception_no) {
            case kExcpSwi:
                enter(kVecSwi, kModeSvc, next, false);
                break;
            case kExcpUdef:
            case kExcpBkpt:
                enter(kVecUndef, kModeUnd, next, false);
                break;
            case kExcpPabt:
                enter(kVecPabt, kModeAbt, next - (t ? 2 : 4) + 4, false);
                break;
            case kExcpDabt:
                enter(kVecDabt, kModeAbt, next - (t ? 2 : 4) + 8, false);
                break;
            default:
                return result(Stop::error, "unexpected exception " + std::to_string(exception_no));
            }
            continue;
        }
        if (flash_dirty) {
            uc_mem_write(uc, dirty_lo, image.flash.data() + dirty_lo, dirty_hi - dirty_lo);
            flash_dirty = false;
            dirty_lo = UINT32_MAX;
            dirty_hi = 0;
        }
        if (abort) {
            // The library stops at a block boundary, not at the instruction,
            // so the return address is only near the faulting one; the
            // firmware's abort handler never returns anyway.
            abort = false;
            enter(kVecDabt, kModeAbt, get(UC_ARM_REG_PC) + 4, false);
            continue;
        }
        if (fault) {
            bool fetch = fault_type == UC_MEM_FETCH_UNMAPPED || fault_type == UC_MEM_FETCH_PROT;
            bus.report_error(std::string(fetch ? "instruction fetch from" : "access to") + " unmapped address " +
                                 hex32(fault_addr) + near_code());
            if (fetch)
                enter(kVecPabt, kModeAbt, fault_addr + 4, false);
            else
                enter(kVecDabt, kModeAbt, get(UC_ARM_REG_PC) + 4, false);
            continue;
        }
        if (err == UC_ERR_INSN_INVALID) {
            uint32_t at = get(UC_ARM_REG_PC);
            bool t = get(UC_ARM_REG_CPSR) & kThumbBit;
            enter(kVecUndef, kModeUnd, at + (t ? 2 : 4), false);
            continue;
        }
        if (err != UC_ERR_OK)
            return result(Stop::error, std::string("emulator: ") + uc_strerror(err));
    }
}

// ---- Cpu ----------------------------------------------------------------------

Cpu::Cpu(Bus& bus) : impl_(std::make_unique<Impl>(bus)) { impl_->map_memory(); }

Cpu::~Cpu()
{
    if (impl_->uc)
        uc_close(impl_->uc);
}

bool Cpu::load(const Image& image, std::string* error)
{
    uint32_t sum = image.vector_sum();
    if (image.flash.size() != kFlashSize) {
        *error = "image has no flash contents";
        return false;
    }
    if (sum != 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "the eight vector words add up to 0x%08x, not 0: the boot loader would not start "
                      "this image (the word at 0x14 must hold the checksum)",
                      sum);
        *error = buf;
        return false;
    }
    Impl& c = *impl_;
    c.image = image;
    uc_mem_write(c.uc, kFlashBase, image.flash.data(), image.flash.size());
    for (size_t i = 0; i < kRamSize; i += 4)
        std::memcpy(&c.ram[i], &kRamPattern, 4);
    if (!image.ram.empty())
        std::memcpy(c.ram.data(), image.ram.data(), std::min<size_t>(image.ram.size(), kRamSize));
    c.self_loop.clear();
    std::fill(c.block_state.begin(), c.block_state.end(), 0);
    c.executed = 0;
    c.unflushed = 0;
    c.polled_over = 0;
    c.poll = Impl::PollSeen();
    c.poll_loop.clear();
    c.delays.clear();
    reset();
    return true;
}

void Cpu::reset()
{
    Impl& c = *impl_;
    c.put(UC_ARM_REG_CPSR, kModeSvc | kIrqMask | kFiqMask);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r)
        c.put(r, 0);
    c.put(UC_ARM_REG_LR, 0);
    c.put(UC_ARM_REG_PC, 0);
}

RunResult Cpu::run(uint64_t max_instructions) { return impl_->run(kNoStop, max_instructions); }

void Cpu::stop()
{
    // the slice ends before the next block (or, counted one by one, the
    // next instruction): a stop asked for inside a block would leave pc at
    // its start and run again what it had done
    impl_->stop_asked = true;
    impl_->slice_end = impl_->executed;
}

RunResult Cpu::step()
{
    Impl& c = *impl_;
    c.stepping = true;
    c.stepped = false;
    c.update_debug_hooks();
    RunResult r = c.run(kNoStop, 0);
    c.stepping = false;
    c.update_debug_hooks();
    return r;
}

void Cpu::set_breakpoint(uint32_t addr, bool on)
{
    Impl& c = *impl_;
    addr &= ~1u;
    auto it = std::find(c.breakpoints.begin(), c.breakpoints.end(), addr);
    if (on && it == c.breakpoints.end())
        c.breakpoints.push_back(addr);
    else if (!on && it != c.breakpoints.end())
        c.breakpoints.erase(it);
    c.update_debug_hooks();
}

void Cpu::set_watchpoint(uint32_t addr, uint32_t len, bool on)
{
    Impl& c = *impl_;
    auto it = std::find_if(c.watches.begin(), c.watches.end(),
                           [&](const Impl::Watch& w) { return w.addr == addr && w.len == len; });
    if (on && it == c.watches.end() && len) {
        Impl::Watch w{addr, len, 0};
        uc_hook_add(c.uc, &w.hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_watch), &c, addr,
                    uint64_t(addr) + len - 1);
        c.watches.push_back(w);
    } else if (!on && it != c.watches.end()) {
        uc_hook_del(c.uc, it->hook);
        c.watches.erase(it);
    }
    c.update_debug_hooks();
}

uint32_t Cpu::watch_address() const { return impl_->watch_addr; }

void Cpu::set_cpsr(uint32_t value)
{
    Impl& c = *impl_;
    uint32_t pc = c.get(UC_ARM_REG_PC);
    c.put(UC_ARM_REG_CPSR, value);
    c.put(UC_ARM_REG_PC, pc | ((value & kThumbBit) ? 1u : 0u));
}

uint32_t Cpu::banked_reg(uint32_t mode, int reg)
{
    Impl& c = *impl_;
    if (mode == kModeSys)
        mode = kModeUsr;
    uint32_t saved = c.get(UC_ARM_REG_CPSR);
    uint32_t pc = c.get(UC_ARM_REG_PC);
    c.put(UC_ARM_REG_CPSR, (saved & ~0x1Fu) | mode);
    uint32_t v = 0;
    if (reg == 16)
        v = mode == kModeUsr ? 0 : c.get(UC_ARM_REG_SPSR);
    else if (reg >= 8 && reg <= 14)
        v = c.get(reg == 14 ? UC_ARM_REG_LR : reg == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R8 + (reg - 8));
    c.put(UC_ARM_REG_CPSR, saved);
    c.put(UC_ARM_REG_PC, pc | ((saved & kThumbBit) ? 1u : 0u));
    return v;
}

bool Cpu::read_memory(uint32_t addr, uint32_t len, uint8_t* out)
{
    Impl& c = *impl_;
    for (uint32_t i = 0; i < len;) {
        uint32_t a = addr + i;
        if (a < kFlashSize || a - kRamBase < kRamSize) {
            uint32_t end = a < kFlashSize ? kFlashSize : kRamBase + kRamSize;
            uint32_t n = std::min(len - i, end - a);
            if (uc_mem_read(c.uc, a, out + i, n) != UC_ERR_OK)
                return false;
            i += n;
            continue;
        }
        // peripherals: whole words, peeked
        uint32_t word = 0;
        if (!c.bus.peek32(a & ~3u, &word))
            return false;
        for (uint32_t b = a & 3; b < 4 && i < len; ++b, ++i)
            out[i] = uint8_t(word >> (8 * b));
    }
    return true;
}

bool Cpu::write_memory(uint32_t addr, uint32_t len, const uint8_t* in)
{
    Impl& c = *impl_;
    bool ram = addr - kRamBase < kRamSize && len <= kRamBase + kRamSize - addr;
    if (ram || (addr < kFlashSize && len <= kFlashSize - addr)) {
        // a debugger may patch code (gdb's load does): what was learnt of it goes
        if (len == 0 || uc_mem_write(c.uc, addr, in, len) != UC_ERR_OK)
            return len == 0;
        uc_ctl_remove_cache(c.uc, addr, uint64_t(addr) + len);
        c.self_loop.clear();
        c.poll_loop.clear();
        c.delays.clear();
        for (uint8_t& b : c.block_state)
            b &= uint8_t(~(Impl::kNoDelay | Impl::kNoSelfLoop));
        if (!ram)
            std::fill(c.block_state.begin() + addr / 2, c.block_state.begin() + (addr + len + 1) / 2, 0);
        return true;
    }
    if (addr >= kPeripheralBase && (addr & 3) == 0 && len % 4 == 0) {
        uint32_t probe = 0;
        for (uint32_t i = 0; i < len; i += 4) {
            if (!c.bus.peek32(addr + i, &probe))
                return false;
            uint32_t v = uint32_t(in[i]) | uint32_t(in[i + 1]) << 8 | uint32_t(in[i + 2]) << 16 |
                         uint32_t(in[i + 3]) << 24;
            c.bus.write32(addr + i, v);
        }
        return true;
    }
    return false;
}

RunResult Cpu::run_to(uint32_t addr, uint64_t max_instructions)
{
    return impl_->run(addr & ~1u, max_instructions);
}

uint64_t Cpu::instructions() const { return impl_->executed; }
void Cpu::set_pass_over_waits(bool on) { impl_->skip_polls = on; }
uint64_t Cpu::instructions_passed_over() const { return impl_->polled_over; }

uint32_t Cpu::reg(int n) const
{
    return impl_->get(n == 15 ? UC_ARM_REG_PC : n == 14 ? UC_ARM_REG_LR : n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + n);
}

void Cpu::set_reg(int n, uint32_t value)
{
    impl_->put(n == 15 ? UC_ARM_REG_PC : n == 14 ? UC_ARM_REG_LR : n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + n, value);
}

uint32_t Cpu::cpsr() const { return impl_->get(UC_ARM_REG_CPSR); }
uint32_t Cpu::spsr() const { return impl_->get(UC_ARM_REG_SPSR); }

uint32_t Cpu::banked_sp(uint32_t mode) { return banked_reg(mode, 13); }

uint32_t Cpu::read_word(uint32_t addr) const
{
    uint32_t v = 0;
    if (addr >= kRamBase && addr - kRamBase <= kRamSize - 4)
        std::memcpy(&v, impl_->ram.data() + (addr - kRamBase), 4);
    else
        uc_mem_read(impl_->uc, addr, &v, 4);
    return v;
}

const Image& Cpu::image() const { return impl_->image; }

std::string Cpu::where(uint32_t addr) const
{
    std::string s = impl_->image.symbol_at(addr);
    return s.empty() ? hex32(addr) : s;
}

} // namespace sim::arm
