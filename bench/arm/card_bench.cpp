// Card throughput of the real ARM image on the emulated core, in board time
// with the card model's default (typical SDHC) delays: 1 MiB written to a
// file in 4 KiB writes and synced, read back in 4 KiB reads, and 1 MiB of
// raw blocks written and read in 16 KiB calls (vobo-card-io.elf, from
// bench/arm/image). Payload bytes per board second, then each row's card
// commands, blocks and wire time (every byte clocked, busy polls included,
// at SPI0's 6 MHz): what is left of its board time is the core's. Every
// figure is the same on every run.
//   card_bench [IMAGE.elf]
#include "sim/arm/cpu.h"
#include "sim/board.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

// UART0's far end: the board time at which each marker byte left the transmitter
class Markers : public sim::ConsoleHost {
public:
    explicit Markers(sim::Board& b) : board_(b) {}
    int poll_input(sim::Tick) override { return kNoInput; }
    sim::Tick quiet_until(sim::Tick) override { return sim::kTicksPerSecond * 1000000; }
    void output(uint8_t byte) override
    {
        if (byte >= 'A' && byte <= 'Z' && !at.count(char(byte))) {
            at[char(byte)] = board_.now();
            stats[char(byte)] = board_.card_stats();
        }
        text += char(byte);
        if (byte == 'Z' || failed_next_) {
            board_.halt(0, "done");
        }
        if (byte == 'X')
            failed_next_ = true;
    }
    std::map<char, sim::Tick> at;
    std::map<char, sim::CardStats> stats; // the card's counters at each marker
    std::string text;

private:
    sim::Board& board_;
    bool failed_next_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    std::string path = std::string(VOBO_ARM_BUILD_DIR) + "/vobo-card-io.elf";
    if (argc > 1)
        path = argv[1];
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(path, &image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    sim::BoardOptions o;
    o.card_bytes = 1ull << 30;
    o.max_time = 600 * sim::kTicksPerSecond;
    sim::Board board(o);
    Markers markers(board);
    board.set_console(&markers);
    board.set_halt_hook([](int, const std::string&) {});
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    if (!cpu.load(image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    cpu.run();
    if (!markers.at.count('Z')) {
        std::fprintf(stderr, "card_bench: the image did not finish: %s\n", markers.text.c_str());
        return 1;
    }
    std::printf("image %s\n", path.c_str());
    std::printf("card: 1 GiB sdv1 in RAM, the model's default delays; 1 MiB each, payload per board second\n\n");
    const struct {
        const char* what;
        char from, to;
    } rows[] = {
        {"file write, 4 KiB writes, then sync", 'A', 'B'},
        {"file read, 4 KiB reads", 'C', 'D'},
        {"raw write, 16 KiB calls, then sync", 'E', 'F'},
        {"raw read, 16 KiB calls", 'G', 'H'},
    };
    for (const auto& r : rows) {
        double s = double(markers.at[r.to] - markers.at[r.from]) / double(sim::kTicksPerSecond);
        std::printf("%-40s %9.3f s board %8.1f KB/s\n", r.what, s, 1024.0 / s);
    }
    // where each row's time goes: its commands, and its bytes at the wire's
    // rate (SPI0 at PCLK/8); the rest is the card's delays and the core
    std::printf("\n%-40s %6s %6s %6s %6s %6s %8s %9s\n", "", "cmds", "CMD24", "CMD25", "CMD17", "CMD18", "blocks",
                "wire s");
    for (const auto& r : rows) {
        const sim::CardStats& a = markers.stats[r.from];
        const sim::CardStats& b = markers.stats[r.to];
        uint64_t cmds = 0;
        for (int i = 0; i < 64; i++)
            cmds += b.commands[i] - a.commands[i];
        uint64_t blocks = b.blocks_read - a.blocks_read + b.blocks_written - a.blocks_written;
        uint64_t bytes = b.spi_bytes - a.spi_bytes;
        std::printf("%-40s %6llu %6llu %6llu %6llu %6llu %8llu %9.3f\n", r.what, (unsigned long long)cmds,
                    (unsigned long long)(b.commands[24] - a.commands[24]),
                    (unsigned long long)(b.commands[25] - a.commands[25]),
                    (unsigned long long)(b.commands[17] - a.commands[17]),
                    (unsigned long long)(b.commands[18] - a.commands[18]), (unsigned long long)blocks,
                    double(bytes) * 8.0 / 6e6);
    }
    const sim::CardStats& st = board.card_stats();
    uint64_t cmds = 0;
    for (uint64_t c : st.commands)
        cmds += c;
    std::printf("\nwhole run: %llu card commands, %llu blocks read, %llu written, %llu SPI bytes\n",
                (unsigned long long)cmds, (unsigned long long)st.blocks_read, (unsigned long long)st.blocks_written,
                (unsigned long long)st.spi_bytes);
    return 0;
}
