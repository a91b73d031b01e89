// The logging itself: card and volume, the next free LOGnnnnn.TXT, NMEA
// lines from the ring checked and appended with an accelerometer line after
// each $GPRMC, syncs, and the console's keys.
#include "logger.h"

#include "board.h"
#include "fat16.h"
#include "lpc214x.h"
#include "partition.h"
#include "rprintf.h"
#include "sd_format.h"
#include "sd_raw.h"
#include "serial.h"
#include "wiring.h"

#include <string.h>

// NMEA allows 82 characters with CR LF; a longer line is not a sentence.
#define LINE_MAX 80u
// Lines gather here and go to the file in chunks of whole lines: one
// directory entry update per chunk rather than per line.
#define WRITE_CHUNK 128u
static_assert(WRITE_CHUNK >= LINE_MAX + 2u, "a chunk holds the longest line");
// A sync every 5 $GPRMC: 5 s of GPS time at one fix a second.
#define SYNC_EVERY_RMC 5u
#define LOG_NUMBER_MAX 99999u
// the range select lines stay low: 1.5 g
#define ACCEL_RANGE "1.5"
// The idle wait between two looks at the ring and the console: about 75 us
// at 48 MHz, well inside the 2 ms a GPS byte takes.
#define IDLE_PASSES 500
// The status line comes with each $GPRMC. When none comes, it comes after
// this many idle waits since the last: about 2 s of a silent GPS.
#define IDLE_WAITS_SILENT 27000u

enum line_state { HUNTING, IN_LINE, AFTER_CR };
enum outcome { GO_ON, NEXT_FILE, STOPPED };

static char line[LINE_MAX + 1];
static uint8_t line_len;
static uint8_t state;
static uint8_t wbuf[WRITE_CHUNK];
static uint16_t wlen;
static uint8_t failed; // a write or sync did not reach the card
static uint8_t why;    // the library's reason when a write failed (FAT_ERR_*)
// bytes of the chunk in wbuf that a failed write put in the file anyway (the
// card filled, or failed, part of the way): the file ends inside a sentence
static uint16_t taken;

static struct partition_struct* partition;
static struct fat16_fs_struct* fs;
static struct fat16_file_struct* file;
static char name[13]; // LOGnnnnn.TXT

// bytes: the file's size, always at a sentence's end; synced: what the last
// sync made durable
static uint32_t sentences, bad, bytes, synced, rmc_count, lost_at_start;
static uint16_t idle_waits; // since the last status line
static struct gps_time last_fix;

static uint8_t gps_clock(struct fat16_date_time_struct* now)
{
    if (!last_fix.valid)
        return 0;
    now->year = last_fix.year;
    now->month = last_fix.month;
    now->day = last_fix.day;
    now->hour = last_fix.hour;
    now->minute = last_fix.minute;
    now->second = last_fix.second;
    return 1;
}

// decimal digits of v at p; their count
static uint8_t put_decimal(char* p, uint32_t v)
{
    char digits[10];
    uint8_t n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (uint8_t i = 0; i < n; i++)
        p[i] = digits[n - 1 - i];
    return n;
}

static void make_name(uint32_t number)
{
    memcpy(name, "LOG00000.TXT", 13);
    for (int i = 7; i >= 3; i--) {
        name[i] = (char)('0' + number % 10);
        number /= 10;
    }
}

// the number of a LOGnnnnn.TXT name in any case; 0 for any other name
static uint32_t log_number(const char* n)
{
    static const char shape[] = "LOG#####.TXT";
    uint32_t number = 0;
    for (uint8_t i = 0; i < 12; i++) {
        char c = n[i];
        if (shape[i] == '#') {
            if (c < '0' || c > '9')
                return 0;
            number = number * 10 + (uint32_t)(c - '0');
        } else if ((c & ~0x20) != shape[i] && c != shape[i]) {
            return 0;
        }
    }
    return n[12] == 0 ? number : 0;
}

// Kept out of line: the emulator's figures count the instructions outside it.
__attribute__((noinline)) void idle_wait(void)
{
    count_to(IDLE_PASSES);
}

static int wait_key(void)
{
    return (unsigned char)getc();
}

// ---- card and volume ------------------------------------------------------------

static void unmount(void)
{
    if (fs)
        fat16_close(fs);
    if (partition)
        partition_close(partition);
    fs = 0;
    partition = 0;
}

