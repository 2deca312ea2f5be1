# The fuzz targets' seeds as a test of the normal build (no fuzzing engine,
# the normal compiler): fuzz_seeds runs each target's entry function on
# every file under seeds/<target>/ (seed_main.cpp). One program for all
# targets, so the build links once more, not once per target.
set(ZARN_FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(ZARN_FUZZ_TARGETS addr_cli generator json router sub text yaml)

set(zarn_fuzz_sources ${ZARN_FUZZ_DIR}/seed_main.cpp)
foreach(target IN LISTS ZARN_FUZZ_TARGETS)
  set(source ${ZARN_FUZZ_DIR}/${target}_fuzz.cpp)
  list(APPEND zarn_fuzz_sources ${source})
  # Each target's entry function under a name of its own.
  set_source_files_properties(${source} PROPERTIES
    COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=zarn_fuzz_${target})
endforeach()

add_executable(fuzz_seeds ${zarn_fuzz_sources})
target_compile_options(fuzz_seeds PRIVATE ${ZARN_WARNINGS})
# The generator's target reads its output back with the unit tests' libyaml reader.
target_include_directories(fuzz_seeds PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_link_libraries(fuzz_seeds PRIVATE zarn libyaml)

foreach(target IN LISTS ZARN_FUZZ_TARGETS)
  add_test(NAME fuzz_seeds_${target}
    COMMAND fuzz_seeds ${target} ${ZARN_FUZZ_DIR}/seeds/${target})
endforeach()
