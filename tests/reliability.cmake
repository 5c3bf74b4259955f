# Reliability: a soak of splitlog under a long random log with readers coming
# and going, faults (programs killed, consoles gone, bad pipe directories,
# extreme command lines), and access by other users. They run the real
# programs, which use threads, so they run under ThreadSanitizer too.
korvel_test(soak_test SOURCES soak_test.cc soak_model.cc soak_reader.cc soak_steps.cc LIBS harness
            LABELS concurrency)
add_dependencies(soak_test splitlog feedlog)
korvel_test(faults_test SOURCES faults_test.cc LIBS harness LABELS concurrency)
add_dependencies(faults_test splitlog viewlog drainlog feedlog)
# Runs the programs as another user when the tests run as root.
korvel_test(access_test SOURCES access_test.cc LIBS harness)
add_dependencies(access_test splitlog viewlog drainlog feedlog)
# How every program ends: its exit status and what it says.
korvel_test(exit_status_test SOURCES exit_status_test.cc LIBS harness LABELS concurrency)
add_dependencies(exit_status_test splitlog viewlog drainlog feedlog)
# splitlog's writers under readers that leave quiet pipes and a pipe
# directory removed under them.
korvel_test(writer_faults_test SOURCES writer_faults_test.cc LIBS harness LABELS concurrency)
add_dependencies(writer_faults_test splitlog)
# SIGTERM and SIGHUP in every program, and breaks while the console takes
# nothing.
korvel_test(stopping_test SOURCES stopping_test.cc LIBS harness LABELS concurrency)
add_dependencies(stopping_test splitlog viewlog drainlog feedlog)
# Control characters of log text on a terminal, and redirected.
korvel_test(control_chars_test SOURCES control_chars_test.cc LIBS harness)
add_dependencies(control_chars_test splitlog viewlog feedlog)
# A server after another on the same name: over a killed one's files, and in
# a directory replaced under the first.
korvel_test(takeover_test SOURCES takeover_test.cc LIBS harness LABELS concurrency)
add_dependencies(takeover_test splitlog drainlog feedlog)
# A storm of connects on one instance of a pipe beside a steady reader of
# another; connect_storm is the storming client.
add_executable(connect_storm connect_storm.cc)
target_link_libraries(connect_storm PRIVATE platform_pipes)
set_target_properties(connect_storm PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
korvel_test(connect_storm_test SOURCES connect_storm_test.cc LIBS harness LABELS concurrency)
target_compile_definitions(connect_storm_test PRIVATE CONNECT_STORM="$<TARGET_FILE:connect_storm>")
add_dependencies(connect_storm_test connect_storm splitlog viewlog feedlog)
