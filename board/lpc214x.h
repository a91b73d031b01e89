// Register layer of the LPC213x/LPC214x as this firmware uses it.
//
// Every register is a 32-bit word reached through MMIO32(). On the chip that
// is a volatile load or store; on the host build (VOBO_HOST) it is a small
// proxy whose reads and writes go to the board model's bus, one bus access
// each. A read-modify-write such as `PINSEL0 |= 0x100` stays a read followed
// by a write on both, so the model sees what the chip would see.
//
// Assembly files include this header too: with __ASSEMBLER__ only the *_ADDR
// constants and the bit values are defined.
#ifndef VOBO_LPC214X_H
#define VOBO_LPC214X_H

#ifndef __ASSEMBLER__
#include <stdint.h>
#endif

// ---- memory map ----------------------------------------------------------
#define FLASH_BASE 0x00000000u
#define FLASH_SIZE 0x00080000u /* 512 KiB */
#define RAM_BASE 0x40000000u
#define RAM_SIZE 0x00008000u /* 32 KiB */

// ---- system control -------------------------------------------------------
#define MAMCR_ADDR 0xE01FC000u   /* memory accelerator mode: 2 = fully on */
#define MAMTIM_ADDR 0xE01FC004u  /* clocks per flash fetch */
#define PLLCON_ADDR 0xE01FC080u  /* takes effect after the feed sequence */
#define PLLCFG_ADDR 0xE01FC084u  /* takes effect after the feed sequence */
#define PLLSTAT_ADDR 0xE01FC088u /* read only */
#define PLLFEED_ADDR 0xE01FC08Cu /* write 0xAA then 0x55 */
#define VPBDIV_ADDR 0xE01FC100u  /* 0: pclk = cclk / 4; 1: equal; 2: / 2 */

#define PLLCON_PLLE 0x01u /* enable */
#define PLLCON_PLLC 0x02u /* connect */
#define PLLCFG_MSEL_SHIFT 0
#define PLLCFG_MSEL_MASK 0x1Fu /* multiplier - 1 */
#define PLLCFG_PSEL_SHIFT 5
#define PLLCFG_PSEL_MASK 0x60u /* divider code: 0 /1, 1 /2, 2 /4, 3 /8 */
#define PLLCFG_MSEL(m) ((m) << PLLCFG_MSEL_SHIFT) /* m = multiplier - 1 */
#define PLLCFG_PSEL(code) ((code) << PLLCFG_PSEL_SHIFT)
#define PLLSTAT_PLOCK 0x400u
#define PLLFEED_FIRST 0xAAu
#define PLLFEED_SECOND 0x55u

#define MAMCR_FULL 0x2u     /* flash accelerator fully on */
#define VPBDIV_QUARTER 0x0u /* pclk = cclk / 4 */
#define VPBDIV_EQUAL 0x1u   /* pclk = cclk */
#define VPBDIV_HALF 0x2u    /* pclk = cclk / 2 */

// ---- pin connect block ------------------------------------------------------
#define PINSEL0_ADDR 0xE002C000u /* P0.0..P0.15, two bits each */
#define PINSEL1_ADDR 0xE002C004u /* P0.16..P0.31 */
#define PINSEL2_ADDR 0xE002C014u /* debug/trace port on P1 */

// function code `fn` of P0.pin in PINSEL0 (pins 0..15) or PINSEL1 (16..31)
#define PINSEL_GPIO 0u
#define PINSEL_ALT1 1u /* first alternate function: TxD0, RxD0, SCK0, MISO0, MOSI0, TxD1, RxD1, AD0.1..3 */
#define PINSEL_SHIFT(pin) (2u * ((pin) & 15u))
#define PINSEL_FN(pin, fn) ((uint32_t)(fn) << PINSEL_SHIFT(pin))

// ---- GPIO ---------------------------------------------------------------
#define IO0PIN_ADDR 0xE0028000u /* pin levels */
#define IO0SET_ADDR 0xE0028004u /* 1 bits drive outputs high */
#define IO0DIR_ADDR 0xE0028008u /* 1 = output */
#define IO0CLR_ADDR 0xE002800Cu /* 1 bits drive outputs low (write only) */
#define IO1PIN_ADDR 0xE0028010u
#define IO1SET_ADDR 0xE0028014u
#define IO1DIR_ADDR 0xE0028018u
#define IO1CLR_ADDR 0xE002801Cu

