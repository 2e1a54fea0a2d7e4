# Linux built with Debian's cross compiler for the GNU triple
# QK_CROSS_TRIPLE, which the including toolchain file sets with
# CMAKE_SYSTEM_PROCESSOR and the way target programs run here
# (CMAKE_CROSSCOMPILING_EMULATOR). Libraries and headers come from the
# target's own folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QK_CROSS_TRIPLE}-g++)

set(QK_CROSS_ROOT /usr/${QK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${QK_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
