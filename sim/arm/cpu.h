// The LPC2148's ARM7TDMI-S on an emulator library, running a real firmware
// image against the board model: flash at 0, RAM at 0x40000000, peripherals
// from 0xE0000000 on the board's bus, exceptions through the vectors, time
// the instruction count at the clock the board's PLL gives.
#ifndef VOBO_SIM_ARM_CPU_H
#define VOBO_SIM_ARM_CPU_H

#include "sim/arm/image.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {
class Board;
}

namespace sim::arm {

constexpr uint32_t kPeripheralBase = 0xE0000000u;

// What the CPU needs of the board. BoardBus is the real one; tests of the
// CPU alone may bring their own.
class Bus {
public:
    virtual ~Bus() = default;
    virtual uint32_t read32(uint32_t addr) = 0;
    virtual void write32(uint32_t addr, uint32_t value) = 0;
    virtual void bad_access(uint32_t addr, unsigned size, bool write) = 0;
    virtual void report_error(const std::string& what) = 0;
    virtual void advance_cycles(uint64_t cycles) = 0;
    virtual uint32_t cpu_hz() const = 0;
    virtual bool irq_pending() const = 0;
    virtual bool fiq_pending() const = 0;
    virtual bool halted() const = 0;
    // How many cycles from now a read of addr keeps giving what the read
    // just made gave (see sim::Board::steady_cycles); 0: no promise.
    virtual uint64_t steady_cycles(uint32_t) { return 0; }
    // A debugger's read, with no side effect; false where nothing answers.
    virtual bool peek32(uint32_t, uint32_t*) { return false; }
};

class BoardBus final : public Bus {
public:
    explicit BoardBus(Board& board) : board_(board) {}
    uint32_t read32(uint32_t addr) override;
    void write32(uint32_t addr, uint32_t value) override;
    void bad_access(uint32_t addr, unsigned size, bool write) override;
    void report_error(const std::string& what) override;
    void advance_cycles(uint64_t cycles) override;
    uint32_t cpu_hz() const override;
    bool irq_pending() const override;
    bool fiq_pending() const override;
    bool halted() const override;
    uint64_t steady_cycles(uint32_t addr) override;
    bool peek32(uint32_t addr, uint32_t* value) override;

private:
    Board& board_;
};

enum class Stop {
    halted,     // the board asked to stop (end of input, time limit, halt())
    stuck,      // the firmware sits in an endless loop (exception handler, exit loop)
    limit,      // the instruction budget of run() is used up, or stop() was called
    breakpoint, // run_to() reached its address, or a debugger's breakpoint
    watchpoint, // a debugger's watched word was written (the store has been done)
    step,       // step() ran its instruction
    error,      // the emulator itself failed
};

struct RunResult {
    Stop reason = Stop::error;
    uint32_t pc = 0;
    std::string where;   // symbol of pc, when the image has symbols
    std::string message; // one line for people
};

// Processor modes and status bits.
constexpr uint32_t kModeUsr = 0x10, kModeFiq = 0x11, kModeIrq = 0x12, kModeSvc = 0x13;
constexpr uint32_t kModeAbt = 0x17, kModeUnd = 0x1B, kModeSys = 0x1F;
constexpr uint32_t kThumbBit = 0x20, kFiqMask = 0x40, kIrqMask = 0x80;

class Cpu {
public:
    explicit Cpu(Bus& bus);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Puts the image into flash (and RAM) and resets. Like the chip's boot
    // loader, refuses an image whose eight vector words do not add up to 0.
    bool load(const Image& image, std::string* error);
    // The processor's reset: Supervisor mode, ARM state, IRQ and FIQ masked, pc 0.
    void reset();

    // Runs until the board halts, the firmware gets stuck, or (when not 0)
    // max_instructions more instructions have run.
    RunResult run(uint64_t max_instructions = 0);
    // The same, but stops before the instruction at addr runs.
    RunResult run_to(uint32_t addr, uint64_t max_instructions = 0);
    // From the bus, during a run: end it at the next instruction boundary
    // the engine can stop at, as if its budget were used up (Stop::limit),
    // so that the caller can look at what woke the bus.
    void stop();

    uint64_t instructions() const; // executed since load
    // Waiting loops -- status polls and counted delays -- passed over in one
    // step (on by default; off, every pass runs: the same instructions, time
    // and output, only slower).
    void set_pass_over_waits(bool on);
    uint64_t instructions_passed_over() const; // part of instructions()
    uint32_t reg(int n) const;     // r0..r15 of the current mode
    void set_reg(int n, uint32_t value);
    uint32_t cpsr() const;
    uint32_t spsr() const;         // of the current mode
    uint32_t banked_sp(uint32_t mode); // r13 of a mode (User and System share one)
    uint32_t read_word(uint32_t addr) const; // flash or RAM

    // ---- for a debugger ----------------------------------------------------
    // Breakpoints stop before the instruction at addr runs; watchpoints stop
    // after a store into [addr, addr + len). While any is set, or in step(),
    // instructions are counted one by one and polls run pass by pass (the
    // same instruction count, only slower).
    void set_breakpoint(uint32_t addr, bool on);
    void set_watchpoint(uint32_t addr, uint32_t len, bool on);
    uint32_t watch_address() const; // of the store behind the last Stop::watchpoint
    // Runs one instruction (an exception taken counts as its effect).
    RunResult step();
    void set_cpsr(uint32_t value);
    // r8..r14 and SPSR of another mode (r8..r12 differ only in FIQ mode);
    // reg 16 is SPSR. User and System mode have no SPSR.
    uint32_t banked_reg(uint32_t mode, int reg);
    // Memory as a debugger sees it: flash, RAM, and peripherals through the
    // board's side-effect-free peek (writes go to the bus as the core's would).
    bool read_memory(uint32_t addr, uint32_t len, uint8_t* out);
    bool write_memory(uint32_t addr, uint32_t len, const uint8_t* in);
    const Image& image() const;
    std::string where(uint32_t addr) const; // symbol or hex address

    // Board time given to the devices after the firmware got stuck, so that
    // what it sent last leaves the UARTs before the stop is reported.
    static constexpr unsigned kSettleMs = 200;

    // Instructions per run slice; the board's devices and the halt and
    // interrupt checks act between slices and at each bus access. Slices end
    // at whole multiples of it, so where a halt is noticed does not depend
    // on how the run got there.
    static constexpr uint64_t kSlice = 100000;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sim::arm

#endif
