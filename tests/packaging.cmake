# The suite as it is installed and packaged. The scripts work in temporary
# directories of their own, so they run beside the other tests; the package is
# built there from the source, never in this build directory.
add_test(NAME packaging.install
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION})
add_test(NAME packaging.deb
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${CMAKE_SOURCE_DIR}
                 ${PROJECT_VERSION})
add_test(NAME packaging.lifecycle
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_lifecycle_test.sh ${CMAKE_SOURCE_DIR}
                 ${PROJECT_VERSION})
set_tests_properties(packaging.install packaging.deb packaging.lifecycle PROPERTIES TIMEOUT 300)
# The installed units' command lines under a private journald (as root).
add_test(NAME packaging.journald
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/journald_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(packaging.journald PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# The manual pages as they stand in the source tree, against each program's
# --help.
add_test(NAME packaging.manual
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/manual_test.sh ${CMAKE_BINARY_DIR}/bin
                 ${CMAKE_SOURCE_DIR})

korvel_test(usage_test SOURCES usage_test.cc LIBS platform_core)

# Every recipe of the README, docs/ and the manual pages, run as written in
# a private pipe directory on the sample log, or an install recipe in a
# scratch root, or named on the test's allow-list.
add_test(NAME packaging.recipes
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/recipes_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR})
set_tests_properties(packaging.recipes PROPERTIES TIMEOUT 120)

# The documents kept true: each fact of the rules stated in its home alone
# (tests/facts_allowed.txt says where else, and why), each promise id of the
# documents named by a test, and HACKING's paths and tests in the tree.
add_test(NAME packaging.facts COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/facts_test.sh ${CMAKE_SOURCE_DIR})
add_test(NAME packaging.promises
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/promises_test.sh ${CMAKE_SOURCE_DIR})
add_test(NAME packaging.hacking
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hacking_test.sh ${CMAKE_SOURCE_DIR})
