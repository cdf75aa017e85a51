# Read by CTest once the discovered tests are added (see tests/CMakeLists.txt):
# the tests that empty the whole machine's page cache get the label "cold" as
# well as their binary's own, so that ctest -L cold picks them out.
set(cold_unit_tests PlatformTest.OpenIfCachedTellsAnOpenThatWouldWait)
set(cold_fault_tests Faults.ColdCacheGivesTheWarmAnswer)
foreach(test IN LISTS cold_unit_tests)
  list(FIND unit_tests_TESTS "${test}" found)
  if(found GREATER -1)
    set_tests_properties("${test}" PROPERTIES LABELS cold)
  endif()
endforeach()
foreach(test IN LISTS cold_fault_tests)
  list(FIND fault_tests_TESTS "${test}" found)
  if(found GREATER -1)
    set_tests_properties("${test}" PROPERTIES LABELS "fault;cold")
  endif()
endforeach()
