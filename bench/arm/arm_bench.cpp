// How fast the emulated ARM7TDMI-S runs the real firmware image, against the
// chip's 48 MHz (one instruction a cycle at best), and how big the image is.
//   arm_bench [--no-pass-over | --both] [--logger LOGGER.elf] [IMAGE.elf [WORKLOAD]]
//   (WORKLOAD: a part of a row's name, to run that row alone; --no-pass-over:
//   every pass of a wait runs, the "before" column; --both: each row both ways)
// Host time is measured here on purpose: this is a benchmark, not a test.
//
// Instructions are the firmware's own: a status poll the emulator passes over
// in one step counts every instruction the chip would have run in it, since
// board time is the instruction count. So "M instr/s" is board work done per
// host second, and "x chip" is board seconds per host second.
#include "sim/arm/cpu.h"
#include "sim/board.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// UART0's far end for one workload. The script's bytes one per poll; once
// they are used up, either nothing for ever (the readout, which a time limit
// ends), or the end of input after `idle` of board time in which the
// firmware polled with nothing sent (at most 100 us between polls), as
// vobo-sim's scripted console does.
class Script : public sim::ConsoleHost {
public:
    static constexpr sim::Tick kGap = sim::kTicksPerSecond / 10000;

    Script(sim::Board& b, std::string in, sim::Tick idle) : board_(b), in_(std::move(in)), idle_(idle) {}
    int poll_input(sim::Tick now) override
    {
        if (!started) { // the boot is over: the menu waits for its first key
            started = true;
            start_time = Clock::now();
            start_instructions = cpu->instructions();
            start_passed_over = cpu->instructions_passed_over();
            start_board = now;
        }
        if (next_ < in_.size())
            return static_cast<unsigned char>(in_[next_++]);
        if (!idle_)
            return kNoInput;
        if (!streak_ || now - last_poll_ > kGap)
            streak_start_ = now, streak_ = true;
        last_poll_ = now;
        return now - from() >= idle_ ? kEndOfInput : kNoInput;
    }
    sim::Tick quiet_until(sim::Tick now) override
    {
        if (!started || next_ < in_.size())
            return now;
        if (!idle_)
            return sim::kTicksPerSecond * 1000000;
        // half the gap, so that the poll after a skipped stretch keeps the streak
        sim::Tick end = from() + idle_, gap = now + kGap / 2;
        return end < gap ? end : gap;
    }
    void output(uint8_t) override { last_out_ = board_.now(); }

    const sim::arm::Cpu* cpu = nullptr;
    bool started = false;
    Clock::time_point start_time;
    uint64_t start_instructions = 0;
    uint64_t start_passed_over = 0;
    sim::Tick start_board = 0;

private:
    sim::Tick from() const { return streak_start_ > last_out_ ? streak_start_ : last_out_; }
    sim::Board& board_;
    std::string in_;
    sim::Tick idle_;
    size_t next_ = 0;
    bool streak_ = false;
    sim::Tick streak_start_ = 0, last_poll_ = 0, last_out_ = 0;
};

struct Workload {
    const char* name;
    std::string input;
    double idle_s;      // end of input after this much quiet polling; 0: never
    double max_time_s;  // board time limit; 0: none
    bool from_boot;     // measure from reset, not from the first key poll
    sim::CardFault fault = sim::CardFault::none;
};

struct Figures {
    uint64_t instructions = 0;
    uint64_t passed_over = 0; // of them, in polls passed over
    double host_s = 0;
    double board_s = 0;
};

