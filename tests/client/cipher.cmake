# Tests of the keystream cipher against an independent AES (OpenSSL EVP).
add_executable(cipher_test
  ${CMAKE_CURRENT_LIST_DIR}/encryptor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cipher_util_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cipher_negotiated_test.cpp
)
target_link_libraries(cipher_test PRIVATE client_cipher OpenSSL::Crypto GTest::gtest_main
                      Threads::Threads orvex_warnings)
gtest_discover_tests(cipher_test PROPERTIES LABELS unit)
