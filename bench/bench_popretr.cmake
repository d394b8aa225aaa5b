# The POP3 session in front of a provider thread, with the tests' host.
target_link_libraries(bench_popretr PRIVATE mail test_support)
