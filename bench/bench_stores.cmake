target_sources(bench_stores PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../client/uSentlist.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../client/uWhitelist.cpp)
target_include_directories(bench_stores PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../client)
target_link_libraries(bench_stores PRIVATE common)