// ---- timers 0 and 1 (same layout) -----------------------------------------
#define TIMER0_BASE 0xE0004000u
#define TIMER1_BASE 0xE0008000u
#define TIMER_IR 0x00u  /* match/capture flags */
#define TIMER_TCR 0x04u /* bit 0 count, bit 1 hold TC and PC at 0 */
#define TIMER_TC 0x08u  /* the counter: +1 every PR + 1 pclk */
#define TIMER_PR 0x0Cu  /* prescale limit */
#define TIMER_PC 0x10u  /* prescale counter */
#define TIMER_MCR 0x14u /* per match register n, bits 3n..3n+2: interrupt, reset, stop */
#define TIMER_MR0 0x18u /* MR1..MR3 4 bytes apart */
#define TIMER_CTCR 0x70u /* 0: timer mode (counts pclk) */
#define T0IR_ADDR (TIMER0_BASE + TIMER_IR)
#define T0TCR_ADDR (TIMER0_BASE + TIMER_TCR)
#define T0TC_ADDR (TIMER0_BASE + TIMER_TC)
#define T0PR_ADDR (TIMER0_BASE + TIMER_PR)
#define T0PC_ADDR (TIMER0_BASE + TIMER_PC)
#define T0MCR_ADDR (TIMER0_BASE + TIMER_MCR)
#define T0MR0_ADDR (TIMER0_BASE + TIMER_MR0)
#define T0CTCR_ADDR (TIMER0_BASE + TIMER_CTCR)
#define T1TCR_ADDR (TIMER1_BASE + TIMER_TCR)
#define T1TC_ADDR (TIMER1_BASE + TIMER_TC)
#define T1PR_ADDR (TIMER1_BASE + TIMER_PR)

#define TCR_ENABLE 0x1u
#define TCR_RESET 0x2u
#define MCR_INTERRUPT(n) (0x1u << (3u * (n)))
#define MCR_RESET(n) (0x2u << (3u * (n)))
#define MCR_STOP(n) (0x4u << (3u * (n)))

// ---- UART0 / UART1 (same layout) -------------------------------------------
#define UART0_BASE 0xE000C000u
#define UART1_BASE 0xE0010000u
#define UART_RBR 0x00u /* read: received byte */
#define UART_THR 0x00u /* write: byte to send */
#define UART_DLL 0x00u /* with LCR.DLAB */
#define UART_DLM 0x04u /* with LCR.DLAB */
#define UART_IER 0x04u
#define UART_IIR 0x08u /* read */
#define UART_FCR 0x08u /* write */
#define UART_LCR 0x0Cu
#define UART_MCR 0x10u /* UART1 only */
#define UART_LSR 0x14u /* read only */
#define UART_MSR 0x18u /* UART1 only */
#define UART_SCR 0x1Cu

#define LCR_8N1 0x03u  /* word length 8, 1 stop bit, no parity */
#define LCR_DLAB 0x80u /* divisor latch access */
#define FCR_FIFO_ON 0x01u
#define FCR_RX_RESET 0x02u
#define FCR_TX_RESET 0x04u
#define LSR_RDR 0x01u  /* receive data ready */
#define LSR_OE 0x02u   /* overrun */
#define LSR_PE 0x04u   /* parity error */
#define LSR_FE 0x08u   /* framing error */
#define LSR_BI 0x10u   /* break */
#define LSR_THRE 0x20u /* transmit holding register empty */
#define LSR_TEMT 0x40u /* transmitter empty */
#define LSR_RXFE 0x80u /* an error somewhere in the receive FIFO */

