# Registers the cases of a unit-test program with CTest, one entry and one
# process per case, listed from the program when ctest starts (and again only
# when the program is newer than the list):
#   zor_unit_cases(TARGET [FILTER GTEST_FILTER] [ENVIRONMENT VAR=VALUE...]
#                  [ENVIRONMENT_MODIFICATION OP...] [PROPERTIES NAME VALUE...])
# PROPERTIES are single-valued test properties (RESOURCE_LOCK, RUN_SERIAL).
# An entry is named SUITE.CASE and runs
#   tests/unit/runcase PROGRAM --gtest_filter=SUITE.CASE --gtest_also_run_disabled_tests
# in the build directory. What CTest makes of a case is the program's exit
# status, never its output:
# - 0 passed, 77 (the entries' SKIP_RETURN_CODE) skipped: the unit-test main
#   exits 77 when its cases skipped and nothing failed (tests/unit/testmain.cpp),
#   any other status failed;
# - tests/unit/runcase fails the case when its program ended before GoogleTest's
#   run had ended (an _exit() or an exec inside the case), whatever the status;
#   it runs the program, and the listing, without the caller's GoogleTest
#   variables (GTEST_FILTER, the sharding ones).
# A call whose program lists no case (all behind a condition the build does
# not meet, or a FILTER that matches none) registers the failing entry
# TARGET_LISTS_NO_CASE (TARGET_LISTS_NO_CASE_N for the Nth call) in their place.
# The GoogleTest module's discovery is not used: it gives every case the skip
# pattern "[  SKIPPED ]", under which CTest reports a case Skipped whatever its
# exit status (a case whose suite's SetUpTestSuite failed, which GoogleTest
# prints skipped before it exits 1; a case that skipped and then leaked; a
# failing case whose output holds the text), and a pattern set later is added
# to it, never put in its place. Its PROPERTIES also reach CTest split at each
# ";", so that an environment of more than one variable kept only the first.
set(ZOR_UNIT_CASES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
set(ZOR_UNIT_CASES_RUNNER ${CMAKE_CURRENT_LIST_DIR}/runcase)

function(zor_unit_cases target)
  cmake_parse_arguments(arg "" "FILTER" "ENVIRONMENT;ENVIRONMENT_MODIFICATION;PROPERTIES" ${ARGN})
  get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi)
    message(FATAL_ERROR "zor_unit_cases: a generator of one configuration is needed (Ninja)")
  endif()
  # Each call for the target lists its cases into a file of its own.
  get_property(count TARGET ${target} PROPERTY ZOR_UNIT_CASES_CALLS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY ZOR_UNIT_CASES_CALLS ${count})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}.cases${count}")
  # The entry that fails in place of the cases when this call lists none.
  set(empty "${target}_LISTS_NO_CASE")
  if(count GREATER 1)
    string(APPEND empty "_${count}")
  endif()
  set(properties "WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] SKIP_RETURN_CODE 77")
  if(arg_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
  endif()
  if(arg_ENVIRONMENT_MODIFICATION)
    string(APPEND properties " ENVIRONMENT_MODIFICATION [==[${arg_ENVIRONMENT_MODIFICATION}]==]")
  endif()
  foreach(word ${arg_PROPERTIES})
    string(APPEND properties " [==[${word}]==]")
  endforeach()
  # Read by ctest before it runs anything: lists the cases when the list is
  # older than the program or than this file, and registers them.
  file(GENERATE OUTPUT "${base}.cmake" CONTENT
"# The cases of ${target} (tests/unit/cases.cmake).
set(zor_program [==[$<TARGET_FILE:${target}>]==])
set(zor_list [==[${base}.list.cmake]==])
set(zor_script [==[${ZOR_UNIT_CASES_SCRIPT}]==])
if(EXISTS \"\${zor_program}\")
  if(NOT EXISTS \"\${zor_list}\" OR NOT \"\${zor_list}\" IS_NEWER_THAN \"\${zor_program}\" OR
     NOT \"\${zor_list}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${zor_list}\" IS_NEWER_THAN \"\${zor_script}\")
    include(\"\${zor_script}\")
    zor_unit_cases_list(\"\${zor_program}\" [==[${arg_FILTER}]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==] \"\${zor_list}\"
      [==[${empty}]==])
  endif()
  include(\"\${zor_list}\")
  if(zor_cases)
    set_tests_properties(\${zor_cases} PROPERTIES ${properties})
  endif()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}.cmake")
endfunction()

# At ctest's start: writes to OUTPUT an add_test() for each case of PROGRAM the
# filter selects, and their names in the variable zor_cases (DISABLED_ cases
# registered disabled, as GoogleTest runs them only when asked). When it
# selects none, OUTPUT registers one entry named EMPTY that fails, naming the
# program and the filter: a program whose cases all lie behind a condition the
# build does not meet, or a filter that no longer matches, would otherwise
# leave no entry and no word of it. (The listing runs through
# tests/unit/runcase, without the caller's GoogleTest variables.)
function(zor_unit_cases_list program filter dir output empty)
  set(args --gtest_list_tests)
  if(NOT filter STREQUAL "")
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND ${ZOR_UNIT_CASES_RUNNER} "${program}" ${args}
    WORKING_DIRECTORY "${dir}" TIMEOUT 60 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zor_unit_cases: ${program} ${args} failed (${rc}):\n${out}${err}")
  endif()
  # "Suite." lines and "  Case" lines under them; a typed or parameterised
  # name is followed by "  # TypeParam = ..." or "  # GetParam() = ...", any
  # text, which goes before the lines are split.
  string(REGEX REPLACE "#[^\n]*" "" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(script "")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\. *$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  +([^ ]+) *$" AND NOT suite STREQUAL "")
      set(name "${suite}.${CMAKE_MATCH_1}")
      string(APPEND script "add_test([==[${name}]==] [==[${ZOR_UNIT_CASES_RUNNER}]==] [==[${program}]==] "
                           "[==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n")
      if(name MATCHES "(^|\\.)DISABLED_")
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
      endif()
      string(APPEND names " [==[${name}]==]")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "zor_unit_cases: ${program} ${args} printed a line that is no suite nor case: ${line}")
    endif()
  endforeach()
  if(names STREQUAL "")
    set(what "${program}")
    if(NOT filter STREQUAL "")
      string(APPEND what " under the filter ${filter}")
    endif()
    string(APPEND script "add_test([==[${empty}]==] sh -c [==[echo \"$0\"; exit 1]==] "
                         "[==[cases.cmake: ${what} lists no case: the run fails]==])\n")
  endif()
  file(WRITE "${output}" "${script}set(zor_cases${names})\n")
endfunction()
