# Stand-in desktop approval application (Tests/Fixtures/approval), written from the spool's file
# formats alone. Its own tests fill spool folders themselves; the agent server's end-to-end tests
# start it as its README says.
set(_approval_kit ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/approval)

add_test(NAME approval.app
  COMMAND /usr/bin/python3 -m unittest discover -s ${_approval_kit} -p "test_approval_app.py")
set_tests_properties(approval.app PROPERTIES LABELS unit TIMEOUT 300)

# Signing through `orlenda sign` on the card bench. The bench's state folders are set by the card
# modules, read once every module is in.
function(_approval_card_test)
  add_test(NAME approval.card
    COMMAND ${CMAKE_COMMAND} -E env ${VELMORA_CARD_BENCH_ENV}
            "ORLENDA=$<TARGET_FILE:orlenda>"
            "APPROVAL_TSA_URL_FILE=${VELMORA_CARD_STATE_DIR}/tsa.url"
            "APPROVAL_CARD_CONTROL=${VELMORA_PCSC_STATE_DIR}/card-40001.sock"
            /usr/bin/python3 -m unittest discover -s ${_approval_kit} -p "test_card.py")
  set_tests_properties(approval.card PROPERTIES
    LABELS card RESOURCE_LOCK pcscd FIXTURES_REQUIRED pcscd TIMEOUT 300)
endfunction()
cmake_language(DEFER CALL _approval_card_test)
