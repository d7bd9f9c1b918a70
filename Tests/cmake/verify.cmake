# Verification bench: signed PDFs from an independent producer (Python, openssl cms), from poppler's
# pdfsig signer with an NSS database and from this system's signer, verified by the library and by
# the orlenda program as a process, with the verdicts of pdfsig and openssl beside them. The
# producer's time-stamps come from a loopback TSA of this bench, started on a free port and stopped
# by its PID.
set(VELMORA_VERIFY_STATE_DIR "${CMAKE_BINARY_DIR}/verify-bench" CACHE INTERNAL "State folder of the verification bench")
set(_verify_trustctl /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/trust/trustctl.py)

file(GLOB VERIFY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/verify/*.cpp)
add_executable(verify_tests ${VERIFY_TEST_SOURCES})
add_dependencies(verify_tests test_pki orlenda)
target_compile_options(verify_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(verify_tests PRIVATE
  VELMORA_VERIFY_STATE_DIR="${VELMORA_VERIFY_STATE_DIR}"
  ORLENDA_PATH="$<TARGET_FILE:orlenda>")
target_link_libraries(verify_tests PRIVATE TestSupport GTest::gtest_main)

add_test(NAME verify.tsa.start
  COMMAND ${_verify_trustctl} start --state ${VELMORA_VERIFY_STATE_DIR} tsa --pki ${VELMORA_TEST_PKI_DIR})
add_test(NAME verify.tsa.stop COMMAND ${_verify_trustctl} stop --state ${VELMORA_VERIFY_STATE_DIR} tsa)
set_tests_properties(verify.tsa.start PROPERTIES FIXTURES_SETUP verify_tsa LABELS verify TIMEOUT 60)
set_tests_properties(verify.tsa.stop PROPERTIES FIXTURES_CLEANUP verify_tsa LABELS verify TIMEOUT 60)

gtest_discover_tests(verify_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS verify FIXTURES_REQUIRED verify_tsa TIMEOUT 300)
