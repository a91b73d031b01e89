// Forced into every firmware source of the host build (never the chip's).
// The firmware's main and getc would collide with the C library's; on the
// host they get names of their own and the simulator calls them. A second
// program names its main through VOBO_MAIN_NAME.
#ifndef VOBO_HOST_SHIM_H
#define VOBO_HOST_SHIM_H
#ifndef VOBO_MAIN_NAME
#define VOBO_MAIN_NAME vobo_main
#endif
#define main VOBO_MAIN_NAME
#define getc vobo_getc
#endif
