# The live demo (scripts/run-sample) on this build's programs: in tmux and in
# one console, run to its end and stopped by Ctrl+C. The script works in
# temporary directories of its own, so the runs go beside the other tests.
set(demo_tests)
foreach(mode tmux plain tmux-break plain-break)
  add_test(NAME demo.${mode}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo_test.sh ${mode} ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/bin)
  list(APPEND demo_tests demo.${mode})
endforeach()
set_tests_properties(${demo_tests} PROPERTIES TIMEOUT 60)
