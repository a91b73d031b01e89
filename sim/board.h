// The board model: one bus that decodes 32-bit accesses to the peripheral
// models of the chip and, through pins, SPI, UART1 and the converter, to the
// devices of the board. The host build of the firmware and the emulated ARM
// image both drive the same Board.
//
// Time is virtual: ticks of 1/240 MHz, so that 12, 48 and 60 MHz processor
// clocks and every peripheral clock the chip can make are whole numbers of
// ticks. It advances only when a CPU says so (advance_cycles) and by a fixed
// cost per bus access, so the same input always gives the same output.
#ifndef VOBO_SIM_BOARD_H
#define VOBO_SIM_BOARD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

using Tick = uint64_t;
constexpr Tick kTicksPerSecond = 240000000ull;

// What a misbehaving card does; see SdCard::set_fault.
enum class CardFault {
    none,
    never_answers,      // MISO stays high: every R1 reads 0xFF
    stays_idle,         // CMD1 and ACMD41 always answer with the idle bit set
    rejects_blocklen,   // CMD16 answers with an error bit
    read_error_token,   // CMD17 answers R1 0, then a data error token instead of 0xFE
    read_never_starts,  // CMD17 answers R1 0, then 0xFF for ever
    write_rejected,     // CMD24 data response token says "write error"
    write_busy_forever, // after a block write MISO stays low for ever
    rejects_read_cmd,   // CMD17 answered with an R1 error bit
    rejects_write_cmd,  // CMD24 answered with an R1 error bit
    cmd1_illegal,       // CMD1 answered 0x04 (illegal command, idle bit clear)
    bad_check_pattern,  // CMD8's R7 echoes another check pattern than the one sent
    rejects_ocr,        // CMD58 answered with the illegal-command bit and no OCR
    program_fails,      // blocks are accepted but not stored; CMD13 then reports an error
    read_crc_once,      // the next block read goes out with a wrong CRC16, then sound ones
    read_crc_always,    // every block read goes out with a wrong CRC16
    write_crc_once,     // the next block written arrives damaged (CRC error response), then sound ones
    write_crc_always,   // every block written arrives damaged
};

// How the card starts and addresses its blocks.
enum class CardKind {
    automatic, // sdv1 for images up to 2 GiB, sdhc up to 32 GiB, sdxc above
    mmc,       // CMD1 only; CMD8, CMD55 and so ACMD41 are illegal
    sdv1,      // CMD8 illegal; ACMD41 and CMD1 start it
    sdv2,      // CMD8 answered; byte addresses, CSD version 1.0
    sdhc,      // CMD8 answered; ready only under ACMD41 with the high-capacity
               // bit after a CMD8; block numbers, CSD version 2.0
    sdxc,      // as sdhc, above 32 GiB; may take 500 ms to program a block
};
// "mmc", "sdv1", "sdv2", "sdhc", "sdxc" ("auto" for automatic)
const char* card_kind_name(CardKind kind);
// false for a name not listed above
bool parse_card_kind(const std::string& name, CardKind* kind);
constexpr const char* kCardKindNames = "mmc, sdv1, sdv2, sdhc, sdxc";

// How long the card takes. Delays are board time, counted whether the card
// is selected or not; the defaults are those of a current SDHC card. The
// few that are counted in bytes are byte counts on the wire for real cards
// too (N_CR, the wake-up clocks).
struct CardTiming {
    static constexpr Tick kMs = kTicksPerSecond / 1000;
    int ncr = 1;                  // 0xFF bytes between a command frame and its R1 (R1 comes in poll ncr + 1)
    Tick read_start = kMs / 2;    // R1 of a read to its first start token; at most 100 ms
    Tick read_next = kMs / 100;   // between the blocks of a multi-block read
    Tick program = kMs;           // busy after a single-block write; at most 250 ms (sdxc 500 ms)
    Tick program_multi = kMs / 5; // busy after each block of a multi-block write; same bounds
    Tick stop = kMs;              // busy after the stop token of a multi-block write; same bounds
    int cmd1_idle = 3;            // CMD1 (or ACMD41) answers with the idle bit before the card is ready
    Tick ready_after = 0;         // and keeps doing so until this long after the first of them
    int cmd0_ignored = 0;         // CMD0 frames left unanswered before the card takes one
    int wake_bytes = 10;          // 0xFF bytes with chip select high after power-on before it listens (74 clocks)
    // quirks some real cards show
    int response_shift = 0;       // the data response of a write comes this many bits late (0..7)
    bool zero_before_token = false; // a 0x00 byte before the start token of the CSD and CID
    bool r1_noise = false;        // a byte with bit 7 set (not 0xFF) just before each R1
};

