// The console: the fuzzer's keys typed into the menu of the host build on
// the board model (console_run.h). The firmware must end waiting for a key
// with its menu shown, within the board time allowed: no crash, no state it
// cannot leave.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/console_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kConsoleMaxKeys)
        return 0;
    ConsoleRun run = run_console(data, size);
    if (run.code != 0)
        __builtin_trap(); // out of board time: stuck somewhere
    if (!run.in_menu)
        __builtin_trap(); // waiting for a key, but not in the menu
    return 0;
}
