# The POP3 session against the scripted provider, with the tests' session host.
target_include_directories(bench_popverify PRIVATE ${CMAKE_SOURCE_DIR}/tests/client)
target_link_libraries(bench_popverify PRIVATE mail test_support)
