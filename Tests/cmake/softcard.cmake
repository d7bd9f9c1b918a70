# The software card's own tests: its card logic and secure half in Python (no pcscd), and the
# secure half through a pcscd of its own in a private namespace (skipped, status 77, where that
# cannot run). The namespace keeps its sockets and ports apart, but its pcscd process is visible
# to the card bench's start check, hence the lock.
add_test(NAME softcard_python
  COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/softcard -p "test_*.py")
set_tests_properties(softcard_python PROPERTIES LABELS unit TIMEOUT 300
  ENVIRONMENT "VELMORA_TEST_PKI_DIR=${VELMORA_TEST_PKI_DIR}")

add_test(NAME softcard_secure_pcsc
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/softcard/smoke_secure.py
          --pki ${VELMORA_TEST_PKI_DIR})
set_tests_properties(softcard_secure_pcsc PROPERTIES LABELS pcsc RESOURCE_LOCK pcscd
  SKIP_RETURN_CODE 77 TIMEOUT 180)

# The software card's key directory sets as files (make_pkcs15.py), for host tests that parse them
# without a card: VELMORA_TEST_PKCS15_DIR/<set>/{7001,7002,7005,0002}.der and sets.json. Rebuilt
# from the test PKI's certificates on every build; unchanged files are left alone.
set(VELMORA_TEST_PKCS15_DIR "${CMAKE_BINARY_DIR}/test-pkcs15" CACHE INTERNAL "Folder of the card directory fixtures")
add_custom_target(test_pkcs15
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/softcard/make_pkcs15.py
          ${VELMORA_TEST_PKCS15_DIR} --pki ${VELMORA_TEST_PKI_DIR}
  COMMENT "Writing the card directory fixtures in ${VELMORA_TEST_PKCS15_DIR}"
  VERBATIM)
add_dependencies(test_pkcs15 test_pki)
add_dependencies(TestSupport test_pkcs15)
target_compile_definitions(TestSupport PUBLIC VELMORA_TEST_PKCS15_DIR="${VELMORA_TEST_PKCS15_DIR}")
