# Included by the test configuration when KWQ_FUZZ_BUILD_DIR names a built
# fuzz configuration: each fuzz program runs as one test, deterministically,
# over its seed corpus and a fixed number of generated inputs. A crash, a
# sanitizer finding or a failed invariant fails the test.
set(KWQ_FUZZ_TEST_RUNS 5000 CACHE STRING "Inputs each fuzz program runs in the tests")
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
foreach(source ${fuzz_sources})
  get_filename_component(name ${source} NAME_WE)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-fuzzer.sh ${KWQ_FUZZ_BUILD_DIR}/fuzz/fuzz_${name}
      ${CMAKE_CURRENT_LIST_DIR}/corpus/${name} ${KWQ_FUZZ_TEST_RUNS} ${CMAKE_BINARY_DIR}/fuzz-artifacts
      -seed=1)
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endforeach()
