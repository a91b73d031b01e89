// The FAT16 module's internal operations, called directly: the module is
// compiled into this test.
#include "storage/fat16.cpp"

#include <gtest/gtest.h>

#include "fat_support.h"

using namespace fattest;
