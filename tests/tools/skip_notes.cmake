# The reasons of the tests that skipped themselves, shown where the user
# reads the test command's summary.  Included at the end of the top-level
# CMakeLists.txt's tests: every test there that may skip (SKIP_RETURN_CODE)
# gets QENT_SKIP_NOTE, the file in which tests/tools/skip.sh leaves its
# reason; CTestCustom.cmake clears the notes before a run and prints them
# after its summary.  Run as a script (cmake -DMODE=clear|print
# -DDIR=... -P skip_notes.cmake) it does the clearing and the printing.
if(CMAKE_SCRIPT_MODE_FILE)
  if(MODE STREQUAL "clear")
    file(REMOVE_RECURSE "${DIR}")
  else()
    file(GLOB notes "${DIR}/*.txt")
    if(notes)
      list(SORT notes)
      set(text "Skipped, and why:")
      foreach(note IN LISTS notes)
        get_filename_component(name "${note}" NAME)
        string(REGEX REPLACE "\\.txt$" "" name "${name}")
        file(READ "${note}" reason)
        string(STRIP "${reason}" reason)
        string(APPEND text "\n  ${name}: ${reason}")
      endforeach()
      message("${text}")
    endif()
  endif()
  return()
endif()

set(QENT_SKIP_NOTES_DIR ${CMAKE_BINARY_DIR}/Testing/skip-notes)
get_property(qent_all_tests DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY TESTS)
foreach(test IN LISTS qent_all_tests)
  get_test_property(${test} SKIP_RETURN_CODE skip_code)
  if(skip_code)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "QENT_SKIP_NOTE=${QENT_SKIP_NOTES_DIR}/${test}.txt")
  endif()
endforeach()
set(qent_skip_script ${CMAKE_CURRENT_LIST_FILE})
file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
  "set(CTEST_CUSTOM_PRE_TEST \"\\\"${CMAKE_COMMAND}\\\" -DMODE=clear \\\"-DDIR=${QENT_SKIP_NOTES_DIR}\\\" -P \\\"${qent_skip_script}\\\"\")\n"
  "set(CTEST_CUSTOM_POST_TEST \"\\\"${CMAKE_COMMAND}\\\" -DMODE=print \\\"-DDIR=${QENT_SKIP_NOTES_DIR}\\\" -P \\\"${qent_skip_script}\\\"\")\n")
