# Installs the npm packages of a test folder (the browser tests'
# playwright-core, which never downloads a browser; the SDK test's openai)
# when they are missing or the lock file changed.
#
#   cmake -DNPM=<npm> -DDIR=<folder> [-DPKG=<package to check>] -P npm_ci.cmake
foreach(var NPM DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_ci.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED PKG)
  set(PKG playwright-core)
endif()
set(modules "${DIR}/node_modules")
if(EXISTS "${modules}/${PKG}/package.json"
   AND EXISTS "${modules}/.package-lock.json"
   AND NOT "${DIR}/package-lock.json" IS_NEWER_THAN "${modules}/.package-lock.json")
  return()
endif()
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DIR} failed (${rc})")
endif()
