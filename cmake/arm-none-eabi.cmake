# Debian's arm-none-eabi-gcc with newlib, for the LPC214x's ARM7TDMI-S.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# C and C++ build as Thumb (main and everything it calls); the start-up and
# interrupt entry files are ARM state; interworking joins the two. The
# linker's -mthumb picks newlib's Thumb multilib; nano keeps malloc small.
set(VOBO_CPU_FLAGS "-mcpu=arm7tdmi-s -mthumb-interwork")
# nano.specs on the compiles too: its headers describe the library linked.
set(CMAKE_C_FLAGS_INIT "${VOBO_CPU_FLAGS} --specs=nano.specs -mthumb -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${VOBO_CPU_FLAGS} --specs=nano.specs -mthumb -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${VOBO_CPU_FLAGS} -marm -x assembler-with-cpp")
# (the compile flags, nano.specs with them, also reach the link)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VOBO_CPU_FLAGS} -mthumb -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
