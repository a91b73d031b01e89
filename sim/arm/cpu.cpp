// The core on the ARM7TDMI interpreter of libmgba: its instruction handlers,
// called from the fetch loops here, and every load, store and fetch region
// through the callbacks here. Time is counted as before: instructions, a run
// block at a time (code up to the next change of flow), one instruction a
// cycle.
#include "sim/arm/cpu.h"

#include "sim/board.h"

extern "C" {
#include <mgba/internal/arm/arm.h>
#include <mgba/internal/arm/isa-arm.h>
#include <mgba/internal/arm/isa-thumb.h>
}

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>

// The fetch loops, the memory callbacks and the way to the bus run for every
// instruction and access of the emulated core; the sanitizers would check
// there only flash and RAM offsets the code has range-checked, and double an
// emulated test's time. (The board they call into stays checked.)
#define VOBO_UNCHECKED __attribute__((no_sanitize("address", "undefined")))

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
constexpr uint32_t kRamPattern = 0xA5A5A5A5u; // power-on RAM: not zero, so clearing shows
constexpr uint32_t kNoStop = 0xFFFFFFFEu;     // an "until" address nothing runs
constexpr uint64_t kMaxPollSkip = 1ull << 32;   // instructions passed over in one step at most
// Run blocks end at a change of flow, at the end of a 1 KB page and after
// 512 instructions: the blocks the core was timed in before, so that slices
// end, and interrupts come in, where they did.
constexpr uint32_t kPage = 1024;
constexpr uint32_t kMaxBlock = 512;

// by hand: every run's result carries one, and a formatted print costs more
// than a short call into the firmware
std::string hex32(uint32_t v)
{
    char buf[10] = {'0', 'x'};
    for (int i = 0; i < 8; ++i)
        buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    return std::string(buf, sizeof buf);
}

// Does this ARM instruction end a run block: a branch, a write of pc or of
// a status register, an exception? (Conditional or not: the next block
// starts after it either way.)
bool arm_ends_block(uint32_t w)
{
    if ((w >> 28) == 0xF)
        return true; // undefined on this core
    uint32_t cls = (w >> 25) & 7;
    bool load = w & (1u << 20);
    unsigned rd = (w >> 12) & 15;
    switch (cls) {
    case 0:
    case 1: {
        if (cls == 0 && (w & 0x90) == 0x90) // multiplies, swaps, halfword transfers
            return load && rd == 15 && (w & 0x60);
        if ((w & 0x0FFFFFF0u) == 0x012FFF10u) // bx
            return true;
        unsigned op = (w >> 21) & 15;
        if (op >= 8 && op <= 11 && !load) {
            // msr writes a status word; mrs does not
            return (w & 0x0DB0F000u) == 0x0120F000u || (w & 0x0FBF0FFFu) != 0x010F0000u;
        }
        return op >= 8 && op <= 11 ? false : rd == 15;
    }
    case 2:
        return load && rd == 15;
    case 3:
        return (w & 0x10) ? true : load && rd == 15; // media space: undefined
    case 4:
        return load && (w & 0x8000);
    case 5:
        return true; // b, bl
    default:
        return true; // coprocessors (none on this core) and swi
    }
}

bool thumb_ends_block(uint16_t h)
{
    switch (h >> 12) {
    case 0x4:
        if ((h & 0xFF00) == 0x4700) // bx
            return true;
        if ((h & 0xFC00) == 0x4400) { // add, cmp, mov with high registers
            unsigned op = (h >> 8) & 3;
            unsigned rd = (h & 7) | ((h >> 4) & 8);
            return op != 1 && rd == 15;
        }
        return false;
    case 0xB:
        if ((h & 0xFF00) == 0xB000 || (h & 0xFE00) == 0xB400) // sp adjust, push
            return false;
        if ((h & 0xFE00) == 0xBC00) // pop, with pc or not
            return h & 0x100;
        return true; // undefined on this core (bkpt among them)
    case 0xD:
    case 0xE:
        return true; // conditional branches, swi, b, the undefined suffix
    case 0xF:
        return h & 0x0800; // the second half of bl
    default:
        return false;
    }
}

bool is_bl_prefix(uint16_t h) { return (h >> 11) == 0x1E; }

// Per condition code, which of the 16 NZCV combinations pass; 0xF never
// does (the core's NV).
constexpr uint16_t condition_passes(unsigned cond)
{
    uint16_t bits = 0;
    for (unsigned f = 0; f < 16; ++f) {
        bool n = f & 8, z = f & 4, c = f & 2, v = f & 1, pass = false;
        switch (cond) {
        case 0x0: pass = z; break;
        case 0x1: pass = !z; break;
        case 0x2: pass = c; break;
        case 0x3: pass = !c; break;
        case 0x4: pass = n; break;
        case 0x5: pass = !n; break;
        case 0x6: pass = v; break;
        case 0x7: pass = !v; break;
        case 0x8: pass = c && !z; break;
        case 0x9: pass = !c || z; break;
        case 0xA: pass = n == v; break;
        case 0xB: pass = n != v; break;
        case 0xC: pass = !z && n == v; break;
        case 0xD: pass = z || n != v; break;
        case 0xE: pass = true; break;
        default: break;
        }
        if (pass)
            bits = uint16_t(bits | 1u << f);
    }
    return bits;
}

constexpr uint16_t kConditions[16] = {
    condition_passes(0x0), condition_passes(0x1), condition_passes(0x2), condition_passes(0x3),
    condition_passes(0x4), condition_passes(0x5), condition_passes(0x6), condition_passes(0x7),
    condition_passes(0x8), condition_passes(0x9), condition_passes(0xA), condition_passes(0xB),
    condition_passes(0xC), condition_passes(0xD), condition_passes(0xE), condition_passes(0xF),
};

} // namespace

