# Shared by the file check scripts: `errors` collects each fault found in
# LIBRARY, starting with the file's own name; check_exports() adds one unless
# the names given are exactly the three kernels; report_file_check() fails
# with all of them or prints what was shown.
set(errors "")
get_filename_component(file_name ${LIBRARY} NAME)
if(NOT file_name STREQUAL "quantization_kernels.so")
  string(APPEND errors "file is named ${file_name}\n")
endif()

macro(check_exports names)
  set(found ${names})
  list(SORT found)
  set(kernels compress_int4_weight extract_int4_weight_to_float extract_int8_weight_to_float)
  if(NOT found STREQUAL kernels)
    string(APPEND errors "exports [${found}], expected [${kernels}]\n")
  endif()
endmacro()

macro(report_file_check summary)
  if(errors)
    message(FATAL_ERROR "${LIBRARY}:\n${errors}")
  endif()
  message(STATUS "${LIBRARY}: ${summary}")
endmacro()
