// Forced into every firmware source of the host build (never the chip's).
// The firmware's main and getc would collide with the C library's; on the
// host they get names of their own and the simulator calls them.
#ifndef VOBO_HOST_SHIM_H
#define VOBO_HOST_SHIM_H
#define main vobo_main
#define getc vobo_getc
#endif