#define U0RBR_ADDR (UART0_BASE + UART_RBR)
#define U0THR_ADDR (UART0_BASE + UART_THR)
#define U0DLL_ADDR (UART0_BASE + UART_DLL)
#define U0DLM_ADDR (UART0_BASE + UART_DLM)
#define U0IER_ADDR (UART0_BASE + UART_IER)
#define U0IIR_ADDR (UART0_BASE + UART_IIR)
#define U0FCR_ADDR (UART0_BASE + UART_FCR)
#define U0LCR_ADDR (UART0_BASE + UART_LCR)
#define U0LSR_ADDR (UART0_BASE + UART_LSR)
#define U0SCR_ADDR (UART0_BASE + UART_SCR)
#define U1RBR_ADDR (UART1_BASE + UART_RBR)
#define U1THR_ADDR (UART1_BASE + UART_THR)
#define U1DLL_ADDR (UART1_BASE + UART_DLL)
#define U1DLM_ADDR (UART1_BASE + UART_DLM)
#define U1IER_ADDR (UART1_BASE + UART_IER)
#define U1IIR_ADDR (UART1_BASE + UART_IIR)
#define U1FCR_ADDR (UART1_BASE + UART_FCR)
#define U1LCR_ADDR (UART1_BASE + UART_LCR)
#define U1MCR_ADDR (UART1_BASE + UART_MCR)
#define U1LSR_ADDR (UART1_BASE + UART_LSR)
#define U1MSR_ADDR (UART1_BASE + UART_MSR)
#define U1SCR_ADDR (UART1_BASE + UART_SCR)

// ---- SPI0 ----------------------------------------------------------------
#define S0SPCR_ADDR 0xE0020000u  /* control */
#define S0SPSR_ADDR 0xE0020004u  /* status, read only */
#define S0SPDR_ADDR 0xE0020008u  /* data */
#define S0SPCCR_ADDR 0xE002000Cu /* clock = pclk / value (even, >= 8) */
#define S0SPINT_ADDR 0xE002001Cu /* interrupt flag */

#define SPCR_CPHA 0x08u
#define SPCR_CPOL 0x10u
#define SPCR_MSTR 0x20u
#define SPCR_LSBF 0x40u
#define SPCR_SPIE 0x80u
#define SPSR_ABRT 0x08u
#define SPSR_MODF 0x10u
#define SPSR_ROVR 0x20u
#define SPSR_WCOL 0x40u
#define SPSR_SPIF 0x80u

// ---- ADC0 ----------------------------------------------------------------
#define AD0CR_ADDR 0xE0034000u  /* control */
#define AD0GDR_ADDR 0xE0034004u /* global data, read only */

#define ADCR_SEL_MASK 0x000000FFu
#define ADCR_SEL(ch) (1u << (ch)) /* one bit per channel */
#define ADCR_CLKDIV_SHIFT 8
#define ADCR_CLKDIV_MASK 0x0000FF00u
#define ADCR_CLKDIV(div) ((uint32_t)(div) << ADCR_CLKDIV_SHIFT) /* converter clock = pclk / (div + 1) */
#define ADCR_BURST 0x00010000u
#define ADCR_CLKS_SHIFT 17
#define ADCR_CLKS_MASK 0x000E0000u
#define ADCR_CLKS_11 0x00000000u /* 11 clocks, 10 bits */
#define ADCR_PDN 0x00200000u /* 1 = powered */
#define ADCR_START_SHIFT 24
#define ADCR_START_MASK 0x07000000u
#define ADCR_START_NOW 0x01000000u
#define ADGDR_DONE 0x80000000u
#define ADGDR_OVERRUN 0x40000000u
#define ADGDR_RESULT_SHIFT 6
#define ADGDR_RESULT_MASK 0x0000FFC0u
#define ADGDR_CHN_SHIFT 24
#define ADGDR_CHN_MASK 0x07000000u

// ---- vectored interrupt controller ---------------------------------------
#define VIC_base_addr 0xFFFFF000u
#define VIC_vect_offs 0x30u
#define VICIRQStatus_ADDR 0xFFFFF000u /* read only */
#define VICFIQStatus_ADDR 0xFFFFF004u /* read only */
#define VICRawIntr_ADDR 0xFFFFF008u   /* read only */
#define VICIntSelect_ADDR 0xFFFFF00Cu /* 1 = FIQ */
#define VICIntEnable_ADDR 0xFFFFF010u /* 1 bits enable */
#define VICIntEnClr_ADDR 0xFFFFF014u  /* 1 bits disable */
#define VICSoftInt_ADDR 0xFFFFF018u   /* 1 bits raise */
#define VICSoftIntClr_ADDR 0xFFFFF01Cu
#define VICProtection_ADDR 0xFFFFF020u
#define VICVectAddr_ADDR 0xFFFFF030u    /* read: handler of the pending IRQ; write: end of interrupt */
#define VICDefVectAddr_ADDR 0xFFFFF034u /* handler of non-vectored IRQs */
#define VICVectAddr0_ADDR 0xFFFFF100u   /* 16 slots, 4 bytes apart */
#define VICVectCntl0_ADDR 0xFFFFF200u   /* 16 slots: bits 4:0 source, bit 5 enable */
#define VIC_SLOT_ENABLE 0x20u