// 1 with the volume of partition `index0` (-1: the whole card) open;
// else 0 with *kind what lies there (FAT_TYPE_*)
static uint8_t open_at(int8_t index0, uint8_t* kind)
{
    partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, index0);
    // a failed write-back is told as the write it was, not as the read it stopped
    if (partition)
        partition->device_failed_write = sd_raw_failed_write;
    *kind = partition ? fat_probe(partition) : FAT_TYPE_NONE;
    if (*kind == FAT_TYPE_FAT16 || *kind == FAT_TYPE_FAT32) {
        // closing the volume writes FAT32's FSInfo: it must reach the card
        partition->device_sync = sd_raw_sync;
        fs = fat16_open(partition);
        if (fs)
            return 1;
    }
    unmount();
    return 0;
}

// 1 with the volume open: the whole card when its first block is a boot
// sector itself (a card formatted without a partition table), else
// partition 0. Otherwise says why, waits for a key and returns 0; formats the
// card only when asked to and the user confirms.
static uint8_t mount(void)
{
    if (!sd_raw_init()) {
        rprintf("No card: insert one and press a key\n");
        wait_key();
        return 0;
    }
    // a card formatted without a partition table has its boot sector in block 0
    uint8_t whole, first;
    if (open_at(-1, &whole) || open_at(0, &first))
        return 1;
    uint8_t kind = whole != FAT_TYPE_NONE ? whole : first;
    if (kind == FAT_TYPE_EXFAT || kind == FAT_TYPE_FAT12)
        rprintf("%s volume: not supported\n", kind == FAT_TYPE_EXFAT ? "exFAT" : "FAT12");
    rprintf("No FAT volume on the card. Press f to format it (all it holds is lost), any other key to look again\n");
    if (wait_key() != 'f')
        return 0;
    rprintf("Format the card? Press y to format, any other key to leave it as it is\n");
    if (wait_key() != 'y') {
        rprintf("Card left as it is\n");
        return 0;
    }
    rprintf("Formatting...\n");
    // sized to the card: FAT16 up to 2 GiB, FAT32 above
    if (sd_format_card(SD_RAW_FORMAT_CONFIRM, 0, 0) != SD_FORMAT_DONE)
        rprintf("Format failed\n");
    else
        rprintf("Card formatted\n");
    return 0;
}

// ---- the file ----------------------------------------------------------------------

// 1 with the next free log open for writing
static uint8_t open_next_log(void)
{
    struct fat16_dir_entry_struct entry;
    struct fat16_dir_struct* root = 0;
    if (fat16_get_dir_entry_of_path(fs, "/", &entry))
        root = fat16_open_dir(fs, &entry);
    if (!root) {
        rprintf("Cannot read the root directory: %s\n", fat_error_text(fat_last_error()));
        return 0;
    }
    uint32_t highest = 0;
    while (fat16_read_dir(root, &entry)) {
        uint32_t n = log_number(entry.long_name);
        if (n > highest)
            highest = n;
    }
    if (fat_last_error() != FAT_ERR_NONE) {
        // a log past where the listing stopped would be overwritten
        fat16_close_dir(root);
        rprintf("Cannot read the root directory: %s\n", fat_error_text(fat_last_error()));
        return 0;
    }
    if (highest >= LOG_NUMBER_MAX) {
        fat16_close_dir(root);
        rprintf("No free log name: LOG99999.TXT is on the card\n");
        return 0;
    }
    make_name(highest + 1);
    uint8_t made = fat16_create_file(root, name, &entry);
    fat16_close_dir(root);
    if (made)
        file = fat16_open_file(fs, &entry);
    if (!file) {
        rprintf("Cannot create %s: %s\n", name, fat_error_text(fat_last_error()));
        return 0;
    }
    // take the first cluster now, while no GPS byte waits: on a full card
    // the search for it may read most of the FAT (the file stays empty)
    if (!fat_reserve_file(file, fs->header.cluster_size)) {
        uint8_t error = fat_last_error();
        fat16_close_file(file);
        file = 0;
        if (error == FAT_ERR_FULL)
            rprintf("Card full: no room for %s\n", name);
        else if (error != FAT_ERR_NONE)
            rprintf("Cannot start %s: %s\n", name, fat_error_text(error));
        else
            rprintf("Cannot start %s\n", name);
        return 0;
    }
    return 1;
}

