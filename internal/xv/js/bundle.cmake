# Installs the emulator script's npm packages when missing or stale, then
# bundles the script and its libraries into one CommonJS file.
#
#   cmake -DNPM=<npm> -DNODE=<node> -DJS_DIR=<dir> -DOUT=<file> -P bundle.cmake
foreach(var NPM NODE JS_DIR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bundle.cmake: ${var} is not set")
  endif()
endforeach()

set(modules "${JS_DIR}/node_modules")
# npm writes node_modules/.package-lock.json at every install, so a lock
# file newer than it means the installed tree may be stale.
if(NOT EXISTS "${modules}/@xterm/headless/lib-headless/xterm-headless.js"
   OR NOT EXISTS "${modules}/@xterm/addon-unicode11/lib/addon-unicode11.js"
   OR NOT EXISTS "${modules}/.package-lock.json"
   OR "${JS_DIR}/package-lock.json" IS_NEWER_THAN "${modules}/.package-lock.json")
  message(STATUS "npm ci in ${JS_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --prefix "${JS_DIR}" --no-audit --no-fund
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc}) in ${JS_DIR}")
  endif()
endif()

execute_process(
  COMMAND "${NODE}" "${JS_DIR}/build.cjs" "${OUT}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bundling xv.cjs failed (${rc})")
endif()
