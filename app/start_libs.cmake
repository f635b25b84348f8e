# The main program starts without the libraries it opens at their first
# call: a call into one of them that misses its forwarder in
# platform/libs_lazy.cpp brings the library back into every start, the
# fenced child of each safe script included.
execute_process(COMMAND readelf -d ${BIN} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${BIN} failed (${rc})")
endif()
foreach(lib libssl libcrypto libsqlite3 libvterm libutf8proc libcurl libarchive)
  if(out MATCHES "NEEDED[^\n]*\\[${lib}\\.so")
    message(FATAL_ERROR "${BIN} loads ${lib} when it starts; add the new call to platform/libs_lazy.cpp")
  endif()
endforeach()
# Where the C++ runtime, RE2, libseccomp and the formatting library are
# linked in, none of their shared libraries may come back (a library named
# by hand instead of through its target, a formatting call the built-in
# part lacks).
if(STATIC)
  foreach(lib libstdc++ libgcc_s libfmt libre2 libseccomp)
    string(REPLACE "+" "\\+" re "${lib}")
    if(out MATCHES "NEEDED[^\n]*\\[${re}\\.so")
      message(FATAL_ERROR "${BIN} loads ${lib}.so when it starts; that library is linked into the program")
    endif()
  endforeach()
endif()
if(NOT out MATCHES "NEEDED[^\n]*\\[libc\\.so")
  message(FATAL_ERROR "no list of needed libraries in the output of readelf -d ${BIN}")
endif()
