# Linux on s390x (big-endian), built with Debian's cross compiler: the plain
# loops, run under user-mode emulation with the target's own C and C++
# libraries, to show that nothing assumes little-endian memory.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QK_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${QK_CROSS_ROOT})
