// Power-on as the test firmware (clocks, pins, LED chase, console), then the logger.
#include "logger.h"

#include "board.h"
#include "rprintf.h"
#include "serial.h"
#include "storage_print.h"

int main(void)
{
    Initialize();

    led_chase();

    rprintf_devopen(put_char);
    storage_set_print(rprintf);
    setup_uart0(115200);
    rprintf("UART0 setup...\r\n");

    logger_run();
    for (;;) {
    }
}
