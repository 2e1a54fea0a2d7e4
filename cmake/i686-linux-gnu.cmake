# Linux on 32-bit x86, built with Debian's cross compiler (its multilib
# compiler cannot be installed beside the other cross compilers). Target
# programs run natively on an x86-64 kernel, started through the target's
# own dynamic loader with its C and C++ libraries. -DQK_SSE2=ON assumes SSE2.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QK_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QK_CROSS_ROOT}/lib/ld-linux.so.2
    --library-path ${QK_CROSS_ROOT}/lib)
