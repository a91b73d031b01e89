// The test menu program: a numbered menu on the console and the peripheral
// commands behind its keys.
#ifndef VOBO_MENU_H
#define VOBO_MENU_H

// board settings, in RAM, lost at reset
extern unsigned char sense;        // accelerometer range: 0 1.5g, 1 2g, 2 4g, 3 6g
extern unsigned char channel;      // UART1 mux: 0 GPS, 1 cell, 2 Bluetooth, 3 aux
extern unsigned char temp_baud;    // UART1 rate index 0..5 (4800..115200); starts at 6
extern unsigned char EM_408_power; // GPS supply: 0 off, 1 on

// last converter results, 0..1023, written by get_adc
extern int x_sense, y_sense, z_sense;

void config_menu(void); // never returns
void get_adc(void);
void set_sense(void);
void set_mux(void);

#if defined(VOBO_HOST) && !defined(VOBO_HOST_SHIM_H)
// host code outside the firmware sees the name the shim gives
int vobo_main(void);
#endif

#endif