struct Cpu::Impl {
    // the core, and the way back from its callbacks
    struct Core {
        ARMCore arm;
        Impl* self;
    } core{};
    Bus& bus;
    Image image;
    uint64_t executed = 0;     // instructions since load
    uint64_t flushed = 0;      // instructions given to the board as time
    uint64_t slice_start = 0, slice_end = 0; // a slice runs at least one block
    bool stop_for_irq = false; // an interrupt is asserted: check the mask bits at block starts
    bool stop_req = false;     // end the slice after this block
    bool cut = false;          // the instruction just run changed the flow: the block ends
    bool pc_written = false;   // ... by a write of pc, which fetched anew
    bool stuck = false;
    uint32_t stuck_pc = 0;
    // a software interrupt or undefined instruction, taken once the slice ends
    bool exception = false;
    uint32_t exception_vector = 0;
    // an instruction fetch from outside flash and RAM
    bool fault = false;
    uint32_t fault_addr = 0;
    // an access to a hole of the memory map, or a store to flash: a data
    // abort once the block has run
    bool abort = false;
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
    };
    std::vector<Watch> watches;
    bool per_insn = false;      // counting and checking instruction by instruction
    bool stepping = false, stepped = false;
    bool first_insn = false;    // the first of a run: a breakpoint there was already reported
    bool bp_hit = false, watch_hit = false;
    uint32_t watch_addr = 0;
    std::vector<uint32_t> flash = std::vector<uint32_t>(kFlashSize / 4);
    std::vector<uint32_t> ram = std::vector<uint32_t>(kRamSize / 4);
    uint32_t no_code[2] = {}; // what a fetch from outside flash and RAM sees
    // per halfword of flash: | kNoDelay once a block there is known to be no
    // counted delay's head, | kNoSelfLoop no branch to itself; whether the
    // status poll there is one, once known, per state
    std::vector<uint8_t> block_state = std::vector<uint8_t>(kFlashSize / 2);
    static constexpr uint8_t kNoDelay = 4, kNoSelfLoop = 8;
    static constexpr uint8_t kPollKnownThumb = 0x10, kPollThumb = 0x20, kPollKnownArm = 0x40, kPollArm = 0x80;
    // per halfword of flash: instructions of the block starting there, with
    // kThumbBlock for a Thumb block and kPlain once it is known to be no
    // endless loop and no counted delay; 0 not yet known
    std::vector<uint16_t> block_len = std::vector<uint16_t>(kFlashSize / 2);
    static constexpr uint16_t kThumbBlock = 0x8000, kPlain = 0x4000, kLength = 0x3FF;
    std::unordered_map<uint32_t, bool> self_loop; // one-instruction blocks seen

    explicit Impl(Bus& b);
    ~Impl() { ARMDeinit(&core.arm); }

    VOBO_UNCHECKED uint8_t* ram8() { return reinterpret_cast<uint8_t*>(ram.data()); }
    VOBO_UNCHECKED uint8_t* flash8() { return reinterpret_cast<uint8_t*>(flash.data()); }
    VOBO_UNCHECKED bool thumb() const { return core.arm.executionMode == MODE_THUMB; }
    uint32_t width() const { return thumb() ? 2 : 4; }
    // the address of the instruction that runs next (the core's r15 is two ahead)
    uint32_t next_pc() const { return uint32_t(core.arm.gprs[ARM_PC]) - width(); }
    uint32_t cpsr() const { return uint32_t(core.arm.cpsr.packed); }

    // Branches to addr in the current state: the fetch region and the
    // two prefetched instructions, as the core keeps them.
    void write_pc(uint32_t addr)
    {
        addr &= ~1u;
        set_region(addr);
        const uint8_t* region = reinterpret_cast<const uint8_t*>(core.arm.memory.activeRegion);
        uint32_t mask = core.arm.memory.activeMask;
        if (thumb()) {
            uint16_t a, b;
            std::memcpy(&a, region + (addr & mask), 2);
            std::memcpy(&b, region + ((addr + 2) & mask), 2);
            core.arm.prefetch[0] = a;
            core.arm.prefetch[1] = b;
            core.arm.gprs[ARM_PC] = int32_t(addr + 2);
        } else {
            std::memcpy(&core.arm.prefetch[0], region + (addr & mask & ~3u), 4);
            std::memcpy(&core.arm.prefetch[1], region + ((addr + 4) & mask & ~3u), 4);
            core.arm.gprs[ARM_PC] = int32_t(addr + 4);
        }
    }

    VOBO_UNCHECKED void set_region(uint32_t addr)
    {
        if (addr < kFlashSize) {
            core.arm.memory.activeRegion = flash.data();
            core.arm.memory.activeMask = kFlashSize - 1;
        } else if (addr - kRamBase < kRamSize) {
            core.arm.memory.activeRegion = ram.data();
            core.arm.memory.activeMask = kRamSize - 1;
        } else {
            // a prefetch abort, taken once the branch there has run
            if (!fault) {
                fault = true;
                fault_addr = addr;
            }
            stop_req = true;
            core.arm.memory.activeRegion = no_code;
            core.arm.memory.activeMask = sizeof no_code - 1;
        }
    }

    void set_state(bool to_thumb)
    {
        core.arm.executionMode = to_thumb ? MODE_THUMB : MODE_ARM;
        core.arm.cpsr.t = to_thumb ? 1 : 0;
    }

    // A Thumb instruction through the library's handler. Its negs leaves V
    // clear for 0 - 0x80000000, where the chip sets it (0 - m overflows for
    // that m only), so V is put right after it.
    VOBO_UNCHECKED void thumb_library(uint16_t op)
    {
        if ((op & 0xFFC0) == 0x4240) {
            uint32_t m = uint32_t(core.arm.gprs[(op >> 3) & 7]);
            _thumbTable[op >> 6](&core.arm, op);
            core.arm.cpsr.v = m == 0x80000000u;
            return;
        }
        _thumbTable[op >> 6](&core.arm, op);
    }

    // One instruction, fetched through the core's two-word prefetch as the
    // library's own step does; here so that a block runs without a call and
    // a check of the core's event counter per instruction.
    VOBO_UNCHECKED void step_thumb()
    {
        uint32_t op = core.arm.prefetch[0];
        core.arm.prefetch[0] = core.arm.prefetch[1];
        uint32_t pc = uint32_t(core.arm.gprs[ARM_PC]) + 2;
        core.arm.gprs[ARM_PC] = int32_t(pc);
        uint16_t next;
        std::memcpy(&next, reinterpret_cast<const uint8_t*>(core.arm.memory.activeRegion) + (pc & core.arm.memory.activeMask), 2);
        core.arm.prefetch[1] = next;
        thumb_library(uint16_t(op));
    }

    VOBO_UNCHECKED void step_arm()
    {
        uint32_t op = core.arm.prefetch[0];
        core.arm.prefetch[0] = core.arm.prefetch[1];
        uint32_t pc = uint32_t(core.arm.gprs[ARM_PC]) + 4;
        core.arm.gprs[ARM_PC] = int32_t(pc);
        std::memcpy(&core.arm.prefetch[1], reinterpret_cast<const uint8_t*>(core.arm.memory.activeRegion) + (pc & core.arm.memory.activeMask), 4);
        if (!(kConditions[op >> 28] >> (uint32_t(core.arm.cpsr.packed) >> 28) & 1)) {
            core.arm.cycles += 1; // skipped
            return;
        }
        _armTable[((op >> 16) & 0xFF0) | ((op >> 4) & 0x00F)](&core.arm, op);
    }

    VOBO_UNCHECKED void step()
    {
        if (thumb())
            step_thumb();
        else
            step_arm();
    }

    // Up to n instructions of a block, in one state; how many ran (fewer
    // when one of them changed the flow or raised an exception).
    template <bool Thumb> VOBO_UNCHECKED uint32_t run_block(uint32_t n)
    {
        cut = false;
        for (uint32_t i = 0; i < n;) {
            if (Thumb)
                step_thumb();
            else
                step_arm();
            ++i;
            if (cut)
                return i;
        }
        return n;
    }

    template <bool Thumb> bool run_plain(uint32_t until);

    // ---- the commonest Thumb instructions of flash code, done here --------
    // What the library's handler for each does to registers, flags, memory
    // and pc (its cycle count aside: time is the instruction count), without
    // the calls through its table and its memory callbacks. All else, and
    // any case with a doubt (unaligned, high registers, multiple transfers),
    // goes to the library.
    VOBO_UNCHECKED void set_nz(uint32_t r)
    {
        uint32_t f = (r & 0x80000000u) | (r ? 0 : 0x40000000u);
        core.arm.cpsr.packed = int32_t((uint32_t(core.arm.cpsr.packed) & 0x3FFFFFFFu) | f);
    }
    VOBO_UNCHECKED void set_nzc(uint32_t r, bool c)
    {
        uint32_t f = (r & 0x80000000u) | (r ? 0 : 0x40000000u) | (c ? 0x20000000u : 0);
        core.arm.cpsr.packed = int32_t((uint32_t(core.arm.cpsr.packed) & 0x1FFFFFFFu) | f);
    }
    VOBO_UNCHECKED uint32_t add_flags(uint32_t a, uint32_t b)
    {
        uint32_t r = a + b;
        uint32_t f = (r & 0x80000000u) | (r ? 0 : 0x40000000u) | (r < a ? 0x20000000u : 0) |
                     ((((a ^ r) & (b ^ r)) >> 31) << 28);
        core.arm.cpsr.packed = int32_t((uint32_t(core.arm.cpsr.packed) & 0x0FFFFFFFu) | f);
        return r;
    }
    VOBO_UNCHECKED uint32_t sub_flags(uint32_t a, uint32_t b)
    {
        uint32_t r = a - b;
        uint32_t f = (r & 0x80000000u) | (r ? 0 : 0x40000000u) | (a >= b ? 0x20000000u : 0) |
                     ((((a ^ b) & (a ^ r)) >> 31) << 28);
        core.arm.cpsr.packed = int32_t((uint32_t(core.arm.cpsr.packed) & 0x0FFFFFFFu) | f);
        return r;
    }
    VOBO_UNCHECKED bool cond_passes(unsigned cond) const
    {
        return kConditions[cond] >> (uint32_t(core.arm.cpsr.packed) >> 28) & 1;
    }
    // a taken branch to a Thumb address in flash, as the library's leaves
    // r15 and the prefetch; false: elsewhere, the library's handler does it
    VOBO_UNCHECKED bool thumb_jump(uint32_t to)
    {
        if (to >= kFlashSize - 4)
            return false;
        core.arm.prefetch[0] = fetch<true>(flash8() + to);
        core.arm.prefetch[1] = fetch<true>(flash8() + to + 2);
        core.arm.gprs[ARM_PC] = int32_t(to + 2);
        cut = pc_written = true;
        return true;
    }

    // the words of a multiple transfer at an aligned address, all in RAM
    // and no debugger watching; null: the library's way
    static constexpr uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    // registers in a Thumb list (r0..r7, lr): no library call for it
    VOBO_UNCHECKED static uint32_t count(unsigned list)
    {
        return uint32_t(kBits[list & 15] + kBits[(list >> 4) & 15] + (list >> 8 ? 1 : 0));
    }
    VOBO_UNCHECKED uint8_t* ram_run(uint32_t at, unsigned list)
    {
        uint32_t bytes = 4u * count(list);
        if ((at & 3) || at - kRamBase > kRamSize - bytes || !watches.empty())
            return nullptr;
        return ram8() + (at - kRamBase);
    }

    // run_flash for Thumb code, threaded: each instruction done here ends
    // in its own jump to the next one's, which the host predicts far better
    // than one shared jump for all.
    // With Chain, a jump into a plain block of flash that may run now (as
    // run_plain would decide) goes on there; n is then the last block's.
    template <bool Chain> VOBO_UNCHECKED uint32_t run_flash_thumb(uint32_t addr, uint32_t& n, uint32_t until)
    {
        static const void* const kOps[32] = {
            &&lsl_imm, &&lsr_imm, &&asr_imm, &&add_sub, &&mov_imm, &&cmp_imm, &&add_imm, &&sub_imm,
            &&alu, &&ldr_pc, &&ldst_reg, &&ldst_reg, &&str_imm, &&ldr_imm, &&strb_imm, &&ldrb_imm,
            &&strh_imm, &&ldrh_imm, &&str_sp, &&ldr_sp, &&add_pc, &&add_sp, &&misc, &&pop,
            &&stmia, &&ldmia, &&b_cond, &&b_cond, &&b, &&library, &&bl_high, &&bl_low,
        };
        const uint8_t* code = flash8();
        int32_t* r = core.arm.gprs;
        cut = pc_written = false;
        uint32_t pc = addr + 4, end = pc + n * 2; // r15 as each instruction reads it
        uint16_t op;
        unsigned rd, rn;
#define VOBO_DISPATCH()                                \
    do {                                               \
        r[ARM_PC] = int32_t(pc);                       \
        std::memcpy(&op, code + pc - 4, 2);            \
        rd = op & 7;                                   \
        rn = (op >> 3) & 7;                            \
        goto* kOps[op >> 11];                          \
    } while (0)
#define VOBO_NEXT()                                    \
    do {                                               \
        pc += 2;                                       \
        if (pc == end)                                 \
            goto done;                                 \
        VOBO_DISPATCH();                               \
    } while (0)
        VOBO_DISPATCH();
    lsl_imm: { // lsls rd, rn, #imm
        unsigned k = (op >> 6) & 31;
        uint32_t v = uint32_t(r[rn]);
        if (!k) {
            r[rd] = int32_t(v);
            set_nz(v);
        } else {
            r[rd] = int32_t(v << k);
            set_nzc(v << k, (v >> (32 - k)) & 1);
        }
    }
        VOBO_NEXT();
    lsr_imm: { // lsrs rd, rn, #imm (0: 32)
        unsigned k = (op >> 6) & 31;
        uint32_t v = uint32_t(r[rn]);
        uint32_t res = k ? v >> k : 0;
        r[rd] = int32_t(res);
        set_nzc(res, k ? (v >> (k - 1)) & 1 : v >> 31);
    }
        VOBO_NEXT();
    asr_imm: { // asrs rd, rn, #imm (0: 32)
        unsigned k = (op >> 6) & 31;
        uint32_t v = uint32_t(r[rn]);
        uint32_t res = k ? uint32_t(int32_t(v) >> k) : (v >> 31 ? 0xFFFFFFFFu : 0);
        r[rd] = int32_t(res);
        set_nzc(res, k ? (v >> (k - 1)) & 1 : v >> 31);
    }
        VOBO_NEXT();
    add_sub: { // adds/subs rd, rn, rm or #imm3
        uint32_t x = uint32_t(r[rn]), m = (op >> 6) & 7;
        uint32_t y = (op & 0x400) ? m : uint32_t(r[m]);
        r[rd] = int32_t((op & 0x200) ? sub_flags(x, y) : add_flags(x, y));
    }
        VOBO_NEXT();
    mov_imm: { // movs rd, #imm8
        uint32_t v = op & 0xFF;
        r[(op >> 8) & 7] = int32_t(v);
        set_nz(v);
    }
        VOBO_NEXT();
    cmp_imm:
        sub_flags(uint32_t(r[(op >> 8) & 7]), op & 0xFF);
        VOBO_NEXT();
    add_imm: {
        unsigned d = (op >> 8) & 7;
        r[d] = int32_t(add_flags(uint32_t(r[d]), op & 0xFF));
    }
        VOBO_NEXT();
    sub_imm: {
        unsigned d = (op >> 8) & 7;
        r[d] = int32_t(sub_flags(uint32_t(r[d]), op & 0xFF));
    }
        VOBO_NEXT();
    alu: { // the operations but a product and neg (through
           // thumb_library, which puts the library's overflow flag right)
        if (op & 0x400) { // high registers and bx, where pc is none of them
            unsigned d = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15;
            if (m == 15)
                goto library;
            switch ((op >> 8) & 3) {
            case 0: if (d == 15) goto library; r[d] = int32_t(uint32_t(r[d]) + uint32_t(r[m])); break;
            case 1: if (d == 15) goto library; sub_flags(uint32_t(r[d]), uint32_t(r[m])); break;
            case 2: if (d == 15) goto library; r[d] = r[m]; break;
            default: // bx to Thumb code in flash
                if ((op & 0x87) || !(r[m] & 1) || !thumb_jump(uint32_t(r[m]) & ~1u))
                    goto library;
                goto jumped;
            }
            VOBO_NEXT();
        }
        uint32_t x = uint32_t(r[rd]), y = uint32_t(r[rn]);
        switch ((op >> 6) & 15) {
        case 0x0: r[rd] = int32_t(x & y); set_nz(x & y); break;
        case 0x1: r[rd] = int32_t(x ^ y); set_nz(x ^ y); break;
        case 0x2: case 0x3: case 0x4: case 0x7: { // shifts by a register's low byte
            unsigned k = y & 0xFF;
            if (!k) {
                set_nz(x);
                break;
            }
            bool c;
            uint32_t v;
            switch ((op >> 6) & 15) {
            case 0x2: v = k < 32 ? x << k : 0; c = k < 32 ? (x >> (32 - k)) & 1 : k == 32 && (x & 1); break;
            case 0x3: v = k < 32 ? x >> k : 0; c = k < 32 ? (x >> (k - 1)) & 1 : k == 32 && (x >> 31); break;
            case 0x4: v = k < 32 ? uint32_t(int32_t(x) >> k) : (x >> 31 ? 0xFFFFFFFFu : 0);
                      c = k < 32 ? (x >> (k - 1)) & 1 : x >> 31; break;
            default: v = (k & 31) ? (x >> (k & 31)) | (x << (32 - (k & 31))) : x; c = v >> 31; break;
            }
            r[rd] = int32_t(v);
            set_nzc(v, c);
            break;
        }
        case 0x5: case 0x6: { // adcs, sbcs
            uint32_t carry = (uint32_t(core.arm.cpsr.packed) >> 29) & 1, res;
            bool c, ov;
            if (((op >> 6) & 15) == 0x5) {
                uint64_t wide = uint64_t(x) + y + carry;
                res = uint32_t(wide);
                c = wide >> 32;
                ov = ((x ^ res) & (y ^ res)) >> 31;
            } else {
                res = x - y - (1 - carry);
                c = uint64_t(x) >= uint64_t(y) + (1 - carry);
                ov = ((x ^ y) & (x ^ res)) >> 31;
            }
            r[rd] = int32_t(res);
            uint32_t f = (res & 0x80000000u) | (res ? 0 : 0x40000000u) | (c ? 0x20000000u : 0) | (ov ? 0x10000000u : 0);
            core.arm.cpsr.packed = int32_t((uint32_t(core.arm.cpsr.packed) & 0x0FFFFFFFu) | f);
            break;
        }
        case 0x8: set_nz(x & y); break;
        case 0xA: sub_flags(x, y); break;
        case 0xB: add_flags(x, y); break;
        case 0xC: r[rd] = int32_t(x | y); set_nz(x | y); break;
        case 0xE: r[rd] = int32_t(x & ~y); set_nz(x & ~y); break;
        case 0xF: r[rd] = int32_t(~y); set_nz(~y); break;
        default: goto library;
        }
    }
        VOBO_NEXT();
    ldr_pc: // ldr rd, [pc, #imm8 * 4]
        r[(op >> 8) & 7] = int32_t(load((pc & ~3u) + (op & 0xFFu) * 4, 4));
        VOBO_NEXT();
    ldst_reg: { // register offset: str, strh, strb, ldrsb, ldr, ldrh, ldrb, ldrsh
        uint32_t at = uint32_t(r[rn]) + uint32_t(r[(op >> 6) & 7]);
        switch ((op >> 9) & 7) {
        case 0: if (at & 3) goto library; store(at, uint32_t(r[rd]), 4); break;
        case 1: if (at & 1) goto library; store(at, uint32_t(r[rd]) & 0xFFFF, 2); break;
        case 2: store(at, uint32_t(r[rd]) & 0xFF, 1); break;
        case 4: if (at & 3) goto library; r[rd] = int32_t(load(at, 4)); break;
        case 5: if (at & 1) goto library; r[rd] = int32_t(load(at, 2)); break;
        case 6: r[rd] = int32_t(load(at, 1)); break;
        default: goto library;
        }
    }
        VOBO_NEXT();
    str_imm: {
        uint32_t at = uint32_t(r[rn]) + ((op >> 6) & 31) * 4;
        if (at & 3)
            goto library;
        store(at, uint32_t(r[rd]), 4);
    }
        VOBO_NEXT();
    ldr_imm: {
        uint32_t at = uint32_t(r[rn]) + ((op >> 6) & 31) * 4;
        if (at & 3)
            goto library;
        r[rd] = int32_t(load(at, 4));
    }
        VOBO_NEXT();
    strb_imm:
        store(uint32_t(r[rn]) + ((op >> 6) & 31), uint32_t(r[rd]) & 0xFF, 1);
        VOBO_NEXT();
    ldrb_imm:
        r[rd] = int32_t(load(uint32_t(r[rn]) + ((op >> 6) & 31), 1));
        VOBO_NEXT();
    strh_imm: {
        uint32_t at = uint32_t(r[rn]) + ((op >> 6) & 31) * 2;
        if (at & 1)
            goto library;
        store(at, uint32_t(r[rd]) & 0xFFFF, 2);
    }
        VOBO_NEXT();
    ldrh_imm: {
        uint32_t at = uint32_t(r[rn]) + ((op >> 6) & 31) * 2;
        if (at & 1)
            goto library;
        r[rd] = int32_t(load(at, 2));
    }
        VOBO_NEXT();
    str_sp: {
        uint32_t at = uint32_t(r[ARM_SP]) + (op & 0xFFu) * 4;
        if (at & 3)
            goto library;
        store(at, uint32_t(r[(op >> 8) & 7]), 4);
    }
        VOBO_NEXT();
    ldr_sp: {
        uint32_t at = uint32_t(r[ARM_SP]) + (op & 0xFFu) * 4;
        if (at & 3)
            goto library;
        r[(op >> 8) & 7] = int32_t(load(at, 4));
    }
        VOBO_NEXT();
    add_pc: // add rd, pc, #imm8 * 4
        r[(op >> 8) & 7] = int32_t((pc & ~3u) + (op & 0xFFu) * 4);
        VOBO_NEXT();
    add_sp: // add rd, sp, #imm8 * 4
        r[(op >> 8) & 7] = int32_t(uint32_t(r[ARM_SP]) + (op & 0xFFu) * 4);
        VOBO_NEXT();
    misc: // add or sub sp, #imm7 * 4; push; the rest to the library
        if ((op & 0xFF00) == 0xB000) {
            r[ARM_SP] = int32_t(uint32_t(r[ARM_SP]) + ((op & 0x80) ? 0u - (op & 0x7Fu) * 4 : (op & 0x7Fu) * 4));
            VOBO_NEXT();
        }
        if ((op & 0xFE00) == 0xB400) { // push {rlist[, lr]}
            unsigned list = (op & 0xFFu) | (op & 0x100 ? 1u << ARM_LR : 0);
            uint32_t at = uint32_t(r[ARM_SP]) - 4u * count(list);
            uint8_t* p = list ? ram_run(at, list) : nullptr;
            if (!p)
                goto library;
            for (unsigned m = list; m; m &= m - 1, p += 4)
                std::memcpy(p, &r[__builtin_ctz(m)], 4);
            r[ARM_SP] = int32_t(at);
            VOBO_NEXT();
        }
        goto library;
    pop: { // pop {rlist[, pc]}; into pc the core stays in Thumb state
        if ((op & 0xFE00) != 0xBC00)
            goto library;
        unsigned list = op & 0xFFu, words = count(list) + (op & 0x100 ? 1 : 0);
        uint32_t at = uint32_t(r[ARM_SP]);
        const uint8_t* p = words ? ram_run(at, list | (op & 0x100)) : nullptr;
        if (!p)
            goto library;
        uint32_t to = 0;
        if (op & 0x100) {
            std::memcpy(&to, p + 4 * (words - 1), 4);
            to &= ~1u;
            if (to >= kFlashSize - 4)
                goto library;
        }
        for (unsigned m = list; m; m &= m - 1, p += 4)
            std::memcpy(&r[__builtin_ctz(m)], p, 4);
        r[ARM_SP] = int32_t(at + 4u * words);
        if (!(op & 0x100))
            VOBO_NEXT();
        thumb_jump(to);
        goto jumped;
    }
    stmia: { // stmia rb!, {rlist}, rb not in it
        unsigned b = (op >> 8) & 7, list = op & 0xFFu;
        uint32_t at = uint32_t(r[b]);
        uint8_t* p = list && !(list & (1u << b)) ? ram_run(at, list) : nullptr;
        if (!p)
            goto library;
        for (unsigned m = list; m; m &= m - 1, p += 4)
            std::memcpy(p, &r[__builtin_ctz(m)], 4);
        r[b] = int32_t(at + 4u * count(list));
        VOBO_NEXT();
    }
    ldmia: { // ldmia rb!, {rlist}, rb not in it
        unsigned b = (op >> 8) & 7, list = op & 0xFFu;
        uint32_t at = uint32_t(r[b]);
        const uint8_t* p = list && !(list & (1u << b)) ? ram_run(at, list) : nullptr;
        if (!p)
            goto library;
        for (unsigned m = list; m; m &= m - 1, p += 4)
            std::memcpy(&r[__builtin_ctz(m)], p, 4);
        r[b] = int32_t(at + 4u * count(list));
        VOBO_NEXT();
    }
    b_cond: {
        unsigned cond = (op >> 8) & 15;
        if (cond >= 0xE)
            goto library; // undefined, swi
        if (!cond_passes(cond))
            VOBO_NEXT();
        if (thumb_jump(pc + uint32_t(int32_t(int8_t(uint8_t(op))) * 2)))
            goto jumped;
        goto library;
    }
    b:
        if (thumb_jump(pc + uint32_t(int32_t(uint32_t(op & 0x7FF) << 21) >> 20)))
            goto jumped;
        goto library;
    bl_high: // bl, first half: lr gets the upper part of the offset
        r[ARM_LR] = int32_t(pc + uint32_t(int32_t(uint32_t(op & 0x7FF) << 21) >> 9));
        VOBO_NEXT();
    bl_low: { // bl, second half
        uint32_t to = uint32_t(r[ARM_LR]) + (op & 0x7FFu) * 2;
        if (to >= kFlashSize - 4)
            goto library;
        r[ARM_LR] = int32_t(pc - 1);
        thumb_jump(to);
        goto jumped;
    }
    library:
        thumb_library(op);
        if (cut) {
            pc += 2;
            goto done;
        }
        VOBO_NEXT();
    jumped:
        pc += 2;
        if (Chain && !stop_req && !stop_for_irq) {
            uint32_t to = uint32_t(r[ARM_PC]) - 2;
            uint16_t known = block_len[to >> 1];
            uint32_t next = known & kLength;
            if ((known & (kPlain | kThumbBlock)) == (kPlain | kThumbBlock) && executed + next <= slice_end &&
                until - to >= next * 2) {
                last_block = to;
                last_size = next * 2;
                executed += next;
                n = next;
                cut = pc_written = false;
                pc = to + 4;
                end = pc + next * 2;
                VOBO_DISPATCH();
            }
        }
    done:
#undef VOBO_NEXT
#undef VOBO_DISPATCH
        if (!pc_written) {
            // after the instruction at pc - 6: r15 two ahead of it, the next two fetched
            uint32_t last = pc - 6, mask = kFlashSize - 1;
            core.arm.prefetch[0] = fetch<true>(code + ((last + 2) & mask));
            core.arm.prefetch[1] = fetch<true>(code + ((last + 4) & mask));
        }
        return n - (end - pc) / 2;
    }

    template <bool Thumb> VOBO_UNCHECKED static uint32_t fetch(const uint8_t* at)
    {
        if (Thumb) {
            uint16_t h;
            std::memcpy(&h, at, 2);
            return h;
        }
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }

    // The same for a block in flash: flash does not change while it runs,
    // so each instruction is read from it at its address and the prefetch
    // is filled once, at the end, as the core's step would have left it.
    template <bool Thumb> VOBO_UNCHECKED uint32_t run_flash(uint32_t addr, uint32_t n)
    {
        if (Thumb)
            return run_flash_thumb<false>(addr, n, 0);
        constexpr uint32_t w = Thumb ? 2 : 4;
        const uint8_t* code = flash8();
        cut = pc_written = false;
        uint32_t pc = addr + 2 * w, end = pc + n * w; // r15 as each instruction reads it
        do {
            core.arm.gprs[ARM_PC] = int32_t(pc);
            if (Thumb) {
                uint16_t op;
                std::memcpy(&op, code + pc - 2 * w, 2);
                thumb_library(op);
            } else {
                uint32_t op;
                std::memcpy(&op, code + pc - 2 * w, 4);
                if (kConditions[op >> 28] >> (uint32_t(core.arm.cpsr.packed) >> 28) & 1)
                    _armTable[((op >> 16) & 0xFF0) | ((op >> 4) & 0x00F)](&core.arm, op);
                else
                    core.arm.cycles += 1;
            }
            pc += w;
        } while (!cut && pc != end);
        if (!pc_written) {
            // after the instruction at pc - 3w: r15 two ahead of it, the next two fetched
            uint32_t last = pc - 3 * w, mask = kFlashSize - 1;
            core.arm.prefetch[0] = fetch<Thumb>(code + ((last + w) & mask));
            core.arm.prefetch[1] = fetch<Thumb>(code + ((last + 2 * w) & mask));
        }
        return n - (end - pc) / w;
    }

    VOBO_UNCHECKED void flush()
    {
        if (executed > flushed) {
            bus.advance_cycles(executed - flushed);
            flushed = executed;
        }
    }

    VOBO_UNCHECKED void after_access()
    {
        if (bus.halted())
            stop_req = true;
        if (bus.irq_pending() || bus.fiq_pending())
            stop_for_irq = true;
    }

    // The core's exception entry: the mode's SPSR gets the old status word,
    // its LR the return address; ARM state, IRQ masked (and FIQ for FIQ).
    void enter(uint32_t vector, uint32_t mode, uint32_t lr, bool mask_fiq)
    {
        uint32_t old = cpsr();
        ARMSetPrivilegeMode(&core.arm, PrivilegeMode(mode));
        core.arm.spsr.packed = int32_t(old);
        core.arm.gprs[ARM_LR] = int32_t(lr);
        set_state(false);
        uint32_t now = (old & ~0xFFu) | mode | kIrqMask | (mask_fiq ? kFiqMask : (old & kFiqMask));
        core.arm.cpsr.packed = int32_t(now);
        write_pc(vector);
    }

    // code as the core fetches it; false outside flash and RAM
    bool read_code(uint32_t addr, void* out, uint32_t size)
    {
        if (addr < kFlashSize && size <= kFlashSize - addr) {
            std::memcpy(out, flash8() + addr, size);
            return true;
        }
        if (addr - kRamBase < kRamSize && size <= kRamBase + kRamSize - addr) {
            std::memcpy(out, ram8() + (addr - kRamBase), size);
            return true;
        }
        return false;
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
        read_code(addr, &word, size);
        bool loop = thumb ? (word & 0xFFFF) == 0xE7FE : word == 0xEAFFFFFEu;
        self_loop[key] = loop;
        if (!loop && addr < kFlashSize) // asked once: the lookup is a good part of a short block
            block_state[addr >> 1] |= kNoSelfLoop;
        return loop;
    }

    uint32_t scan_block(uint32_t addr, bool thumb) const;
    uint32_t block_at(uint32_t addr, bool thumb, uint32_t until);

    std::string near_code() const
    {
        std::string s = " in the code at " + hex32(last_block);
        std::string sym = image.symbol_at(last_block);
        return sym.empty() ? s : s + " (" + sym + ")";
    }

    void unmapped(uint32_t addr, bool write)
    {
        flush();
        if (!abort)
            bus.report_error(std::string(write ? "write to" : "read of") + " unmapped address " + hex32(addr) +
                             near_code());
        abort = true;
        stop_req = true;
    }

    VOBO_UNCHECKED void watch_store(uint32_t addr, uint32_t size)
    {
        for (const Watch& w : watches)
            if (addr < w.addr + w.len && w.addr < addr + size) {
                watch_hit = true; // stops before the next instruction
                watch_addr = addr;
            }
    }

    uint32_t load(uint32_t addr, unsigned size);
    void store(uint32_t addr, uint32_t value, unsigned size);
    uint32_t slow_load(uint32_t addr, unsigned size);
    void slow_store(uint32_t addr, uint32_t value, unsigned size);

    bool is_poll_loop(uint32_t addr, uint32_t size, bool thumb);
    const Delay& delay_at(uint32_t addr, uint32_t size);
    void skip_delay(uint32_t addr, uint32_t size, uint64_t n);
    void skip_poll(uint32_t addr, uint32_t value);
    bool start_block(uint32_t addr, bool thumb, uint32_t n);
    bool insn_may_run(uint32_t addr);
    void run_slice(uint32_t until);
    RunResult run(uint32_t until, uint64_t max_instructions);
    RunResult result(Stop why, const std::string& message);
};

