# The keystream cipher of a call's chat data, kept apart from the client
# program so that it can be tested and benchmarked on its own.
add_library(client_cipher STATIC
  ${CMAKE_CURRENT_LIST_DIR}/encryptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keystream_offer.cpp
)
target_include_directories(client_cipher PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(client_cipher PUBLIC mbedcrypto OpenSSL::Crypto protocol
                      PRIVATE orvex_warnings)
