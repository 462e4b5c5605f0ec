# The client program: client_lib holds everything but main.cpp, so that the
# tests link the same code that the program runs.
add_library(client_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/authenticated_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keystream_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_pick.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_mailbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_if.cpp
)
target_include_directories(client_lib PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(client_lib PUBLIC client_cipher client_e2e protocol OpenSSL::SSL Threads::Threads
                      PRIVATE orvex_warnings)

add_executable(client ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_definitions(client PRIVATE ORVEX_VERSION="${PROJECT_VERSION}")
target_link_libraries(client PRIVATE client_lib orvex_warnings)
