# zorv_add_test(NAME <name> COMMAND <cmd...> LABELS <labels...> [XVFB] [WM] [XVFB2] [A11Y] [NETNS]
#               [MONITORS n] [TIMEOUT s])
# Every test runs through tests/run-isolated, which gives it its own HOME and XDG folders so
# tests can run in parallel; XVFB adds a private X server, WM an openbox on it, NETNS a network
# namespace that holds only loopback, MONITORS n splits the X screen into n monitors, A11Y a
# private D-Bus session with the accessibility bus, XVFB2 a second private X server
# (ZORV_DISPLAY_2).
function(zorv_add_test)
  cmake_parse_arguments(T "XVFB;WM;XVFB2;A11Y;NETNS" "NAME;TIMEOUT;MONITORS" "COMMAND;LABELS" ${ARGN})
  set(flags)
  if(T_MONITORS)
    list(APPEND flags --monitors ${T_MONITORS})
  endif()
  if(T_XVFB)
    list(APPEND flags --xvfb)
  endif()
  if(T_WM)
    list(APPEND flags --wm)
  endif()
  if(T_XVFB2)
    list(APPEND flags --xvfb2)
  endif()
  if(T_A11Y)
    list(APPEND flags --a11y)
  endif()
  if(T_NETNS)
    list(APPEND flags --netns)
  endif()
  add_test(NAME ${T_NAME}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated ${flags} -- ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The sanitizers run everything two to three times slower: the harness's bound grows with them.
  if(ZORV_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  # QtTest exits 0 when a case called QSKIP, so ctest would print "Passed". A run that skipped
  # anything and failed nothing is reported as skipped instead; the pattern needs "0 failed", as
  # ctest lets a matching skip pattern outrank a failing exit code.
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "Totals: [0-9]+ passed, 0 failed, [1-9][0-9]* skipped"
    ENVIRONMENT "ZORV_BUILD_DIR=${CMAKE_BINARY_DIR};ZORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen")
endfunction()

# A QtTest executable registered as one test.
function(zorv_qtest name)
  cmake_parse_arguments(T "XVFB;WM;XVFB2;A11Y;NETNS" "TIMEOUT;MONITORS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  set(opts)
  foreach(f XVFB WM XVFB2 A11Y NETNS)
    if(T_${f})
      list(APPEND opts ${f})
    endif()
  endforeach()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_MONITORS)
    list(APPEND opts MONITORS ${T_MONITORS})
  endif()
  zorv_add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}> LABELS ${T_LABELS} ${opts}
                TIMEOUT ${T_TIMEOUT})
endfunction()
