# The support library and the parts of the OS layer it stands on: threads,
# semaphores, messages, and the break flag.
korvel_test(word_ops_test SOURCES word_ops_test.cc LIBS support)
korvel_test(sys_messages_test SOURCES sys_messages_test.cc LIBS support)
korvel_test(threads_test SOURCES threads_test.cc LIBS platform_core LABELS concurrency)
korvel_test(semaphores_test SOURCES semaphores_test.cc LIBS platform_core LABELS concurrency)
korvel_test(tasks_test SOURCES tasks_test.cc LIBS support LABELS concurrency)
korvel_test(count_sem_test SOURCES count_sem_test.cc LIBS support LABELS concurrency)

# The break tests send real signals to a tiny program of their own.
add_executable(break_probe ${CMAKE_CURRENT_LIST_DIR}/break_probe.cc)
target_link_libraries(break_probe PRIVATE support)
set_target_properties(break_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
korvel_test(termination_test SOURCES termination_test.cc LIBS support)
target_compile_definitions(termination_test PRIVATE BREAK_PROBE="$<TARGET_FILE:break_probe>")
add_dependencies(termination_test break_probe)
