# Included by the test configuration when KWQ_TSAN_BUILD_DIR names a
# ThreadSanitizer build: each of its test programs (the code that several
# threads touch) runs as one test. A data race or a lock-order inversion
# fails it.
set(KWQ_TSAN_TEST_PROGRAMS
  connection/connection_tests
  rpc/rpc_tests
  registry/vcregistry_tests)
foreach(program ${KWQ_TSAN_TEST_PROGRAMS})
  get_filename_component(name ${program} NAME)
  add_test(NAME tsan.${name} COMMAND ${KWQ_TSAN_BUILD_DIR}/tests/${program})
  set_tests_properties(tsan.${name} PROPERTIES TIMEOUT 900 LABELS tsan
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 history_size=4")
endforeach()
