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
