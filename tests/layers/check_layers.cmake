# The layers of src/, from the ground up:
#   common < platform < core < technical < auth < {web_view, control, pilot} < guidance
#   < engine < updates < health < backup < the composition root (the files of src/ itself:
#   main.cpp, modules.cpp, managed_states.*)
# A folder includes itself and the folders before it, nothing else: folders of one rank
# ({web_view, control, pilot}) do not include each other, and no folder includes the
# composition root. A call up the order is a hand-off (core/handoffs.h), not an include.
# Besides, the desktop's libraries are reached only through the platform layer:
#  - a file outside platform/ (main.cpp aside) includes no platform/linux header and no
#    header of GLib, GIO, GObject, GTK, GDK, WebKit, GStreamer, libsecret, libnotify,
#    AppIndicator or X11;
#  - no program file includes a platform/fake header (the fakes are for the tests).
# An include names its file from the source root (or beside itself), never by climbing out
# of its folder ("../").
# Work reaches the main thread one way: outside platform/, only core/main_thread_call.*
# calls platform::run_on_main or run_on_main_and_wait; every other file posts or waits
# through the core helpers (post_to_main_thread and the ..._on_main_thread calls).
# Every folder of src/ must have its place in the order: a folder the list below does not
# name fails the check.
# Usage: cmake -DROOT=<the src folder> -P check_layers.cmake
if(NOT DEFINED ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_layers: ROOT must name the source folder")
endif()

set(desktop_headers
  "glib.h" "glib/" "glib-object.h" "glib-unix.h" "gobject/" "gio/" "gmodule.h" "gtk/" "gdk/"
  "gdk-pixbuf/" "webkit2/" "webkit/" "JavaScriptCore/" "jsc/" "gst/" "libsecret/"
  "libnotify/" "libayatana-appindicator/" "libappindicator/" "X11/")
# The order, one rank per entry; folders of one rank are joined by "|". build_info names the
# program's generated build facts, which stand with core.
set(layer_order
  common platform "core|build_info" technical auth "web_view|control|pilot" guidance engine updates health backup)

set(rank_count 0)
foreach(rank IN LISTS layer_order)
  string(REPLACE "|" ";" folders "${rank}")
  foreach(folder IN LISTS folders)
    set(rank_of_${folder} ${rank_count})
    list(APPEND known_folders ${folder})
  endforeach()
  math(EXPR rank_count "${rank_count} + 1")
endforeach()

function(starts_with text prefix out)
  string(FIND "${text}" "${prefix}" at)
  if(at EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(violations 0)

# Every folder of src/ has its rank.
file(GLOB entries RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT entries)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${ROOT}/${entry}" AND NOT DEFINED rank_of_${entry})
    message("layer violation: folder ${entry}/ has no place in the layer order of check_layers.cmake")
    math(EXPR violations "${violations} + 1")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.hh" "${ROOT}/*.ipp"
  "${ROOT}/*.cpp" "${ROOT}/*.cc")
list(SORT files)
foreach(file IN LISTS files)
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include|run_on_main")
  starts_with("${file}" "platform/" in_platform)
  set(may_call_main FALSE)
  if(in_platform OR file MATCHES "^core/main_thread_call\\.(h|cpp)$")
    set(may_call_main TRUE)
  endif()
  starts_with("${file}" "platform/fake/" in_fakes)
  # The file's folder, or none for the composition root.
  set(own "")
  if(file MATCHES "^([^/]+)/")
    set(own "${CMAKE_MATCH_1}")
  endif()
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#")
      # A call written outside a comment.
      string(REGEX REPLACE "//.*" "" code "${line}")
      if(NOT may_call_main AND code MATCHES "(^|[^A-Za-z0-9_])(run_on_main(_and_wait)?)[ \t]*[(<]")
        message("layer violation: ${file} calls ${CMAKE_MATCH_2}: outside platform/, work reaches the main thread "
                "through core/main_thread_call.h")
        math(EXPR violations "${violations} + 1")
      endif()
      continue()
    endif()
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(written "${CMAKE_MATCH_1}")
    # "../core/x.h" names core/x.h all the same, for the rules below.
    string(REGEX REPLACE "^(\\.\\.?/)+" "" included "${written}")
    set(wrong "")
    if(written MATCHES "(^|/)\\.\\./")
      set(wrong "an include names its file from the source root, never by climbing out of its folder")
    endif()
    starts_with("${included}" "platform/fake/" hit)
    if(hit AND NOT in_fakes)
      set(wrong "only the fakes themselves and the tests include platform/fake")
    endif()

    if(NOT own STREQUAL "")
      if(included MATCHES "^([^/]+)/")
        set(target "${CMAKE_MATCH_1}")
        if(DEFINED rank_of_${target} AND NOT target STREQUAL own AND DEFINED rank_of_${own})
          if(NOT rank_of_${target} LESS rank_of_${own})
            set(wrong "${own}/ stands below ${target}/ in the layer order (a call up is a hand-off)")
          endif()
        endif()
      elseif(EXISTS "${ROOT}/${included}")
        set(wrong "only the composition root includes its own files")
      endif()
    endif()

    if(NOT in_platform AND NOT file STREQUAL "main.cpp")
      starts_with("${included}" "platform/linux/" hit)
      if(hit)
        set(wrong "only the platform layer and main.cpp include platform/linux")
      endif()
      foreach(prefix IN LISTS desktop_headers)
        starts_with("${included}" "${prefix}" hit)
        if(hit)
          set(wrong "only the platform layer includes the desktop's libraries")
        endif()
      endforeach()
    endif()
    if(wrong)
      message("layer violation: ${file} includes ${included}: ${wrong}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(violations GREATER 0)
  message(FATAL_ERROR "check_layers: ${violations} violation(s) in ${count} files under ${ROOT}")
endif()
message(STATUS "check_layers: ${count} files under ${ROOT} keep to their layers")
