# The Windows library file as the loader sees it, from the tables objdump
# prints: its recorded name, exactly the three kernels exported, no library
# imported, no TLS callbacks, and no section the loader maps writable apart
# from the (empty) import directory the linker always emits.
# Usage: cmake -DOBJDUMP=<objdump> -DLIBRARY=<quantization_kernels.so> -P pe_file_test.cmake
# Like the suite, it judges the file QUANTIZATION_KERNELS_LIBRARY names, if any.

if(NOT "$ENV{QUANTIZATION_KERNELS_LIBRARY}" STREQUAL "")
  set(LIBRARY $ENV{QUANTIZATION_KERNELS_LIBRARY})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/file_check.cmake)

execute_process(COMMAND ${OBJDUMP} -p -h ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} cannot read ${LIBRARY}")
endif()

if(NOT dump MATCHES "\nName[ \t]+[0-9a-f]+ quantization_kernels.so\n")
  string(APPEND errors "export directory does not record the name quantization_kernels.so\n")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" name_table "${dump}")
string(REGEX MATCHALL "\\[ +[0-9]+\\] [^\n]+" rows "${name_table}")
set(exports "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^[^]]*\\] " "" name "${row}")
  list(APPEND exports "${name}")
endforeach()
check_exports("${exports}")

string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${dump}")
if(imports)
  string(APPEND errors "imports: ${imports}\n")
endif()

if(NOT dump MATCHES "\nEntry 9 0+ 0+ Thread Storage Directory")
  string(APPEND errors "has a thread storage directory (TLS callbacks run at load)\n")
endif()

# Section headers: "<index> <name> <size> ..." followed by a line of flags.
string(REGEX MATCHALL "\n +[0-9]+ [.A-Za-z$_0-9]+ +[0-9a-f]+ [^\n]*\n +[A-Z, ]+" sections "${dump}")
foreach(section IN LISTS sections)
  string(REGEX MATCH "^\n +[0-9]+ ([^ ]+)" _ "${section}")
  set(name ${CMAKE_MATCH_1})
  if(NOT section MATCHES "READONLY" AND NOT name STREQUAL ".idata")
    string(APPEND errors "section ${name} is writable\n")
  endif()
endforeach()
if(NOT sections)
  string(APPEND errors "no section headers found\n")
endif()

report_file_check("named, exports ${exports}, imports nothing, no writable sections")