// ---- processor status word -------------------------------------------------
#define Mode_USR 0x10
#define Mode_FIQ 0x11
#define Mode_IRQ 0x12
#define Mode_SVC 0x13
#define Mode_ABT 0x17
#define Mode_UND 0x1B
#define Mode_SYS 0x1F
#define T_Bit 0x20
#define F_Bit 0x40
#define I_Bit 0x80

#ifndef __ASSEMBLER__

#ifdef VOBO_HOST
// The board model's bus, provided by sim/ (host build only).
extern "C" uint32_t vobo_bus_read32(uint32_t addr);
extern "C" void vobo_bus_write32(uint32_t addr, uint32_t value);

// A register as an lvalue: reading calls the bus once, writing once.
struct vobo_reg {
    uint32_t addr;
    operator uint32_t() const { return vobo_bus_read32(addr); }
    const vobo_reg& operator=(uint32_t v) const { vobo_bus_write32(addr, v); return *this; }
    const vobo_reg& operator=(const vobo_reg& other) const { return *this = uint32_t(other); }
    const vobo_reg& operator|=(uint32_t v) const { return *this = (uint32_t(*this) | v); }
    const vobo_reg& operator&=(uint32_t v) const { return *this = (uint32_t(*this) & v); }
    const vobo_reg& operator^=(uint32_t v) const { return *this = (uint32_t(*this) ^ v); }
};
#define MMIO32(addr) (vobo_reg{(uint32_t)(addr)})
#else
#define MMIO32(addr) (*(volatile uint32_t*)(addr))
#endif

// What goes into a VICVectAddr slot for an interrupt handler. On the chip
// its address, which the IRQ entry calls. On the host (whose addresses do
// not fit 32 bits) a number the model hands out: the host "takes" an IRQ
// between two bus accesses, while the VIC asserts one and no handler runs,
// by reading VICVectAddr and calling the handler of that number.
typedef void (*vobo_irq_handler_t)(void);
#ifdef VOBO_HOST
extern "C" uint32_t vobo_host_irq_vector(vobo_irq_handler_t handler);
#define VIC_VECTOR(handler) vobo_host_irq_vector(handler)
#else
#define VIC_VECTOR(handler) ((uint32_t)(handler))
#endif

// A counted busy loop of n passes (count_to). The chip spends its time
// running it; the host build runs it in no time, so it tells the board
// model what the chip's code costs: 7 instructions a pass and 8 around them,
// counted on the ARM image in the emulator (the parity tests hold this to it).
#define COUNTED_LOOP_CYCLES_PER_PASS 7u
#define COUNTED_LOOP_CYCLES_AROUND 8u
#ifdef VOBO_HOST
extern "C" void vobo_cpu_spend(uint64_t cycles);
#define COUNTED_LOOP_SPENT(n) \
    vobo_cpu_spend(COUNTED_LOOP_CYCLES_AROUND + COUNTED_LOOP_CYCLES_PER_PASS * (uint64_t)((n) > 0 ? (n) : 0))
#else
#define COUNTED_LOOP_SPENT(n) ((void)0)
#endif

#define MAMCR MMIO32(MAMCR_ADDR)
#define MAMTIM MMIO32(MAMTIM_ADDR)
#define PLLCON MMIO32(PLLCON_ADDR)
#define PLLCFG MMIO32(PLLCFG_ADDR)
#define PLLSTAT MMIO32(PLLSTAT_ADDR)
#define PLLFEED MMIO32(PLLFEED_ADDR)
#define VPBDIV MMIO32(VPBDIV_ADDR)

#define PINSEL0 MMIO32(PINSEL0_ADDR)
#define PINSEL1 MMIO32(PINSEL1_ADDR)
#define PINSEL2 MMIO32(PINSEL2_ADDR)