// Counters for tests and benchmarks.
struct CardStats {
    uint64_t spi_bytes = 0;        // every byte clocked on SPI0, card selected or not
    uint64_t commands[64] = {};    // frames received, by command index
    uint64_t blocks_read = 0;      // data blocks sent (CMD17, CMD18)
    uint64_t blocks_written = 0;   // data blocks stored (CMD24, CMD25)
    uint64_t refused_busy = 0;     // command frames sent while the card was busy: not taken
    uint64_t lost_tokens = 0;      // data tokens sent in the byte right after a response: lost
    uint64_t crc_errors = 0;       // command or data CRCs the card found wrong
};

// One card command as a logic analyser's decoder shows it.
struct CardEvent {
    Tick at;            // when its frame was complete (for a stop: when the stop came)
    int index;          // command index; -1: a stop token ending a multi-block write
    bool app;           // after CMD55: an ACMD
    uint32_t arg;
    uint8_t r1;         // its answer; 0xFF: none (not taken)
    uint32_t blocks;    // blocks moved: 1 for CMD17/CMD24; for CMD12 and the stop token, the transfer's count
};

// One entry of the pin history: the level of every pin of a port after a change.
struct PinEvent {
    Tick at;
    int port;        // 0 or 1
    uint32_t levels; // IOxPIN as the firmware would read it
};

// One byte seen on a UART wire.
struct WireByte {
    Tick at;        // when its start bit began
    bool to_device; // true: board to device (TX); false: device to board (RX)
    uint8_t byte;   // as its sender sent it
    int channel = 0; // the multiplexer channel it went through
};

// The console end of UART0 (the terminal, a script, a test).
struct ConsoleHost {
    static constexpr int kNoInput = -1;    // nothing ready now
    static constexpr int kEndOfInput = -2; // nothing will ever come again
    virtual ~ConsoleHost() = default;
    // Next byte to deliver to UART0's receiver, asked for whenever the
    // receiver is empty and the firmware looks at it.
    virtual int poll_input(Tick now) = 0;
    // Asked right after a poll that gave kNoInput: the first tick at which a
    // poll might give something else, or might act differently for polls
    // skipped before it, if nothing is sent meanwhile. A CPU waiting in a
    // polling loop may pass over the polls until then. now: no promise.
    virtual Tick quiet_until(Tick now) { return now; }
    // A byte the firmware sent on UART0, when it has left the transmitter.
    virtual void output(uint8_t byte) = 0;
};

// What the GPS sends each second. The default is a receiver going round a
// loop with $GPGGA, $GPGSA and $GPRMC.
struct GpsConfig {
    bool gga = true;
    bool gsa = true;
    bool rmc = true;
    unsigned gsv_every = 0; // seconds between the three $GPGSV (after $GPGSA); 0: none
    bool moving = true;     // round a circle of about 80 m radius at 4 m/s, a lap in 126 s; false: stands still
    // A recorded NMEA text instead: its sentences as they come, each group of
    // one time stamp at the time that stamp says (the first one second after
    // power-up), at 4800 baud; silent after the last. The mix above and the
    // fix switch do not apply to it.
    std::string replay;
};

// The sentences of a recorded NMEA text, grouped by their time stamps: each
// group and when it comes, in seconds after the first. A stamp earlier than
// the one before is the next day when it is at least 12 h earlier (midnight
// passed), otherwise one second on. Lines that are no sentence are skipped,
// line ends become CR LF. Empty when no sentence carries a time.
struct GpsBurst {
    double after_s;
    std::string bytes;
};
std::vector<GpsBurst> gps_replay_bursts(const std::string& nmea_text);