// ---- memory ---------------------------------------------------------------------

namespace {

VOBO_UNCHECKED Cpu::Impl& impl_of(ARMCore* arm) { return *reinterpret_cast<Cpu::Impl::Core*>(arm)->self; }

VOBO_UNCHECKED uint32_t rotate(uint32_t v, uint32_t addr) { return (addr & 3) ? (v >> (8 * (addr & 3))) | (v << (32 - 8 * (addr & 3))) : v; }

} // namespace

// Flash and RAM here; everything else on the slow path. A word access
// ignores the low address bits and a word load rotates, as on the core.
VOBO_UNCHECKED inline uint32_t Cpu::Impl::load(uint32_t addr, unsigned size)
{
    const uint8_t* base;
    uint32_t off;
    if (addr - kRamBase < kRamSize) {
        base = ram8();
        off = addr - kRamBase;
    } else if (addr < kFlashSize) {
        base = flash8();
        off = addr;
    } else {
        return slow_load(addr, size);
    }
    if (size == 4) {
        uint32_t v;
        std::memcpy(&v, base + (off & ~3u), 4);
        return rotate(v, addr);
    }
    if (size == 2) {
        uint16_t v;
        std::memcpy(&v, base + (off & ~1u), 2);
        return v;
    }
    return base[off];
}

