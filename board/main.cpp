// Power-on sequence, clocks and pins, serial ports and the test menu.
#include "main.h"

#include "lpc214x.h"
#include "rprintf.h"
#include "sd_raw.h"
#include "storage_print.h"

// Brings the board up from reset and then serves a menu over UART0: main sets clocks and pins,
// runs the LEDs, opens the console and enters config_menu, which does not return. Keys step the
// settings held in these globals or run a peripheral command; set_sense and set_mux carry their
// setting to the pins. All waiting is done by polling, so a command that waits holds up the whole
// menu. Initialize has to come first, because the baud divisors and the converter clock assume a
// 48 MHz peripheral clock.
unsigned char port;
unsigned char sense;
unsigned char channel;
unsigned char temp_baud = 6; // outside the table: shows as 115200, main's rate
unsigned char EM_408_power;

int x_sense, y_sense, z_sense;

// ---- pins -------------------------------------------------------------------
#define LED0 0x00040000u  /* P0.18, lit when low */
#define LED1 0x00080000u  /* P0.19 */
#define LED2 0x00100000u  /* P0.20 */
#define GPS_PWR 0x00800000u /* P0.23, high = supply on */
#define CELL_KEY 0x00002000u /* P0.13, power key of the cell module */
#define MUX_HI 0x00010000u  /* P0.16, mux select high bit */
#define MUX_LO 0x00400000u  /* P1.22, mux select low bit */
#define RANGE_A 0x00010000u /* P1.16 */
#define RANGE_B 0x00020000u /* P1.17 */

// counted delays: the counter lives in memory so the loop stays
static void count_to(int n)
{
    volatile int m;
    for (m = 0; m < n; m++) {
    }
}

// ---- clocks and pins --------------------------------------------------------
void feed(void)
{
    // The PLL registers take a new value only after this pair is written in this order, so each
    // change to PLLCFG or PLLCON is followed by a call here.
    PLLFEED = 0xAA;
    PLLFEED = 0x55;
}

void Initialize(void)
{
    // 12 MHz crystal x 4 = 48 MHz
    PLLCFG = 0x23;
    // 0x23 holds 3 in the multiplier field, meaning times 4, and code 1 in the divider field,
    // meaning divide by 2.
    feed();
    PLLCON = 0x1;
    feed();
    // The PLL is enabled but not yet connected. Connecting it before it locks would clock the
    // processor from an unsettled source.
    while (!(PLLSTAT & PLLSTAT_PLOCK)) {
    }
    PLLCON = 0x3;
    feed();

    MAMCR = 0x2;
    MAMTIM = 0x4;

    // peripheral clock = processor clock: every baud, SPI and ADC figure rests on it
    VPBDIV = 0x1;

    PINSEL0 = 0x00050005;  // TxD0, RxD0, TxD1, RxD1
    PINSEL0 |= 0x00001500; // SCK0, MISO0, MOSI0
    // Two bits per pin: 0x15000000 sets function 1 on P0.28, P0.29 and P0.30.
    PINSEL1 = 0x15000000;  // AD0.1..AD0.3

    IO0DIR = 0x001C0000;   // LEDs
    IO0DIR |= 0x00010080;  // mux high bit, card select
    IO0DIR |= 0x00008000;  // P0.15
    IO0DIR |= 0x00800000;  // GPS supply
    IO0DIR |= 0x00002000;  // cell power key
    IO1DIR = 0x00030000;   // range select
    IO1DIR |= 0x00400000;  // mux low bit
    IO1DIR |= 0x00200000;  // P1.21

    // The SET and CLR registers act on the 1 bits alone, so these writes leave other pins as they
    // are. The direction registers hold the whole port, which is why they are built up with |=.
    IO0SET = 0x001C0000;   // LEDs dark
    IO0CLR = 0x00010000;
    IO0CLR = 0x00008000;
    IO0CLR = 0x00800000;   // GPS off
    IO1CLR = 0x00400000;
    IO1CLR = 0x00200000;
}

// ---- status LEDs ------------------------------------------------------------
void stat0_on(void) { IO0CLR = LED0; }
void stat0_off(void) { IO0SET = LED0; }
void stat1_on(void) { IO0CLR = LED1; }
void stat1_off(void) { IO0SET = LED1; }
void stat2_on(void) { IO0CLR = LED2; }
void stat2_off(void) { IO0SET = LED2; }

