# Fails when a Windows program imports a DLL that does not ship with Windows:
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<file.exe> -P check-imports.cmake
# The program must run from a single file, so every import must be a system library.
set(system_dlls
  advapi32 bcrypt comctl32 comdlg32 crypt32 d3d9 d3d11 dwmapi dwrite dxgi gdi32 imm32 iphlpapi kernel32 msvcrt
  netapi32 ntdll ole32 oleaut32 secur32 setupapi shcore shell32 shlwapi user32 userenv uxtheme version winmm
  wintrust ws2_32 wtsapi32 authz normaliz mpr winspool
  api-ms-win-core-synch-l1-2-0 api-ms-win-core-winrt-l1-1-0 api-ms-win-core-winrt-string-l1-1-0)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed (${rc})")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${PROGRAM} lists no imported DLL at all: not a Windows program?")
endif()
set(foreign "")
set(seen "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: ([^ \r]+).*" "\\1" dll "${line}")
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" base "${dll}")
  list(APPEND seen ${dll})
  list(FIND system_dlls "${base}" found)
  if(found EQUAL -1)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that do not ship with Windows: ${foreign}")
endif()
message(STATUS "${PROGRAM} imports only system DLLs: ${seen}")