VOBO_UNCHECKED inline void Cpu::Impl::store(uint32_t addr, uint32_t value, unsigned size)
{
    if (!watches.empty())
        watch_store(addr & ~(size - 1), size);
    uint32_t off = addr - kRamBase;
    if (off >= kRamSize) {
        slow_store(addr, value, size);
        return;
    }
    uint8_t* p = ram8() + (off & ~(size - 1));
    if (size == 4)
        std::memcpy(p, &value, 4);
    else if (size == 2)
        std::memcpy(p, &value, 2);
    else
        *p = uint8_t(value);
}

VOBO_UNCHECKED uint32_t Cpu::Impl::slow_load(uint32_t addr, unsigned size)
{
    if (addr < kPeripheralBase) {
        unmapped(addr, false);
        return 0;
    }
    flush();
    mmio_seq++;
    uint32_t v = 0;
    if (size != 4 || (addr & 3)) {
        bus.bad_access(addr, size, false);
    } else {
        v = bus.read32(addr);
        skip_poll(addr, v);
    }
    after_access();
    return v;
}

VOBO_UNCHECKED void Cpu::Impl::slow_store(uint32_t addr, uint32_t value, unsigned size)
{
    if (addr < kFlashSize) {
        // flash takes no stores: report, keep its contents, then abort
        if (!abort)
            bus.report_error("write to flash at " + hex32(addr) + near_code());
        abort = true;
        stop_req = true;
        return;
    }
    if (addr < kPeripheralBase) {
        unmapped(addr, true);
        return;
    }
    flush();
    mmio_seq++;
    if (size != 4 || (addr & 3))
        bus.bad_access(addr, size, true);
    else
        bus.write32(addr, value);
    after_access();
}

