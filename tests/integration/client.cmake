# The client program end to end: the real server and real client processes
# under pseudo-terminals, and the client binary's own settings checks.
add_executable(client_integration_test
  ${CMAKE_CURRENT_LIST_DIR}/client_e2e.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_impostor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_impostor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_authenticated_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_calls_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_chat_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_conference_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_console_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_hostile_relay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_keystream_fallback_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_plain_peer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference_screens.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quiet_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_revocation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_settings_test.cpp
)
if(NOT ORVEX_SANITIZE STREQUAL "")
  target_compile_definitions(client_integration_test PRIVATE ORVEX_SANITIZED=1)
endif()
target_compile_definitions(client_integration_test PRIVATE ORVEX_BIN_DIR="${ORVEX_BIN_DIR}")
target_link_libraries(client_integration_test PRIVATE client_testlib GTest::gtest_main
                      orvex_warnings)
add_dependencies(client_integration_test client server)
gtest_discover_tests(client_integration_test PROPERTIES LABELS integration)