static uint8_t flush(void)
{
    if (failed)
        return 0;
    if (wlen == 0)
        return 1;
    int16_t n = fat16_write_file(file, wbuf, wlen);
    if (n == (int16_t)wlen) {
        bytes += wlen;
        wlen = 0;
        return 1;
    }
    failed = 1;
    why = fat_last_error();
    taken = n > 0 ? (uint16_t)n : 0;
    return 0;
}

// fat_sync: the card's cache, and FAT32's FSInfo kept current with it
static uint8_t sync_now(void)
{
    uint8_t ok = flush();
    if (!fat16_sync_file(file)) {
        // the first failure's reason is the one told
        if (!failed)
            why = fat_last_error();
        failed = 1;
        ok = 0;
    }
    if (ok)
        synced = bytes;
    return ok;
}

// One whole sentence and its CR LF. The file grows only by whole
// sentences (the chunk goes out first when the sentence does not fit), so
// its size on the card ends at a sentence's end after any write that
// succeeds: a cut leaves only whole sentences, everything up to the last
// sync among them. A write that fails part of the way is cut back to its
// last whole sentence when logging stops (stop_on_failure).
static void append_sentence(const char* data, uint8_t length)
{
    if (failed || (wlen + length + 2u > WRITE_CHUNK && !flush()))
        return;
    memcpy(wbuf + wlen, data, length);
    wbuf[wlen + length] = '\r';
    wbuf[wlen + length + 1] = '\n';
    wlen = (uint16_t)(wlen + length + 2u);
}

// $PVOBA,x,y,z,range*hh: the three converter counts and the range in g
static void append_accel(void)
{
    char s[40];
    uint8_t n = 0;
    memcpy(s, "$PVOBA,", 7);
    n = 7;
    static const unsigned channels[3] = {ACCEL_X_CHANNEL, ACCEL_Y_CHANNEL, ACCEL_Z_CHANNEL};
    for (uint8_t i = 0; i < 3; i++) {
        n = (uint8_t)(n + put_decimal(s + n, (uint32_t)adc_convert(channels[i])));
        s[n++] = ',';
    }
    memcpy(s + n, ACCEL_RANGE, sizeof(ACCEL_RANGE) - 1);
    n = (uint8_t)(n + sizeof(ACCEL_RANGE) - 1);
    s[n] = '*';
    nmea_checksum(s + 1, (uint8_t)(n - 1), s + n + 1);
    n = (uint8_t)(n + 3);
    append_sentence(s, n);
}

static void status_line(uint8_t silent)
{
    rprintf("%s: %u sentences, %u bad, %u lost, %u bytes", name, sentences, bad,
            gps_rx_lost() - lost_at_start, bytes + wlen);
    if (last_fix.valid)
        rprintf(", fix %02u:%02u:%02u", (unsigned)last_fix.hour, (unsigned)last_fix.minute,
                (unsigned)last_fix.second);
    rprintf(silent ? ", no $GPRMC for 2 s\n" : "\n");
    idle_waits = 0;
}

static void totals(const char* what)
{
    rprintf("%s %s: %u sentences, %u bad, %u bytes lost, %u bytes on the card", what, name, sentences, bad,
            gps_rx_lost() - lost_at_start, bytes);
    rprintf("; the receive ring held at most %u of %u bytes\n", (unsigned)gps_rx_peak(),
            (unsigned)GPS_RX_RING_SIZE);
}

// a whole line between '$' and CR LF
static void complete_line(void)
{
    if (!nmea_valid(line, line_len)) {
        bad++;
        return;
    }
    append_sentence(line, line_len);
    sentences++;
    if (line_len < 6 || memcmp(line, "$GPRMC", 6) != 0)
        return;
    nmea_rmc_time(line, line_len, &last_fix);
    append_accel();
    status_line(0);
    if (++rmc_count % SYNC_EVERY_RMC == 0)
        sync_now();
}

