// The emulator library's heap in the sanitized test build. The library
// allocates and frees a little on every store the emulated core makes
// (deep in its write path); through the sanitizer's allocator, with a
// stack trace recorded each time, that was half of every emulated test.
// The copy of the library linked there has its allocation calls renamed
// to these, which go straight to the C library's own allocator: the
// library's memory is its own business, and ours stays checked.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct LibcHeap {
    void* (*malloc)(size_t);
    void* (*calloc)(size_t, size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
    int (*posix_memalign)(void**, size_t, size_t);
};

template <typename F>
void find(void* libc, const char* name, F* f)
{
    *f = reinterpret_cast<F>(dlsym(libc, name));
    if (!*f) {
        std::fprintf(stderr, "vobo: the C library has no %s for the emulator library\n", name);
        std::abort();
    }
}

// the C library's functions themselves, not what the sanitizer puts before them
const LibcHeap& heap()
{
    static const LibcHeap h = [] {
        LibcHeap x{};
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (!libc) {
            std::fprintf(stderr, "vobo: cannot find the C library for the emulator library\n");
            std::abort();
        }
        find(libc, "malloc", &x.malloc);
        find(libc, "calloc", &x.calloc);
        find(libc, "realloc", &x.realloc);
        find(libc, "free", &x.free);
        find(libc, "posix_memalign", &x.posix_memalign);
        return x;
    }();
    return h;
}

} // namespace

extern "C" {

void* vobo_engine_malloc(size_t n) { return heap().malloc(n); }
void* vobo_engine_calloc(size_t n, size_t size) { return heap().calloc(n, size); }
void* vobo_engine_realloc(void* p, size_t n) { return heap().realloc(p, n); }
void vobo_engine_free(void* p) { heap().free(p); }
int vobo_engine_posix_memalign(void** p, size_t align, size_t n) { return heap().posix_memalign(p, align, n); }

char* vobo_engine_strdup(const char* s)
{
    size_t n = std::strlen(s) + 1;
    char* d = static_cast<char*>(heap().malloc(n));
    if (d)
        std::memcpy(d, s, n);
    return d;
}

int vobo_engine_vasprintf_chk(char** out, int, const char* format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    *out = n < 0 ? nullptr : static_cast<char*>(heap().malloc(size_t(n) + 1));
    if (*out)
        std::vsnprintf(*out, size_t(n) + 1, format, again);
    va_end(again);
    return *out ? n : -1;
}

} // extern "C"
