// The standard library's system hooks on the chip. Only the heap hook is
// ever reached (the storage library's handles come from malloc); the rest
// answer as a silent character device.
#include <errno.h>
#include <reent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

extern "C" {

// linker symbols: the heap starts at end (the top of the stacks) and may
// grow to __heap_limit__, below what the boot loader keeps at the top of RAM
extern char end[];
extern char __heap_limit__[];

static char* heap_ptr; // the current break, zero until the first call

_ssize_t _read_r(struct _reent*, int, void*, size_t)
{
    return 0;
}

_ssize_t _write_r(struct _reent*, int, const void*, size_t len)
{
    return (_ssize_t)len;
}

int _close_r(struct _reent*, int)
{
    return 0;
}

_off_t _lseek_r(struct _reent*, int, _off_t, int)
{
    return 0;
}

int _fstat_r(struct _reent*, int, struct stat* st)
{
    st->st_mode = S_IFCHR;
    return 0;
}

int isatty(int)
{
    return 1;
}

void* _sbrk_r(struct _reent* r, ptrdiff_t incr)
{
    if (heap_ptr == 0)
        heap_ptr = end;
    // compare as distances so that a huge increment cannot wrap round
    ptrdiff_t used = heap_ptr - end;
    ptrdiff_t room = __heap_limit__ - heap_ptr;
    if (incr > room || -incr > used) {
        r->_errno = ENOMEM;
        return (void*)-1;
    }
    char* old = heap_ptr;
    heap_ptr += incr;
    return old;
}

} // extern "C"
