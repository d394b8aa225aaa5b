# The POP3 session from its own sources, the relay, the stores and the scripted provider.
set(POPV_DIR ${CMAKE_SOURCE_DIR}/client)
target_sources(bench_popverify PRIVATE ${POPV_DIR}/uPopData3.cpp ${POPV_DIR}/uPopFilters.cpp
  ${POPV_DIR}/uPopClassify.cpp ${POPV_DIR}/uRelay.cpp ${POPV_DIR}/uRelay.h
  ${POPV_DIR}/uAccounts.cpp ${POPV_DIR}/uSettings.cpp ${POPV_DIR}/uSentlist.cpp
  ${POPV_DIR}/uWhitelist.cpp ${POPV_DIR}/uMessageList.cpp)
if(EXISTS ${POPV_DIR}/uClassify.cpp)
  target_sources(bench_popverify PRIVATE ${POPV_DIR}/uClassify.cpp)
endif()
set_target_properties(bench_popverify PROPERTIES AUTOMOC ON)
target_include_directories(bench_popverify PRIVATE ${POPV_DIR}
  ${CMAKE_SOURCE_DIR}/tests/client ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(bench_popverify PRIVATE common platform test_support Qt6::Network)
