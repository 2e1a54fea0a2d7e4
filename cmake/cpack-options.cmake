# Read by cpack. The Debian package depends on the C library at most (for
# the layer library; the library itself needs no other library,
# and the Python package only recommends numpy), and CPack says so on every
# run without it as if something were missing: keep that one line out of
# the output.
function(message)
  if(NOT ARGV1 MATCHES "^CPACK_DEBIAN_PACKAGE_DEPENDS not set")
    _message(${ARGV})
  endif()
endfunction()
