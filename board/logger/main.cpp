// Power-on as the test firmware (clocks, pins, LED chase, console), then the logger.
#include "logger.h"

#include "board.h"
#include "rprintf.h"
#include "serial.h"
#include "storage_print.h"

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

    rprintf_devopen(put_char);
    storage_set_print(rprintf);
    setup_uart0(115200);
    rprintf("UART0 setup...\r\n");

    logger_run();
    for (;;) {
    }
}
