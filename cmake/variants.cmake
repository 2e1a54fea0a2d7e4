# The x86-64 variants, from the one table of them that the Python package
# also reads at run time (python/quantization_kernels/variants.txt), and the
# C header that tells a host which variants the build made and which of them
# its processor runs.
#
# QK_TABLE_VARIANTS: the table's variant names, narrowest first.

set(QK_VARIANT_TABLE ${PROJECT_SOURCE_DIR}/python/quantization_kernels/variants.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QK_VARIANT_TABLE})
file(STRINGS ${QK_VARIANT_TABLE} QK_VARIANT_TABLE_LINES REGEX "^[^#]")
set(QK_TABLE_VARIANTS "")
foreach(line IN LISTS QK_VARIANT_TABLE_LINES)
  if(NOT line MATCHES "^([a-z0-9-]+) +([a-z0-9_]+) +(0x[0-9a-f]+) +(e[abcd]x) +([0-9]+) +(0x[0-9a-f]+|0)$")
    message(FATAL_ERROR "${QK_VARIANT_TABLE}: cannot read the line \"${line}\"")
  endif()
  set(variant ${CMAKE_MATCH_1})
  if(NOT variant IN_LIST QK_TABLE_VARIANTS)
    list(APPEND QK_TABLE_VARIANTS ${variant})
  endif()
  # The test of one instruction, in the header's terms.
  list(APPEND QK_VARIANT_TESTS_${variant}
       "QUANTIZATION_KERNELS_HAS_(${CMAKE_MATCH_3}u, ${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}, ${CMAKE_MATCH_6}u) /* ${CMAKE_MATCH_2} */")
endforeach()

# Each variant needs its own instructions and those of every narrower one.
set(needed "")
foreach(variant IN LISTS QK_TABLE_VARIANTS)
  list(APPEND needed ${QK_VARIANT_TESTS_${variant}})
  list(JOIN needed " &&\n           " QK_VARIANT_TEST_${variant})
endforeach()

# Writes the header `path` for the variants `variant_names` that the build
# makes (narrowest first, as the table orders them) and the streaming
# threshold `streaming_min_bytes` that it compiles into every library file.
function(qk_write_build_header path variant_names streaming_min_bytes)
  set(widest_first ${variant_names})
  list(REVERSE widest_first)
  list(LENGTH widest_first count)
  set(names "")
  set(tests "")
  set(index 0)
  foreach(variant IN LISTS widest_first)
    string(APPEND names "  case ${index}: return \"${variant}\";\n")
    string(APPEND tests "  case ${index}: /* ${variant} */\n    return ${QK_VARIANT_TEST_${variant}};\n")
    math(EXPR index "${index} + 1")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quantization_kernels_build.h.in ${path} @ONLY)
endfunction()