// ---- the core's callbacks -------------------------------------------------------

namespace {

VOBO_UNCHECKED uint32_t on_load32(ARMCore* a, uint32_t addr, int*) { return impl_of(a).load(addr, 4); }
VOBO_UNCHECKED uint32_t on_load16(ARMCore* a, uint32_t addr, int*) { return impl_of(a).load(addr, 2); }
VOBO_UNCHECKED uint32_t on_load8(ARMCore* a, uint32_t addr, int*) { return impl_of(a).load(addr, 1); }
VOBO_UNCHECKED void on_store32(ARMCore* a, uint32_t addr, int32_t v, int*) { impl_of(a).store(addr, uint32_t(v), 4); }
VOBO_UNCHECKED void on_store16(ARMCore* a, uint32_t addr, int16_t v, int*) { impl_of(a).store(addr, uint16_t(v), 2); }
VOBO_UNCHECKED void on_store8(ARMCore* a, uint32_t addr, int8_t v, int*) { impl_of(a).store(addr, uint8_t(v), 1); }

// The registers of the mask from or to consecutive words, lowest register
// at the lowest address; the base as write-back leaves it.
VOBO_UNCHECKED uint32_t first_word(uint32_t base, int mask, LSMDirection dir, uint32_t* after)
{
    uint32_t bytes = 4u * uint32_t(__builtin_popcount(unsigned(mask) & 0xFFFFu));
    bool down = dir & LSM_D, before = dir & LSM_B;
    *after = down ? base - bytes : base + bytes;
    if (down)
        return before ? base - bytes : base - bytes + 4;
    return before ? base + 4 : base;
}

// push and pop: the stack is in RAM, one range check for all the words
VOBO_UNCHECKED uint8_t* ram_words(Cpu::Impl& c, uint32_t at, int mask)
{
    uint32_t bytes = 4u * uint32_t(__builtin_popcount(unsigned(mask) & 0xFFFFu));
    return at - kRamBase <= kRamSize - bytes ? c.ram8() + (at - kRamBase) : nullptr;
}

VOBO_UNCHECKED uint32_t on_load_multiple(ARMCore* a, uint32_t base, int mask, LSMDirection dir, int*)
{
    Cpu::Impl& c = impl_of(a);
    uint32_t after, at = first_word(base, mask, dir, &after) & ~3u;
    if (const uint8_t* p = ram_words(c, at, mask)) {
        for (unsigned m = unsigned(mask) & 0xFFFFu; m; m &= m - 1, p += 4)
            std::memcpy(&a->gprs[__builtin_ctz(m)], p, 4);
        return after;
    }
    for (int r = 0; r < 16; ++r)
        if (mask & (1 << r)) {
            a->gprs[r] = int32_t(c.load(at, 4));
            at += 4;
        }
    return after;
}

VOBO_UNCHECKED uint32_t on_store_multiple(ARMCore* a, uint32_t base, int mask, LSMDirection dir, int*)
{
    Cpu::Impl& c = impl_of(a);
    uint32_t after, at = first_word(base, mask, dir, &after) & ~3u;
    uint8_t* p = c.watches.empty() ? ram_words(c, at, mask) : nullptr;
    if (p) {
        for (unsigned m = unsigned(mask) & 0xFFFFu; m; m &= m - 1, p += 4)
            std::memcpy(p, &a->gprs[__builtin_ctz(m)], 4);
        return after;
    }
    for (int r = 0; r < 16; ++r)
        if (mask & (1 << r)) {
            c.store(at, uint32_t(a->gprs[r]), 4);
            at += 4;
        }
    return after;
}

// time is the instruction count: the core's own wait states stay at nought
int32_t on_stall(ARMCore*, int32_t) { return 0; }
// every write of pc and of the status word comes here: the block ends
VOBO_UNCHECKED void on_region(ARMCore* a, uint32_t addr)
{
    Cpu::Impl& c = impl_of(a);
    c.cut = c.pc_written = true;
    c.set_region(addr);
}
void on_cpsr(ARMCore* a) { impl_of(a).cut = true; }
void on_nothing(ARMCore*) {}
void on_events(ARMCore* a)
{
    a->cycles = 0;
    a->nextEvent = INT32_MAX;
}

void raise(ARMCore* a, uint32_t vector)
{
    Cpu::Impl& c = impl_of(a);
    c.exception = true;
    c.exception_vector = vector;
    c.stop_req = true;
    c.cut = true;
}
void on_swi(ARMCore* a, int) { raise(a, kVecSwi); }
void on_undefined(ARMCore* a, uint32_t) { raise(a, kVecUndef); }
void on_bkpt(ARMCore* a, int) { raise(a, kVecUndef); } // no bkpt on an ARMv4T core

void no_component(void*, mCPUComponent*) {}
void no_component_deinit(mCPUComponent*) {}
mCPUComponent g_master{0, no_component, no_component_deinit};

} // namespace

