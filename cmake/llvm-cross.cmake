# Cross builds with Debian's LLVM tools, for targets whose SDK and C runtime
# are not here (macOS, MSVC-style Windows): the library links nothing, so
# nothing else is needed. QK_LLVM_SUFFIX ends each tool's name (the Makefile
# passes its own).
set(QK_LLVM_SUFFIX -14 CACHE STRING "Suffix of the LLVM tools' names")
set(CMAKE_OBJDUMP llvm-objdump${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_NM llvm-nm${QK_LLVM_SUFFIX} CACHE FILEPATH "")
# No C runtime to link test programs against while CMake checks the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