static void take_byte(uint8_t c)
{
    if (c == '$') {
        if (state != HUNTING)
            bad++; // a line cut short
        line[0] = '$';
        line_len = 1;
        state = IN_LINE;
        return;
    }
    if (state == HUNTING)
        return;
    if (state == AFTER_CR) {
        state = HUNTING;
        if (c == '\n')
            complete_line();
        else
            bad++;
        return;
    }
    if (c == '\r') {
        state = AFTER_CR;
    } else if (line_len < LINE_MAX) {
        line[line_len++] = (char)c;
    } else {
        bad++; // longer than any sentence
        state = HUNTING;
    }
}

// The file has failed or filled: back to its last whole sentence, synced,
// and how much that left on the card.
static void stop_on_failure(void)
{
    // part of the last chunk went in before the card filled: its whole
    // sentences stay, the rest goes before the entry counts it (a cut that
    // cannot read the FAT still leaves the file at the sentence's end, its
    // clusters past it taken: the card is failing, and says why)
    uint8_t whole = 1;
    if (taken > 0) {
        uint16_t keep = taken;
        while (keep > 0 && wbuf[keep - 1] != '\n')
            keep--;
        if (keep < taken && !fat16_resize_file(file, bytes + keep)) {
            whole = 0;
            why = fat_last_error();
        }
        bytes += keep;
        taken = 0;
    }
    // a card that takes the sync is full only if the volume has no cluster
    // left; one that does not is failing, whatever the free space says
    uint8_t done = fat16_sync_file(file);
    if (done)
        synced = bytes;
    uint8_t full = done && whole && why == FAT_ERR_FULL;
    if (full)
        rprintf("Card full: %s", name);
    else
        rprintf("Write to the card failed: %s", name);
    if (done)
        rprintf(" synced: %u bytes on the card, logging stopped", (unsigned)fat16_file_size(file));
    else
        rprintf(" not synced either: the last sync left %u bytes on the card, logging stopped", synced);
    if (why != FAT_ERR_NONE && !full)
        rprintf(" (%s)", fat_error_text(why));
    rprintf("\n");
}

static enum outcome key(int k)
{
    switch (k) {
    case 's':
        if (!sync_now())
            return STOPPED;
        rprintf("Synced %s: %u bytes on the card\n", name, bytes);
        return GO_ON;
    case 'q':
        if (!sync_now())
            return STOPPED;
        totals("Stopped");
        return STOPPED;
    case 'n':
        if (!sync_now())
            return STOPPED;
        totals("Closed");
        return NEXT_FILE;
    default:
        return GO_ON;
    }
}

// One file from start to end; NEXT_FILE when the user asked for the next.
// The first file of a volume starts with what comes once it is open: its
// first cluster may take a search through most of the FAT, longer than the
// ring holds. A next file goes on from the last, and counts as its own what
// the ring lost while it was opened.
static enum outcome log_file(uint8_t first)
{
    uint32_t lost_before = gps_rx_lost();
    if (!open_next_log())
        return STOPPED;
    if (first) {
        gps_rx_flush();
        state = HUNTING;
        lost_before = gps_rx_lost();
    }
    sentences = bad = bytes = synced = rmc_count = 0;
    wlen = 0;
    taken = 0;
    failed = 0;
    why = FAT_ERR_NONE;
    rprintf("Logging to %s: s syncs, n starts the next file, q stops\n", name);
    lost_at_start = lost_before;
    idle_waits = 0;

    enum outcome result = GO_ON;
    while (result == GO_ON) {
        int c = gps_rx_get();
        if (c >= 0)
            take_byte((uint8_t)c);
        if (U0LSR & LSR_RDR)
            result = key(wait_key());
        else if (c < 0) {
            idle_wait();
            if (++idle_waits >= IDLE_WAITS_SILENT)
                status_line(1);
        }
        if (failed) {
            stop_on_failure();
            result = STOPPED;
        }
    }
    // nothing came: closing gives back the cluster taken for the first byte
    fat16_close_file(file);
    file = 0;
    if (bytes == 0 && !failed)
        fat_sync(fs);
    return result;
}

void logger_run(void)
{
    gps_rx_start();
    fat16_set_clock(gps_clock);
    rprintf("GPS logger: GPS on UART1 at 4800 baud\n");
    for (;;) {
        if (!mount())
            continue;
        // what came before the first file is dropped; at a change of file
        // the ring and the line in progress go on into the next one
        uint8_t first = 1;
        while (log_file(first) == NEXT_FILE)
            first = 0;
        unmount();
        rprintf("Press a key to log again\n");
        wait_key();
    }
}