Figures run_once(const sim::arm::Image& image, const Workload& w, bool pass_over)
{
    sim::BoardOptions o;
    o.card_bytes = 64ull << 20;
    o.max_time = sim::Tick(w.max_time_s * double(sim::kTicksPerSecond));
    sim::Board board(o);
    board.set_card_fault(w.fault);
    Script script(board, w.input, sim::Tick(w.idle_s * double(sim::kTicksPerSecond)));
    board.set_console(&script);
    board.set_halt_hook([](int, const std::string&) {});
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    cpu.set_pass_over_waits(pass_over);
    script.cpu = &cpu;
    std::string error;
    if (!cpu.load(image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    auto t0 = Clock::now();
    auto r = cpu.run();
    auto t1 = Clock::now();
    if (r.reason != sim::arm::Stop::halted)
        std::fprintf(stderr, "%s: run ended early: %s\n", w.name, r.message.c_str());
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    double board_end = double(board.now()) / double(sim::kTicksPerSecond);
    if (w.from_boot || !script.started)
        return {cpu.instructions(), cpu.instructions_passed_over(), secs(t1 - t0), board_end};
    double board_start = double(script.start_board) / double(sim::kTicksPerSecond);
    return {cpu.instructions() - script.start_instructions, cpu.instructions_passed_over() - script.start_passed_over,
            secs(t1 - script.start_time), board_end - board_start};
}

// the best of a few runs: the host's noise only ever adds time
Figures best(const sim::arm::Image& image, const Workload& w, bool pass_over)
{
    Figures f;
    f.host_s = 1e30;
    for (int i = 0; i < 5; ++i) {
        Figures x = run_once(image, w, pass_over);
        if (x.host_s < f.host_s)
            f = x;
    }
    return f;
}

void show(const Workload& w, const Figures& f, const char* how)
{
    double mips = double(f.instructions) / f.host_s / 1e6;
    std::printf("%-34s %-13s %11llu instr (%3.0f %% waits passed over) %8.3f s host %7.3f s board %9.1f M instr/s "
                "%8.2f x chip\n",
                w.name, how, (unsigned long long)f.instructions, 100.0 * double(f.passed_over) / double(f.instructions),
                f.host_s, f.board_s, mips, f.board_s / f.host_s);
}

// ---- compute rows -------------------------------------------------------------
//
// What the firmware does between its waits, with no wait to pass over: the
// logger image's own functions called on the emulated core again and again
// (the block copies and fills of the card code, the checks of a GPS
// sentence), and the logger itself logging, counted without the
// instructions its waits passed over.

constexpr uint32_t kScratch = sim::arm::kRamBase + 0x4000; // above the logger's data, below its stacks
constexpr uint32_t kReturn = sim::arm::kRamBase + 0x7000;  // lr: a run_to() there ends the call
constexpr uint32_t kCallSp = sim::arm::kRamBase + 0x6000;

struct Call {
    const char* name;
    const char* function;
    uint32_t args[3];
    unsigned calls;
};

void show_compute(const char* name, uint64_t instructions, double host_s, const char* note)
{
    double mips = double(instructions) / host_s / 1e6;
    std::printf("%-44s %11llu instr %8.3f s host %9.1f M instr/s %8.2f x chip%s\n", name,
                (unsigned long long)instructions, host_s, mips, mips / 48.0, note);
}

void compute_call_row(const sim::arm::Image& image, const Call& c)
{
    auto at = image.names.find(c.function);
    if (at == image.names.end()) {
        std::printf("%-44s (the image has no %s)\n", c.name, c.function);
        return;
    }
    double best_s = 1e30;
    uint64_t count = 0;
    for (int round = 0; round < 5; ++round) {
        sim::Board board{sim::BoardOptions{}};
        sim::arm::BoardBus bus(board);
        sim::arm::Cpu cpu(bus);
        std::string error;
        if (!cpu.load(image, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        // a $GPRMC line for the sentence checks, 512 bytes to copy
        const char line[] = "$GPRMC,120001.000,A,4807.0380,N,01131.0000,E,11.7,45.0,150624,,,A*5B";
        std::vector<uint8_t> bytes(1024, 0x5A);
        std::memcpy(bytes.data(), line, sizeof line);
        cpu.write_memory(kScratch, uint32_t(bytes.size()), bytes.data());
        uint64_t start = cpu.instructions();
        auto t0 = Clock::now();
        for (unsigned i = 0; i < c.calls; ++i) {
            // the mode first: sp and lr are banked; the image's C and C++
            // code, newlib's included, is all Thumb
            cpu.set_cpsr(sim::arm::kModeSys | sim::arm::kIrqMask | sim::arm::kFiqMask | sim::arm::kThumbBit);
            for (int r = 0; r < 3; ++r)
                cpu.set_reg(r, c.args[r]);
            cpu.set_reg(13, kCallSp);
            cpu.set_reg(14, kReturn);
            cpu.set_reg(15, at->second | 1u);
            sim::arm::RunResult r = cpu.run_to(kReturn, 10000000);
            if (r.reason != sim::arm::Stop::breakpoint) {
                std::printf("%-44s the call did not return: %s\n", c.name, r.message.c_str());
                return;
            }
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        count = cpu.instructions() - start;
        best_s = std::min(best_s, s);
    }
    show_compute(c.name, count, best_s, "");
}

// The logger logging a moving GPS for `seconds` of board time on a fresh
// RAM card it formats first; only the instructions that ran count.
void compute_logger_row(const std::string& path, double seconds)
{
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(path, &image, &error)) {
        std::printf("%-44s %s\n", "logger, logging (work between waits)", error.c_str());
        return;
    }
    struct Keys : sim::ConsoleHost {
        double end_s = 0;
        size_t next = 0;
        int poll_input(sim::Tick now) override
        {
            static const char keys[] = "fy";
            if (next < 2)
                return keys[next++];
            return double(now) / double(sim::kTicksPerSecond) >= end_s ? kEndOfInput : kNoInput;
        }
        sim::Tick quiet_until(sim::Tick now) override
        {
            sim::Tick end = sim::Tick(end_s * double(sim::kTicksPerSecond)) + 1;
            return next < 2 || end <= now ? now : end;
        }
        void output(uint8_t) override {}
    };
    double best_s = 1e30;
    uint64_t ran = 0;
    for (int round = 0; round < 3; ++round) {
        sim::BoardOptions o;
        o.card_bytes = 64ull << 20;
        sim::Board board(o);
        sim::GpsConfig gps;
        gps.moving = true;
        gps.gsv_every = 5;
        board.set_gps_config(gps);
        Keys keys;
        keys.end_s = seconds;
        board.set_console(&keys);
        board.set_halt_hook([](int, const std::string&) {});
        sim::arm::BoardBus bus(board);
        sim::arm::Cpu cpu(bus);
        if (!cpu.load(image, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        auto t0 = Clock::now();
        cpu.run();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best_s) {
            best_s = s;
            ran = cpu.instructions() - cpu.instructions_passed_over();
        }
    }
    char name[64];
    std::snprintf(name, sizeof name, "logger, %.0f s logging (work between waits)", seconds);
    show_compute(name, ran, best_s, "  (instructions that ran)");
}

void compute_rows(const std::string& logger_path)
{
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(logger_path, &image, &error)) {
        std::printf("compute rows: %s\n", error.c_str());
        return;
    }
    std::printf("\ncompute rows (%s, no wait to pass over):\n", logger_path.c_str());
    const uint32_t dst = kScratch + 0x400, src = kScratch;
    const Call calls[] = {
        {"memcpy, a 512-byte block (the card's copies)", "memcpy", {dst, src, 512}, 40000},
        {"memset, a 512-byte block (the card's fills)", "memset", {dst, 0xFF, 512}, 40000},
        {"nmea_valid, a $GPRMC line (checksum)", "_Z10nmea_validPKch", {src, 68, 0}, 40000},
        {"nmea_rmc_time, the same line (date, time)", "_Z13nmea_rmc_timePKchP8gps_time", {src, 68, dst}, 40000},
    };
    for (const Call& c : calls)
        compute_call_row(image, c);
    compute_logger_row(logger_path, 20);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"How fast the emulated core runs the firmware image, and the image's size."};
    std::string path = std::string(VOBO_ARM_BUILD_DIR) + "/vobo.elf", only;
    std::string logger_path = std::string(VOBO_ARM_BUILD_DIR) + "/vobo-logger.elf";
    bool no_pass_over = false, both = false;
    app.add_option("image", path, "the firmware image (ELF)");
    app.add_option("workload", only, "a part of a row's name: run that row alone (\"compute\": the compute rows)");
    app.add_option("--logger", logger_path, "the logger image the compute rows call into");
    CLI::Option* off = app.add_flag("--no-pass-over", no_pass_over, "run every pass of each wait (the \"before\" figures)");
    app.add_flag("--both", both, "each row with and without passing over waits")->excludes(off);
    CLI11_PARSE(app, argc, argv);
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(path, &image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("image %s\n", path.c_str());
    std::printf("x chip: board seconds per host second (the chip runs at 1.00)\n\n");
    const Workload workloads[] = {
        // the three the emulator is judged by
        {"menu idle wait, 2 s", "", 2.0, 0, false},
        {"accelerometer readout (key 1)", "1", 0, 0, false},
        {"card session (key 4, five times)", "44444", 0.002, 0, false},
        // and the rest of the firmware
        {"boot to the first menu", "", 0.002, 0, true},
        {"power pulse (key 7)", "7", 0.002, 0, false},
        {"card start-up, card stays idle", "4", 0.002, 0, false, sim::CardFault::stays_idle},
    };
    for (const Workload& w : workloads) {
        if (!only.empty() && !std::strstr(w.name, only.c_str()))
            continue;
        Workload run = w;
        if (run.input == "1") // the readout never ends by itself
            run.max_time_s = 2.5;
        if (both || no_pass_over)
            show(run, best(image, run, false), "no pass-over");
        if (both || !no_pass_over)
            show(run, best(image, run, true), "pass-over");
    }
    if (only.empty() || std::strstr("compute", only.c_str()))
        compute_rows(logger_path);
    std::printf("\nflash and RAM use (arm-none-eabi-size):\n");
    std::fflush(stdout);
    std::string cmd = "arm-none-eabi-size " + path;
    if (std::system(cmd.c_str()) != 0)
        std::printf("(arm-none-eabi-size not found)\n");
    std::printf("\nlargest functions and objects (arm-none-eabi-nm --size-sort):\n");
    std::fflush(stdout);
    cmd = "arm-none-eabi-nm --size-sort -S -r -C " + path + " | head -15";
    if (std::system(cmd.c_str()) != 0)
        std::printf("(arm-none-eabi-nm not found)\n");
    return 0;
}
