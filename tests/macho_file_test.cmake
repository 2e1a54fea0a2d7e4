# The macOS library file as dyld sees it, from llvm-objdump's printout of its
# Mach-O header and load commands and from nm: a dylib for the expected
# processor, the install name quantization_kernels.so, exactly the three
# kernels exported and nothing undefined, no load command naming another
# dylib, no initialisers, and no writable segment.
# Usage: cmake -DOBJDUMP=<llvm-objdump> -DNM=<nm> -DLIBRARY=<file>
#              -DARCH=arm64|x86_64 -P macho_file_test.cmake

include(${CMAKE_CURRENT_LIST_DIR}/file_check.cmake)

execute_process(COMMAND ${OBJDUMP} --macho --private-headers ${LIBRARY}
                OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
execute_process(COMMAND ${NM} -g ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_failed)
if(failed OR nm_failed)
  message(FATAL_ERROR "${OBJDUMP} or ${NM} cannot read ${LIBRARY}")
endif()

string(TOUPPER "${ARCH}" cpu)
if(NOT dump MATCHES "\nMH_MAGIC_64 +${cpu} +[A-Z0-9_]+ +0x[0-9a-f]+ +DYLIB ")
  string(APPEND errors "not a 64-bit ${ARCH} dylib\n")
endif()

string(REGEX MATCHALL "cmd LC_ID_DYLIB\n[^\n]*\n +name [^ \n]+" id "${dump}")
if(NOT id MATCHES "name quantization_kernels.so$")
  string(APPEND errors "install name is not quantization_kernels.so: ${id}\n")
endif()

string(REGEX MATCHALL
  "cmd (LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB|LC_LOAD_DYLINKER|LC_ROUTINES(_64)?)\n"
  commands "${dump}")
if(commands)
  string(APPEND errors "names another dylib or an initialiser: ${commands}\n")
endif()

if(dump MATCHES "(__mod_init_func|__mod_term_func|__init_offsets|MOD_INIT_FUNC_POINTERS)")
  string(APPEND errors "has initialisers (${CMAKE_MATCH_1})\n")
endif()

# Every segment maps read-only or read-and-execute. A segment command lists
# segname, five lines of sizes and maxprot, then initprot.
set(line "[^\n]*\n")
string(REGEX MATCHALL
  "cmd LC_SEGMENT(_64)?\n${line} +segname ${line}${line}${line}${line}${line}${line} +initprot [-rwx]+"
  segments "${dump}")
foreach(segment IN LISTS segments)
  string(REGEX MATCH "segname ([^\n]+)" _ "${segment}")
  set(name ${CMAKE_MATCH_1})
  if(segment MATCHES "initprot [-rx]*w")
    string(APPEND errors "segment ${name} is writable\n")
  endif()
endforeach()
if(NOT segments)
  string(APPEND errors "no segments found\n")
endif()

# nm -g: "<address> T _name" for defined symbols, "U _name" for undefined.
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ T _([a-z0-9_]+)$")
    list(APPEND exports ${CMAKE_MATCH_1})
  else()
    string(APPEND errors "unexpected symbol: ${line}\n")
  endif()
endforeach()
check_exports("${exports}")

report_file_check("${ARCH} dylib quantization_kernels.so, exports ${exports}, links no dylib, no initialisers, no writable segment")
