// The GPS logger's ARM image on the emulated core, logging a moving GPS at
// 4800 baud for some board seconds: the peak stack use of each processor
// mode, the heap, the core time spent per logged second, and the longest
// stretch between two idle waits (card writes and syncs happen there)
// against what the 512-byte receive ring covers.
//   logger_bench [IMAGE.elf [BOARD_SECONDS [BUSY_MS [CARD.img]]]]   (IMAGE "": the one built)
// BUSY_MS: how long the card stays busy after each block write once the
// logger has formatted it (default, or below 0: the model's 1 ms);
// real cards take up to 250 ms. CARD: an image with a FAT16 volume to log to
// instead of a fresh RAM card (it keeps the logs), e.g. one filled up with
// vobo-card put to see the search for free clusters.
// Everything is counted in the firmware's instructions and board time, so
// the figures are the same on every run.
#include "sim/arm/cpu.h"
#include "sim/board.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPattern = 0x5AA5C33Cu;
constexpr double kRingBytes = 512;
constexpr double kBaud = 4800; // 10 bits a byte on the wire

// The stack areas as the start-up code lays them out, from Top_Stack down.
struct Area {
    const char* mode;
    uint32_t size;
};
constexpr Area kAreas[] = {{"UND", 128}, {"ABT", 128}, {"FIQ", 128}, {"IRQ", 512}, {"SVC", 128}, {"USR", 2048}};

// The console: each key at its board time, then the end of input.
class Keys : public sim::ConsoleHost {
public:
    struct Key {
        double at_s;
        char key;
    };
    Keys(std::vector<Key> keys, double end_s) : keys_(std::move(keys)), end_s_(end_s) {}
    int poll_input(sim::Tick now) override
    {
        double t = double(now) / double(sim::kTicksPerSecond);
        if (next_ < keys_.size() && t >= keys_[next_].at_s)
            return static_cast<unsigned char>(keys_[next_++].key);
        return next_ == keys_.size() && t >= end_s_ ? kEndOfInput : kNoInput;
    }
    void output(uint8_t byte) override
    {
        out += char(byte);
        if (on_formatted && byte == '\n' && out.find("Card formatted") != std::string::npos) {
            on_formatted();
            on_formatted = nullptr;
        }
    }
    std::string out;
    std::function<void()> on_formatted;

private:
    std::vector<Key> keys_;
    double end_s_;
    size_t next_ = 0;
};

