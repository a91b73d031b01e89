// The card-throughput image: on a fresh card, formats it, then moves 1 MiB
// through the library four ways, each between two marker bytes on UART0 so
// that the host can time it in board time: a file written in 4 KiB writes
// and synced (A..B), read back in 4 KiB reads (C..D), and 1 MiB of raw
// blocks beyond the volume written (E..F) and read (G..H) in 16 KiB calls.
// A failure sends 'X' and the letter of the step; the end sends 'Z'.
#include "board.h"
#include "fat16.h"
#include "lpc214x.h"
#include "partition.h"
#include "rprintf.h"
#include "sd_raw.h"
#include "serial.h"
#include "storage_print.h"

#include <string.h>

#define CHUNK 4096u
#define RAW_CHUNK 16384u
#define TOTAL (1024u * 1024u)
#define RAW_BASE (700ull << 20) // past the seed layout's volume on a 1 GiB card

static uint8_t buffer[RAW_CHUNK];

// the host times a marker when it has left the transmitter: waiting for
// that here keeps each step's card traffic between its two markers
static void mark(char c)
{
    put_char(c);
    while (!(U0LSR & LSR_TEMT)) {
    }
}

static void fail(char step)
{
    mark('X');
    mark(step);
    for (;;) {
    }
}

static void fill(uint32_t at)
{
    for (uint32_t i = 0; i < RAW_CHUNK; i++)
        buffer[i] = (uint8_t)((at + i) * 7 + ((at + i) >> 9));
}

int main(void)
{
    Initialize();
    rprintf_devopen(put_char);
    storage_set_print(rprintf);
    setup_uart0(115200);

    if (format_card(SD_RAW_FORMAT_CONFIRM) != SD_RAW_FORMAT_DONE || !sd_raw_sync())
        fail('f');
    struct partition_struct* partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
    struct fat16_fs_struct* fs = partition ? fat16_open(partition) : 0;
    if (!fs)
        fail('o');
    struct fat16_dir_entry_struct entry;
    if (!fat16_get_dir_entry_of_path(fs, "/", &entry))
        fail('o');
    struct fat16_dir_struct* root = fat16_open_dir(fs, &entry);
    if (!root || !fat16_create_file(root, "BENCH.BIN", &entry))
        fail('c');
    struct fat16_file_struct* file = fat16_open_file(fs, &entry);
    if (!file)
        fail('c');

    fill(0); // once: the timed loops move bytes, they do not make them
    mark('A');
    for (uint32_t done = 0; done < TOTAL; done += CHUNK) {
        if (fat16_write_file(file, buffer, CHUNK) != (int16_t)CHUNK)
            fail('w');
    }
    // the file's entry, then the card
    if (!fat16_sync_file(file) || !sd_raw_sync())
        fail('w');
    mark('B');
    fat16_close_file(file);

    // the entry as written: the size it has now
    if (!fat16_get_dir_entry_of_path(fs, "/BENCH.BIN", &entry))
        fail('r');
    file = fat16_open_file(fs, &entry);
    if (!file)
        fail('r');
    mark('C');
    for (uint32_t done = 0; done < TOTAL; done += CHUNK) {
        int16_t n = fat16_read_file(file, buffer, CHUNK);
        if (n != (int16_t)CHUNK) {
            rprintf("[%d at %d]", (int)n, (int)done);
            fail('r');
        }
    }
    mark('D');
    fat16_close_file(file);
    fat16_close_dir(root);
    fat16_close(fs);
    partition_close(partition);

    fill(0);
    mark('E');
    for (uint32_t done = 0; done < TOTAL; done += RAW_CHUNK) {
        if (!sd_raw_write(RAW_BASE + done, buffer, RAW_CHUNK))
            fail('W');
    }
    if (!sd_raw_sync())
        fail('W');
    mark('F');
    mark('G');
    for (uint32_t done = 0; done < TOTAL; done += RAW_CHUNK) {
        if (!sd_raw_read(RAW_BASE + done, buffer, RAW_CHUNK))
            fail('R');
    }
    mark('H');
    mark('Z');
    for (;;) {
    }
}
