# Streaming (non-temporal) stores are weakly ordered: without a store fence
# after them, a thread that receives the output through an ordinary release
# store may still read stale lines. Disassembles LIBRARY with OBJDUMP and
# fails unless every function with a streaming store also has the fence, and
# unless exactly STREAMING_FUNCTIONS functions stream (so that a build whose
# streaming was lost cannot pass by having nothing to check).
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} cannot disassemble ${LIBRARY}")
endif()
# One list element per line (a semicolon would split a line).
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(streaming "")
set(unfenced "")
set(function "")
macro(finish_function)
  if(function_streams)
    list(APPEND streaming ${function})
    if(NOT function_fences)
      list(APPEND unfenced ${function})
    endif()
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <([^>]+)>:$")
    finish_function()
    set(function ${CMAKE_MATCH_1})
    set(function_streams OFF)
    set(function_fences OFF)
  elseif(line MATCHES "\t(v?movnt[a-z0-9]*|v?maskmovdqu)[ \t]")
    set(function_streams ON)
  elseif(line MATCHES "\t(sfence|mfence)")
    set(function_fences ON)
  endif()
endforeach()
finish_function()

list(LENGTH streaming streaming_count)
message(STATUS "functions with streaming stores: ${streaming}")
if(unfenced)
  message(FATAL_ERROR "streaming stores without a store fence in: ${unfenced}")
endif()
if(NOT streaming_count EQUAL STREAMING_FUNCTIONS)
  message(FATAL_ERROR
          "${streaming_count} functions stream, expected ${STREAMING_FUNCTIONS}: ${streaming}")
endif()
