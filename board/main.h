// Board operations of the test firmware: clocks and pins, LEDs, serial
// ports, the test menu and its peripheral commands.
#ifndef VOBO_MAIN_H
#define VOBO_MAIN_H

// board settings, in RAM, lost at reset
extern unsigned char port;         // put_char's UART: 0 UART0, 1 UART1, else none
extern unsigned char sense;        // accelerometer range: 0 1.5g, 1 2g, 2 4g, 3 6g
extern unsigned char channel;      // UART1 mux: 0 GPS, 1 cell, 2 Bluetooth, 3 aux
extern unsigned char temp_baud;    // UART1 rate index 0..5 (4800..115200); starts at 6
extern unsigned char EM_408_power; // GPS supply: 0 off, 1 on

void Initialize(void);
void feed(void);

void stat0_on(void);
void stat0_off(void);
void stat1_on(void);
void stat1_off(void);
void stat2_on(void);
void stat2_off(void);

void setup_uart0(int baud);
void setup_uart1(int baud);
int put_char(int c); // rprintf's output routine; sends the low 8 bits

void config_menu(void);
void get_adc(void);
void set_sense(void);
void set_mux(void);

// last converter results, 0..1023, written by get_adc
extern int x_sense, y_sense, z_sense;

#if defined(VOBO_HOST) && !defined(VOBO_HOST_SHIM_H)
// host code outside the firmware sees the names the shim gives
int vobo_main(void);
char vobo_getc(void);
#else
char getc(void);
#endif

#endif
