// A bare peripheral bus for testing the CPU on its own: UART0 that always
// takes bytes, the interrupt controller's vector slots and soft interrupts (one
// level: nothing is taken while an interrupt is in service),
// the PLL status, and a record of everything else.
#ifndef VOBO_TESTS_ARM_FAKE_BUS_H
#define VOBO_TESTS_ARM_FAKE_BUS_H

#include "sim/arm/cpu.h"

#include <string>
#include <vector>

class FakeBus : public sim::arm::Bus {
public:
    std::string uart0;
    std::vector<std::string> errors;
    std::vector<std::string> bad;
    uint64_t cycles = 0;
    uint32_t raw = 0, enable = 0, soft = 0;
    uint32_t vect_addr[16] = {}, vect_cntl[16] = {};
    bool halt_now = false;
    bool fiq = false; // the FIQ line
    bool dlab = false;
    bool serving = false;
    // a status word (at S0SPSR) whose bit 7 comes up at cycle ready_at
    static constexpr uint32_t kStatus = 0xE0020004;
    uint64_t ready_at = 0;

    uint32_t read32(uint32_t addr) override
    {
        switch (addr) {
        case 0xE000C014: return 0x60;                 // U0LSR: transmitter empty
        case 0xE01FC088: return 0x400;                // PLLSTAT: locked
        case kStatus: return cycles >= ready_at ? 0x80 : 0;
        case 0xFFFFF000: return pending();            // VICIRQStatus
        case 0xFFFFF030:                              // VICVectAddr: now in service
            serving = pending() != 0;
            return vector();
        default: return 0;
        }
    }
    void write32(uint32_t addr, uint32_t v) override
    {
        if (addr == 0xE000C00C) dlab = v & 0x80;
        else if (addr == 0xE000C000 && !dlab) uart0 += char(v);
        else if (addr == 0xFFFFF030) serving = false; // end of interrupt
        else if (addr == 0xFFFFF010) enable |= v;
        else if (addr == 0xFFFFF014) enable &= ~v;
        else if (addr == 0xFFFFF018) soft |= v;
        else if (addr == 0xFFFFF01C) soft &= ~v;
        else if (addr >= 0xFFFFF100 && addr < 0xFFFFF140) vect_addr[(addr - 0xFFFFF100) / 4] = v;
        else if (addr >= 0xFFFFF200 && addr < 0xFFFFF240) vect_cntl[(addr - 0xFFFFF200) / 4] = v;
    }
    void bad_access(uint32_t addr, unsigned size, bool write) override
    {
        bad.push_back(std::to_string(size) + (write ? "w" : "r") + "@" + std::to_string(addr));
    }
    void report_error(const std::string& what) override { errors.push_back(what); }
    void advance_cycles(uint64_t c) override { cycles += c; }
    uint32_t cpu_hz() const override { return 48000000; }
    // like the chip's controller, nothing more while one is in service
    bool irq_pending() const override { return !serving && pending() != 0; }
    bool fiq_pending() const override { return fiq; }
    bool halted() const override { return halt_now; }
    uint64_t steady_cycles(uint32_t addr) override
    {
        return addr == kStatus && cycles < ready_at ? ready_at - cycles : 0;
    }

    uint32_t pending() const { return (raw | soft) & enable; }
    uint32_t vector() const
    {
        for (int i = 0; i < 16; ++i)
            if ((vect_cntl[i] & 0x20) && (pending() >> (vect_cntl[i] & 0x1F) & 1))
                return vect_addr[i];
        return 0;
    }
};

#endif
