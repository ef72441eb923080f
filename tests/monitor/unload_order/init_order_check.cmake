# cmake -DREADELF=<readelf> -DNM=<nm> -DBINARY=<ELF shared object> -DFIRST=<regex> -DTHEN=<regex>
#       -P init_order_check.cmake
#
# Fails unless BINARY's load-time initialisers (its .init_array, read through the relocations
# that fill it) include functions whose symbols match FIRST and functions whose symbols match
# THEN, and every FIRST one runs before every THEN one. What runs first at load goes last at
# unload: the objects an initialiser builds or registers go in the reverse order.
cmake_policy(VERSION 3.25)
foreach(_input READELF NM BINARY FIRST THEN)
  if(NOT DEFINED ${_input} OR "${${_input}}" STREQUAL "")
    message(FATAL_ERROR "init_order_check.cmake: -D${_input}=... is missing")
  endif()
endforeach()
if(NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "${BINARY} is missing: build it first")
endif()

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE _text ERROR_VARIABLE _error
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${_status}): ${_error}")
  endif()
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

# The section's address and size.
run(_sections "${READELF}" -SW "${BINARY}")
string(REGEX MATCH "\\.init_array +INIT_ARRAY +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+)" _found
       "${_sections}")
if(NOT _found)
  message(FATAL_ERROR "${BINARY} has no .init_array")
endif()
math(EXPR _start "0x${CMAKE_MATCH_1}")
math(EXPR _end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")

# The function each slot holds: a relative relocation at the slot's address.
run(_relocations "${READELF}" -rW "${BINARY}")
string(REGEX MATCHALL "\n *[0-9a-f]+ +[0-9a-f]+ +R_[A-Z0-9_]+_RELATIVE +[0-9a-f]+" _relative
       "${_relocations}")
set(_slots "")
foreach(_line IN LISTS _relative)
  string(REGEX MATCH "([0-9a-f]+) +[0-9a-f]+ +R_[A-Z0-9_]+_RELATIVE +([0-9a-f]+)" _ "${_line}")
  math(EXPR _at "0x${CMAKE_MATCH_1}")
  if(_at GREATER_EQUAL _start AND _at LESS _end)
    math(EXPR _target "0x${CMAKE_MATCH_2}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND _slots "${_at}=${_target}")
  endif()
endforeach()
list(SORT _slots COMPARE NATURAL)

# Function addresses to names.
run(_symbols "${NM}" --defined-only "${BINARY}")
set(_order "")
foreach(_slot IN LISTS _slots)
  string(REGEX REPLACE "^[0-9]+=0x" "" _hex "${_slot}")
  string(LENGTH "${_hex}" _length)
  math(EXPR _pad "16 - ${_length}")
  string(REPEAT "0" ${_pad} _zeros)
  string(REGEX MATCH "\n${_zeros}${_hex} [tT] ([^\n]+)" _named "\n${_symbols}")
  if(_named)
    list(APPEND _order "${CMAKE_MATCH_1}")
  else()
    list(APPEND _order "?${_hex}")
  endif()
endforeach()

set(_firsts "")
set(_thens "")
set(_index 0)
foreach(_name IN LISTS _order)
  if(_name MATCHES "${FIRST}")
    list(APPEND _firsts ${_index})
  endif()
  if(_name MATCHES "${THEN}")
    list(APPEND _thens ${_index})
  endif()
  math(EXPR _index "${_index} + 1")
endforeach()
list(JOIN _order "\n  " _shown)
if(NOT _firsts OR NOT _thens)
  message(FATAL_ERROR "no initialiser matches '${FIRST}' or '${THEN}'; in order:\n  ${_shown}")
endif()
list(GET _firsts -1 _lastFirst)
list(GET _thens 0 _firstThen)
if(_lastFirst GREATER _firstThen)
  message(FATAL_ERROR "'${THEN}' (slot ${_firstThen}) runs before '${FIRST}' (slot ${_lastFirst});"
                      " in order:\n  ${_shown}")
endif()
message(STATUS "'${FIRST}' before '${THEN}'; in order:\n  ${_shown}")