Cpu::Impl::Impl(Bus& b) : bus(b)
{
    core.self = this;
    ARMMemory& m = core.arm.memory;
    m.load32 = on_load32;
    m.load16 = on_load16;
    m.load8 = on_load8;
    m.store32 = on_store32;
    m.store16 = on_store16;
    m.store8 = on_store8;
    m.loadMultiple = on_load_multiple;
    m.storeMultiple = on_store_multiple;
    m.stall = on_stall;
    m.setActiveRegion = on_region;
    ARMInterruptHandler& h = core.arm.irqh;
    h.reset = on_nothing;
    h.processEvents = on_events;
    h.swi16 = on_swi;
    h.swi32 = on_swi;
    h.hitIllegal = on_undefined;
    h.bkpt16 = on_bkpt;
    h.bkpt32 = on_bkpt;
    h.readCPSR = on_cpsr;
    h.hitStub = on_undefined; // coprocessors: this core has none
    ARMSetComponents(&core.arm, &g_master, 0, nullptr);
    ARMInit(&core.arm);
    ARMReset(&core.arm);
    core.arm.nextEvent = INT32_MAX;
}

// ---- run blocks -----------------------------------------------------------------

// Instructions from addr to the end of its block (see kPage).
uint32_t Cpu::Impl::scan_block(uint32_t addr, bool thumb) const
{
    auto* self = const_cast<Impl*>(this);
    uint32_t page_end = (addr | (kPage - 1)) + 1;
    uint32_t n = 0, at = addr;
    if (!thumb) {
        uint32_t w;
        while (n < kMaxBlock && at < page_end && self->read_code(at, &w, 4)) {
            n++;
            at += 4;
            if (arm_ends_block(w))
                break;
        }
        return n ? n : 1;
    }
    uint16_t h;
    uint32_t insns = 0; // bl's two halves are one instruction of the block's bound
    while (insns < kMaxBlock && at < page_end && self->read_code(at, &h, 2)) {
        insns++;
        // bl's first half takes the next one with it, unless on the page's last halfword
        if (is_bl_prefix(h) && at + 4 <= page_end) {
            n += 2;
            break;
        }
        n++;
        at += 2;
        if (thumb_ends_block(h))
            break;
    }
    return n ? n : 1;
}

