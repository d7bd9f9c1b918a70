# The phone signer's Python reference (Tests/Fixtures/phone): its own tests, which replay the
# cross-check vectors, and check its transcripts against openssl and Node where installed.
add_test(NAME phone_reference_python
  COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/phone -p "test_*.py")
set_tests_properties(phone_reference_python PROPERTIES LABELS unit TIMEOUT 300)
