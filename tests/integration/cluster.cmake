# Server nodes of a cluster: real server processes, a real nats-server, and
# real client programs under pseudo-terminals.
add_executable(cluster_integration_test
  ${CMAKE_CURRENT_LIST_DIR}/client_e2e.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster_clients_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster_nodes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conference_screens.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deploy_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quiet_client.cpp
)
if(NOT ORVEX_SANITIZE STREQUAL "")
  target_compile_definitions(cluster_integration_test PRIVATE ORVEX_SANITIZED=1)
endif()
target_compile_definitions(cluster_integration_test PRIVATE ORVEX_BIN_DIR="${ORVEX_BIN_DIR}")
target_link_libraries(cluster_integration_test PRIVATE client_testlib server_cluster GTest::gtest_main orvex_warnings)
add_dependencies(cluster_integration_test client server)
gtest_discover_tests(cluster_integration_test PROPERTIES LABELS integration TIMEOUT 300)
