# The phone signer's Python reference (Tests/Fixtures/phone): its own tests, which replay the
# cross-check vectors, check its transcripts against openssl and Node where installed, and run the
# scripted phone's scenarios against the reference's own stand-in computer and the scripted
# computer's against its own stand-in phone.
add_test(NAME phone_reference_python
  COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/phone -p "test_*.py")
set_tests_properties(phone_reference_python PROPERTIES LABELS unit TIMEOUT 600
  ENVIRONMENT "VELMORA_TEST_PKI_DIR=${VELMORA_TEST_PKI_DIR}")

# Replays through the draw seam, in a program of its own (it defines the seam, so no other test
# program sees scripted keys): the cross-check vectors, and transcripts crossing with the Python
# reference in both directions.
add_executable(phone_replay_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/VelmoraKit/phone/ScriptedDraws.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/VelmoraKit/phone/PhoneSignerGolden.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/VelmoraKit/phone/PhoneSignerCrossRun.cpp)
target_compile_options(phone_replay_tests PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(phone_replay_tests PRIVATE TestSupport GTest::gtest_main)
gtest_discover_tests(phone_replay_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)

# The scripted phone against the computer's test program phone_peer, once that target exists. The
# check runs when the whole tree has been read, so that it sees phone_peer wherever it is defined.
# The scripted computer drives phone_peer's phone mode; it runs once the target declares that mode:
#   set_property(TARGET phone_peer PROPERTY VELMORA_PHONE_PEER_PHONE_MODE ON)
function(velmora_phone_peer_tests)
  if(TARGET phone_peer)
    add_test(NAME phone_peer_scripted_phone
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/Tests/Fixtures/phone/phoneref.py phone
              --peer $<TARGET_FILE:phone_peer> --pki ${VELMORA_TEST_PKI_DIR})
    set_tests_properties(phone_peer_scripted_phone PROPERTIES LABELS unit TIMEOUT 600)
    # The two ends wired together: every computer program gives the same results against a phone.
    set(meet ${PROJECT_SOURCE_DIR}/Tests/Fixtures/phone/phoneref.py meet --pki ${VELMORA_TEST_PKI_DIR})
    set(python_end ${PROJECT_SOURCE_DIR}/Tests/Fixtures/phone/computerpeer.py)
    add_test(NAME phone_peer_meet_python_phone
      COMMAND /usr/bin/python3 ${meet} --computer $<TARGET_FILE:phone_peer> --phone ${python_end})
    set_tests_properties(phone_peer_meet_python_phone PROPERTIES LABELS unit TIMEOUT 300)
    get_property(phone_mode TARGET phone_peer PROPERTY VELMORA_PHONE_PEER_PHONE_MODE)
    if(phone_mode)
      # One scenario waits for the phone's 10-second handshake watchdog in real time: phone_peer
      # has no clock to replace.
      add_test(NAME phone_peer_scripted_computer
        COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/Tests/Fixtures/phone/phoneref.py computer
                --peer $<TARGET_FILE:phone_peer> --pki ${VELMORA_TEST_PKI_DIR})
      set_tests_properties(phone_peer_scripted_computer PROPERTIES LABELS unit TIMEOUT 600)
      add_test(NAME phone_peer_meet_python_computer
        COMMAND /usr/bin/python3 ${meet} --computer ${python_end} --phone $<TARGET_FILE:phone_peer>)
      add_test(NAME phone_peer_meet
        COMMAND /usr/bin/python3 ${meet} --computer $<TARGET_FILE:phone_peer>
                --phone $<TARGET_FILE:phone_peer>)
      set_tests_properties(phone_peer_meet_python_computer phone_peer_meet PROPERTIES
        LABELS unit TIMEOUT 300)
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmora_phone_peer_tests)
