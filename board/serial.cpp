// UART0 and UART1: divisors, framing, sending and receiving by polling.
#include "serial.h"

#include "board.h"
#include "lpc214x.h"

unsigned char port;

// divisor = pclk / (16 x baud) at 48 MHz, high and low byte
static_assert(PCLK_HZ == 48000000u, "the divisors are worked out for a 48 MHz peripheral clock");
static uint8_t baud_divisor(int baud, uint8_t* dlm, uint8_t* dll)
{
    switch (baud) {
    case 1200: *dlm = 0x09; *dll = 0xC0; return 1;
    case 2400: *dlm = 0x04; *dll = 0xE0; return 1;
    case 4800: *dlm = 0x02; *dll = 0x70; return 1;
    case 9600: *dlm = 0x01; *dll = 0x38; return 1;
    case 19200: *dlm = 0x00; *dll = 0x9C; return 1;
    case 38400: *dlm = 0x00; *dll = 0x4E; return 1;
    case 57600: *dlm = 0x00; *dll = 0x34; return 1;
    case 115200: *dlm = 0x00; *dll = 0x1A; return 1;
    default: return 0;
    }
}

// the same on both ports; only the base address differs
static void setup_uart(uint32_t base, int baud)
{
    uint8_t dlm, dll;
    MMIO32(base + UART_LCR) = LCR_DLAB | LCR_8N1;
    if (baud_divisor(baud, &dlm, &dll)) {
        MMIO32(base + UART_DLM) = dlm;
        MMIO32(base + UART_DLL) = dll;
    }
    MMIO32(base + UART_FCR) = FCR_FIFO_ON;
    MMIO32(base + UART_LCR) = LCR_8N1;
}

void setup_uart0(int baud) { setup_uart(UART0_BASE, baud); }
void setup_uart1(int baud) { setup_uart(UART1_BASE, baud); }

int put_char(int c)
{
    if (port == 0) {
        while (!(U0LSR & LSR_THRE)) {
        }
        U0THR = (uint8_t)c;
    } else if (port == 1) {
        while (!(U1LSR & LSR_THRE)) {
        }
        U1THR = (uint8_t)c;
    }
    return c;
}

char getc(void)
{
    while (!(U0LSR & LSR_RDR)) {
    }
    return (char)(U0RBR & 0xFF);
}
