# The OS layer's process services, pipes and pipe directory, drainlog and
# feedlog, all met as a user meets them: real binaries, a private pipe
# directory per test, real signals.
add_executable(foundation_probe foundation_probe.cc)
target_link_libraries(foundation_probe PRIVATE platform_pipes)
set_target_properties(foundation_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

korvel_test(process_test SOURCES process_test.cc LIBS harness LABELS concurrency)
target_compile_definitions(process_test PRIVATE PROBE="$<TARGET_FILE:foundation_probe>")
add_dependencies(process_test foundation_probe)

korvel_test(pipes_test SOURCES pipes_test.cc LIBS harness LABELS concurrency)
target_compile_definitions(pipes_test PRIVATE PROBE="$<TARGET_FILE:foundation_probe>")
add_dependencies(pipes_test foundation_probe feedlog viewlog drainlog)

korvel_test(drainlog_test SOURCES drainlog_test.cc LIBS harness)
add_dependencies(drainlog_test drainlog)

korvel_test(feedlog_test SOURCES feedlog_test.cc LIBS harness)
add_dependencies(feedlog_test feedlog)

korvel_test(utf8_test SOURCES utf8_test.cc LIBS platform_core)
korvel_test(console_test SOURCES console_test.cc LIBS platform_core)

# Every program's options as a user types them.
korvel_test(options_test SOURCES options_test.cc LIBS harness)
target_compile_definitions(options_test PRIVATE KORVEL_VERSION_TEXT="${PROJECT_VERSION}")
add_dependencies(options_test splitlog viewlog drainlog feedlog)

korvel_test(pipe_dir_test SOURCES pipe_dir_test.cc LIBS platform_pipes)
korvel_test(pipe_instances_test SOURCES pipe_instances_test.cc LIBS harness LABELS concurrency)
add_dependencies(pipe_instances_test feedlog)

# Only the OS layer includes the system's socket, terminal, signal and
# thread headers, and its internal headers and test hooks stay where they
# belong.
add_test(NAME foundation.layering
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/layering_test.sh ${CMAKE_SOURCE_DIR})

# Every program with the journal's stream as its console (a stand-in), and a
# private journald as root.
korvel_test(journal_test SOURCES journal_test.cc LIBS harness LABELS concurrency)
target_compile_definitions(journal_test PRIVATE PROBE="$<TARGET_FILE:foundation_probe>")
add_dependencies(journal_test foundation_probe splitlog viewlog drainlog feedlog)

# Each program built once more for each layer it names, without that one
# (not part of the build): the seam check expects each to fail to link.
set(seam_targets)
function(korvel_without_layer program layer calls)
  get_target_property(dir ${program} SOURCE_DIR)
  get_target_property(sources ${program} SOURCES)
  list(TRANSFORM sources PREPEND ${dir}/)
  get_target_property(libs ${program} LINK_LIBRARIES)
  set(variant ${program}_without_${layer})
  add_executable(${variant} EXCLUDE_FROM_ALL ${sources})
  target_link_libraries(${variant} PRIVATE ${libs})
  foreach(property PIPE_LAYER VIDEO_LAYER)
    get_target_property(value ${program} ${property})
    if(property STREQUAL layer OR NOT value)
      set(value "")
    endif()
    set_target_properties(${variant} PROPERTIES ${property} "${value}")
  endforeach()
  set(seam_targets ${seam_targets} ${variant} "${calls}" PARENT_SCOPE)
endfunction()
set(pipe_calls "DosCreateNPipe|DosOpen|DosRead|DosWrite|DosClose|PipePathOfWord")
set(video_calls "Vio[A-Za-z]+|Win[A-Za-z]+")
foreach(program splitlog viewlog)
  korvel_without_layer(${program} PIPE_LAYER "${pipe_calls}")
  korvel_without_layer(${program} VIDEO_LAYER "${video_calls}")
endforeach()
foreach(program drainlog feedlog)
  korvel_without_layer(${program} PIPE_LAYER "${pipe_calls}")
endforeach()
add_test(NAME foundation.seams
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/seams_test.sh ${CMAKE_BINARY_DIR} ${seam_targets})
