// UART1's receive interrupt fills a ring that the main loop empties. One
// writer each side: the handler moves only `head`, the main loop only
// `tail`, so neither masks interrupts (16-bit stores are single on the ARM7).
#include "logger.h"

#include "lpc214x.h"
#include "serial.h"
#include "wiring.h"

#define VIC_UART1 7u
#define VIC_SLOT_GPS 0u
#define IER_RBR 0x01u
#define FCR_ON_CLEAR_TRIGGER1 0x07u // FIFOs on, both cleared, interrupt at 1 byte
#define LSR_OE 0x02u

static volatile uint8_t ring[GPS_RX_RING_SIZE];
static volatile uint16_t head, tail;
static volatile uint32_t lost;
static volatile uint16_t peak; // the most the ring has held

static_assert((GPS_RX_RING_SIZE & (GPS_RX_RING_SIZE - 1)) == 0, "the ring wraps by a mask");

// Runs from the IRQ entry (Supervisor stack, 128 bytes): small and flat.
static void gps_rx_irq(void)
{
    uint32_t lsr;
    while ((lsr = U1LSR) & LSR_RDR) {
        uint8_t c = (uint8_t)U1RBR;
        if (lsr & LSR_OE)
            lost++;
        uint16_t next = (uint16_t)((head + 1) & (GPS_RX_RING_SIZE - 1));
        if (next == tail) {
            lost++;
            continue;
        }
        ring[head] = c;
        head = next;
        uint16_t held = (uint16_t)((next - tail) & (GPS_RX_RING_SIZE - 1));
        if (held > peak)
            peak = held;
    }
    VICVectAddr = 0; // end of interrupt
}

void gps_rx_start(void)
{
    IO1CLR = MUX_LO; // channel 0: the GPS
    IO0CLR = MUX_HI;
    IO0SET = GPS_POWER;
    setup_uart1(4800);
    U1FCR = FCR_ON_CLEAR_TRIGGER1;
    VICVectAddrN(VIC_SLOT_GPS) = VIC_VECTOR(gps_rx_irq);
    VICVectCntlN(VIC_SLOT_GPS) = VIC_SLOT_ENABLE | VIC_UART1;
    VICIntEnable = 1u << VIC_UART1;
    U1IER = IER_RBR;
}

int gps_rx_get(void)
{
    uint16_t t = tail;
    if (t == head)
        return -1;
    uint8_t c = ring[t];
    tail = (uint16_t)((t + 1) & (GPS_RX_RING_SIZE - 1));
    return c;
}

uint32_t gps_rx_lost(void)
{
    return lost;
}

uint16_t gps_rx_peak(void)
{
    return peak;
}

void gps_rx_flush(void)
{
    tail = head;
    peak = 0;
}