struct BoardOptions {
    std::string card_image;                 // path of the card image; empty: a sparse card in RAM
    uint64_t card_bytes = 1ull << 30;       // size of an image created anew (sparse), or of the RAM card
    CardKind card_kind = CardKind::automatic;
    bool card_present = true;               // false: empty socket
    Tick linger_after_input = 0;            // keep running this long after the input ends
    Tick max_time = 0;                      // 0: no limit; else halt with an error past it
    bool realtime = false;                  // keep virtual time from running ahead of wall time
    uint32_t cycles_per_bus_access = 4;     // cost of one bus access from the host build
};

class BoardImpl;

// A model error as a program shows it to its user: under the program's own
// name ("vobo-sim: card image x.img: ..."), not the model's "sim: ".
std::string user_text(const std::string& model_error, const char* program);
// The same without the name, for a program that says it before: "card image x.img: ..."
std::string without_model_prefix(const std::string& model_error);

class Board {
public:
    explicit Board(const BoardOptions& options = BoardOptions());
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- the bus ---------------------------------------------------------
    // One 32-bit access. Unknown addresses are reported through errors() and
    // the error hook; a read of one gives 0.
    uint32_t read32(uint32_t addr);
    void write32(uint32_t addr, uint32_t value);
    // Bytes and half-words on the peripheral bus are reported like unknown accesses.
    void bad_access(uint32_t addr, unsigned size, bool write);
    // What read32 would give, with no side effect (no byte taken from a
    // receiver, no flag cleared, no console asked), no error and no time: a
    // debugger's view. False for an address no model decodes.
    bool peek32(uint32_t addr, uint32_t* value);
    // How many processor cycles from now a read of addr keeps giving what the
    // read just made gave, provided the bus sees nothing else meanwhile: the
    // status polls a CPU may pass over. 0: no promise.
    uint64_t steady_cycles(uint32_t addr);

    // ---- time ------------------------------------------------------------
    Tick now() const;
    void advance_cycles(uint64_t cpu_cycles); // processor cycles at the current clock
    uint32_t cpu_hz() const;                  // 12 MHz until the PLL is connected
    uint32_t pclk_hz() const;

    // ---- running and stopping ---------------------------------------------
    // Called when the run should end: the input is used up and the firmware
    // waits for more (code 0), max_time passed (code 2), or halt() was called.
    // The host front end exits; the ARM front end stops the CPU. If the hook
    // returns, the board keeps answering but halted() stays true.
    void set_halt_hook(std::function<void(int code, const std::string& why)> hook);
    void halt(int code, const std::string& why);
    bool halted() const;
    int halt_code() const;
    const std::string& halt_reason() const;

    // Model errors (unknown register, write to a read-only one, ...): each is
    // recorded and passed to the error hook (default: printed on stderr as
    // user_text gives it). Each starts "sim: ", which tells the model's from
    // other messages.
    const std::vector<std::string>& errors() const;
    uint64_t error_count() const; // all of them; errors() keeps the first 10000
    void set_error_hook(std::function<void(const std::string&)> hook);
    void report_error(const std::string& what); // for CPUs: flash writes, unmapped memory

    // Back to the chip's reset state (peripherals and time); devices keep their media.
    void reset();

    // ---- the outside world -------------------------------------------------
    void set_console(ConsoleHost* console); // UART0's far end; null: nothing attached
    const std::vector<WireByte>& uart1_wire() const; // all traffic on UART1
    const std::vector<PinEvent>& pin_history() const;
    // Called as things happen, for live traces and the status line.
    void set_pin_hook(std::function<void(const PinEvent&)> hook);
    void set_uart1_hook(std::function<void(const WireByte&)> hook);
    // One timer for a front end: `hook` runs once when virtual time reaches
    // `at` (a later tick than now); setting it again replaces it. Not while halted.
    void set_alarm(Tick at, std::function<void(Tick now)> hook);
    uint32_t pin_levels(int port) const; // IOxPIN now
    bool led_lit(int led) const;          // LED 0..2 (lit when its pin is low)