uint32_t Cpu::Impl::block_at(uint32_t addr, bool thumb, uint32_t until)
{
    uint32_t n;
    if (addr < kFlashSize) {
        uint16_t& known = block_len[addr >> 1];
        if (!known || bool(known & kThumbBlock) != thumb)
            known = uint16_t(scan_block(addr, thumb) | (thumb ? kThumbBlock : 0));
        n = known & kLength;
    } else {
        n = scan_block(addr, thumb);
    }
    // a run to an address ends before it
    uint32_t w = thumb ? 2 : 4;
    if (until > addr && until < addr + n * w)
        n = (until - addr) / w;
    return n ? n : 1;
}

// Before a block of n instructions: what the run needs to know before it
// goes on (false: stop before the block).
bool Cpu::Impl::start_block(uint32_t addr, bool thumb, uint32_t n)
{
    uint32_t size = n * (thumb ? 2 : 4);
    last_block = addr;
    last_size = size;
    last_thumb = thumb;
    if (n == 1 && (addr >= kFlashSize || !(block_state[addr >> 1] & kNoSelfLoop)) && is_self_loop(addr, thumb, size)) {
        uint32_t ps = cpsr();
        bool can_interrupt = (bus.irq_pending() && !(ps & kIrqMask)) || (bus.fiq_pending() && !(ps & kFiqMask));
        if (!can_interrupt) {
            stuck = true;
            stuck_pc = addr;
        }
        return false;
    }
    if (per_insn)
        return true; // counted, and stopped, instruction by instruction
    // A stop asked for here comes before the block runs: count it only
    // when it goes ahead, so that slices of any length count the same.
    if (executed + n > slice_end && executed > slice_start)
        return false;
    if (stop_for_irq) {
        bool irq = bus.irq_pending(), fiq = bus.fiq_pending();
        if (irq || fiq) {
            uint32_t ps = cpsr();
            if ((irq && !(ps & kIrqMask)) || (fiq && !(ps & kFiqMask)))
                return false;
        } else {
            stop_for_irq = false; // its handler has taken it
        }
    }
    // A delay's passes touch no device, so an interrupt masked now stays
    // masked and none is asserted meanwhile: they may be counted all the same.
    if (thumb && skip_polls && (size == 6 || size == 8) &&
        (addr >= kFlashSize || !(block_state[addr >> 1] & kNoDelay)))
        skip_delay(addr, size, n);
    executed += n;
    return true;
}

// With a debugger's stops set: before each instruction (false: stop before it).
bool Cpu::Impl::insn_may_run(uint32_t addr)
{
    bool first = first_insn;
    first_insn = false;
    if (watch_hit || (stepping && stepped))
        return false;
    if (!first && std::find(breakpoints.begin(), breakpoints.end(), addr) != breakpoints.end()) {
        bp_hit = true;
        return false;
    }
    if (!stepping && executed >= slice_end && executed > slice_start)
        return false;
    if (stop_for_irq && !first) {
        uint32_t ps = cpsr();
        if ((bus.irq_pending() && !(ps & kIrqMask)) || (bus.fiq_pending() && !(ps & kFiqMask)))
            return false;
    }
    stepped = true;
    executed++;
    return true;
}

// Most blocks need nothing at their start but their count: no interrupt
// waiting, no debugger, room in the slice, no run_to() address inside, no
// endless loop or counted delay to look for. Runs such blocks of flash one
// after another while they come in the given state; false: the slice ends.
template <bool Thumb> VOBO_UNCHECKED bool Cpu::Impl::run_plain(uint32_t until)
{
    constexpr uint32_t w = Thumb ? 2 : 4;
    constexpr uint16_t kind = Thumb ? kPlain | kThumbBlock : kPlain;
    for (;;) {
        uint32_t addr = uint32_t(core.arm.gprs[ARM_PC]) - w;
        if (thumb() != Thumb || addr >= kFlashSize || stop_for_irq)
            return true;
        uint16_t known = block_len[addr >> 1];
        uint32_t n = known & kLength;
        if ((known & (kPlain | kThumbBlock)) != kind || executed + n > slice_end || until - addr < n * w)
            return true;
        last_block = addr;
        last_size = n * w;
        last_thumb = Thumb;
        // counted first, as in start_block: a device sees the block's time
        // at its accesses
        executed += n;
        uint32_t ran = Thumb ? run_flash_thumb<true>(addr, n, until) : run_flash<Thumb>(addr, n);
        if (ran != n) // the block ended early: count only what ran
            executed -= n - ran;
        if (stop_req)
            return false;
    }
}

// Blocks until a stop: the board halted, the slice is over, an interrupt
// can come in, an exception or fault, a debugger's stop, or until.
void Cpu::Impl::run_slice(uint32_t until)
{
    stop_req = false;
    for (;;) {
        bool t = thumb();
        uint32_t w = t ? 2 : 4;
        uint32_t addr = uint32_t(core.arm.gprs[ARM_PC]) - w;
        if (addr < kFlashSize && !stop_for_irq && !per_insn) {
            if (!(t ? run_plain<true>(until) : run_plain<false>(until)))
                return;
            t = thumb();
            w = t ? 2 : 4;
            addr = uint32_t(core.arm.gprs[ARM_PC]) - w;
        }
        if (addr == until)
            return;
        uint32_t n = block_at(addr, t, until);
        if (!start_block(addr, t, n))
            return;
        if (addr < kFlashSize && !per_insn && n == (block_len[addr >> 1] & kLength)) {
            uint32_t size = n * w;
            uint8_t state = block_state[addr >> 1];
            bool may_loop = n == 1 && !(state & kNoSelfLoop);
            bool may_delay = t && (size == 6 || size == 8) && !(state & kNoDelay);
            if (!may_loop && !may_delay)
                block_len[addr >> 1] |= kPlain;
        }
        if (per_insn) {
            cut = false;
            for (uint32_t i = 0; i < n && !cut; ++i) {
                if (!insn_may_run(next_pc()))
                    return;
                step();
            }
        } else {
            uint32_t ran = addr < kFlashSize ? (t ? run_flash<true>(addr, n) : run_flash<false>(addr, n))
                                             : (t ? run_block<true>(n) : run_block<false>(n));
            // the block ended early: count only what ran
            executed -= n - ran;
        }
        if (stop_req || (per_insn && watch_hit))
            return;
    }
}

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

VOBO_UNCHECKED bool Cpu::Impl::is_poll_loop(uint32_t addr, uint32_t size, bool thumb)
{
    if (size != (thumb ? 6u : 12u))
        return false;
    // in flash the answer stays: asked at every pass of every poll not passed over
    uint8_t known = thumb ? kPollKnownThumb : kPollKnownArm, yes = thumb ? kPollThumb : kPollArm;
    if (addr < kFlashSize && (block_state[addr >> 1] & known))
        return block_state[addr >> 1] & yes;
    uint64_t key = uint64_t(addr) << 32 | uint64_t(size) << 1 | (thumb ? 1u : 0u);
    auto it = poll_loop.find(key);
    if (it != poll_loop.end())
        return it->second;
    bool loop = false;
    if (size == (thumb ? 6u : 12u)) {
        uint32_t words[3] = {};
        if (read_code(addr, words, size))
            loop = thumb ? thumb_poll_loop(reinterpret_cast<const uint16_t*>(words), addr)
                         : arm_poll_loop(words, addr);
    }
    poll_loop[key] = loop;
    if (addr < kFlashSize)
        block_state[addr >> 1] |= uint8_t(known | (loop ? yes : 0));
    return loop;
}

VOBO_UNCHECKED void Cpu::Impl::skip_poll(uint32_t addr, uint32_t value)
{
    // a loop that crosses a page (kPage) runs as two blocks, the read in
    // the first: it is judged, and passed over, whole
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
        uint32_t ps = cpsr();
        if ((irq && !(ps & kIrqMask)) || (fiq && !(ps & kFiqMask)))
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
    flushed += k * n;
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
    if (!read_code(addr, h, size))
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
    if (!read_code(body, b, body_size))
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
    uint32_t at = uint32_t(core.arm.gprs[ARM_SP]) + d.slot;
    if (!room || at - kRamBase > kRamSize - 4)
        return;
    uint32_t v;
    if (d.store_in_head)
        v = uint32_t(core.arm.gprs[d.counter]);
    else
        std::memcpy(&v, ram8() + (at - kRamBase), 4);
    uint32_t bound = d.bound_is_imm ? d.bound : uint32_t(core.arm.gprs[d.bound]);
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
    core.arm.gprs[d.counter] = int32_t(end);
    uint32_t slot = d.store_in_head ? end - 1 : end;
    std::memcpy(ram8() + (at - kRamBase), &slot, 4);
    executed += k * pass;
    polled_over += k * pass;
}

