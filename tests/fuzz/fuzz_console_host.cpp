#include "tests/fuzz/fuzz_console_host.h"

int FuzzConsole::poll_input(sim::Tick now)
{
    if (pos_ < input_.size())
        return uint8_t(input_[pos_++]);
    return idle_.waiting(now) ? kEndOfInput : kNoInput;
}

void FuzzConsole::output(uint8_t byte)
{
    idle_.output(board_.now());
    tail_[sent_++ % sizeof tail_] = char(byte);
    hash_ = (hash_ ^ byte) * 1099511628211ull;
}

bool FuzzConsole::ends_with(const char* text, size_t n) const
{
    if (n > sizeof tail_ || sent_ < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (tail_[(sent_ - n + i) % sizeof tail_] != text[i])
            return false;
    return true;
}
