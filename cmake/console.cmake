# The browser console built into the daemon. Its three files (index.html,
# favicon.svg, icons.svg) are deflated by scripts/console_table.py into a
# generated C++ table that src/web/console.cpp decodes per request.
#
# ZARN_CONSOLE says where the table comes from:
#   npm   (default) `npm ci` (when console/package*.json changed) and the
#         console's build run here; the table is generated into the build
#         tree. CTest builds the console a second time and checks that the
#         committed table is byte-equal (the `console-table` target copies
#         the new one over it).
#   tree  the committed table, src/web/console_data.cpp: no Node needed (the
#         OpenWrt package and the mipsel build).
#   none  an empty table (every path outside the API answers 404); for
#         measuring what the console costs.
#
# Expects the `zarn` library target; sets ZARN_CONSOLE_TABLE (the table's
# source) and ZARN_CONSOLE_BUNDLE (the built files' folder, npm only).

set(ZARN_CONSOLE npm CACHE STRING "Where the console's files come from: npm, tree or none")
set_property(CACHE ZARN_CONSOLE PROPERTY STRINGS npm tree none)
set(ZARN_CONSOLE_DIR ${PROJECT_SOURCE_DIR}/console CACHE PATH
    "The console application (package.json, its build) for ZARN_CONSOLE=npm")
set(ZARN_CONSOLE_COMMITTED ${PROJECT_SOURCE_DIR}/src/web/console_data.cpp)

# The table must come out the same from the same files: one zlib for the
# generator, Debian's python3 first.
find_program(ZARN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ZARN_PYTHON3 python3)
set(console_tool ${PROJECT_SOURCE_DIR}/scripts/console_table.py)
set(ZARN_CONSOLE_BUNDLE "")

if(ZARN_CONSOLE STREQUAL "npm")
  find_program(ZARN_NPM npm)
  if(NOT ZARN_NPM OR NOT ZARN_PYTHON3)
    message(FATAL_ERROR "ZARN_CONSOLE=npm builds the console with Node 20+, npm and python3; "
                        "without them configure with -DZARN_CONSOLE=tree (the committed table)")
  endif()
  set(console_out ${CMAKE_BINARY_DIR}/console)
  set(ZARN_CONSOLE_BUNDLE ${console_out}/dist)
  set(console_stamp ${console_out}/npm-ci.stamp)
  set(ZARN_CONSOLE_TABLE ${console_out}/console_data.cpp)

  add_custom_target(console-npm-ci
    COMMAND ${CMAKE_COMMAND} -DNPM=${ZARN_NPM} -DDIR=${ZARN_CONSOLE_DIR} -DSTAMP=${console_stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
    BYPRODUCTS ${console_stamp}
    COMMENT "console: npm ci when its packages changed" VERBATIM)

  # The console's own files: everything but node_modules and build output.
  file(GLOB console_top CONFIGURE_DEPENDS LIST_DIRECTORIES true ${ZARN_CONSOLE_DIR}/*)
  set(console_sources "")
  foreach(entry IN LISTS console_top)
    get_filename_component(base ${entry} NAME)
    if(base MATCHES "^(node_modules|dist)$")
      continue()
    elseif(IS_DIRECTORY ${entry})
      file(GLOB_RECURSE inside CONFIGURE_DEPENDS ${entry}/*)
      list(APPEND console_sources ${inside})
    else()
      list(APPEND console_sources ${entry})
    endif()
  endforeach()

  set(console_files ${ZARN_CONSOLE_BUNDLE}/favicon.svg ${ZARN_CONSOLE_BUNDLE}/icons.svg
                    ${ZARN_CONSOLE_BUNDLE}/index.html)
  add_custom_command(OUTPUT ${console_files}
    COMMAND ${ZARN_NPM} run --silent build -- --outDir ${ZARN_CONSOLE_BUNDLE} --emptyOutDir
    WORKING_DIRECTORY ${ZARN_CONSOLE_DIR}
    DEPENDS console-npm-ci ${console_stamp} ${console_sources}
    COMMENT "console: build" VERBATIM)
  add_custom_command(OUTPUT ${ZARN_CONSOLE_TABLE}
    COMMAND ${ZARN_PYTHON3} ${console_tool} write ${ZARN_CONSOLE_TABLE} ${ZARN_CONSOLE_BUNDLE}
    DEPENDS ${console_files} ${console_tool}
    COMMENT "console: deflate the files into the table" VERBATIM)

  # One command refreshes the committed table after a console change.
  add_custom_target(console-table
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZARN_CONSOLE_TABLE} ${ZARN_CONSOLE_COMMITTED}
    DEPENDS ${ZARN_CONSOLE_TABLE}
    COMMENT "console: copy the table to src/web/console_data.cpp" VERBATIM)
elseif(ZARN_CONSOLE STREQUAL "tree")
  set(ZARN_CONSOLE_TABLE ${ZARN_CONSOLE_COMMITTED})
elseif(ZARN_CONSOLE STREQUAL "none")
  if(NOT ZARN_PYTHON3)
    message(FATAL_ERROR "ZARN_CONSOLE=none writes its empty table with python3")
  endif()
  set(ZARN_CONSOLE_TABLE ${CMAKE_BINARY_DIR}/console/console_empty.cpp)
  add_custom_command(OUTPUT ${ZARN_CONSOLE_TABLE}
    COMMAND ${ZARN_PYTHON3} ${console_tool} write ${ZARN_CONSOLE_TABLE}
    DEPENDS ${console_tool}
    COMMENT "console: empty table" VERBATIM)
else()
  message(FATAL_ERROR "ZARN_CONSOLE must be npm, tree or none, not '${ZARN_CONSOLE}'")
endif()

target_sources(zarn PRIVATE ${ZARN_CONSOLE_TABLE})

# Checks of the console's own build (native builds with tests).
if(ZARN_BUILD_TESTS AND ZARN_CONSOLE STREQUAL "npm" AND NOT CMAKE_CROSSCOMPILING)
  enable_testing()
  # A second build must give the same table, and the committed one must be
  # that table.
  add_test(NAME console_table
    COMMAND ${ZARN_PYTHON3} ${console_tool} verify ${ZARN_NPM} ${ZARN_CONSOLE_DIR}
            ${ZARN_CONSOLE_TABLE} ${ZARN_CONSOLE_COMMITTED})
  # The node --test tables of the console's pure modules.
  add_test(NAME console_node COMMAND ${ZARN_NPM} test WORKING_DIRECTORY ${ZARN_CONSOLE_DIR})
  set_tests_properties(console_table console_node PROPERTIES LABELS console TIMEOUT 600)
endif()
