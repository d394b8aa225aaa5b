target_link_libraries(bench_service PRIVATE service Qt6::Core Qt6::Network)
add_dependencies(bench_service CorvessaService)
