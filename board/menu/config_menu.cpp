// The test menu: settings, the peripheral commands and the loop that
// reads one key at a time and runs its command.
#include "menu.h"

#include "board.h"
#include "lpc214x.h"
#include "rprintf.h"
#include "sd_raw.h"
#include "serial.h"
#include "wiring.h"

// Runs the board's test menu: config_menu prints the settings, waits for one key, acts on it and
// starts over without returning. The settings live in these globals; a key first steps the value,
// then set_sense, set_mux or setup_uart1 puts it into effect, and the next menu print shows it.
// The pins and UARTs must already be set up when the menu is entered.
unsigned char sense;
unsigned char channel;
unsigned char temp_baud = 6; // outside the table: shows as 115200, main's rate
unsigned char EM_408_power;

int x_sense, y_sense, z_sense;

// ---- peripherals of the menu ------------------------------------------------
void get_adc(void)
{
    // Each call converts one channel, so the axes are sampled in turn and a moving board gives
    // slightly staggered values.
    x_sense = adc_convert(ACCEL_X_CHANNEL);
    y_sense = adc_convert(ACCEL_Y_CHANNEL);
    z_sense = adc_convert(ACCEL_Z_CHANNEL);
}

void set_sense(void)
{
    switch (sense) {
    case 0: IO1CLR = RANGE_A | RANGE_B; break;
    // Set comes before clear, so changing from 1 to 2 has both range lines high for a moment
    // instead of both low.
    case 1: IO1SET = RANGE_B; IO1CLR = RANGE_A; break;
    case 2: IO1SET = RANGE_A; IO1CLR = RANGE_B; break;
    case 3: IO1SET = RANGE_A | RANGE_B; break;
    default: break;
    }
}

void set_mux(void)
{
    switch (channel) {
    // The two select bits belong to different ports and take two writes. From 3 back to 0 the low
    // bit drops first, which selects channel 2 for an instant.
    case 0: IO1CLR = MUX_LO; IO0CLR = MUX_HI; break;
    case 1: IO1SET = MUX_LO; IO0CLR = MUX_HI; break;
    case 2: IO1CLR = MUX_LO; IO0SET = MUX_HI; break;
    case 3: IO1SET = MUX_LO; IO0SET = MUX_HI; break;
    default: break;
    }
}

// ---- the menu ---------------------------------------------------------------
static void print_menu(void)
{
    rprintf("\r\nVobo Board V2 Test Code\r\n");
    rprintf("========================================\r\n");
    rprintf("1) Accelerometer/ADC\r\n");
    rprintf("2) Toggle accelerometer sensitivity, currently ");
    // The last branch takes any value above 2; the menu itself keeps sense within 0..3.
    if (sense == 0) rprintf("1.5g\r\n");
    else if (sense == 1) rprintf("2g\r\n");
    else if (sense == 2) rprintf("4g\r\n");
    else rprintf("6g\r\n");
    rprintf("3) Toggle Mux Channel, currently ");
    if (channel == 0) rprintf("GPS\r\n");
    else if (channel == 1) rprintf("cell\r\n");
    else if (channel == 2) rprintf("Bluetooth port\r\n");
    else if (channel == 3) rprintf("Aux port\r\n");
    else rprintf("not connected\r\n");
    rprintf("4) Initialize SD card\r\n");
    rprintf("5) Toggle UART1 baud rate, currently ");
    if (temp_baud == 0) rprintf("4800\r\n");
    else if (temp_baud == 1) rprintf("9600\r\n");
    else if (temp_baud == 2) rprintf("19200\r\n");
    else if (temp_baud == 3) rprintf("38400\r\n");
    else if (temp_baud == 4) rprintf("57600\r\n");
    else rprintf("115200\r\n");
    rprintf("6) Toggle EM-408 power, currently ");
    if (EM_408_power == 0) rprintf("off\r\n");
    else if (EM_408_power == 1) rprintf("on\r\n");
    rprintf("7) Send power pulse to the cell module\r\n");
    rprintf("8) Talk to UART1 (press ^s to exit)\r\n");
}

static void accelerometer_readout(void)
{
    char a = 0;
    while (a != ' ') {
        get_adc();
        rprintf("\r\nx = %d", x_sense);
        put_char(9);
        rprintf("y = %d", y_sense);
        put_char(9);
        rprintf("z = %d", z_sense);
        // Checked after a line is printed, so at least one reading appears even if space is
        // already waiting.
        if (U0LSR & LSR_RDR)
            a = (char)(U0RBR & 0xFF);
    }
}

static void pass_through(void)
{
    char q;
    for (;;) {
        if (U0LSR & LSR_RDR) {
            q = (char)(U0RBR & 0xFF);
            // Only control-S typed on UART0 ends the session; the same byte arriving from UART1 is
            // passed on like any other.
            if (q == 0x13) // control-S ends it, not forwarded
                return;
            U1THR = (uint8_t)q;
        }
        if (U1LSR & LSR_RDR) {
            q = (char)(U1RBR & 0xFF);
            // TEMT means both the holding and the shift register are empty, so bytes go to the
            // console one at a time.
            while (!(U0LSR & LSR_TEMT)) {
            }
            U0THR = (uint8_t)q;
        }
    }
}

void config_menu(void)
{
    char a;
    int m;

    stat0_on();
    stat1_on();
    stat2_on();

    for (;;) {
        print_menu();
        a = getc();

        switch (a) {
        case '1':
            accelerometer_readout();
            break;
        case '2':
            sense = (unsigned char)(sense + 1);
            if (sense > 3)
                sense = 0;
            set_sense();
            break;
        case '3':
            channel = (unsigned char)(channel + 1);
            // Wraps after 3, so the fourth press returns to channel 0.
            if (channel > 3)
                channel = 0;
            set_mux();
            break;
        case '4':
            rprintf("\r\n\r\n");
            m = sd_raw_init();
            if (m == 1) {
                rprintf("Success\r\n");
                // The card kind is asked for only after sd_raw_init has reported success.
                rprintf("Card: %s\r\n", sd_raw_kind_name(sd_raw_card_kind()));
            } else if (m == 0) {
                rprintf("Failed\r\n");
            }
            break;
        case '5':
            temp_baud = (unsigned char)(temp_baud + 1);
            // Catches the starting value too: 6 becomes 7 and wraps to 0, so the first press
            // selects 4800.
            if (temp_baud > 5)
                temp_baud = 0;
            if (temp_baud == 0) setup_uart1(4800);
            else if (temp_baud == 1) setup_uart1(9600);
            else if (temp_baud == 2) setup_uart1(19200);
            else if (temp_baud == 3) setup_uart1(38400);
            else if (temp_baud == 4) setup_uart1(57600);
            else setup_uart1(115200);
            break;
        case '6':
            // Flips between 0 and 1, which the two tests below turn into supply pin low or high.
            EM_408_power ^= 1;
            if (EM_408_power == 0)
                IO0CLR = GPS_POWER;
            else if (EM_408_power == 1)
                IO0SET = GPS_POWER;
            break;
        case '7':
            IO0SET = CELL_KEY;
            // Holds the key line high for the counted delay. The menu reads no keys during it.
            count_to(4500000);
            IO0CLR = CELL_KEY;
            rprintf("\r\n...Sent...\r\n");
            break;
        case '8':
            pass_through();
            break;
        default:
            break;
        }
    }
}
