# Helpers for the client's tests: a fake TLS server for crafted packets,
# capture of standard output, and child processes (with pipes, or under a
# pseudo-terminal) for the client program itself.
add_library(client_testlib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stdout_capture.cpp
)
target_include_directories(client_testlib PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(client_testlib PUBLIC client_lib orvex_testlib GTest::gtest util
                      PRIVATE orvex_warnings)

add_executable(client_test
  ${CMAKE_CURRENT_LIST_DIR}/call/call_protection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/call_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/chat_command_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/conference_code_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/conference_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/member_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/sender_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/client_call_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/client_keystream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/client_listener_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/client_output_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/client_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/line_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/peer_pick_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/reply_mailbox_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/server_connection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/start_failure_test.cpp
)
target_link_libraries(client_test PRIVATE client_testlib GTest::gtest_main orvex_warnings)
gtest_discover_tests(client_test PROPERTIES LABELS unit)
