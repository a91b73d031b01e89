// Formatted output through one installed character routine.
//
// Conversions: %c, %d/%i, %u, %x (upper-case digits, no prefix), %s, and '%'
// or any other letter printing itself. A fill character ('0' or ' ') may be
// followed by one width digit; 'l' is accepted and changes nothing. Every
// line feed goes out as carriage return + line feed.
//
// Every numeric argument is one 32-bit word: pass int, unsigned or the
// uint32_t/int32_t types (on a 64-bit host `long` is wider, so cast).
#ifndef VOBO_RPRINTF_H
#define VOBO_RPRINTF_H

// the output routine; its result is ignored
typedef int (*rprintf_putc_t)(int c);

// installs the output routine; call once before the first rprintf
void rprintf_devopen(rprintf_putc_t put);
void rprintf(const char* format, ...);

#endif
