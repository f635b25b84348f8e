# Makes sure the web folder's npm packages are installed, then copies the
# browser files the UI serves under vendor/ into the staging folder.
#
#   cmake -DNPM=<npm> -DWEB_DIR=<web> -DSTAGE=<dir> -DSTAMP=<file> -P npm_vendor.cmake
foreach(var NPM WEB_DIR STAGE STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_vendor.cmake: ${var} is not set")
  endif()
endforeach()

# Source in node_modules → name under vendor/.
set(pairs
  "@xterm/xterm/lib/xterm.js" "xterm.min.js"
  "@xterm/xterm/css/xterm.css" "xterm.min.css"
  "@xterm/addon-fit/lib/addon-fit.js" "addon-fit.min.js"
  "@xterm/addon-web-links/lib/addon-web-links.js" "addon-web-links.min.js"
  "@xterm/addon-unicode11/lib/addon-unicode11.js" "addon-unicode11.min.js")

set(modules "${WEB_DIR}/node_modules")
# npm writes node_modules/.package-lock.json at every install, so a lock
# file newer than it means the installed tree may be stale.
set(need_install FALSE)
if(NOT EXISTS "${modules}/@xterm/xterm/package.json"
   OR NOT EXISTS "${modules}/.package-lock.json"
   OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${modules}/.package-lock.json")
  set(need_install TRUE)
endif()
set(i 0)
list(LENGTH pairs n)
while(i LESS n)
  list(GET pairs ${i} src)
  if(NOT EXISTS "${modules}/${src}")
    set(need_install TRUE)
  endif()
  math(EXPR i "${i} + 2")
endwhile()

if(need_install)
  message(STATUS "npm ci in ${WEB_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --prefix "${WEB_DIR}" --no-audit --no-fund
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc}) in ${WEB_DIR}")
  endif()
endif()

file(MAKE_DIRECTORY "${STAGE}/vendor")
set(i 0)
while(i LESS n)
  list(GET pairs ${i} src)
  math(EXPR j "${i} + 1")
  list(GET pairs ${j} dst)
  if(NOT EXISTS "${modules}/${src}")
    message(FATAL_ERROR "missing after npm ci: ${modules}/${src}")
  endif()
  # Always copy (not copy_if_different): the copies are the build's outputs
  # and must be newer than their inputs, or the step runs at every build.
  file(COPY_FILE "${modules}/${src}" "${STAGE}/vendor/${dst}")
  file(TOUCH "${STAGE}/vendor/${dst}")
  math(EXPR i "${i} + 2")
endwhile()
file(TOUCH "${STAMP}")
