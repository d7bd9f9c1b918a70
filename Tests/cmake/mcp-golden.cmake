# The golden tools/list answers of the agent server: strict JSON, every schema valid under JSON
# Schema draft 2020-12 (Debian's python3-jsonschema), the four configurations agreeing.
add_test(NAME mcp_golden_tools_list
  COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/Fixtures/mcp -p "test_golden.py")
set_tests_properties(mcp_golden_tools_list PROPERTIES LABELS unit TIMEOUT 120)
