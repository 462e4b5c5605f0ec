# The bench's smoke run against the binaries of this build: tiny loads on the
# real server and on the baseline forwarder, which pass only when every packet
# arrives complete, once and in order and the report is written. It checks that
# the tool works, never a speed.
if(TARGET server AND TARGET orvex_loadgen AND TARGET orvex_baseline AND TARGET orvex_bench_report)
  add_test(NAME bench_quick
           COMMAND "${CMAKE_SOURCE_DIR}/bench/run-bench.sh" --quick --build-dir "${CMAKE_BINARY_DIR}" --workers 2)
  set_tests_properties(bench_quick PROPERTIES LABELS integration TIMEOUT 300)
endif()
