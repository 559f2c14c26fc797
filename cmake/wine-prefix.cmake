# Makes the Wine prefix the Windows tests run in:
#   cmake -DWINE=<wine loader> -DPREFIX=<folder> [-DGRAPHICS=x11] -P wine-prefix.cmake
# Made once per build folder; later runs find it ready. Without GRAPHICS=x11 windows get the null driver.
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
# No Mono or Gecko: their installers would wait for a download that cannot happen.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=d")
unset(ENV{DISPLAY})

if(EXISTS "${PREFIX}/.nbl-ready")
  return()
endif()

execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 240)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wineboot failed (${rc})")
endif()
if(GRAPHICS STREQUAL "x11")
  # The window program's prefix keeps Wine's X11 driver: its tests give it a private X server.
  file(TOUCH "${PREFIX}/.nbl-ready")
  return()
endif()
# Windows get the null graphics driver: they exist and take state, with no display needed.
execute_process(COMMAND "${WINE}" reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "setting Wine's graphics driver failed (${rc})")
endif()
# Restart the session so the desktop process comes back with that driver.
execute_process(COMMAND "${WINE}" wineboot --shutdown RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
file(TOUCH "${PREFIX}/.nbl-ready")
