# Trust-service bench: the test PKI and the loopback peers (time-stamping authority,
# OCSP responder, CRL server, hostile HTTP server), proved against the openssl
# command line. The PKI folder is kept in the build tree so its keys are made once.
add_test(NAME trust_peers_smoke
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../Fixtures/trust/smoke_test.sh
          ${CMAKE_CURRENT_BINARY_DIR}/trust-smoke-pki)
set_tests_properties(trust_peers_smoke PROPERTIES LABELS peers TIMEOUT 300)

# The trust-services client against the peers (label trust). Each peer is a fixture of its own,
# started on a free port and stopped by its PID; tests that switch a peer's answer mode hold its
# RESOURCE_LOCK, the hostile server is stateless and shared freely.
set(VELMORA_TRUST_STATE_DIR "${CMAKE_BINARY_DIR}/trust-bench" CACHE INTERNAL "State folder of the trust-service peers")
set(_trustctl /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/trust/trustctl.py)

file(GLOB TRUST_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/trust/*.cpp)
add_executable(trust_tests ${TRUST_TEST_SOURCES})
add_dependencies(trust_tests test_pki)
target_compile_options(trust_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(trust_tests PRIVATE VELMORA_TRUST_STATE_DIR="${VELMORA_TRUST_STATE_DIR}")
target_link_libraries(trust_tests PRIVATE TestSupport GTest::gtest_main)

foreach(_peer tsa ocsp hostile)
  set(_peer_args)
  if(NOT _peer STREQUAL "hostile")
    set(_peer_args --pki ${VELMORA_TEST_PKI_DIR})
  endif()
  add_test(NAME trust.${_peer}.start
    COMMAND ${_trustctl} start --state ${VELMORA_TRUST_STATE_DIR} ${_peer} ${_peer_args})
  add_test(NAME trust.${_peer}.stop COMMAND ${_trustctl} stop --state ${VELMORA_TRUST_STATE_DIR} ${_peer})
  set_tests_properties(trust.${_peer}.start PROPERTIES FIXTURES_SETUP trust_${_peer} LABELS trust TIMEOUT 60)
  set_tests_properties(trust.${_peer}.stop PROPERTIES FIXTURES_CLEANUP trust_${_peer} LABELS trust TIMEOUT 60)
endforeach()

gtest_discover_tests(trust_tests TEST_FILTER "TrustTSA.*" DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS trust FIXTURES_REQUIRED trust_tsa RESOURCE_LOCK trust_tsa TIMEOUT 120)
gtest_discover_tests(trust_tests TEST_FILTER "TrustOCSP.*" DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS trust FIXTURES_REQUIRED trust_ocsp RESOURCE_LOCK trust_ocsp TIMEOUT 120)
gtest_discover_tests(trust_tests TEST_FILTER "*TrustHostile*" DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
  PROPERTIES LABELS trust FIXTURES_REQUIRED trust_hostile TIMEOUT 120)
