# The test utilities that are compiled: the NTLM client that drives the
# security package as FreeRDP does (tests, fuzz programs and benchmarks),
# the gateway client that speaks the whole road as FreeRDP does, and the
# TCP host that stands in for a remote desktop host.
add_library(kwq_testutil STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ntlmtestclient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tsgclientwire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tsgclient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcphost.cpp)
target_include_directories(kwq_testutil PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kwq_testutil PUBLIC kwq_radu_wire kwq_rpc_wire kwq_platform_secpkg kwq_platform_accounts
  kwq_common OpenSSL::SSL Threads::Threads)