// ---- runs -----------------------------------------------------------------------

RunResult Cpu::Impl::result(Stop why, const std::string& message)
{
    RunResult r;
    r.reason = why;
    r.pc = next_pc();
    r.where = image.symbol_at(r.pc);
    r.message = message;
    return r;
}

RunResult Cpu::Impl::run(uint32_t until, uint64_t max_instructions)
{
    uint64_t limit = max_instructions ? executed + max_instructions : UINT64_MAX;
    run_limit = limit;
    stop_for_irq = bus.irq_pending() || bus.fiq_pending();
    stop_asked = false;
    for (;;) {
        if (bus.halted())
            return result(Stop::halted, "board halted");
        if (executed >= limit)
            return result(Stop::limit, "instruction limit reached");

        uint32_t ps = cpsr();
        uint32_t pc = next_pc();
        if (stepping && stepped)
            return result(Stop::step, "stepped");
        if (pc == until)
            return result(Stop::breakpoint, "reached " + hex32(until));
        if (stop_asked) {
            stop_asked = false;
            return result(Stop::limit, "stopped on request");
        }
        // interrupts are taken between instructions; LR is the next one + 4
        if (bus.fiq_pending() && !(ps & kFiqMask)) {
            enter(kVecFiq, kModeFiq, pc + 4, true);
            continue;
        }
        if (bus.irq_pending() && !(ps & kIrqMask)) {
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
        core.arm.cycles = 0; // the core's own count, unused: kept far from overflow
        run_slice(until);
        flush();
        if (bp_hit)
            return result(Stop::breakpoint, "breakpoint at " + hex32(next_pc()));
        if (watch_hit && !abort && !fault)
            return result(Stop::watchpoint, "watched word written at " + hex32(watch_addr));

        if (stuck) {
            std::string where = image.symbol_at(stuck_pc);
            std::string msg = "firmware stopped in an endless loop at " + hex32(stuck_pc);
            if (!where.empty())
                msg += " (" + where + ")";
            for (unsigned ms = 0; ms < Cpu::kSettleMs && !bus.halted(); ++ms)
                bus.advance_cycles(bus.cpu_hz() / 1000);
            return result(Stop::stuck, msg);
        }
        if (exception) {
            // the return address: the instruction after the one that raised it
            uint32_t next = next_pc();
            if (exception_vector == kVecSwi)
                enter(kVecSwi, kModeSvc, next, false);
            else
                enter(kVecUndef, kModeUnd, next, false);
            continue;
        }
        if (fault) {
            bus.report_error("instruction fetch from unmapped address " + hex32(fault_addr) + near_code());
            enter(kVecPabt, kModeAbt, fault_addr + 4, false);
            continue;
        }
        if (abort) {
            // Taken at the end of the block, not at the instruction, so the
            // return address is only near the faulting one; the firmware's
            // abort handler never returns anyway.
            abort = false;
            enter(kVecDabt, kModeAbt, next_pc() + 4, false);
            continue;
        }
    }
}

// ---- Cpu ----------------------------------------------------------------------

Cpu::Cpu(Bus& bus) : impl_(std::make_unique<Impl>(bus)) { reset(); }

Cpu::~Cpu() = default;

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
    std::memcpy(c.flash.data(), image.flash.data(), kFlashSize);
    std::fill(c.ram.begin(), c.ram.end(), kRamPattern);
    if (!image.ram.empty())
        std::memcpy(c.ram.data(), image.ram.data(), std::min<size_t>(image.ram.size(), kRamSize));
    c.self_loop.clear();
    std::fill(c.block_state.begin(), c.block_state.end(), 0);
    std::fill(c.block_len.begin(), c.block_len.end(), 0);
    c.executed = 0;
    c.flushed = 0;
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
    ARMSetPrivilegeMode(&c.core.arm, MODE_SUPERVISOR);
    c.set_state(false);
    c.core.arm.cpsr.packed = int32_t(kModeSvc | kIrqMask | kFiqMask);
    for (int r = 0; r <= 12; ++r)
        c.core.arm.gprs[r] = 0;
    c.core.arm.gprs[ARM_LR] = 0;
    c.write_pc(0);
    c.fault = false;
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

namespace {

void update_debug(Cpu::Impl& c) { c.per_insn = c.stepping || !c.breakpoints.empty() || !c.watches.empty(); }

} // namespace

RunResult Cpu::step()
{
    Impl& c = *impl_;
    c.stepping = true;
    c.stepped = false;
    update_debug(c);
    RunResult r = c.run(kNoStop, 0);
    c.stepping = false;
    update_debug(c);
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
    update_debug(c);
}

void Cpu::set_watchpoint(uint32_t addr, uint32_t len, bool on)
{
    Impl& c = *impl_;
    auto it = std::find_if(c.watches.begin(), c.watches.end(),
                           [&](const Impl::Watch& w) { return w.addr == addr && w.len == len; });
    if (on && it == c.watches.end() && len)
        c.watches.push_back(Impl::Watch{addr, len});
    else if (!on && it != c.watches.end())
        c.watches.erase(it);
    update_debug(c);
}

uint32_t Cpu::watch_address() const { return impl_->watch_addr; }

void Cpu::set_cpsr(uint32_t value)
{
    Impl& c = *impl_;
    uint32_t pc = c.next_pc();
    ARMSetPrivilegeMode(&c.core.arm, PrivilegeMode(value & 0x1F));
    c.set_state(value & kThumbBit);
    c.core.arm.cpsr.packed = int32_t(value);
    c.write_pc(pc);
}

uint32_t Cpu::banked_reg(uint32_t mode, int reg)
{
    Impl& c = *impl_;
    if (mode == kModeSys)
        mode = kModeUsr;
    uint32_t saved = c.cpsr();
    uint32_t now = saved & 0x1F;
    if (now == kModeSys)
        now = kModeUsr;
    if (mode != now)
        ARMSetPrivilegeMode(&c.core.arm, PrivilegeMode(mode));
    uint32_t v = 0;
    if (reg == 16)
        v = mode == kModeUsr ? 0 : uint32_t(c.core.arm.spsr.packed);
    else if (reg >= 8 && reg <= 14)
        v = uint32_t(c.core.arm.gprs[reg]);
    if (mode != now)
        ARMSetPrivilegeMode(&c.core.arm, PrivilegeMode(saved & 0x1F));
    c.core.arm.cpsr.packed = int32_t(saved);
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
            c.read_code(a, out + i, n);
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
        if (len == 0)
            return true;
        std::memcpy(ram ? c.ram8() + (addr - kRamBase) : c.flash8() + addr, in, len);
        c.self_loop.clear();
        c.poll_loop.clear();
        c.delays.clear();
        std::fill(c.block_state.begin(), c.block_state.end(), 0);
        std::fill(c.block_len.begin(), c.block_len.end(), 0);
        // the instructions already fetched
        c.write_pc(c.next_pc());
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

uint32_t Cpu::reg(int n) const { return n == 15 ? impl_->next_pc() : uint32_t(impl_->core.arm.gprs[n]); }

void Cpu::set_reg(int n, uint32_t value)
{
    if (n == 15)
        impl_->write_pc(value);
    else
        impl_->core.arm.gprs[n] = int32_t(value);
}

uint32_t Cpu::cpsr() const { return impl_->cpsr(); }
uint32_t Cpu::spsr() const { return uint32_t(impl_->core.arm.spsr.packed); }

uint32_t Cpu::banked_sp(uint32_t mode) { return banked_reg(mode, 13); }

uint32_t Cpu::read_word(uint32_t addr) const
{
    uint32_t v = 0;
    impl_->read_code(addr, &v, 4);
    return v;
}

const Image& Cpu::image() const { return impl_->image; }

std::string Cpu::where(uint32_t addr) const
{
    std::string s = impl_->image.symbol_at(addr);
    return s.empty() ? hex32(addr) : s;
}

} // namespace sim::arm