#define IO0PIN MMIO32(IO0PIN_ADDR)
#define IO0SET MMIO32(IO0SET_ADDR)
#define IO0DIR MMIO32(IO0DIR_ADDR)
#define IO0CLR MMIO32(IO0CLR_ADDR)
#define IO1PIN MMIO32(IO1PIN_ADDR)
#define IO1SET MMIO32(IO1SET_ADDR)
#define IO1DIR MMIO32(IO1DIR_ADDR)
#define IO1CLR MMIO32(IO1CLR_ADDR)

#define U0RBR MMIO32(U0RBR_ADDR)
#define U0THR MMIO32(U0THR_ADDR)
#define U0DLL MMIO32(U0DLL_ADDR)
#define U0DLM MMIO32(U0DLM_ADDR)
#define U0IER MMIO32(U0IER_ADDR)
#define U0IIR MMIO32(U0IIR_ADDR)
#define U0FCR MMIO32(U0FCR_ADDR)
#define U0LCR MMIO32(U0LCR_ADDR)
#define U0LSR MMIO32(U0LSR_ADDR)
#define U0SCR MMIO32(U0SCR_ADDR)
#define U1RBR MMIO32(U1RBR_ADDR)
#define U1THR MMIO32(U1THR_ADDR)
#define U1DLL MMIO32(U1DLL_ADDR)
#define U1DLM MMIO32(U1DLM_ADDR)
#define U1IER MMIO32(U1IER_ADDR)
#define U1IIR MMIO32(U1IIR_ADDR)
#define U1FCR MMIO32(U1FCR_ADDR)
#define U1LCR MMIO32(U1LCR_ADDR)
#define U1MCR MMIO32(U1MCR_ADDR)
#define U1LSR MMIO32(U1LSR_ADDR)
#define U1MSR MMIO32(U1MSR_ADDR)
#define U1SCR MMIO32(U1SCR_ADDR)

#define S0SPCR MMIO32(S0SPCR_ADDR)
#define S0SPSR MMIO32(S0SPSR_ADDR)
#define S0SPDR MMIO32(S0SPDR_ADDR)
#define S0SPCCR MMIO32(S0SPCCR_ADDR)
#define S0SPINT MMIO32(S0SPINT_ADDR)

#define T0IR MMIO32(T0IR_ADDR)
#define T0TCR MMIO32(T0TCR_ADDR)
#define T0TC MMIO32(T0TC_ADDR)
#define T0PR MMIO32(T0PR_ADDR)
#define T0PC MMIO32(T0PC_ADDR)
#define T0MCR MMIO32(T0MCR_ADDR)
#define T0MR0 MMIO32(T0MR0_ADDR)
#define T0CTCR MMIO32(T0CTCR_ADDR)
#define T1TCR MMIO32(T1TCR_ADDR)
#define T1TC MMIO32(T1TC_ADDR)
#define T1PR MMIO32(T1PR_ADDR)

#define AD0CR MMIO32(AD0CR_ADDR)
#define AD0GDR MMIO32(AD0GDR_ADDR)

#define VICIRQStatus MMIO32(VICIRQStatus_ADDR)
#define VICFIQStatus MMIO32(VICFIQStatus_ADDR)
#define VICRawIntr MMIO32(VICRawIntr_ADDR)
#define VICIntSelect MMIO32(VICIntSelect_ADDR)
#define VICIntEnable MMIO32(VICIntEnable_ADDR)
#define VICIntEnClr MMIO32(VICIntEnClr_ADDR)
#define VICSoftInt MMIO32(VICSoftInt_ADDR)
#define VICSoftIntClr MMIO32(VICSoftIntClr_ADDR)
#define VICProtection MMIO32(VICProtection_ADDR)
#define VICVectAddr MMIO32(VICVectAddr_ADDR)
#define VICDefVectAddr MMIO32(VICDefVectAddr_ADDR)
#define VICVectAddrN(n) MMIO32(VICVectAddr0_ADDR + 4u * (n))
#define VICVectCntlN(n) MMIO32(VICVectCntl0_ADDR + 4u * (n))

#endif // !__ASSEMBLER__
#endif // VOBO_LPC214X_H
