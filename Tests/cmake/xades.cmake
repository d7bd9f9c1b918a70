# XAdES bench: the signer and verifier against a loopback TSA, OCSP responder and CRL server
# (Tests/Fixtures/xades/bench.py, each peer on a free port and stopped by its PID), xmlsec1, xmllint,
# python3-lxml and xadesjs (a second implementation, from npm into the build tree); and `orlenda
# xades` and `orlenda verify` as processes, the signing ones against pcscd and the software card.
set(VELMORA_XADES_STATE_DIR "${CMAKE_BINARY_DIR}/xades-bench" CACHE INTERNAL "State folder of the XAdES bench")
set(VELMORA_XADES_NODE_DIR "${CMAKE_BINARY_DIR}/xades-node" CACHE INTERNAL "npm packages of the XAdES bench")
set(_xades_fixtures ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/xades)

file(GLOB XADES_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/xades/*.cpp)
add_executable(xades_tests ${XADES_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc/Bench.cpp)
add_dependencies(xades_tests test_pki orlenda)
target_include_directories(xades_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc)
target_compile_options(xades_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(xades_tests PRIVATE
  VELMORA_XADES_STATE_DIR="${VELMORA_XADES_STATE_DIR}"
  XADESJS_NODE_MODULES="${VELMORA_XADES_NODE_DIR}/node_modules"
  VELMORA_PCSC_STATE_DIR="${VELMORA_PCSC_STATE_DIR}"
  VELMORA_TEST_CARD_PIN="${VELMORA_TEST_CARD_PIN}"
  VELMORA_TEST_SM_MASTER="${VELMORA_TEST_SM_MASTER}"
  VELMORA_TEST_SM_HOST_SERIAL="${VELMORA_TEST_SM_HOST_SERIAL}"
  ORLENDA_PATH="$<TARGET_FILE:orlenda>")
target_link_libraries(xades_tests PRIVATE TestSupport GTest::gtest_main)

add_test(NAME xades.bench.start
  COMMAND /usr/bin/python3 ${_xades_fixtures}/bench.py start --state ${VELMORA_XADES_STATE_DIR} --pki ${VELMORA_TEST_PKI_DIR})
add_test(NAME xades.bench.stop COMMAND /usr/bin/python3 ${_xades_fixtures}/bench.py stop --state ${VELMORA_XADES_STATE_DIR})
# xadesjs and @xmldom/xmldom from the checked-in package-lock, into the build tree (never global);
# the bench's setup requires them, so every test of the bench has them.
add_test(NAME xades.npm COMMAND bash ${_xades_fixtures}/install.sh ${VELMORA_XADES_NODE_DIR})
set_tests_properties(xades.npm PROPERTIES FIXTURES_SETUP xades_node LABELS xades TIMEOUT 300)
set_tests_properties(xades.bench.start PROPERTIES FIXTURES_SETUP xades_peers FIXTURES_REQUIRED xades_node
  LABELS xades TIMEOUT 120)
set_tests_properties(xades.bench.stop PROPERTIES FIXTURES_CLEANUP xades_peers LABELS xades TIMEOUT 60)

# The tests count the peers' logged requests and switch the OCSP responder's mode: one at a time.
gtest_discover_tests(xades_tests TEST_FILTER "-XAdESCommand.*" DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS xades FIXTURES_REQUIRED xades_peers RESOURCE_LOCK xades_peers TIMEOUT 300)
# The command's tests also need pcscd and the software card: one CTest test (discovered tests take a
# single fixture and lock).
add_test(NAME xades.command COMMAND xades_tests --gtest_filter=XAdESCommand.*)
set_tests_properties(xades.command PROPERTIES LABELS "xades;card" FIXTURES_REQUIRED "xades_peers;pcscd"
  RESOURCE_LOCK "xades_peers;pcscd" TIMEOUT 600)
