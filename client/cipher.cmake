# The keystream cipher of a call's chat data, kept apart from the client
# program so that it can be tested and benchmarked on its own.
add_library(client_cipher STATIC
  ${CMAKE_CURRENT_LIST_DIR}/keystream/encryptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keystream/shared_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keystream/keystream_offer.cpp
)
target_include_directories(client_cipher PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(client_cipher PUBLIC mbedcrypto OpenSSL::Crypto protocol
                      PRIVATE orvex_warnings)

# The authenticated end-to-end layer of a call: TLS 1.3 between the two
# clients over the relayed DATA packets, its offer in the CALL payload, the
# pinned peer keys and the policy. Kept apart like the keystream cipher, so
# that it can be tested, fuzzed and benchmarked on its own.
add_library(client_e2e STATIC
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_offer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/known_peers.cpp
)
target_include_directories(client_e2e PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(client_e2e PUBLIC client_cipher protocol OpenSSL::SSL
                      PRIVATE orvex_warnings)
