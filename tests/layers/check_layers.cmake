# The layers of src/: the platform layer stands below everything and knows nothing of the
# program, and the desktop's libraries are reached only through it.
#  - a file outside platform/ (main.cpp, the composition root, aside) includes no
#    platform/linux header and no header of GTK, GDK, WebKit, libsecret, libnotify,
#    AppIndicator or X11;
#  - a file inside platform/ includes nothing of core/ or of a subsystem's folder
#    (common/ is shared by all).
# Usage: cmake -DROOT=<the src folder> -P check_layers.cmake
if(NOT DEFINED ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_layers: ROOT must name the source folder")
endif()

set(desktop_headers
  "gtk/" "gdk/" "gdk-pixbuf/" "webkit2/" "webkit/" "JavaScriptCore/" "jsc/" "libsecret/"
  "libnotify/" "libayatana-appindicator/" "libappindicator/" "X11/")
set(program_folders
  core auth engine health backup control guidance updates pilot web_view technical build_info)

function(starts_with text prefix out)
  string(FIND "${text}" "${prefix}" at)
  if(at EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.cpp" "${ROOT}/*.cc")
list(SORT files)
set(violations 0)
foreach(file IN LISTS files)
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  starts_with("${file}" "platform/" in_platform)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    # "../core/x.h" names core/x.h all the same.
    string(REGEX REPLACE "^(\\.\\.?/)+" "" included "${CMAKE_MATCH_1}")
    set(wrong "")
    if(in_platform)
      foreach(folder IN LISTS program_folders)
        starts_with("${included}" "${folder}/" hit)
        if(hit)
          set(wrong "the platform layer includes the program's ${folder}/")
        endif()
      endforeach()
    elseif(NOT file STREQUAL "main.cpp")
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
