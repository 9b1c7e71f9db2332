# Generated sources: the build settings header, the embedded trust roots and, in builds
# that talk to the local provider, a throw-away certificate authority for it.
set(VELMO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VELMO_GENERATED_DIR})

add_executable(velmo_embed_file ${CMAKE_SOURCE_DIR}/tools/embed_file.cpp)

# velmo_embed(<output.cpp> <symbol> <files...>): the files' bytes, concatenated, as one array.
function(velmo_embed output symbol)
  add_custom_command(OUTPUT ${output}
    COMMAND velmo_embed_file ${output} ${symbol} ${ARGN}
    DEPENDS velmo_embed_file ${ARGN}
    COMMENT "Embedding ${symbol}" VERBATIM)
endfunction()

set(VELMO_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)
set(VELMO_ROOT_FILES /etc/ssl/certs/ca-certificates.crt)
if(VELMO_LOCAL_PROVIDER)
  if(NOT EXISTS ${VELMO_PKI_DIR}/server.pem)
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tests/provider/make-test-pki.sh ${VELMO_PKI_DIR}
      RESULT_VARIABLE pki_rc)
    if(NOT pki_rc EQUAL 0)
      message(FATAL_ERROR "Could not generate the test certificate authority")
    endif()
  endif()
  list(APPEND VELMO_ROOT_FILES ${VELMO_PKI_DIR}/ca.pem)
endif()
if(VELMO_EXTRA_ROOT_PEM)
  list(APPEND VELMO_ROOT_FILES ${VELMO_EXTRA_ROOT_PEM})
endif()

if(VELMO_LOCAL_PROVIDER)
  set(VELMO_TRUSTS_LOCAL_PROVIDER true)
else()
  set(VELMO_TRUSTS_LOCAL_PROVIDER false)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in ${VELMO_GENERATED_DIR}/build_config.h @ONLY)
