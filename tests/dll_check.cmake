# Fails unless the DLL's export table names exactly the seven driver functions (undecorated), its
# only imports from ZUNPRO.DLL are the six host services, and every DLL it imports from is one a
# host machine has: KERNEL32, the C runtime, WS2_32 and ZUNPRO (the C++ runtime and threads
# library are linked in).
# Every function it imports from a system DLL must be listed for that DLL in IMPORTS
# (tests/windows_imports.txt) with a Windows no newer than XP / Server 2003, and its header must
# name the oldest Windows it runs on (OS and subsystem version MIN_WINDOWS: 5.1 for 32 bits, 5.2
# for XP x64 and Server 2003 x64).
# As shipped, the DLL carries no debug information but a debug link to DEBUG_FILE, which holds
# it, and a version resource naming the product KORVA at VERSION. It uses no C++20 atomic wait.
# Usage: cmake -DOBJDUMP=<objdump> -DLIBRARY=<KORVA.DLL> -DIMPORTS=<windows_imports.txt>
#              -DARCH=<i686|x86_64> -DMIN_WINDOWS=<5.1|5.2> -DDEBUG_FILE=<KORVA.DLL.debug>
#              -DVERSION=<x.y.z> -P dll_check.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()
# Brackets would group list elements; semicolons would split them.
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "[" "<" dump "${dump}")
string(REPLACE "]" ">" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

# The export names follow "<Ordinal/Name Pointer> Table", the imports of each DLL its
# "DLL Name:" line; a blank line ends either list.
set(exports "")
set(dlls "")
set(section "")
foreach(line IN LISTS lines)
  if(line MATCHES "^<Ordinal/Name Pointer> Table")
    set(section exports)
  elseif(line MATCHES "^\tDLL Name: (.+)$")
    string(TOUPPER "${CMAKE_MATCH_1}" dll)
    list(APPEND dlls ${dll})
    set(imports_${dll} "")
    set(section imports)
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "exports" AND line MATCHES "^\t<[ 0-9]+> (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "imports" AND line MATCHES "^\t[0-9a-fA-F]+\t +[0-9]+ +(.+)$")
    list(APPEND imports_${dll} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(failures "")
list(SORT exports)
set(expected KORVA_Connect KORVA_Disconnect KORVA_Flush KORVA_Receive KORVA_Send KORVA_Timeout VpiMain)
if(NOT exports STREQUAL expected)
  string(APPEND failures "exported: ${exports}\nexpected: ${expected}\n")
endif()

set(services ZunGetGateIdByAddressStr ZunMkClient ZunPutGateVal ZunRmClient ZunWaitMsg err)
set(zunpro "${imports_ZUNPRO.DLL}")
list(SORT zunpro)
if(NOT zunpro STREQUAL services)
  string(APPEND failures "imported from ZUNPRO.DLL: ${zunpro}\nexpected: ${services}\n")
endif()

set(allowed KERNEL32.DLL MSVCRT.DLL WS2_32.DLL ZUNPRO.DLL)
foreach(dll IN LISTS dlls)
  if(NOT dll IN_LIST allowed)
    string(APPEND failures "imports from ${dll} (allowed: ${allowed})\n")
  endif()
endforeach()

# The allow-list: "<DLL> <function> <Windows> [<arch>]", "#" to the end of a line a comment.
set(old_enough 2000 XP 2003 none crt)
file(STRINGS "${IMPORTS}" entries)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "#.*$" "" entry "${entry}")
  string(STRIP "${entry}" entry)
  if(entry STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${entry}")
  list(LENGTH fields count)
  list(GET fields 0 dll)
  list(GET fields 1 function)
  list(GET fields 2 windows)
  if(count GREATER 3)
    list(GET fields 3 arch)
    if(NOT arch STREQUAL ARCH)
      continue()
    endif()
  endif()
  if(NOT windows IN_LIST old_enough)
    string(APPEND failures "${IMPORTS}: ${dll} ${function} needs Windows ${windows}\n")
  endif()
  list(APPEND listed_${dll} ${function})
endforeach()
foreach(dll IN LISTS dlls)
  if(dll STREQUAL "ZUNPRO.DLL")
    continue()
  endif()
  foreach(function IN LISTS imports_${dll})
    if(NOT function IN_LIST listed_${dll})
      string(APPEND failures "imports ${dll} ${function}, which ${IMPORTS} does not list for ${ARCH}\n")
    endif()
  endforeach()
endforeach()

# The header's versions: the loader of an older Windows refuses a DLL that claims a newer one.
string(REPLACE "." ";" wanted "${MIN_WINDOWS}")
list(GET wanted 0 major)
list(GET wanted 1 minor)
foreach(field OSystem Subsystem)
  if(NOT dump MATCHES "Major${field}Version\t+${major}\nMinor${field}Version\t+${minor}\n")
    string(APPEND failures "header: ${field} version is not ${MIN_WINDOWS}\n")
  endif()
endforeach()

# Stripped, with its debug information beside it.
execute_process(COMMAND ${OBJDUMP} -h ${LIBRARY} OUTPUT_VARIABLE sections)
if(sections MATCHES "\\.debug_")
  string(APPEND failures "carries debug sections (not stripped)\n")
endif()
if(NOT sections MATCHES "\\.gnu_debuglink")
  string(APPEND failures "has no debug link\n")
endif()
execute_process(COMMAND ${OBJDUMP} -h ${DEBUG_FILE} OUTPUT_VARIABLE debug_sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT debug_sections MATCHES "\\.debug_info")
  string(APPEND failures "${DEBUG_FILE}: no debug information\n")
endif()

# No C++20 atomic wait (atomic wait and notify, std::latch, std::barrier, the semaphores): on
# Windows GCC 12's library runs them on a table of its own without a futex, which can lose a
# wake-up and leave the waiter waiting for ever. Its symbols name that table.
execute_process(COMMAND ${OBJDUMP} -t ${DEBUG_FILE} OUTPUT_VARIABLE symbols)
if(symbols MATCHES "waiter_pool")
  string(APPEND failures "uses the C++ library's atomic wait (use a mutex and a condition variable)\n")
endif()

# The version resource's strings, in UTF-16 as Windows keeps them.
# Only plain words and versions are kept: other bytes read as text may hold list separators.
file(STRINGS ${LIBRARY} resource_strings ENCODING UTF-16LE REGEX "^[A-Za-z0-9. ]+$")
foreach(wanted ProductName KORVA FileVersion ${VERSION} FileDescription)
  if(NOT wanted IN_LIST resource_strings)
    string(APPEND failures "version resource: no \"${wanted}\"\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${LIBRARY}:\n${failures}")
endif()
message(STATUS "${LIBRARY}: exports ${exports}; imports from ${dlls}, each function listed; Windows ${MIN_WINDOWS} in its header")
