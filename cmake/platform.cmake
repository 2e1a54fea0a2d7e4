# What differs between compilers and platforms: GCC-style or MSVC-style
# compiler options, and the linker's way to export exactly the three kernels,
# record the file's own name and link nothing: a version script on ELF, an
# exported-symbols list and an install name on Mach-O, dllexport and an entry
# routine of the library's own on Windows.

if(MSVC)
  set(QK_WARNINGS /W4)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND QK_WARNINGS -Wshadow -Wconversion -Wsign-conversion)
  endif()
  if(QK_WERROR)
    list(APPEND QK_WARNINGS /WX)
  endif()
  if(QK_SANITIZE OR QK_SANITIZE_THREAD OR QK_ARCH)
    message(FATAL_ERROR "QK_SANITIZE, QK_SANITIZE_THREAD and QK_ARCH need a GCC-style compiler")
  endif()
else()
  set(QK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
  if(QK_WERROR)
    list(APPEND QK_WARNINGS -Werror)
  endif()
endif()

# Debian's 32-bit x86 baseline does not guarantee SSE2, so by default the
# plain loops run on x87 arithmetic. QK_SSE2 assumes it, for the SSE2 block
# forms; the element loops then use SSE arithmetic too, so that both follow
# the caller's flush-to-zero settings alike.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  option(QK_SSE2 "32-bit x86: assume SSE2" OFF)
  if(QK_SSE2)
    add_compile_options(-msse2 -mfpmath=sse)
  endif()
endif()

# The block forms the source selects for this target (see its prelude): x86
# (SSE2 or wider), neon, or none for the plain loops.
if(CMAKE_OSX_ARCHITECTURES)
  set(QK_TARGET_PROCESSOR ${CMAKE_OSX_ARCHITECTURES})
else()
  set(QK_TARGET_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(QK_PORTABLE)
  set(QK_BLOCK_FORMS none)
elseif(QK_TARGET_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR QK_SSE2)
  set(QK_BLOCK_FORMS x86)
elseif(QK_TARGET_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(QK_BLOCK_FORMS neon)
else()
  set(QK_BLOCK_FORMS none)
endif()

# A cross build whose programs cannot run here (no emulator; for macOS and the
# MSVC-style Windows build not even a C runtime to link them with) builds the
# library alone and checks its file.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(QK_LIBRARY_ONLY_DEFAULT ON)
else()
  set(QK_LIBRARY_ONLY_DEFAULT OFF)
endif()
option(QK_LIBRARY_ONLY "Build only the library; the tests check its file alone"
       ${QK_LIBRARY_ONLY_DEFAULT})

# Compiler and linker options of the library `target`: freestanding, strict
# IEEE single precision under the caller's settings, exactly the kernels
# exported, no runtime linked.
function(qk_library_options target)
  set(export_map ${PROJECT_SOURCE_DIR}/src/quantization_kernels.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${export_map})
  if(MSVC)
    # /fp:strict: no contraction, the caller's rounding mode and flags. No
    # security cookie and no default C runtime, which the library never calls.
    target_compile_options(${target} PRIVATE ${QK_WARNINGS} /GR- /EHs-c- /fp:strict /GS- /Zl
      $<$<CXX_COMPILER_ID:Clang>:/clang:-ffreestanding>)
    target_link_options(${target} PRIVATE /NODEFAULTLIB /ENTRY:DllMainCRTStartup /MANIFEST:NO)
    return()
  endif()

  # Never -ffast-math: it adds a load-time constructor changing the FP
  # environment.
  target_compile_options(${target} PRIVATE ${QK_WARNINGS}
    -fno-exceptions -fno-rtti -ffp-contract=off -frounding-math -fno-math-errno)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND QK_TARGET_PROCESSOR MATCHES "^(aarch64|arm64)$")
    # clang 14 has no strict rounding on AArch64 and says so. The kernels'
    # products all have run-time operands, so nothing is folded in the
    # wrong mode.
    target_compile_options(${target} PRIVATE -Wno-unsupported-floating-point-opt)
  endif()
  if(NOT QK_SANITIZED)
    # No runtime at all: no C library, no start files, no stack protector
    # (nor, where the platform has one, stack clash protection).
    target_compile_options(${target} PRIVATE -ffreestanding -fno-stack-protector
      $<$<NOT:$<PLATFORM_ID:Darwin>>:-fno-stack-clash-protection>)
    target_link_options(${target} PRIVATE -nostdlib -nostartfiles)
  endif()

  if(APPLE)
    # Apple's linker takes the exports as a list of C symbol names, and
    # records the file's name as its install name.
    file(STRINGS ${export_map} exported REGEX "^ +[a-z0-9_]+;$")
    list(TRANSFORM exported REPLACE "^ +([a-z0-9_]+);$" "_\\1")
    list(JOIN exported "\n" exported)
    file(WRITE ${PROJECT_BINARY_DIR}/quantization_kernels.exports "${exported}\n")
    set_target_properties(${target} PROPERTIES NO_SONAME ON)
    target_link_options(${target} PRIVATE
      -Wl,-exported_symbols_list,${PROJECT_BINARY_DIR}/quantization_kernels.exports
      -Wl,-install_name,quantization_kernels.so)
    if(NOT QK_SANITIZED)
      target_link_options(${target} PRIVATE -Wl,-undefined,error)
    endif()
  elseif(WIN32)
    # A PE DLL exports only what the header marks dllexport; the entry routine
    # in the source stands in for the C runtime's.
    target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols -Wl,-e,DllMainCRTStartup)
    if(NOT QK_SANITIZED)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${export_map} -Wl,-z,noexecstack)
    if(NOT QK_SANITIZED)
      # Any call the kernels might make fails the link instead of the load.
      target_compile_options(${target} PRIVATE -fno-plt)
      target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
    endif()
  endif()
endfunction()
