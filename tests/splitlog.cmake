# splitlog: the input reader and its router over a scripted input, the console
# size over a recording console, the output channels with real readers, and
# the program as a user meets it.
add_library(scripted_pipes STATIC scripted_pipes.cc)
target_link_libraries(scripted_pipes PUBLIC platform_core)
add_library(recording_video STATIC recording_video.cc)
target_link_libraries(recording_video PUBLIC platform_core)

korvel_test(input_reader_test SOURCES input_reader_test.cc LIBS splitlog_core PIPES scripted_pipes)
korvel_test(line_routing_test SOURCES line_routing_test.cc LIBS splitlog_core
            PIPES scripted_pipes)
# The programs' constants against the figures that the tests take
# (tests/rules.h).
korvel_test(rules_test SOURCES rules_test.cc LIBS splitlog_core input_pipe PIPES scripted_pipes)
# The wait for the input pipe, counted in attempts over a scripted pipe layer.
korvel_test(input_pipe_test SOURCES input_pipe_test.cc LIBS input_pipe PIPES scripted_pipes)
# The order of lines when the thread that routes them and the writer task
# both send, over a scripted reader that pauses and resumes.
korvel_test(send_order_test SOURCES send_order_test.cc writer_tasks_main.cc LIBS splitlog_core
            PIPES scripted_pipes LABELS concurrency)
korvel_test(console_screen_test SOURCES console_screen_test.cc LIBS support
            VIDEO recording_video)

korvel_test(output_channels_test SOURCES output_channels_test.cc writer_tasks_main.cc
            LIBS splitlog_core harness PIPES platform_pipes LABELS concurrency)

# Built without sanitizers: a sanitizer's runtime must come first among the
# libraries of the program it is preloaded into.
add_library(stop_before_main SHARED stop_before_main.cc)
target_compile_options(stop_before_main PRIVATE -fno-sanitize=all)
target_link_options(stop_before_main PRIVATE -fno-sanitize=all)
set_target_properties(stop_before_main PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_library(stop_at_ready SHARED stop_at_ready.cc)
target_compile_options(stop_at_ready PRIVATE -fno-sanitize=all)
target_link_options(stop_at_ready PRIVATE -fno-sanitize=all)
target_link_libraries(stop_at_ready PRIVATE dl)
set_target_properties(stop_at_ready PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

korvel_test(splitlog_test SOURCES splitlog_test.cc LIBS harness LABELS concurrency)
target_compile_definitions(splitlog_test PRIVATE
  STOP_BEFORE_MAIN="$<TARGET_FILE:stop_before_main>")
add_dependencies(splitlog_test splitlog stop_before_main)

korvel_test(splitlog_terminal_test SOURCES splitlog_terminal_test.cc LIBS harness)
add_dependencies(splitlog_terminal_test splitlog)

korvel_test(splitlog_channels_test SOURCES splitlog_channels_test.cc LIBS harness
            LABELS concurrency)
add_dependencies(splitlog_channels_test splitlog)

# What splitlog and feedlog tell a service manager through $NOTIFY_SOCKET.
korvel_test(notify_test SOURCES notify_test.cc LIBS harness LABELS concurrency)
target_compile_definitions(notify_test PRIVATE STOP_AT_READY="$<TARGET_FILE:stop_at_ready>")
add_dependencies(notify_test splitlog feedlog stop_at_ready)

korvel_test(splitlog_quiet_test SOURCES splitlog_quiet_test.cc LIBS harness)
add_dependencies(splitlog_quiet_test splitlog)

korvel_test(splitlog_several_readers_test SOURCES splitlog_several_readers_test.cc LIBS harness
            LABELS concurrency)
add_dependencies(splitlog_several_readers_test splitlog viewlog)

korvel_test(splitlog_mark_drops_test SOURCES splitlog_mark_drops_test.cc LIBS harness
            LABELS concurrency)
add_dependencies(splitlog_mark_drops_test splitlog)

# The readers that lose lines named by their user and process, as other users.
korvel_test(splitlog_reader_names_test SOURCES splitlog_reader_names_test.cc LIBS harness
            LABELS concurrency)
add_dependencies(splitlog_reader_names_test splitlog)

# splitlog --stats, its text checked by prometheus_client and promtool.
korvel_test(splitlog_stats_test SOURCES splitlog_stats_test.cc LIBS harness LABELS concurrency)
add_dependencies(splitlog_stats_test splitlog)

korvel_test(splitlog_follow_test SOURCES splitlog_follow_test.cc LIBS harness LABELS concurrency)
add_dependencies(splitlog_follow_test splitlog)

korvel_test(splitlog_backlog_test SOURCES splitlog_backlog_test.cc LIBS harness LABELS concurrency)
add_dependencies(splitlog_backlog_test splitlog)

# A restart of splitlog --backlog under load, read by viewlog --follow
# --catch-up: every line once (scripts/soak restart repeats it). A test of
# losses at a pace, not of the threads: under the thread sanitizer splitlog
# cannot keep up with its bursts, so it is not labelled concurrency.
korvel_test(restart_test SOURCES restart_test.cc LIBS harness)
add_dependencies(restart_test splitlog viewlog feedlog)
