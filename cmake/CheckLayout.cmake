# The rooms of the source tree and what each may include. Included by the top-level file, whose
# fwpost_room() links each room's library with the rooms it names; run as a script
# (cmake -DSOURCE_DIR=... -P CheckLayout.cmake) it checks every quoted include of every room's
# files against the table and fails the build on the first arrow that points up or sideways.
#
# Every arrow points down: app (main) on top, cmd (one flow per command) below it, then the
# steps the commands share, then the models and the foundation. The checker (verify) shares
# nothing with the writer: no sign steps, no conversions, no HEX/ACD2 writer models and no
# output file type, so that a fault in the writer cannot check itself.
set(FWPOST_ROOMS app cmd cli sign convert verify map crypto hex elf support)
set(FWPOST_ROOM_app cmd cli support)
set(FWPOST_ROOM_cmd cli sign convert verify map crypto hex elf support)
set(FWPOST_ROOM_cli crypto support)
set(FWPOST_ROOM_sign convert crypto elf support)
set(FWPOST_ROOM_convert hex elf support)
set(FWPOST_ROOM_verify crypto elf support)
# The memory map picture, drawn from a struct of plain facts: it needs nothing else.
set(FWPOST_ROOM_map "")
set(FWPOST_ROOM_crypto support)
set(FWPOST_ROOM_hex support)
set(FWPOST_ROOM_elf support)
set(FWPOST_ROOM_support "")
# Single files a room may not include although their room is allowed: the writer's output type.
set(FWPOST_ROOM_FORBIDDEN_verify support/outputfile.h)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
cmake_minimum_required(VERSION 3.18)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayout.cmake: run with -DSOURCE_DIR=<source tree>")
endif()
set(_faults "")
foreach(room ${FWPOST_ROOMS})
  file(GLOB _files "${SOURCE_DIR}/${room}/*.h" "${SOURCE_DIR}/${room}/*.cpp" "${SOURCE_DIR}/${room}/*.c")
  foreach(f ${_files})
    file(STRINGS "${f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
      if(NOT inc MATCHES "^([A-Za-z0-9_]+)/[^/]+$")
        string(APPEND _faults "  ${rel}: \"${inc}\" names no room (write room/file)\n")
        continue()
      endif()
      set(target_room "${CMAKE_MATCH_1}")
      if(NOT target_room STREQUAL room AND NOT target_room IN_LIST FWPOST_ROOM_${room})
        list(JOIN FWPOST_ROOM_${room} "/ " _allowed)
        string(APPEND _faults "  ${rel}: includes \"${inc}\"; ${room}/ may include only "
                              "${room}/ ${_allowed}/\n")
      elseif(inc IN_LIST FWPOST_ROOM_FORBIDDEN_${room})
        string(APPEND _faults "  ${rel}: includes \"${inc}\", which ${room}/ must not use\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "Include outside the allowed rooms (cmake/CheckLayout.cmake):\n${_faults}")
endif()
