# Fault, load and hostile-input tests of the real server (and the real
# client program): short variants here, the long ones under scripts/soak.sh
# (ORVEX_SOAK=1). Each test prints its figure and writes it under
# <build>/reliability/ for scripts/reliability-report.sh.
add_executable(reliability_test
  ${CMAKE_CURRENT_LIST_DIR}/reliability_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reliability_fault_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reliability_certificate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reliability_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reliability_relay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reliability_calls_test.cpp
)
target_compile_definitions(reliability_test PRIVATE
  ORVEX_BIN_DIR="${ORVEX_BIN_DIR}" ORVEX_RELIABILITY_DIR="${CMAKE_BINARY_DIR}/reliability")
if(NOT ORVEX_SANITIZE STREQUAL "")
  target_compile_definitions(reliability_test PRIVATE ORVEX_SANITIZED=1)
endif()
target_link_libraries(reliability_test PRIVATE orvex_testlib GTest::gtest_main util orvex_warnings)
add_dependencies(reliability_test server client)
gtest_discover_tests(reliability_test PROPERTIES LABELS integration TIMEOUT 600)
