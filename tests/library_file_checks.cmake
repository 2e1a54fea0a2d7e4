# Checks of the library file made here with object file tools, for builds
# whose tables the suite cannot read itself (Windows, macOS) and for the
# instructions of every build with block forms. CMAKE_OBJDUMP is the target's
# objdump (the toolchain files name llvm-objdump where GNU's cannot read the
# file or labels no function in it).
set(QK_LIBRARY_FILE $<TARGET_FILE:quantization_kernels>)

if(NOT QK_BLOCK_FORMS STREQUAL "none")
  add_test(NAME LibraryFile.UsesTheBlockForms
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DLIBRARY=${QK_LIBRARY_FILE}
                   -DFORMS=${QK_BLOCK_FORMS} -P ${CMAKE_CURRENT_SOURCE_DIR}/block_forms_test.cmake)
endif()

if(WIN32)
  # Read with GNU objdump's table printout for every Windows build.
  find_program(QK_PE_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
  add_test(NAME LibraryFile.PortableExecutableTables
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QK_PE_OBJDUMP} -DLIBRARY=${QK_LIBRARY_FILE}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/pe_file_test.cmake)
elseif(APPLE AND NOT QK_SANITIZED)
  find_program(QK_NM NAMES ${CMAKE_NM} llvm-nm-14 llvm-nm nm REQUIRED)
  add_test(NAME LibraryFile.MachOTables
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${QK_NM}
                   -DLIBRARY=${QK_LIBRARY_FILE} -DARCH=${QK_TARGET_PROCESSOR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/macho_file_test.cmake)
endif()
