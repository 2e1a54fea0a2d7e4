# Windows on x86-64 with an MSVC-style toolchain: Debian's clang-cl and
# lld-link, without a Windows SDK or C runtime: only the library is built
# (QK_LIBRARY_ONLY) and checked as a file (LLVM's objdump, since GNU's labels
# no function in a PE file without a symbol table); the MinGW-built suite
# then judges it under wine (make test-windows-msvc).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

include(${CMAKE_CURRENT_LIST_DIR}/llvm-cross.cmake)
set(CMAKE_C_COMPILER clang-cl${QK_LLVM_SUFFIX})
set(CMAKE_CXX_COMPILER clang-cl${QK_LLVM_SUFFIX})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_AR llvm-lib${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_RC_COMPILER llvm-rc${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_MT llvm-mt${QK_LLVM_SUFFIX} CACHE FILEPATH "")
# CMake links the SDK's import libraries by default; the library needs none.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")
# MSVC defines no __SSE2__ (clang-cl does): undefined here, the source selects
# its block forms the way MSVC sees them.
set(CMAKE_C_FLAGS_INIT /U__SSE2__)
set(CMAKE_CXX_FLAGS_INIT /U__SSE2__)
