# Tests of the keystream cipher against an independent AES (OpenSSL EVP).
add_executable(cipher_test
  ${CMAKE_CURRENT_LIST_DIR}/keystream/encryptor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keystream/cipher_util_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keystream/cipher_negotiated_test.cpp
)
target_link_libraries(cipher_test PRIVATE client_cipher OpenSSL::Crypto GTest::gtest_main
                      Threads::Threads orvex_warnings)
gtest_discover_tests(cipher_test PROPERTIES LABELS unit)

# The authenticated end-to-end layer with real certificates of the PKI script.
add_executable(e2e_test
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_channel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_names_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_offer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_policy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_revocation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/known_peers_test.cpp
)
target_link_libraries(e2e_test PRIVATE client_e2e orvex_testlib GTest::gtest_main Threads::Threads
                      orvex_warnings)
gtest_discover_tests(e2e_test PROPERTIES LABELS unit)
