# Run by `cmake --install` and by cpack, with the prefix of that install: the
# files that name installed paths (the service units and splitlog's manual
# page) are made here, so that a /usr/local install, a staging directory and
# the package each name their own. Set before it: KORVEL_SOURCE_DIR,
# KORVEL_STAGE_DIR (scratch space in the build tree), KORVEL_BINDIR,
# KORVEL_DOCDIR, KORVEL_MANDIR and KORVEL_UNITDIR, relative to the prefix or
# absolute.
function(korvel_full_path variable dir)
  if(IS_ABSOLUTE "${dir}")
    set(${variable} "${dir}" PARENT_SCOPE)
  else()
    set(${variable} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
korvel_full_path(KORVEL_UNIT_BINDIR "${KORVEL_BINDIR}")
korvel_full_path(doc_dir "${KORVEL_DOCDIR}")
korvel_full_path(man_dir "${KORVEL_MANDIR}")
korvel_full_path(unit_dir "${KORVEL_UNITDIR}")
set(KORVEL_EXAMPLES_DIR "${doc_dir}/examples")
# A manual page writes the hyphens of a path as \-, so that a copied path
# keeps its ASCII hyphen.
string(REPLACE "-" "\\-" KORVEL_EXAMPLES_DIR_ROFF "${KORVEL_EXAMPLES_DIR}")
string(REPLACE "-" "\\-" KORVEL_SYSTEMD_UNIT_DIR_ROFF "${unit_dir}")

# Two installs from one build at once (a package and a staging directory)
# each have their own scratch files.
string(MD5 key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(stage "${KORVEL_STAGE_DIR}/${key}")
file(MAKE_DIRECTORY "${stage}")

foreach(unit splitlog.service korvel-record@.service)
  configure_file("${KORVEL_SOURCE_DIR}/examples/${unit}.in" "${stage}/${unit}" @ONLY)
  file(INSTALL "${stage}/${unit}" DESTINATION "${unit_dir}")
  file(INSTALL "${stage}/${unit}" DESTINATION "${KORVEL_EXAMPLES_DIR}")
endforeach()

# A manual page reads as it stands in the source tree, naming the package's
# paths in strings of its own (.ds korvel-unit-dir ...); the install sets
# those strings to the paths it installs to.
function(korvel_set_page_string text_variable name value)
  string(REGEX MATCH "\n\\.ds ${name} [^\n]*" line "${${text_variable}}")
  if(NOT line)
    message(FATAL_ERROR "a manual page has no string ${name}")
  endif()
  string(REPLACE "${line}" "\n.ds ${name} ${value}" text "${${text_variable}}")
  set(${text_variable} "${text}" PARENT_SCOPE)
endfunction()

# Manual pages are installed compressed, as Debian wants them, and without a
# name or time in the gzip header, so that two builds give the same package.
foreach(page splitlog.1 viewlog.1 drainlog.1 feedlog.1 korvel-pipes.7)
  string(REGEX REPLACE ".*[.]" "man" section "${page}")
  file(READ "${KORVEL_SOURCE_DIR}/man/${page}" text)
  if(page STREQUAL "splitlog.1")
    korvel_set_page_string(text korvel-unit-dir "${KORVEL_SYSTEMD_UNIT_DIR_ROFF}")
    korvel_set_page_string(text korvel-examples-dir "${KORVEL_EXAMPLES_DIR_ROFF}")
  endif()
  file(WRITE "${stage}/${page}" "${text}")
  execute_process(COMMAND gzip -9 -n -f "${stage}/${page}" RESULT_VARIABLE packed)
  if(NOT packed EQUAL 0)
    message(FATAL_ERROR "gzip of the ${page} manual page failed")
  endif()
  file(INSTALL "${stage}/${page}.gz" DESTINATION "${man_dir}/${section}")
endforeach()
