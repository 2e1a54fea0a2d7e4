# Checks of the library files made here with object file tools, for builds
# whose tables the suite cannot read itself (Windows, macOS) and for the
# instructions of every build with block forms: the baseline file and each
# variant. CMAKE_OBJDUMP and CMAKE_NM are the target's tools (the toolchain
# files name LLVM's where GNU's cannot read the file or label no function in
# it).
if(WIN32)
  # Read with GNU objdump's table printout for every Windows build.
  find_program(QK_PE_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
endif()

foreach(variant "" ${QK_VARIANT_NAMES})
  if(variant)
    set(target quantization_kernels-${variant})
    set(suffix .${variant})
  else()
    set(target quantization_kernels)
    set(suffix "")
  endif()
  set(file $<TARGET_FILE:${target}>)

  if(NOT QK_BLOCK_FORMS STREQUAL "none")
    add_test(NAME LibraryFile.UsesTheBlockForms${suffix}
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DLIBRARY=${file}
                     -DFORMS=${QK_BLOCK_FORMS} -P ${CMAKE_CURRENT_SOURCE_DIR}/block_forms_test.cmake)
  endif()
  if(WIN32)
    add_test(NAME LibraryFile.PortableExecutableTables${suffix}
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QK_PE_OBJDUMP} -DLIBRARY=${file}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/pe_file_test.cmake)
  elseif(APPLE AND NOT QK_SANITIZED)
    add_test(NAME LibraryFile.MachOTables${suffix}
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${CMAKE_NM} -DLIBRARY=${file}
                     -DARCH=${QK_TARGET_PROCESSOR}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/macho_file_test.cmake)
  endif()
endforeach()
