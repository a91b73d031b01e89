// How fast the emulated ARM7TDMI-S runs the real firmware image, against the
// chip's 48 MHz (one instruction a cycle at best), and how big the image is.
//   arm_bench [IMAGE.elf]
// Host time is measured here on purpose: this is a benchmark, not a test.
#include "sim/arm/cpu.h"
#include "sim/board.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// the script's bytes, then the end of input once the firmware has waited
// quietly for 2 ms of board time
class Script : public sim::ConsoleHost {
public:
    Script(sim::Board& b, std::string in) : board_(b), in_(std::move(in)) {}
    int poll_input(sim::Tick now) override
    {
        if (next_ < in_.size()) {
            if (next_ == 0 && cpu) { // the boot is over: the menu waits for its first key
                key_time = std::chrono::steady_clock::now();
                key_instructions = cpu->instructions();
                key_board = now;
            }
            return static_cast<unsigned char>(in_[next_++]);
        }
        if (!streak_ || now - last_poll_ > sim::kTicksPerSecond / 10000)
            streak_start_ = now, streak_ = true;
        last_poll_ = now;
        sim::Tick from = streak_start_ > last_out_ ? streak_start_ : last_out_;
        return now - from >= sim::kTicksPerSecond / 500 ? kEndOfInput : kNoInput;
    }
    void output(uint8_t) override { last_out_ = board_.now(); ++bytes; }
    size_t bytes = 0;
    const sim::arm::Cpu* cpu = nullptr;
    std::chrono::steady_clock::time_point key_time;
    uint64_t key_instructions = 0;
    sim::Tick key_board = 0;

private:
    sim::Board& board_;
    std::string in_;
    size_t next_ = 0;
    bool streak_ = false;
    sim::Tick streak_start_ = 0, last_poll_ = 0, last_out_ = 0;
};

struct Figures {
    uint64_t instructions = 0;
    double host_s = 0;
    double board_s = 0;
};

// One session; `before` gets the part up to the first key, `after` the rest.
void run_once(const sim::arm::Image& image, const std::string& input, sim::CardFault fault, Figures* before,
              Figures* after)
{
    sim::BoardOptions o;
    o.card_bytes = 64ull << 20;
    sim::Board board(o);
    board.set_card_fault(fault);
    Script script(board, input);
    board.set_console(&script);
    board.set_halt_hook([](int, const std::string&) {});
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    script.cpu = &cpu;
    std::string error;
    if (!cpu.load(image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = cpu.run();
    auto t1 = std::chrono::steady_clock::now();
    if (r.reason != sim::arm::Stop::halted)
        std::fprintf(stderr, "run ended early: %s\n", r.message.c_str());
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    double board_end = double(board.now()) / double(sim::kTicksPerSecond);
    if (input.empty()) {
        *before = {cpu.instructions(), secs(t1 - t0), board_end};
        return;
    }
    double board_key = double(script.key_board) / double(sim::kTicksPerSecond);
    *before = {script.key_instructions, secs(script.key_time - t0), board_key};
    *after = {cpu.instructions() - script.key_instructions, secs(t1 - script.key_time), board_end - board_key};
}

// the best of a few runs: the host's noise only ever adds time
Figures best(const sim::arm::Image& image, const std::string& input, bool part_after,
             sim::CardFault fault = sim::CardFault::none)
{
    Figures f;
    f.host_s = 1e30;
    for (int i = 0; i < 5; ++i) {
        Figures b, a;
        run_once(image, input, fault, &b, &a);
        Figures& x = part_after ? a : b;
        if (x.host_s < f.host_s)
            f = x;
    }
    return f;
}

void show(const char* what, const Figures& f)
{
    double mips = f.instructions / f.host_s / 1e6;
    std::printf("%-36s %10llu instr %7.3f s host %7.3f s board %7.1f M instr/s = %5.2f x 48 MHz\n", what,
                (unsigned long long)f.instructions, f.host_s, f.board_s, mips, mips / 48.0);
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = argc > 1 ? argv[1] : std::string(VOBO_ARM_BUILD_DIR) + "/vobo.elf";
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(path, &image, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("image %s\n\n", path.c_str());
    show("boot to the first menu", best(image, "", false));
    show("card start-up (key 4)", best(image, "4", true));
    show("power pulse (key 7)", best(image, "7", true));
    show("card start-up, card stays idle", best(image, "4", true, sim::CardFault::stays_idle));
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
