# Read by CTest after a test binary's discovered tests (see
# qvt_label_concurrency_tests in qvt.cmake): labels "concurrency" the tests
# its layer's concurrency_tests.txt names. Given QVT_LABEL_TARGET (the test
# binary; discovery left its test names in <target>_TESTS), QVT_LABEL_ENTRIES (the
# list's entries: Suite or Suite.Test), QVT_LABEL_SOURCE (the list file) and
# QVT_LABEL_CMAKE (a cmake program).
# A binary that is not built has no test list (CTest reports it as not built).
if(NOT DEFINED ${QVT_LABEL_TARGET}_TESTS)
  return()
endif()
set(_qvt_matched)
foreach(_qvt_test IN LISTS ${QVT_LABEL_TARGET}_TESTS)
  string(FIND "${_qvt_test}" "." _qvt_dot)
  string(SUBSTRING "${_qvt_test}" 0 ${_qvt_dot} _qvt_suite)
  list(FIND QVT_LABEL_ENTRIES "${_qvt_suite}" _qvt_by_suite)
  list(FIND QVT_LABEL_ENTRIES "${_qvt_test}" _qvt_by_name)
  if(_qvt_by_suite GREATER -1)
    list(APPEND _qvt_matched "${_qvt_suite}")
  elseif(_qvt_by_name GREATER -1)
    list(APPEND _qvt_matched "${_qvt_test}")
  else()
    continue()
  endif()
  set_tests_properties("${_qvt_test}" PROPERTIES LABELS concurrency)
endforeach()
# An entry that names no test (a renamed suite, a typo) would silently drop
# tests from the ThreadSanitizer run; a test of that name fails instead.
set(_qvt_unmatched ${QVT_LABEL_ENTRIES})
if(_qvt_matched)
  list(REMOVE_ITEM _qvt_unmatched ${_qvt_matched})
endif()
if(_qvt_unmatched)
  string(JOIN ", " _qvt_unmatched ${_qvt_unmatched})
  set(_qvt_name "${QVT_LABEL_TARGET}.concurrency_list_names_no_test")
  add_test("${_qvt_name}" "${QVT_LABEL_CMAKE}" -E echo
    "${QVT_LABEL_SOURCE}: no test is named ${_qvt_unmatched}")
  set_tests_properties("${_qvt_name}" PROPERTIES WILL_FAIL TRUE LABELS concurrency)
endif()
