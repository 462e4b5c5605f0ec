# The bench's checks against the binaries of this build. They show that the
# tool works and that it fails a run that loses or corrupts a packet; they
# never measure a speed.
if(TARGET server AND TARGET orvex_loadgen AND TARGET orvex_baseline AND TARGET orvex_bench_report)
  # Tiny loads on the real server and on the baseline forwarder; passes only
  # when every packet arrives complete, once and in order and the report is written.
  add_test(NAME bench_quick
           COMMAND "${CMAKE_SOURCE_DIR}/bench/run-bench.sh" --quick --build-dir "${CMAKE_BINARY_DIR}" --workers 2)
  set_tests_properties(bench_quick PROPERTIES LABELS integration TIMEOUT 300)
  # A record dropped, flipped, doubled or swapped by the forwarder fails the load.
  add_test(NAME bench_detects_faults
           COMMAND "${CMAKE_SOURCE_DIR}/bench/fault-check.sh" --build-dir "${CMAKE_BINARY_DIR}")
  set_tests_properties(bench_detects_faults PROPERTIES LABELS integration TIMEOUT 120)
endif()