    // Devices reached through pins and ports.
    //
    // SD card (SPI0, chip select P0.7 low): after power-on it needs 10 bytes of
    // 0xFF with chip select high, then takes only CMD0 with its CRC (R1 0x01);
    // idle, CMD1 or ACMD41 answer 0x01 three times and 0x00 from the fourth
    // (an sdhc card stays idle unless ACMD41 carries the high-capacity bit
    // after a CMD8); other commands while idle get 0x05. Until then the clock
    // must be 400 kHz or less. CMD8 (sdv2, sdhc, sdxc, CRC checked): R1, then
    // 0x00 0x00, the voltage nibble, the check pattern. R1 comes in the second
    // byte after a frame. Reads: R1, then 0xFF until 0.5 ms later, 0xFE, 512
    // bytes, CRC16 (CMD18: block after block until CMD12). Writes: the byte
    // right after R1 is not looked at (a token there is lost); after the
    // block, 0x05, then 0x00 (busy) for 1 ms (0.2 ms a block under CMD25,
    // 1 ms after its stop token), deselected or not; a command sent while
    // busy is not taken. CMD13: R1 and a status byte. CMD59 switches CRC
    // checks on: command CRC7s and the CRC16 of blocks written. Misaligned
    // or past-the-end blocks: R1 0x20; CMD16 other than 512: 0x40. Commands
    // a kind does not know: 0x04 (0x05 while idle). Pulling the card out
    // powers it off. See CardTiming for delays and quirks.
    // Accelerometer: 0 g at 512; 800, 600, 300, 200 mV/g of a 3.3 V supply for
    // 1.5, 2, 4, 6 g (P1.16/P1.17 low/low, low/high, high/low, high/high).
    // GPS (mux 0, P0.23 high): $GPGGA, $GPGSA, $GPRMC at 4800 8N1 (or the mix
    // of set_gps_config), first one second after power-up, then every second;
    // clock from 2024-06-15 12:00:00.
    // Cell module (mux 1): a pulse on P0.13 (high, then low) switches it on or
    // off; on, it echoes and answers AT lines at 115200 8N1.
    void set_card_fault(CardFault fault);
    void set_card_timing(const CardTiming& timing);
    // Called with each card command as it is taken (tracing); null: none.
    void set_card_trace(std::function<void(const CardEvent&)> hook);
    void set_card_present(bool present);
    bool card_present() const;
    // A card image is locked while the card is in (sim/card_image.h). A
    // front end's say in it too: `gate` is asked before the card goes in
    // and keeps it out with anything but "". Why the card last stayed out
    // of set_card_present(true): card_refusal(), "" when it went in.
    void set_card_gate(std::function<std::string()> gate);
    const std::string& card_refusal() const;
    const CardStats& card_stats() const;
    void reset_card_stats();
    uint64_t card_size() const;             // bytes
    CardKind card_kind() const;             // never automatic once a medium is attached
    // The medium itself, bypassing the SPI link (tests, tools).
    bool card_read_raw(uint64_t offset, void* buffer, size_t length);
    bool card_write_raw(uint64_t offset, const void* buffer, size_t length);
    std::vector<uint8_t>& card_cid();       // 16 bytes
    std::vector<uint8_t>& card_csd();       // 16 bytes: version 2.0 layout for sdhc, else 1.0
    void set_tilt(double x_g, double y_g, double z_g); // acceleration on the three axes
    // Bytes written here arrive on UART1 from the device on that mux channel
    // (2: Bluetooth, 3: auxiliary); bytes sent to it are in uart1_wire().
    void inject_port_bytes(int mux_channel, const std::vector<uint8_t>& bytes);
    // The rate those ports send at; 0 (the default) follows UART1's rate.
    void set_port_baud(int mux_channel, uint32_t baud);
    int mux_channel() const; // 0 GPS, 1 cell, 2 Bluetooth, 3 auxiliary, from P1.22 and P0.16
    bool gps_powered() const;
    void set_gps_config(const GpsConfig& config);
    // Without a fix the GPS still sends every second, with status V and fix 0.
    void set_gps_fix(bool fix);
    bool gps_fix() const;
    bool cell_on() const;

    // Interrupt controller: raise or lower an interrupt source (0..31).
    void set_irq_line(int source, bool level);
    bool irq_pending() const; // an enabled IRQ is asserted (for the CPU)
    bool fiq_pending() const;

    BoardImpl& impl();

private:
    std::unique_ptr<BoardImpl> impl_;
};

// The board that the host build's register layer talks to.
void set_current_board(Board* board);
Board* current_board();

} // namespace sim

#endif
