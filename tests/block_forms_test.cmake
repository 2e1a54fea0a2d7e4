# The library's kernels are the block forms this target should select, seen
# in the disassembly of each exported function. On x86 these are the
# streaming stores, which no compiler's vectorizer writes for the plain
# loops; on AArch64 the packed int32-to-float conversion of the extraction
# blocks and the shift-and-insert of the packing blocks. A build that
# silently fell back to the plain loops fails.
# Usage: cmake -DOBJDUMP=<objdump> -DLIBRARY=<file> -DFORMS=x86|neon
#              -P block_forms_test.cmake

include(${CMAKE_CURRENT_LIST_DIR}/file_check.cmake)

if(FORMS STREQUAL "x86")
  # SSE2 names; the AVX forms carry a leading v.
  set(convert "movntps")
  set(pack "movntdq")
elseif(FORMS STREQUAL "neon")
  # GNU syntax (scvtf v0.4s) or Apple's (scvtf.4s v0).
  set(convert "scvtf(\\.4s|[ \t]+v[0-9]+\\.4s)")
  set(pack "sli(\\.16b|[ \t]+v[0-9]+\\.16b)")
else()
  message(FATAL_ERROR "FORMS must be x86 or neon, not '${FORMS}'")
endif()

execute_process(COMMAND ${OBJDUMP} -d ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} cannot disassemble ${LIBRARY}")
endif()

set(kernels compress_int4_weight extract_int8_weight_to_float extract_int4_weight_to_float)
set(instructions "${pack}" "${convert}" "${convert}")
foreach(name instruction IN ZIP_LISTS kernels instructions)
  # A function's listing runs from its label to the next blank line.
  if(NOT dump MATCHES "<_?${name}>:\n([^\n]+\n)*")
    string(APPEND errors "no function ${name} in the disassembly\n")
  elseif(NOT CMAKE_MATCH_0 MATCHES "${instruction}")
    string(APPEND errors "${name} has no ${instruction}: not the ${FORMS} block forms\n")
  endif()
endforeach()

report_file_check("every kernel uses the ${FORMS} block forms")