// ---- serial ports -----------------------------------------------------------
// divisor = pclk / (16 x baud) at 48 MHz, high and low byte
static uint8_t baud_divisor(int baud, uint8_t* dlm, uint8_t* dll)
{
    // Fractions are dropped: 9600 works out at 312.5 and is stored as 312 (0x138), 115200 at 26.04
    // as 26 (0x1A). A rate not listed returns 0 and leaves both outputs unwritten.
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

void setup_uart0(int baud)
{
    uint8_t dlm, dll;
    U0LCR = 0x83; // 8N1, divisor latch open
    // An unlisted rate keeps the divisor already in the UART, while the FIFO and frame format are
    // still set.
    if (baud_divisor(baud, &dlm, &dll)) {
        U0DLM = dlm;
        U0DLL = dll;
    }
    U0FCR = 0x1;
    // The latch must be closed before any traffic: while it is open, offset 0 is the low divisor
    // byte, and a byte sent there would change the baud rate.
    U0LCR = 0x03;
}

void setup_uart1(int baud)
{
    uint8_t dlm, dll;
    U1LCR = 0x83;
    if (baud_divisor(baud, &dlm, &dll)) {
        U1DLM = dlm;
        U1DLL = dll;
    }
    U1FCR = 0x1;
    U1LCR = 0x03;
}

// Blocks until the UART selected by port has room for a byte. With port above 1 the byte is
// dropped and c is still returned.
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

// Waits for a key on UART0 whatever port says, since port steers output only.
char getc(void)
{
    while (!(U0LSR & LSR_RDR)) {
    }
    return (char)(U0RBR & 0xFF);
}

// ---- peripherals of the menu ------------------------------------------------
static int convert(uint32_t control)
{
    AD0CR = control;
    AD0CR |= ADCR_START_NOW;
    while (!(AD0GDR & ADGDR_DONE)) {
    }
    // The result sits in bits 15:6, so dividing by 64 shifts it down to 0..1023; a field of 0x8000
    // gives 512.
    int value = (int)((AD0GDR & ADGDR_RESULT_MASK) / 64);
    AD0CR = 0; // converter off, no channel selected
    return value;
}

void get_adc(void)
{
    // CLKDIV 255: 187.5 kHz, 10 bits, powered, channels AD0.1..AD0.3
    x_sense = convert(0x0020FF02);
    // The low byte has one bit per channel (2, 4, 8 for channels 1, 2, 3). The axes are converted
    // one after another, so the three values are not from the same instant.
    y_sense = convert(0x0020FF04);
    z_sense = convert(0x0020FF08);
}

void set_sense(void)
{
    switch (sense) {
    case 0: IO1CLR = RANGE_A | RANGE_B; break;
    // The line going high is set before the other is cleared, so a step from 1 to 2 passes briefly
    // through both high, the pattern of setting 3.
    case 1: IO1SET = RANGE_B; IO1CLR = RANGE_A; break;
    case 2: IO1SET = RANGE_A; IO1CLR = RANGE_B; break;
    case 3: IO1SET = RANGE_A | RANGE_B; break;
    default: break;
    }
}

void set_mux(void)
{
    switch (channel) {
    // The select lines are on different ports and cannot change in one write. Going from 1 to 2
    // clears the low bit first and so passes through channel 0.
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
        // Polls instead of calling getc so the readout keeps running. Keys other than space are
        // read and discarded.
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
            if (q == 0x13) // control-S ends it, not forwarded
                return;
            U1THR = (uint8_t)q;
        }
        if (U1LSR & LSR_RDR) {
            q = (char)(U1RBR & 0xFF);
            // Waits for the transmitter to empty completely, shift register included; UART0 input
            // is not polled meanwhile.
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
            if (channel > 3)
                channel = 0;
            set_mux();
            break;
        case '4':
            rprintf("\r\n\r\n");
            m = sd_raw_init();
            // A result other than 0 or 1 prints nothing.
            if (m == 1)
                rprintf("Success\r\n");
            else if (m == 0)
                rprintf("Failed\r\n");
            break;
        case '5':
            temp_baud = (unsigned char)(temp_baud + 1);
            // From the starting value 6 the first press gives 7, which wraps to 0, so the rate
            // goes from 115200 to 4800.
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
            EM_408_power ^= 1;
            if (EM_408_power == 0)
                IO0CLR = GPS_PWR;
            else if (EM_408_power == 1)
                IO0SET = GPS_PWR;
            break;
        case '7':
            IO0SET = CELL_KEY;
            // The loop count sets the pulse width, so it depends on the processor clock; no key is
            // handled until it ends.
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

// ---- power-on ---------------------------------------------------------------
int main(void)
{
    Initialize();

    for (int j = 0; j < 5; j++) {
        stat0_on();
        count_to(200000);
        stat0_off();
        stat1_on();
        count_to(200000);
        stat1_off();
        stat2_on();
        count_to(200000);
        stat2_off();
    }

    // rprintf needs its output routine, and UART0 its rate, before the first message below.
    rprintf_devopen(put_char);
    storage_set_print(rprintf); // the storage library's messages go to the console too
    setup_uart0(115200);
    rprintf("UART0 setup...\r\n");
    setup_uart1(115200);

    config_menu();
    for (;;) {
    }
}
