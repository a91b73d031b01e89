// The two serial ports: UART0 is the console, UART1 goes to the
// multiplexer. Both run 8N1 with their FIFOs on.
#ifndef VOBO_SERIAL_H
#define VOBO_SERIAL_H

// the UART put_char writes to: 0 UART0, 1 UART1, any other value none
extern unsigned char port;

// 8N1, FIFOs on; a rate outside 1200..115200's table leaves the divisor as it was
void setup_uart0(int baud);
void setup_uart1(int baud);
int put_char(int c); // rprintf's output routine; sends the low 8 bits

#if defined(VOBO_HOST) && !defined(VOBO_HOST_SHIM_H)
// host code outside the firmware sees the name the shim gives
char vobo_getc(void);
#else
char getc(void); // waits for one byte on UART0
#endif

#endif
