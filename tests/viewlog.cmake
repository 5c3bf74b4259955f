# viewlog: its command line over a recording terminal, the program with its
# console on a pipe, and the program in real terminals (a pseudo-terminal
# driven by the test, and tmux).
# No terminal chosen (platform/CMakeLists.txt): the probe's source records
# the calls.
add_executable(viewlog_parse_probe viewlog_parse_probe.cc)
target_link_libraries(viewlog_parse_probe PRIVATE viewlog_lib)
set_target_properties(viewlog_parse_probe PROPERTIES PIPE_LAYER platform_pipes)
set_target_properties(viewlog_parse_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

korvel_test(viewlog_parse_test SOURCES viewlog_parse_test.cc LIBS harness)
target_compile_definitions(viewlog_parse_test PRIVATE
  VIEWLOG_PARSE_PROBE="$<TARGET_FILE:viewlog_parse_probe>")
add_dependencies(viewlog_parse_test viewlog_parse_probe)

korvel_test(viewlog_test SOURCES viewlog_test.cc LIBS harness platform_core)
add_dependencies(viewlog_test viewlog)

korvel_test(viewlog_terminal_test SOURCES viewlog_terminal_test.cc LIBS harness)
add_dependencies(viewlog_terminal_test viewlog)

korvel_test(viewlog_follow_test SOURCES viewlog_follow_test.cc LIBS harness LABELS concurrency)
add_dependencies(viewlog_follow_test viewlog splitlog)

korvel_test(journal_copy_test SOURCES journal_copy_test.cc LIBS viewlog_lib)

korvel_test(viewlog_filter_test SOURCES viewlog_filter_test.cc LIBS harness)
add_dependencies(viewlog_filter_test viewlog)

korvel_test(viewlog_catch_up_test SOURCES viewlog_catch_up_test.cc LIBS harness)
add_dependencies(viewlog_catch_up_test viewlog)

korvel_test(catch_up_test SOURCES catch_up_test.cc LIBS viewlog_lib)
