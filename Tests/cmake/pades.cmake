# PAdES bench: invisible PDF signatures on a corpus from independent writers (Ghostscript, qpdf
# rewrites, Debian's shipped PDFs, poppler's pdfsig signer, hand-made files), signed with the test
# holder's software key and time-stamped by the loopback TSA, then checked by qpdf, pdfsig, pdfinfo
# and openssl. The TSA is a fixture of its own, started on a free port and stopped by its PID.
set(VELMORA_PADES_STATE_DIR "${CMAKE_BINARY_DIR}/pades-bench" CACHE INTERNAL "State folder of the PAdES bench")
set(_pades_trustctl /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/trust/trustctl.py)

file(GLOB PADES_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pades/*.cpp)
add_executable(pades_tests ${PADES_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/Seams/SigningClock.cpp)
add_dependencies(pades_tests test_pki)
target_compile_options(pades_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(pades_tests PRIVATE VELMORA_PADES_STATE_DIR="${VELMORA_PADES_STATE_DIR}")
target_link_libraries(pades_tests PRIVATE TestSupport GTest::gtest_main)
velmora_stamp_resources(pades_tests)

add_test(NAME pades.tsa.start
  COMMAND ${_pades_trustctl} start --state ${VELMORA_PADES_STATE_DIR} tsa --pki ${VELMORA_TEST_PKI_DIR})
add_test(NAME pades.tsa.stop COMMAND ${_pades_trustctl} stop --state ${VELMORA_PADES_STATE_DIR} tsa)
set_tests_properties(pades.tsa.start PROPERTIES FIXTURES_SETUP pades_tsa LABELS pades TIMEOUT 60)
set_tests_properties(pades.tsa.stop PROPERTIES FIXTURES_CLEANUP pades_tsa LABELS pades TIMEOUT 60)

gtest_discover_tests(pades_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS pades FIXTURES_REQUIRED pades_tsa TIMEOUT 300)
