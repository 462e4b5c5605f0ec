# The real server process over real TLS on a free loopback port.
add_executable(server_integration_test
  server_protocol_test.cpp
  server_startup_test.cpp
  server_load_test.cpp
  server_duplex_test.cpp
  server_calls_test.cpp
  server_conference_test.cpp
  server_security_test.cpp
)
if(NOT ORVEX_SANITIZE STREQUAL "")
  target_compile_definitions(server_integration_test PRIVATE ORVEX_SANITIZED=1)
endif()
target_link_libraries(server_integration_test PRIVATE orvex_testlib GTest::gtest_main orvex_warnings)
add_dependencies(server_integration_test server)
gtest_discover_tests(server_integration_test PROPERTIES LABELS integration TIMEOUT 300)
