# Cross-compiling for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu:
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The programs built run on this machine under qemu-aarch64-static (Debian's
# qemu-user-static), which this file names as the emulator: CTest runs the
# test executables through it, and the tests run the tool through it too, so
# that nothing depends on the kernel knowing how to start ARM programs.  The
# emulator finds the ARM C and C++ libraries in the cross compiler's own
# directory.  GoogleTest for the target is the one GTest_DIR names (built
# from Debian's sources with this file, see the README) or one in the
# target's own directories, never the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QENT_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QENT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QENT_CROSS_TRIPLE}-g++)
set(QENT_CROSS_SYSROOT /usr/${QENT_CROSS_TRIPLE})

# Libraries, headers and packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH ${QENT_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QENT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QENT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QENT_QEMU_AARCH64} -L ${QENT_CROSS_SYSROOT})
endif()
