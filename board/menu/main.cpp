// Power-on: board set-up, the LED chase, the console, then the menu.
#include "menu.h"

#include "board.h"
#include "rprintf.h"
#include "serial.h"
#include "storage_print.h"

int main(void)
{
    Initialize();

    led_chase();

    rprintf_devopen(put_char);
    storage_set_print(rprintf); // the storage library's messages go to the console too
    setup_uart0(115200);
    rprintf("UART0 setup...\r\n");
    setup_uart1(115200);

    config_menu();
    for (;;) {
    }
}
