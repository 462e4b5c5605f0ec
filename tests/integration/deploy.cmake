# Deployment: --check-config, revocation, reload, the service manager's
# protocol, metrics, the command lines; the real programs on loopback.
add_executable(deploy_integration_test
  ${CMAKE_CURRENT_LIST_DIR}/deploy_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deploy_check_config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deploy_control_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deploy_reload_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deploy_revocation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deploy_service_test.cpp
)
target_compile_definitions(deploy_integration_test PRIVATE ORVEX_BIN_DIR="${ORVEX_BIN_DIR}")
target_link_libraries(deploy_integration_test PRIVATE client_testlib GTest::gtest_main orvex_warnings)
add_dependencies(deploy_integration_test client server)
gtest_discover_tests(deploy_integration_test PROPERTIES LABELS integration TIMEOUT 300)
