# Agent-server bench: the official agent-protocol SDKs from npm (pinned by Tests/Integration/mcp's
# package-lock.json, installed into the build tree) drive orlenda-mcp over stdio: the 2025-11-25 SDK
# through the legacy initialize path, the 2026-07-28 client pinned to that revision natively.
set(VELMORA_MCP_PEERS_DIR "${CMAKE_BINARY_DIR}/mcp-peers")
set(_mcp_src "${CMAKE_CURRENT_SOURCE_DIR}/Integration/mcp")

add_test(NAME mcp.peers.install
  COMMAND /bin/sh ${_mcp_src}/install-peers.sh ${_mcp_src} ${VELMORA_MCP_PEERS_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/mcp/make_documents.py ${VELMORA_TEST_PKI_DIR})
set_tests_properties(mcp.peers.install PROPERTIES FIXTURES_SETUP mcp_peers LABELS mcp TIMEOUT 300)

foreach(script legacy native)
  add_test(NAME mcp.sdk.${script}
    COMMAND node ${VELMORA_MCP_PEERS_DIR}/${script}.mjs $<TARGET_FILE:orlenda-mcp> ${VELMORA_MCP_PEERS_DIR}/docs
      ${VELMORA_MCP_PEERS_DIR}/${script}.status)
  # The verdicts pdfsig, openssl and xmlsec1 give these documents
  # (Tests/VelmoraMCP/MCPVerificationDocumentsTests.cpp).
  set_tests_properties(mcp.sdk.${script} PROPERTIES FIXTURES_REQUIRED mcp_peers LABELS mcp TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "VERDICTS=signed.pdf:valid,unknown-signer.pdf:unconfirmed,flipped.pdf:invalid,appended.pdf:invalid,unsigned.pdf:no_recognized_signature,xades-enveloping.xml:valid,xades-detached.xml:valid,xades-enveloping-unknown.xml:unconfirmed,xades-enveloping-tampered.xml:invalid,xades-detached-altered.xml:invalid,xades-detached-missing.xml:incomplete,xades-detached-one-missing.xml:incomplete,no-signature.xml:no_recognized_signature")
endforeach()

# The approval spool through the SDK, served by the stand-in approval application
# (Tests/Fixtures/approval): copied outputs here, signatures by `orlenda sign` on the card bench below.
set(_approval_app ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/approval/approval_app.py)
add_test(NAME mcp.sdk.approval
  COMMAND ${CMAKE_COMMAND} -E env "APPROVAL_APP=${_approval_app}"
    node ${VELMORA_MCP_PEERS_DIR}/approval.mjs $<TARGET_FILE:orlenda-mcp> ${VELMORA_MCP_PEERS_DIR}/docs
    ${VELMORA_MCP_PEERS_DIR}/approval.status)
set_tests_properties(mcp.sdk.approval PROPERTIES FIXTURES_REQUIRED mcp_peers LABELS mcp TIMEOUT 180)
function(_mcp_approval_card_test)
  add_test(NAME mcp.sdk.approval-card
    COMMAND ${CMAKE_COMMAND} -E env ${VELMORA_CARD_BENCH_ENV} "APPROVAL_APP=${_approval_app}"
      "ORLENDA=$<TARGET_FILE:orlenda>" "APPROVAL_TSA_URL_FILE=${VELMORA_CARD_STATE_DIR}/tsa.url"
      node ${VELMORA_MCP_PEERS_DIR}/approval-card.mjs $<TARGET_FILE:orlenda-mcp> ${VELMORA_MCP_PEERS_DIR}/docs
      ${VELMORA_MCP_PEERS_DIR}/approval-card.status)
  set_tests_properties(mcp.sdk.approval-card PROPERTIES FIXTURES_REQUIRED "pcscd;mcp_peers" LABELS card
    RESOURCE_LOCK pcscd TIMEOUT 300)
endfunction()
cmake_language(DEFER CALL _mcp_approval_card_test)

# The library's own PAdES output through verify_document, time-stamped by the PAdES bench's TSA.
file(GLOB MCP_TEST_SOURCES CONFIGURE_DEPENDS ${_mcp_src}/*Tests.cpp)
add_executable(mcp_tests ${MCP_TEST_SOURCES})
add_dependencies(mcp_tests test_pki)
target_compile_options(mcp_tests PRIVATE ${VELMORA_WARNINGS})
# The PAdES bench is read after this file: its state folder is known once the folder is done.
function(_mcp_use_pades_state)
  target_compile_definitions(mcp_tests PRIVATE VELMORA_PADES_STATE_DIR="${VELMORA_PADES_STATE_DIR}")
endfunction()
cmake_language(DEFER CALL _mcp_use_pades_state)
target_link_libraries(mcp_tests PRIVATE TestSupport VelmoraMCP GTest::gtest_main)
gtest_discover_tests(mcp_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS mcp FIXTURES_REQUIRED pades_tsa TIMEOUT 300)

# Unattended signing end to end: orlenda-mcp as a process and through the SDK on the card bench
# (pcscd, the software card, the bench's TSA).
file(GLOB MCP_CARD_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/mcp-card/*.cpp)
add_executable(mcp_card_tests ${MCP_CARD_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc/Bench.cpp)
add_dependencies(mcp_card_tests test_pki orlenda-mcp)
target_include_directories(mcp_card_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Integration/pcsc
  ${CMAKE_CURRENT_SOURCE_DIR}/Integration/card ${CMAKE_CURRENT_SOURCE_DIR}/orlenda-mcp)
target_compile_options(mcp_card_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(mcp_card_tests PRIVATE
  VELMORA_PCSC_STATE_DIR="${VELMORA_PCSC_STATE_DIR}"
  VELMORA_PADES_STATE_DIR="${VELMORA_CARD_STATE_DIR}"
  VELMORA_TEST_CARD_PIN="${VELMORA_TEST_CARD_PIN}"
  VELMORA_TEST_SM_MASTER="${VELMORA_TEST_SM_MASTER}"
  VELMORA_TEST_SM_HOST_SERIAL="${VELMORA_TEST_SM_HOST_SERIAL}"
  ORLENDA_MCP_PATH="$<TARGET_FILE:orlenda-mcp>"
  MCP_PEERS_DIR="${VELMORA_MCP_PEERS_DIR}")
target_link_libraries(mcp_card_tests PRIVATE TestSupport GTest::gtest_main)
# The SDK's run needs the installed peers as well: a test of its own, since discovered tests take one
# fixture only.
gtest_discover_tests(mcp_card_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-*ThroughTheSDK*"
  PROPERTIES LABELS card RESOURCE_LOCK pcscd FIXTURES_REQUIRED pcscd TIMEOUT 300)
add_test(NAME mcp.card.sdk-unattended
  COMMAND mcp_card_tests --gtest_filter=UnattendedSigning.EndToEndThroughTheSDKWithThePINInItsEnvironment)
set_tests_properties(mcp.card.sdk-unattended PROPERTIES LABELS card RESOURCE_LOCK pcscd
  FIXTURES_REQUIRED "pcscd;mcp_peers" TIMEOUT 300)
