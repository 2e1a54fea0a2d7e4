# macOS, cross-built with Debian's clang and lld's Mach-O linker, without an
# SDK: only the library is built (QK_LIBRARY_ONLY) and checked as a file.
# CMAKE_OSX_ARCHITECTURES picks arm64 (the default, Apple silicon) or x86_64.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "arm64 or x86_64")
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_OSX_ARCHITECTURES})
if(CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
  set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")
else()
  set(CMAKE_OSX_DEPLOYMENT_TARGET 10.13 CACHE STRING "")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/llvm-cross.cmake)
set(CMAKE_C_COMPILER clang${QK_LLVM_SUFFIX})
set(CMAKE_CXX_COMPILER clang++${QK_LLVM_SUFFIX})
set(CMAKE_C_COMPILER_TARGET ${CMAKE_OSX_ARCHITECTURES}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_C_COMPILER_TARGET})
# Apple's C++ library, as on a Mac (the library itself includes none).
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_AR llvm-ar${QK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib${QK_LLVM_SUFFIX} CACHE FILEPATH "")
