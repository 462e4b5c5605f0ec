# Server nodes of a cluster: real server processes and a real nats-server.
add_executable(cluster_integration_test
  cluster_nodes_test.cpp
)
target_link_libraries(cluster_integration_test PRIVATE orvex_testlib GTest::gtest_main orvex_warnings)
add_dependencies(cluster_integration_test server)
gtest_discover_tests(cluster_integration_test PROPERTIES LABELS integration TIMEOUT 300)
