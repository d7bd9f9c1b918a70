# Card bench: a private pcscd with the virtual reader driver and software cards (Tests/Fixtures/pcsc,
# Tests/Fixtures/softcard). pcscd serves one socket per machine, so every test that talks to it
# requires the fixture "pcscd" and takes RESOURCE_LOCK pcscd; other benches that need a card should
# do the same and steer the cards through the control sockets in VELMORA_PCSC_STATE_DIR.

set(_pcsc_bench "${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc/bench.cmake")
set(_pcsc_fixture "${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/pcsc/pcsc_fixture.py")

file(GLOB PCSC_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc/*.cpp)
add_executable(pcsc_tests ${PCSC_TEST_SOURCES})
target_compile_options(pcsc_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(pcsc_tests PRIVATE VELMORA_PCSC_STATE_DIR="${VELMORA_PCSC_STATE_DIR}"
  VELMORA_TEST_CARD_PIN="${VELMORA_TEST_CARD_PIN}" VELMORA_TEST_SM_MASTER="${VELMORA_TEST_SM_MASTER}"
  VELMORA_TEST_SM_HOST_SERIAL="${VELMORA_TEST_SM_HOST_SERIAL}")
target_link_libraries(pcsc_tests PRIVATE TestSupport GTest::gtest_main)

add_test(NAME pcsc.bench.start
  COMMAND ${CMAKE_COMMAND} -E env ${VELMORA_CARD_BENCH_ENV}
          ${CMAKE_COMMAND} -DACTION=start "-DSTATE=${VELMORA_PCSC_STATE_DIR}" "-DFIXTURE=${_pcsc_fixture}"
          "-DCERT=${VELMORA_TEST_PKI_DIR}/holder.der" "-DHOLDER_KEY=${VELMORA_TEST_PKI_DIR}/holder.key.pem"
          "-DENC_CERT=${VELMORA_TEST_PKI_DIR}/holder-enc.der" "-DENC_KEY=${VELMORA_TEST_PKI_DIR}/holder-enc.key.pem"
          -P "${_pcsc_bench}")
add_test(NAME pcsc.bench.stop
  COMMAND ${CMAKE_COMMAND} -DACTION=stop "-DSTATE=${VELMORA_PCSC_STATE_DIR}" "-DFIXTURE=${_pcsc_fixture}"
          -P "${_pcsc_bench}")
set_tests_properties(pcsc.bench.start PROPERTIES FIXTURES_SETUP pcscd RESOURCE_LOCK pcscd LABELS pcsc TIMEOUT 120)
set_tests_properties(pcsc.bench.stop PROPERTIES FIXTURES_CLEANUP pcscd RESOURCE_LOCK pcscd LABELS pcsc TIMEOUT 60)

# The no-service child test runs only inside its parent test.
gtest_discover_tests(pcsc_tests
  TEST_FILTER "-NoServiceChild.*"
  DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS pcsc RESOURCE_LOCK pcscd FIXTURES_REQUIRED pcscd TIMEOUT 120)
