# splitlog: the line cutter and the router over a scripted input, the console
# size over a recording console, the output channels with real readers, and
# the program as a user meets it.
add_library(scripted_pipes STATIC scripted_pipes.cc)
target_link_libraries(scripted_pipes PUBLIC platform_core)

korvel_test(line_cutter_test SOURCES line_cutter_test.cc LIBS splitlog_core scripted_pipes)
korvel_test(line_routing_test SOURCES line_routing_test.cc LIBS splitlog_core scripted_pipes)
korvel_test(console_screen_test SOURCES console_screen_test.cc recording_video.cc LIBS support)

korvel_test(output_channel_test SOURCES output_channel_test.cc LIBS splitlog_core harness
            LABELS concurrency)

korvel_test(splitlog_test SOURCES splitlog_test.cc LIBS harness LABELS concurrency)
add_dependencies(splitlog_test splitlog)

korvel_test(splitlog_terminal_test SOURCES splitlog_terminal_test.cc LIBS harness)
add_dependencies(splitlog_terminal_test splitlog)

korvel_test(splitlog_channels_test SOURCES splitlog_channels_test.cc LIBS harness
            LABELS concurrency)
add_dependencies(splitlog_channels_test splitlog)

korvel_test(splitlog_quiet_test SOURCES splitlog_quiet_test.cc LIBS harness)
add_dependencies(splitlog_quiet_test splitlog)

korvel_test(splitlog_several_readers_test SOURCES splitlog_several_readers_test.cc LIBS harness
            LABELS concurrency)
add_dependencies(splitlog_several_readers_test splitlog viewlog)

korvel_test(splitlog_mark_drops_test SOURCES splitlog_mark_drops_test.cc LIBS harness
            LABELS concurrency)
add_dependencies(splitlog_mark_drops_test splitlog)
