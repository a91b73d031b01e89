// Where the ARM build left its images, and loading them for a test.
#ifndef VOBO_TESTS_ARM_IMAGES_H
#define VOBO_TESTS_ARM_IMAGES_H

#include "sim/arm/image.h"

#include <gtest/gtest.h>

#include <string>

inline std::string arm_image_path(const std::string& name)
{
    return std::string(VOBO_ARM_BUILD_DIR) + "/" + name;
}

// Loads an image of the ARM build or fails the test.
inline sim::arm::Image arm_image(const std::string& name)
{
    sim::arm::Image image;
    std::string error;
    EXPECT_TRUE(sim::arm::load_image(arm_image_path(name), &image, &error))
        << error << " (build the ARM preset first: make arm)";
    return image;
}

inline uint32_t symbol(const sim::arm::Image& image, const std::string& name)
{
    uint32_t addr = 0;
    EXPECT_TRUE(image.find_symbol(name, &addr)) << "no symbol " << name;
    return addr;
}

#endif
