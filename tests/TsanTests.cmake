# Test programs whose code several threads run at once, built a second time
# with ThreadSanitizer (`make build-tsan`, build/tsan) and run from the test
# configuration as tests "tsan.<program>". The list names test targets; their
# programs sit at the same place in both build trees.
set(KWQ_TSAN_TEST_TARGETS
  common_tests       # buffer blocks taken, freed and given back by several threads; a peer's log throttle
                     # shared by its connections
  accounts_tests     # logons counted for the lockout from several threads
  secpkg_tests       # both directions of one security context at once
  connection_tests   # writers on any thread, reads and close on the strand
  rpc_tests          # the proxy's channels, flow control and shutdown; requests checked beside answers protected
  radu_tests         # tunnels admitted at once; host reads beside the operations' writes and closes
  vcregistry_tests   # virtual connections made, started and closed from several threads
  admin_tests        # admin clients served by threads of their own
  service_tests      # service start and stop against the controls of other threads
  testutil_tests     # the stand-in desktop host's thread against the counters its users read
)

if(KWQ_TSAN)
  # What `make build-tsan` builds.
  add_custom_target(tsan_tests DEPENDS ${KWQ_TSAN_TEST_TARGETS})
elseif(KWQ_TSAN_BUILD_DIR)
  foreach(target ${KWQ_TSAN_TEST_TARGETS})
    get_target_property(dir ${target} BINARY_DIR)
    file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${dir})
    add_test(NAME tsan.${target} COMMAND ${KWQ_TSAN_BUILD_DIR}/${relative}/${target})
    set_tests_properties(tsan.${target} PROPERTIES TIMEOUT 600 LABELS tsan
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
  endforeach()
endif()
