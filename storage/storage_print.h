// Where the storage library's messages go. The library prints only when the
// card does not start and when a volume is refused, with texts ending
// "\n\r"; the board sends them to its console (rprintf). Until a program
// sets the hook they go nowhere, so a tool that wants them sets it first.
#ifndef VOBO_STORAGE_PRINT_H
#define VOBO_STORAGE_PRINT_H

// printf-like: the messages use %d, %X and plain text only
typedef void (*storage_print_t)(const char* format, ...);

// null: messages are dropped
void storage_set_print(storage_print_t print);
storage_print_t storage_get_print(void);

// for the storage modules: one message through the hook, if there is one
template <typename... Args>
inline void storage_print(const char* format, Args... args)
{
    storage_print_t print = storage_get_print();
    if (print)
        print(format, args...);
}

#endif
