# The test utilities that are compiled: the NTLM client that drives the
# security package as FreeRDP does (tests, fuzz programs and benchmarks).
add_library(kwq_testutil STATIC ${CMAKE_CURRENT_LIST_DIR}/ntlmtestclient.cpp)
target_include_directories(kwq_testutil PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kwq_testutil PUBLIC kwq_platform_secpkg kwq_platform_accounts kwq_common)
