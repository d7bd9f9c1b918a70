# Card signing bench: the signing gateway and the orlenda program against the software card of the
# pcscd bench, time-stamped by a TSA of their own. The TSA joins the "pcscd" fixture as a second
# setup step, so every card test can reach it; it is stopped by its PID with the fixture.
set(_card_trustctl /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/trust/trustctl.py)

file(GLOB CARD_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/card/*.cpp)
add_executable(card_tests ${CARD_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc/Bench.cpp)
add_dependencies(card_tests test_pki orlenda)
target_include_directories(card_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc)
target_compile_options(card_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(card_tests PRIVATE
  VELMORA_PCSC_STATE_DIR="${VELMORA_PCSC_STATE_DIR}"
  VELMORA_PADES_STATE_DIR="${VELMORA_CARD_STATE_DIR}"
  VELMORA_TEST_CARD_PIN="${VELMORA_TEST_CARD_PIN}"
  VELMORA_TEST_SM_MASTER="${VELMORA_TEST_SM_MASTER}"
  VELMORA_TEST_SM_HOST_SERIAL="${VELMORA_TEST_SM_HOST_SERIAL}"
  ORLENDA_PATH="$<TARGET_FILE:orlenda>")
target_link_libraries(card_tests PRIVATE TestSupport GTest::gtest_main)
velmora_stamp_resources(card_tests)

# Preloaded into orlenda by the tests that check no secret is left in released heap memory.
add_library(freed_secrets_probe MODULE ${CMAKE_CURRENT_SOURCE_DIR}/Support/FreedSecretsProbe.c)
target_compile_options(freed_secrets_probe PRIVATE ${VELMORA_WARNINGS})
add_dependencies(card_tests freed_secrets_probe)
target_compile_definitions(card_tests PRIVATE FREED_SECRETS_PROBE="$<TARGET_FILE:freed_secrets_probe>")

add_test(NAME card.tsa.start
  COMMAND ${_card_trustctl} start --state ${VELMORA_CARD_STATE_DIR} tsa --pki ${VELMORA_TEST_PKI_DIR})
add_test(NAME card.tsa.stop COMMAND ${_card_trustctl} stop --state ${VELMORA_CARD_STATE_DIR} tsa)
set_tests_properties(card.tsa.start PROPERTIES FIXTURES_SETUP pcscd LABELS card TIMEOUT 60)
set_tests_properties(card.tsa.stop PROPERTIES FIXTURES_CLEANUP pcscd LABELS card TIMEOUT 60)

gtest_discover_tests(card_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS card RESOURCE_LOCK pcscd FIXTURES_REQUIRED pcscd TIMEOUT 300)
