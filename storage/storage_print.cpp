/*
 * Keeps the storage library's single print hook, null from static initialisation until set.
 */
#include "storage_print.h"

static storage_print_t g_print;

void storage_set_print(storage_print_t print) { g_print = print; }

storage_print_t storage_get_print(void) { return g_print; }
