# The client program: client_lib holds everything but main.cpp, so that the
# tests link the same code that the program runs.
add_library(client_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/call/authenticated_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/call_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/chat_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/call_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/call_answering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/conference_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/client_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/client_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/client_servers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/server_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/client_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/keystream_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/line_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/peer_pick.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/reply_mailbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/server_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/start_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console/user_if.cpp
)
target_include_directories(client_lib PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(client_lib PUBLIC client_cipher client_e2e client_conference protocol OpenSSL::SSL Threads::Threads
                      PRIVATE orvex_warnings)

add_executable(client ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_definitions(client PRIVATE ORVEX_VERSION="${PROJECT_VERSION}")
target_link_libraries(client PRIVATE client_lib orvex_warnings)
