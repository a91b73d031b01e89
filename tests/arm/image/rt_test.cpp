// Exercises the start-up code, the interrupt services, the heap hook and the
// IRQ entry on the chip (or the emulated one) and reports each result as a
// line "name value" in hexadecimal on UART0. Ends with an out-of-range
// software interrupt, which must hang in SWIOutOfRange.
#include "lpc214x.h"
#include "swi_handler.h"

#include <reent.h>
#include <stdint.h>
#include <stdlib.h>

extern "C" char end[];

// initialised and zero-initialised data, for the start-up code's copy and clear
volatile uint32_t init_words[3] = {0x12345678u, 0x9abcdef0u, 0x0badf00du};
volatile uint32_t zero_words[16];

// start-up routines from the constructor list: called in order, in Thumb state
static volatile uint32_t first_ctor, second_ctor;
struct First {
    First() { first_ctor = 0x600d; }
} first;
struct Second {
    Second() { second_ctor = first_ctor + 1; }
} second;

static void out(char c)
{
    while (!(U0LSR & LSR_THRE)) {
    }
    U0THR = (uint8_t)c;
}

static void text(const char* s)
{
    while (*s)
        out(*s++);
}

static void report(const char* name, uint32_t v)
{
    text(name);
    out(' ');
    for (int shift = 28; shift >= 0; shift -= 4)
        out("0123456789abcdef"[(v >> shift) & 0xF]);
    out('\n');
}

// ---- interrupts -------------------------------------------------------------
#define SOFT_SOURCE 2   // raised by the image through VICSoftInt
#define LINE_SOURCE 4   // raised by the test through the model's interrupt line

static volatile uint32_t soft_hits, line_hits, handler_cpsr;

// ARM state so that it can read its own status word
__attribute__((target("arm"))) static void soft_handler()
{
    uint32_t cpsr;
    asm volatile("mrs %0, cpsr" : "=r"(cpsr));
    handler_cpsr = cpsr;
    ++soft_hits;
    VICSoftIntClr = 1u << SOFT_SOURCE;
    VICVectAddr = 0;
}

static void line_handler() // Thumb
{
    ++line_hits;
    VICIntEnClr = 1u << LINE_SOURCE;
    VICVectAddr = 0;
}

// A computation that an interrupt must not disturb.
static uint32_t churn(uint32_t seed, int rounds)
{
    volatile uint32_t x = seed;
    for (int i = 0; i < rounds; ++i)
        x = x * 1664525u + 1013904223u;
    return x;
}

int main()
{
    // console: 8N1, FIFOs on (rate: whatever the clock gives; the model does not care)
    PINSEL0 = 0x00000005;
    U0LCR = 0x83;
    U0DLM = 0;
    U0DLL = 8;
    U0FCR = 1;
    U0LCR = 0x03;

    text("rt-test\n");
    report("init0", init_words[0]);
    report("init1", init_words[1]);
    report("init2", init_words[2]);
    uint32_t any = 0;
    for (unsigned i = 0; i < sizeof zero_words / sizeof zero_words[0]; ++i)
        any |= zero_words[i];
    report("bss", any);
    report("ctor1", first_ctor);
    report("ctor2", second_ctor);

    // each service: its result, then the status word it leaves
    report("cpsr", IntGetCPSR());
    report("IntDisable", IntDisable());
    report("cpsr", IntGetCPSR());
    report("IntEnable", IntEnable());
    report("cpsr", IntGetCPSR());
    report("FiqDisable", FiqDisable());
    report("cpsr", IntGetCPSR());
    report("FiqDisable", FiqDisable());
    report("FiqEnable", FiqEnable());
    report("cpsr", IntGetCPSR());
    report("FiqEnable", FiqEnable());
    uint32_t saved = IntDisable();
    report("IntRestore", IntRestore(saved));
    report("cpsr", IntGetCPSR());
    IntDisable();
    report("IntRestore", IntRestore(0xffffff7fu)); // bit 7 clear: unmask, whatever else
    report("cpsr", IntGetCPSR());
    report("IntRestore", IntRestore(0x80u));
    report("cpsr", IntGetCPSR());
    IntEnable();
    saved = FiqDisable();
    report("FiqRestore", FiqRestore(saved));
    report("cpsr", IntGetCPSR());
    report("FiqRestore", FiqRestore(0x40u));
    report("cpsr", IntGetCPSR());
    FiqEnable();
    uint32_t thumb_swi;
    asm volatile("svc 4\n\tmov %0, r0" : "=r"(thumb_swi) : : "r0", "lr", "cc");
    report("thumb-swi4", thumb_swi);

    // the heap hook, before the allocator has touched it
    report("end", (uint32_t)end);
    report("sbrk16", (uint32_t)_sbrk_r(_REENT, 16));
    report("sbrk16", (uint32_t)_sbrk_r(_REENT, 16));
    report("sbrk-back", (uint32_t)_sbrk_r(_REENT, -16));
    report("sbrk-below-end", (uint32_t)_sbrk_r(_REENT, -64));
    report("sbrk-too-much", (uint32_t)_sbrk_r(_REENT, 0x100000));
    report("errno", (uint32_t)_REENT->_errno);

    // the allocator up to the limit: a huge request fails, small ones run out cleanly
    report("malloc-huge", (uint32_t)malloc(64u * 1024u));
    uint32_t count = 0, last = 0;
    for (;;) {
        void* p = malloc(1024);
        if (!p)
            break;
        ++count;
        last = (uint32_t)p;
    }
    report("malloc-count", count);
    report("malloc-last", last);
    report("malloc-after", (uint32_t)malloc(1024));

    // IRQ through the interrupt controller: a soft interrupt, taken at once
    VICVectAddrN(0) = (uint32_t)soft_handler;
    VICVectCntlN(0) = VIC_SLOT_ENABLE | SOFT_SOURCE;
    VICVectAddrN(1) = (uint32_t)line_handler;
    VICVectCntlN(1) = VIC_SLOT_ENABLE | LINE_SOURCE;
    VICIntEnable = (1u << SOFT_SOURCE) | (1u << LINE_SOURCE);
    uint32_t expect = churn(7, 200);
    VICSoftInt = 1u << SOFT_SOURCE;
    uint32_t got = churn(7, 200);
    report("soft-hits", soft_hits);
    report("handler-cpsr", handler_cpsr);
    report("churn-same", got == expect);
    report("cpsr", IntGetCPSR());

    // IRQ from outside: the test raises the line while this waits (for a
    // while only, so that a run without it still gets to the end)
    text("wait-line\n");
    for (uint32_t spins = 0; !line_hits && spins < 200000; ++spins) {
    }
    report("line-hits", line_hits);

    // the end: number 7 is out of range
    text("swi7\n");
    asm volatile("svc 7");
    text("not reached\n");
    for (;;) {
    }
}
