# The POP3 session against the scripted provider behind a delay proxy, with the tests' host.
target_link_libraries(bench_popdistance PRIVATE mail test_support)
