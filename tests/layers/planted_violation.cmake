# The layer check on a small copy of the real tree: the copy passes as it stands, every
# planted violation makes it fail and is named, and allowed includes stay allowed.
# Usage: cmake -DSOURCE=<src> -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P planted_violation.cmake
foreach(variable SOURCE CHECK WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "planted_violation: ${variable} is not set")
  endif()
endforeach()

string(RANDOM LENGTH 10 tag)
set(tree "${WORK}/layers-planted-${tag}/src")
foreach(kept main.cpp core/app.h platform/main_thread.h platform/web_view.h
             platform/linux/glib_main_thread.h platform/linux/glib_main_thread.cpp)
  configure_file("${SOURCE}/${kept}" "${tree}/${kept}" COPYONLY)
endforeach()

set(failures 0)
function(check expect_failure label)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  if(expect_failure AND result EQUAL 0)
    message("FAILED: ${label} was not reported")
    math(EXPR failures "${failures} + 1")
  elseif(expect_failure AND NOT output MATCHES "layer violation: ${label} includes")
    message("FAILED: ${label} failed the check without being named:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT expect_failure AND NOT result EQUAL 0)
    message("FAILED: ${label} should pass:\n${output}")
    math(EXPR failures "${failures} + 1")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

check(FALSE "the copied tree")

# Each planted include on its own, in a file of its own.
set(plant_files
  core/planted.cpp health/planted.h web_view/planted.cpp engine/planted.cpp core/planted.h
  control/planted.cpp guidance/planted.cpp technical/planted.cpp platform/planted.h
  platform/linux/planted.cpp platform/fake/planted.cpp platform/linux/webview/planted.cpp)
set(plant_lines
  "#include \"platform/linux/glib_main_thread.h\""
  "#include <gtk/gtk.h>"
  "  #  include <webkit2/webkit2.h>"
  "#include <libsecret/secret.h>"
  "#include <libnotify/notify.h>"
  "#include <libayatana-appindicator/app-indicator.h>"
  "#include <X11/Xlib.h>"
  "#include <gdk/gdk.h>"
  "#include \"core/app.h\""
  "#include \"health/health_state.h\""
  "#include \"../core/app.h\""
  "#include \"build_info/build_info.h\"")
foreach(file line IN ZIP_LISTS plant_files plant_lines)
  file(WRITE "${tree}/${file}" "${line}\n")
  check(TRUE "${file}")
  file(REMOVE "${tree}/${file}")
endforeach()

# What the layers allow, all at once.
file(WRITE "${tree}/platform/linux/allowed.cpp"
  "#include <gtk/gtk.h>\n#include \"platform/web_view.h\"\n#include \"common/json.h\"\n")
file(WRITE "${tree}/core/allowed.cpp" "#include \"platform/web_view.h\"\n#include \"common/json.h\"\n")
file(WRITE "${tree}/auth/allowed.cpp" "#include \"core/app.h\"\n#include \"platform/main_thread.h\"\n")
check(FALSE "the tree with allowed includes")

file(REMOVE_RECURSE "${WORK}/layers-planted-${tag}")
if(failures GREATER 0)
  message(FATAL_ERROR "planted_violation: ${failures} case(s) went wrong")
endif()
message(STATUS "planted_violation: every planted violation was caught")
