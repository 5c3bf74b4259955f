# The two commands of the README. The live demo (scripts/run-sample) on this
# build's programs: in tmux and in one console, run to its end and stopped by
# Ctrl+C. The script works in temporary directories of its own, so the runs
# go beside the other tests.
set(demo_tests)
foreach(mode tmux plain tmux-break plain-break)
  add_test(NAME demo.${mode}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo_test.sh ${mode} ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/bin)
  list(APPEND demo_tests demo.${mode})
endforeach()
set_tests_properties(${demo_tests} PROPERTIES TIMEOUT 60)

# The test command's stages and last line, on stand-ins for the tools it runs.
add_test(NAME demo.test-command
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_command_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(demo.test-command PROPERTIES TIMEOUT 60)
