# Bridge test kit (Tests/Fixtures/bridgeclient): the browser pages, the Chromium driver and the
# native client, checked here against a stand-in bridge written from the wire description. The
# end-to-end tests of the real server drive it with the same tools (the kit's README says how).
set(_bridgekit ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/bridgeclient)
set(VELMORA_BRIDGEKIT_NODE_DIR ${CMAKE_BINARY_DIR}/bridgeclient-node CACHE INTERNAL "npm packages of the bridge test kit")

add_test(NAME bridgeclient.native
  COMMAND /usr/bin/python3 -m unittest discover -s ${_bridgekit} -p "test_client.py")
set_tests_properties(bridgeclient.native PROPERTIES LABELS unit TIMEOUT 300)

# playwright-core from the checked-in package-lock, into the build tree (never global).
add_test(NAME bridgeclient.npm COMMAND bash ${_bridgekit}/install.sh ${VELMORA_BRIDGEKIT_NODE_DIR})
set_tests_properties(bridgeclient.npm PROPERTIES FIXTURES_SETUP bridgeclient_node LABELS browser TIMEOUT 300)

add_test(NAME bridgeclient.browser COMMAND /usr/bin/python3 ${_bridgekit}/test_browser.py)
set_tests_properties(bridgeclient.browser PROPERTIES
  LABELS browser TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED bridgeclient_node
  ENVIRONMENT "BRIDGEKIT_NODE_MODULES=${VELMORA_BRIDGEKIT_NODE_DIR}/node_modules")

# The bridge in Chromium: the test kit's driver and pages (Tests/Fixtures/bridgeclient) against
# orlenda server, with the software card in a reader (label browser; skipped without chromium or
# playwright-core).
add_executable(bridge_browser_tests ${CMAKE_CURRENT_SOURCE_DIR}/Integration/bridge/BrowserTests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc/Bench.cpp)
add_dependencies(bridge_browser_tests orlenda bridgehost bridge_identities test_pki)
target_include_directories(bridge_browser_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc)
target_compile_options(bridge_browser_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(bridge_browser_tests PRIVATE ${_bridge_definitions}
  VELMORA_PCSC_STATE_DIR="${VELMORA_PCSC_STATE_DIR}"
  VELMORA_PADES_STATE_DIR="${VELMORA_CARD_STATE_DIR}"
  VELMORA_TEST_CARD_PIN="${VELMORA_TEST_CARD_PIN}"
  VELMORA_TEST_SM_MASTER="${VELMORA_TEST_SM_MASTER}"
  VELMORA_TEST_SM_HOST_SERIAL="${VELMORA_TEST_SM_HOST_SERIAL}")
target_link_libraries(bridge_browser_tests PRIVATE TestSupport GTest::gtest_main)
# One CTest for the program: it needs two fixtures, a list that discovered tests cannot carry.
add_test(NAME bridge.browser COMMAND bridge_browser_tests)
set_tests_properties(bridge.browser PROPERTIES
  LABELS browser RESOURCE_LOCK pcscd FIXTURES_REQUIRED "pcscd;bridgeclient_node" TIMEOUT 1200
  ENVIRONMENT "BRIDGEKIT_NODE_MODULES=${VELMORA_BRIDGEKIT_NODE_DIR}/node_modules")
