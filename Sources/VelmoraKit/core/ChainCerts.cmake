# The trust anchors embedded in VelmoraKit (included from Sources/VelmoraKit/CMakeLists.txt).
#
#   -DVELMORA_CHAIN_CERTS_ROOT=/path/root-ca.der -DVELMORA_CHAIN_CERTS_QSIGN=/path/qsign-ca.der
#       embeds the national root CA and qualified-signing CA (DER), as a release build must;
#   neither, tests on (the default): embeds the test PKI's two CAs, generated into the build folder;
#   neither, -DVELMORA_TESTS=OFF: embeds nothing; the build has no trust anchors.
#
# The certificates are compiled in; nothing is read from a path at run time.

set(VELMORA_CHAIN_CERTS_ROOT "" CACHE FILEPATH "DER file of the national root CA to embed")
set(VELMORA_CHAIN_CERTS_QSIGN "" CACHE FILEPATH "DER file of the national qualified-signing CA to embed")

# The test PKI (root CA, qualified-signing CA, holders, TSA, OCSP signer) for every test bench. Its
# keys are made once and kept in the folder; later runs rebuild only certificates that changed.
if(VELMORA_TESTS)
  set(VELMORA_TEST_PKI_DIR "${CMAKE_BINARY_DIR}/test-pki" CACHE INTERNAL "Folder of the generated test PKI")
  set(_pki_stamp "${VELMORA_TEST_PKI_DIR}/make_pki.stamp")
  add_custom_command(
    OUTPUT "${_pki_stamp}"
    BYPRODUCTS "${VELMORA_TEST_PKI_DIR}/root-ca.der" "${VELMORA_TEST_PKI_DIR}/signing-ca.der"
    COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/Tests/Fixtures/pki/make_pki.py" "${VELMORA_TEST_PKI_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${_pki_stamp}"
    DEPENDS "${PROJECT_SOURCE_DIR}/Tests/Fixtures/pki/make_pki.py"
    COMMENT "Generating the test PKI in ${VELMORA_TEST_PKI_DIR}"
    VERBATIM)
  add_custom_target(test_pki DEPENDS "${_pki_stamp}")
endif()

if(VELMORA_CHAIN_CERTS_ROOT OR VELMORA_CHAIN_CERTS_QSIGN)
  if(NOT VELMORA_CHAIN_CERTS_ROOT OR NOT VELMORA_CHAIN_CERTS_QSIGN)
    message(FATAL_ERROR "VELMORA_CHAIN_CERTS_ROOT and VELMORA_CHAIN_CERTS_QSIGN go together: name both DER files")
  endif()
  foreach(_der "${VELMORA_CHAIN_CERTS_ROOT}" "${VELMORA_CHAIN_CERTS_QSIGN}")
    if(NOT EXISTS "${_der}")
      message(FATAL_ERROR "Chain certificate not found: ${_der}")
    endif()
  endforeach()
  set(_chain_root "${VELMORA_CHAIN_CERTS_ROOT}")
  set(_chain_qsign "${VELMORA_CHAIN_CERTS_QSIGN}")
  set(_chain_depends "${_chain_root}" "${_chain_qsign}")
  set(VELMORA_CHAIN_CERTS_FROM_TEST_PKI OFF CACHE INTERNAL "")
  message(STATUS "Chain certificates: ${_chain_root}, ${_chain_qsign}")
  if(VELMORA_TESTS)
    message(WARNING "The configured chain certificates replace the test PKI's CAs; "
                    "tests that expect the test CAs as trust anchors will fail.")
  endif()
elseif(VELMORA_TESTS)
  set(_chain_root "${VELMORA_TEST_PKI_DIR}/root-ca.der")
  set(_chain_qsign "${VELMORA_TEST_PKI_DIR}/signing-ca.der")
  set(_chain_depends "${_pki_stamp}" "${_chain_root}" "${_chain_qsign}")
  set(VELMORA_CHAIN_CERTS_FROM_TEST_PKI ON CACHE INTERNAL "Whether the embedded CAs are the test PKI's")
  message(STATUS "Chain certificates: the generated test PKI (not for production)")
else()
  set(_chain_root "")
  set(_chain_qsign "")
  set(_chain_depends "")
  set(VELMORA_CHAIN_CERTS_FROM_TEST_PKI OFF CACHE INTERNAL "")
  message(STATUS "Chain certificates: none (no trust anchors; set VELMORA_CHAIN_CERTS_ROOT and _QSIGN)")
endif()

set(_chain_source "${CMAKE_CURRENT_BINARY_DIR}/ChainCertsData.cpp")
add_custom_command(
  OUTPUT "${_chain_source}"
  COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${_chain_source}" "-DROOT=${_chain_root}" "-DQSIGN=${_chain_qsign}"
          -P "${CMAKE_CURRENT_LIST_DIR}/EmbedChainCerts.cmake"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/EmbedChainCerts.cmake" ${_chain_depends}
  COMMENT "Embedding the chain certificates"
  VERBATIM)
target_sources(VelmoraCore PRIVATE "${_chain_source}")
