// One run of the console fuzz target: the host firmware from power-on on a
// fresh board, the keys typed into its menu, then a space and a control-S,
// which leave the readout and the pass-through.
#ifndef VOBO_TESTS_FUZZ_CONSOLE_RUN_H
#define VOBO_TESTS_FUZZ_CONSOLE_RUN_H

#include <cstddef>
#include <cstdint>

// Keys an input may hold. Every line of the menu and every path behind its
// keys is a few keys away from power-on (the longest, the six baud rates, is
// six presses of 5), and each key reprints the whole menu: longer inputs
// only repeat what shorter ones reach, at 410 bytes of console output a key.
constexpr size_t kConsoleMaxKeys = 16;

struct ConsoleRun {
    int code = -1;       // the board's halt: 0 when the firmware waited with the input used up
    bool in_menu = false; // the output ends with the menu's last line
    uint64_t sent = 0;   // console bytes
    uint64_t hash = 0;   // of all of them
    bool operator==(const ConsoleRun& o) const
    {
        return code == o.code && in_menu == o.in_menu && sent == o.sent && hash == o.hash;
    }
};

ConsoleRun run_console(const uint8_t* keys, size_t size);

#endif
