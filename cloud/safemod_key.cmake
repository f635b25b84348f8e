# The local cloud's safe-mode signing key pair, made once per build tree: the
# private half stays in the tree (0600, never committed) for juv-cloud, the
# public half is compiled into the host built here as one more trusted key.
set(JUV_CLOUD_SAFEMOD_KEY ${CMAKE_BINARY_DIR}/juv-cloud-key/safemod_ed25519.pem)
set(JUV_CLOUD_SAFEMOD_KID "local1")
if(NOT EXISTS ${JUV_CLOUD_SAFEMOD_KEY})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/juv-cloud-key)
  execute_process(
    COMMAND sh -c "umask 077 && openssl genpkey -algorithm ed25519 -out '${JUV_CLOUD_SAFEMOD_KEY}'"
    RESULT_VARIABLE juv_key_rc)
  if(NOT juv_key_rc EQUAL 0)
    message(FATAL_ERROR "không tạo được khoá ký safemod của juv-cloud (cần openssl)")
  endif()
endif()
execute_process(
  COMMAND sh -c "openssl pkey -in '${JUV_CLOUD_SAFEMOD_KEY}' -pubout -outform DER | tail -c 32 | base64"
  OUTPUT_VARIABLE JUV_CLOUD_SAFEMOD_PUB OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE juv_key_rc)
if(NOT juv_key_rc EQUAL 0 OR JUV_CLOUD_SAFEMOD_PUB STREQUAL "")
  message(FATAL_ERROR "không đọc được nửa công khai của khoá ký safemod")
endif()
