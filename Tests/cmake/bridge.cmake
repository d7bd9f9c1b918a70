# Bridge bench: the test host (Tests/Fixtures/bridgehost), TLS identities made with the openssl
# command line, and the process, TLS and card-listing tests. The card tests use the pcscd bench
# (fixture "pcscd", RESOURCE_LOCK pcscd); the others need no shared service.
set(VELMORA_TEST_TLS_PASSWORD "BridgeTestIdentity0Password0For0Loopback0Only00000")
set(VELMORA_BRIDGE_IDENTITIES "${CMAKE_BINARY_DIR}/bridge-identities")
set(_bridge_fixture "${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/bridgehost")

add_custom_command(OUTPUT "${VELMORA_BRIDGE_IDENTITIES}/localhost.p12"
  COMMAND bash "${_bridge_fixture}/make_identities.sh" "${VELMORA_BRIDGE_IDENTITIES}" "${VELMORA_TEST_TLS_PASSWORD}"
  DEPENDS "${_bridge_fixture}/make_identities.sh"
  COMMENT "TLS identities for the bridge tests")
add_custom_target(bridge_identities DEPENDS "${VELMORA_BRIDGE_IDENTITIES}/localhost.p12")

add_executable(bridgehost "${_bridge_fixture}/bridgehost.cpp")
target_compile_options(bridgehost PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(bridgehost PRIVATE VelmoraKit)
add_dependencies(bridgehost bridge_identities)

set(_bridge_definitions
  VELMORA_TEST_TLS_PASSWORD="${VELMORA_TEST_TLS_PASSWORD}"
  VELMORA_BRIDGE_IDENTITIES="${VELMORA_BRIDGE_IDENTITIES}"
  BRIDGEHOST_PATH="$<TARGET_FILE:bridgehost>"
  ORLENDA_PATH="$<TARGET_FILE:orlenda>")

add_executable(bridge_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/Integration/bridge/ServerProcessTests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Integration/bridge/TLSTests.cpp)
add_dependencies(bridge_tests bridgehost orlenda bridge_identities)
target_compile_options(bridge_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(bridge_tests PRIVATE ${_bridge_definitions})
target_link_libraries(bridge_tests PRIVATE TestSupport GTest::gtest_main)
gtest_discover_tests(bridge_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS bridge TIMEOUT 300)

add_executable(bridge_card_tests ${CMAKE_CURRENT_SOURCE_DIR}/Integration/bridge/CardListingTests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Integration/bridge/SigningTests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Integration/bridge/NativeClientTests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc/Bench.cpp)
add_dependencies(bridge_card_tests orlenda bridgehost test_pki)
target_include_directories(bridge_card_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc)
target_compile_options(bridge_card_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(bridge_card_tests PRIVATE ${_bridge_definitions}
  VELMORA_PCSC_STATE_DIR="${VELMORA_PCSC_STATE_DIR}"
  VELMORA_PADES_STATE_DIR="${VELMORA_CARD_STATE_DIR}"
  VELMORA_TEST_CARD_PIN="${VELMORA_TEST_CARD_PIN}"
  VELMORA_TEST_SM_MASTER="${VELMORA_TEST_SM_MASTER}"
  VELMORA_TEST_SM_HOST_SERIAL="${VELMORA_TEST_SM_HOST_SERIAL}")
target_link_libraries(bridge_card_tests PRIVATE TestSupport GTest::gtest_main)
velmora_stamp_resources(bridge_card_tests)
gtest_discover_tests(bridge_card_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS card RESOURCE_LOCK pcscd FIXTURES_REQUIRED pcscd TIMEOUT 300)


# XAdES-C through orlenda server asks an OCSP responder: a loopback one over the test PKI joins the
# "pcscd" fixture beside the card bench's TSA (Tests/cmake/card.cmake), stopped by its PID with it.
set(_bridge_trustctl /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/trust/trustctl.py)
add_test(NAME bridge.ocsp.start COMMAND ${_bridge_trustctl} start --state ${VELMORA_CARD_STATE_DIR}
  --name bridge-ocsp ocsp --pki ${VELMORA_TEST_PKI_DIR})
add_test(NAME bridge.ocsp.stop COMMAND ${_bridge_trustctl} stop --state ${VELMORA_CARD_STATE_DIR} bridge-ocsp)
set_tests_properties(bridge.ocsp.start PROPERTIES FIXTURES_SETUP pcscd LABELS card TIMEOUT 60)
set_tests_properties(bridge.ocsp.stop PROPERTIES FIXTURES_CLEANUP pcscd LABELS card TIMEOUT 60)