uint32_t symbol(const sim::arm::Image& image, const char* name)
{
    uint32_t a = 0;
    if (!image.find_symbol(name, &a)) {
        std::fprintf(stderr, "the image has no symbol %s\n", name);
        std::exit(1);
    }
    return a;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = argc > 1 && *argv[1] ? argv[1] : std::string(VOBO_ARM_BUILD_DIR) + "/vobo-logger.elf";
    double seconds = argc > 2 ? std::atof(argv[2]) : 40;
    double busy_ms = argc > 3 ? std::atof(argv[3]) : -1;
    std::string card = argc > 4 ? argv[4] : "";
    if (seconds < 15) {
        std::fprintf(stderr, "give at least 15 board seconds\n");
        return 1;
    }
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(path, &image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const uint32_t idle = symbol(image, "_Z9idle_waitv"), top = symbol(image, "Top_Stack");
    const uint32_t heap_start = symbol(image, "end");
    uint32_t malloc_at = 0;
    bool has_malloc = image.find_symbol("_malloc_r", &malloc_at) || image.find_symbol("malloc", &malloc_at);

    sim::BoardOptions o;
    o.card_bytes = 64ull << 20; // a RAM card, formatted by the logger
    o.card_image = card;
    o.max_time = sim::Tick((seconds + 30) * double(sim::kTicksPerSecond));
    sim::Board board(o);
    sim::GpsConfig gps;
    gps.moving = true;
    gps.gsv_every = 5;
    board.set_gps_config(gps);
    // format, a sync by hand, the next file, stop
    Keys keys({{0, 'f'}, {0, 'y'}, {seconds * 0.4, 's'}, {seconds * 0.6, 'n'}, {seconds, 'q'}}, seconds + 1);
    board.set_console(&keys);
    if (busy_ms >= 0) {
        keys.on_formatted = [&board, busy_ms] {
            sim::CardTiming t;
            t.program = sim::Tick(busy_ms * double(sim::CardTiming::kMs));
            board.set_card_timing(t);
        };
        if (!card.empty()) // the logger finds its volume: no format
            keys.on_formatted();
    }
    board.set_halt_hook([](int, const std::string&) {});
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    if (!cpu.load(image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // the stacks and the heap above them filled with a pattern: what is
    // still there after the run was never touched
    const uint32_t heap_limit = symbol(image, "__heap_limit__");
    std::vector<uint32_t> fill((heap_limit - (top - 3072)) / 4, kPattern);
    if (!cpu.write_memory(top - 3072, uint32_t(fill.size() * 4), reinterpret_cast<const uint8_t*>(fill.data()))) {
        std::fprintf(stderr, "cannot fill the stack areas and the heap\n");
        return 1;
    }

    // Run from idle wait to idle wait: the instructions inside are the
    // core's spare time (with the receive interrupts taken there), those
    // between are its work. Only the stretch of logging counts, from the
    // first idle wait after logging began to the stop.
    auto board_s = [&] { return double(board.now()) / double(sim::kTicksPerSecond); };
    uint64_t idle_insns = 0, window_busy = 0, window_start = 0, window_end = 0, busy_polls = 0;
    uint64_t left_idle_polls = 0, steady_longest = 0;
    std::vector<std::pair<double, double>> over_ring; // stretches longer than the ring covers
    const double ring_s = kRingBytes * 10 / kBaud;
    double steady_from = 0, steady_to = 0;
    uint64_t longest = 0, left_idle = cpu.instructions();
    double longest_from = 0, longest_to = 0, left_idle_s = 0, window_from_s = 0, window_to_s = 0;
    bool in_window = false;
    uint64_t writes_from = 0; // card block writes when logging began
    sim::arm::RunResult r;
    for (;;) {
        r = cpu.run_to(idle);
        if (r.reason != sim::arm::Stop::breakpoint)
            break;
        uint64_t entered = cpu.instructions();
        double t = board_s();
        if (t < seconds && keys.out.find("Logging to") != std::string::npos) {
            if (!in_window) {
                in_window = true, window_start = entered, window_from_s = t;
                writes_from = board.card_stats().blocks_written;
            } else {
                window_busy += entered - left_idle;
                if (t - left_idle_s > ring_s)
                    over_ring.push_back({left_idle_s, t});
                busy_polls += cpu.instructions_passed_over() - left_idle_polls;
                // once the first file has logged a few seconds
                if (left_idle_s >= window_from_s + 5 && t - left_idle_s > steady_to - steady_from)
                    steady_longest = entered - left_idle, steady_from = left_idle_s, steady_to = t;
                if (t - left_idle_s > longest_to - longest_from)
                    longest = entered - left_idle, longest_from = left_idle_s, longest_to = t;
            }
            window_end = entered, window_to_s = t;
        }
        r = cpu.run_to(cpu.reg(14));
        if (r.reason != sim::arm::Stop::breakpoint)
            break;
        idle_insns += cpu.instructions() - entered;
        left_idle = cpu.instructions();
        left_idle_s = board_s();
        left_idle_polls = cpu.instructions_passed_over();
    }
    if (r.reason != sim::arm::Stop::halted) {
        std::fprintf(stderr, "the run ended early: %s\n%s\n", r.message.c_str(), keys.out.c_str());
        return 1;
    }
    if (keys.out.find("Logging to") == std::string::npos) {
        std::fprintf(stderr, "the logger did not log:\n%s\n", keys.out.c_str());
        return 1;
    }
    // a card too slow for the GPS keeps the loop from the keys
    const bool stopped = keys.out.find("Stopped LOG") != std::string::npos;
    const double hz = double(bus.cpu_hz());

    std::printf("image %s, %.0f board s of a moving GPS at 4800 baud, core at %.0f MHz\n", path.c_str(), seconds,
                hz / 1e6);
    std::printf("card: %s\n", card.empty() ? "64 MiB in RAM, formatted by the logger" : card.c_str());
    if (busy_ms >= 0)
        std::printf("the card busy %.1f ms after each block write once formatted\n", busy_ms);
    else
        std::printf("the card model's busy times (%.2f ms after each block write)\n",
                    double(sim::CardTiming{}.program) / double(sim::CardTiming::kMs));
    std::printf("\n");
    std::printf("%-6s %10s %10s %8s\n", "stack", "size", "peak used", "left");
    uint32_t area_top = top;
    for (const Area& a : kAreas) {
        uint32_t bottom = area_top - a.size, used = a.size;
        for (uint32_t at = bottom; at < area_top; at += 4) {
            if (cpu.read_word(at) != kPattern)
                break;
            used -= 4;
        }
        std::printf("%-6s %10u %10u %8d%s\n", a.mode, a.size, used, int(a.size) - int(used),
                    used == a.size ? "  (overrun?)" : "");
        area_top = bottom;
    }

    uint32_t heap_top = heap_start;
    for (uint32_t at = heap_start; at < heap_limit; at += 4)
        if (cpu.read_word(at) != kPattern)
            heap_top = at + 4;
    std::printf("\nheap (%s): %u bytes written above end (0x%08x), %u bytes of RAM left above them\n",
                has_malloc ? "malloc linked in" : "no malloc in the image", heap_top - heap_start, heap_start,
                heap_limit - heap_top);

    std::printf("\nwhole run, start-up and format too: %llu instructions, %llu of them in idle_wait (%.1f %%)\n",
                (unsigned long long)cpu.instructions(), (unsigned long long)idle_insns,
                100.0 * double(idle_insns) / double(cpu.instructions()));
    if (window_busy == 0) {
        // the main loop never came back to its idle wait once logging began
        std::printf("the core never reached its idle wait while logging: the card takes longer than the GPS gives\n");
    } else {
        if (window_to_s < seconds - 2)
            std::printf("the core last reached its idle wait at board %.1f s: the card took longer than the GPS gave "
                        "from then on, so the figures below stop there\n",
                        window_to_s);
        double window_s = window_to_s - window_from_s;
        double busy_per_s = double(window_busy) / window_s;
        std::printf("core time per logged second (board %.1f s to %.1f s, with a sync and a new file):\n"
                    "  %.0f instructions = %.2f %% of the core (%.0f of %.0f instructions in the stretch)\n",
                    window_from_s, window_to_s, busy_per_s, 100.0 * busy_per_s / hz, double(window_busy),
                    double(window_end - window_start));
        std::printf("  of that work, %.1f %% is waiting in status polls (the card busy, the UART)\n",
                    100.0 * double(busy_polls) / double(window_busy));

        double longest_s = longest_to - longest_from;
        std::printf("\nlongest stretch between two idle waits while logging: %.2f ms, %llu instructions "
                    "(board %.3f s to %.3f s)\n",
                    longest_s * 1e3, (unsigned long long)longest, longest_from, longest_to);
        std::printf("longest once the first file has logged 5 s: %.2f ms, %llu instructions (board %.3f s to %.3f s)\n",
                    (steady_to - steady_from) * 1e3, (unsigned long long)steady_longest, steady_from, steady_to);
        std::printf("the 512-byte ring covers %.2f s at 4800 baud: the stretches take %.1f %% and %.1f %% of it\n",
                    ring_s, 100.0 * longest_s / ring_s, 100.0 * (steady_to - steady_from) / ring_s);
        std::printf("stretches longer than the ring covers (the loop empties the ring between card calls): %zu\n",
                    over_ring.size());
        for (const auto& [from, to] : over_ring)
            std::printf("  board %.3f s to %.3f s (%.2f s)\n", from, to, to - from);
    }
    std::printf("\nthe logger's own account%s:\n", stopped ? "" : " (q came too late to be seen: the last file's figures so far)");
    // its summary lines: each file's count of bytes lost in the ring
    std::string last_status;
    for (size_t at = 0, end; at < keys.out.size(); at = end + 1) {
        end = keys.out.find('\n', at);
        if (end == std::string::npos)
            end = keys.out.size();
        std::string line = keys.out.substr(at, end - at);
        if (line.find("bytes lost") != std::string::npos)
            std::printf("  %s\n", line.c_str());
        else if (line.find(" lost, ") != std::string::npos)
            last_status = line;
    }
    if (!stopped)
        std::printf("  %s\n", last_status.c_str());

    // the card's wear: block writes from the start of logging to the end,
    // against the bytes the logger says reached the card
    uint64_t logged = 0;
    for (size_t at = keys.out.find(" bytes on the card"); at != std::string::npos;
         at = keys.out.find(" bytes on the card", at + 1)) {
        size_t from = keys.out.rfind(' ', at - 1) + 1;
        size_t line = keys.out.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        // each file's totals line ("Closed ...", "Stopped ..."), not a sync's
        if (keys.out.compare(line, 7, "Synced ") != 0)
            logged += std::strtoull(keys.out.c_str() + from, nullptr, 10);
    }
    uint64_t writes = board.card_stats().blocks_written - writes_from;
    if (logged)
        std::printf("\ncard block writes while logging: %llu for %llu bytes logged, %.2f per KB\n",
                    (unsigned long long)writes, (unsigned long long)logged, double(writes) * 1024.0 / double(logged));
    return 0;
}
