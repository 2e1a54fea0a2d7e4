# Windows on x86-64 with an MSVC-style toolchain: Debian's clang-cl and
# lld-link. No Windows SDK or C runtime is needed, since the library links
# nothing, so only it is built (QK_LIBRARY_ONLY) and checked as a file; the
# MinGW-built suite then judges it under wine (make test-windows-msvc).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QK_LLVM_SUFFIX -14)
set(CMAKE_C_COMPILER clang-cl${QK_LLVM_SUFFIX})
set(CMAKE_CXX_COMPILER clang-cl${QK_LLVM_SUFFIX})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_AR llvm-lib${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_RC_COMPILER llvm-rc${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_MT llvm-mt${QK_LLVM_SUFFIX} CACHE FILEPATH "")
# GNU objdump labels no function in a PE file without a symbol table.
set(CMAKE_OBJDUMP llvm-objdump${QK_LLVM_SUFFIX} CACHE FILEPATH "")
# No C runtime to link test programs against while CMake checks the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Nor the SDK's import libraries CMake links by default; the library needs none.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")
# MSVC defines no __SSE2__ (clang-cl does): undefined here, the source selects
# its block forms the way MSVC sees them.
set(CMAKE_C_FLAGS_INIT /U__SSE2__)
set(CMAKE_CXX_FLAGS_INIT /U__SSE2__)
