# A conference without I/O: its controller (the members' channels and
# roster), the sender keys of each member, the frames' cipher and the
# conference's code; kept apart so that it can be tested, fuzzed and
# benchmarked on its own.
add_library(client_conference STATIC
  ${CMAKE_CURRENT_LIST_DIR}/conference/conference.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/conference_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/frame_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/member_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference/sender_keys.cpp
)
target_include_directories(client_conference PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(client_conference PUBLIC client_e2e protocol OpenSSL::Crypto
                      PRIVATE orvex_warnings)
