# Linux on AArch64, built with Debian's cross compiler. Target programs run
# under user-mode emulation with the target's own C and C++ libraries.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QK_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QK_CROSS_ROOT})
