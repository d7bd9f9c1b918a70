# File-protection commands of the orlenda program, run as a process: option refusals, password
# prompts on a pseudo-terminal, outputs that appear only when complete (also under SIGKILL), and
# overwrite-and-remove on tmpfs, checked with openssl. No card: the card paths are in the card bench.
file(GLOB PROTECTION_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Integration/protection/*.cpp)
add_executable(protection_tests ${PROTECTION_TEST_SOURCES})
add_dependencies(protection_tests orlenda freed_secrets_probe)
target_compile_options(protection_tests PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(protection_tests PRIVATE ORLENDA_PATH="$<TARGET_FILE:orlenda>"
  FREED_SECRETS_PROBE="$<TARGET_FILE:freed_secrets_probe>")
target_link_libraries(protection_tests PRIVATE TestSupport GTest::gtest_main)
gtest_discover_tests(protection_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS protection TIMEOUT 300)
