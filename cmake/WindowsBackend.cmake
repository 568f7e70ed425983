# The Windows backend, cross-built with mingw-w64 as a build of its own inside this one (part
# of the default build), and its test program run under Wine as the ctest label "windows".
include(ExternalProject)

set(ZORV_WINDOWS_BINARY_DIR ${CMAKE_BINARY_DIR}/windows)
set(ZORV_WINDOWS_TESTS_EXE ${ZORV_WINDOWS_BINARY_DIR}/bin/windows_backend_tests.exe)
set(ZORV_WINDOWS_DESKTOP_TESTS_EXE ${ZORV_WINDOWS_BINARY_DIR}/bin/windows_desktop_tests.exe)
set(ZORV_WINDOWS_AGENT_TESTS_EXE ${ZORV_WINDOWS_BINARY_DIR}/bin/windows_agent_tests.exe)

ExternalProject_Add(zorv_windows_backend
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${ZORV_WINDOWS_BINARY_DIR}
  PREFIX ${CMAKE_BINARY_DIR}/windows-ep
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DZORV_WINDOWS_BACKEND_ONLY=ON
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -Dnlohmann_json_DIR=${nlohmann_json_DIR}
  # The outer build cannot see the inner build's sources; let the inner ninja decide.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${ZORV_WINDOWS_TESTS_EXE} ${ZORV_WINDOWS_DESKTOP_TESTS_EXE}
                   ${ZORV_WINDOWS_AGENT_TESTS_EXE}
                   ${ZORV_WINDOWS_BINARY_DIR}/bin/zorv_entry_probe.exe)

# Debian's wine64 package keeps its loader off PATH.
find_program(ZORV_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ZORV_WINE64)
  set(ZORV_WINE64 /usr/lib/wine/wine64)
endif()

# The first run creates the Wine prefix, which takes a while.
zorv_add_test(NAME windows_backend_tests
  COMMAND ${PROJECT_SOURCE_DIR}/runner/windows/run-under-wine.sh ${ZORV_WINE64}
          ${ZORV_WINDOWS_BINARY_DIR}/wine-prefix ${ZORV_WINDOWS_TESTS_EXE}
  LABELS windows TIMEOUT 300)
# It leaves a BCrypt signature in device-signature/, which OpenSSL then verifies.
set_tests_properties(windows_backend_tests PROPERTIES
  WORKING_DIRECTORY ${ZORV_WINDOWS_BINARY_DIR} FIXTURES_SETUP windows_signature)
add_test(NAME windows_signature_openssl
  COMMAND openssl dgst -sha256 -verify device-signature/public.pem
          -signature device-signature/signature.der device-signature/message.txt
  WORKING_DIRECTORY ${ZORV_WINDOWS_BINARY_DIR})
set_tests_properties(windows_signature_openssl PROPERTIES LABELS windows
  FIXTURES_REQUIRED windows_signature PASS_REGULAR_EXPRESSION "Verified OK")

# The entry, the tray and the hot key need a desktop: Wine's X11 driver on a private X server,
# in a prefix of its own (the headless tests' prefix uses the null driver).
zorv_add_test(NAME windows_desktop_tests
  COMMAND env ZORV_WINE_DISPLAY=1 ${PROJECT_SOURCE_DIR}/runner/windows/run-under-wine.sh
          ${ZORV_WINE64} ${ZORV_WINDOWS_BINARY_DIR}/wine-prefix-desktop
          ${ZORV_WINDOWS_DESKTOP_TESTS_EXE}
  LABELS windows XVFB TIMEOUT 300)

# Host-agent mode: the broker pipe client against the fake host service's Windows build.
zorv_add_test(NAME windows_agent_tests
  COMMAND ${PROJECT_SOURCE_DIR}/runner/windows/run-under-wine.sh ${ZORV_WINE64}
          ${ZORV_WINDOWS_BINARY_DIR}/wine-prefix-agent ${ZORV_WINDOWS_AGENT_TESTS_EXE}
  LABELS windows TIMEOUT 300)
