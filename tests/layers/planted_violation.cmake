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

# file | the include it plants
set(plants
  "core/planted.cpp" "#include \"platform/linux/glib_main_thread.h\""
  "health/planted.h" "#include <gtk/gtk.h>"
  "web_view/planted.cpp" "  #  include <webkit2/webkit2.h>"
  "engine/planted.cpp" "#include <libsecret/secret.h>"
  "core/planted.h" "#include <libnotify/notify.h>"
  "control/planted.cpp" "#include <libayatana-appindicator/app-indicator.h>"
  "guidance/planted.cpp" "#include <X11/Xlib.h>"
  "technical/planted.cpp" "#include <gdk/gdk.h>"
  "platform/planted.h" "#include \"core/app.h\""
  "platform/linux/planted.cpp" "#include \"health/health_state.h\""
  "platform/fake/planted.cpp" "#include \"../core/app.h\""
  "platform/linux/webview/planted.cpp" "#include \"build_info/build_info.h\"")
list(LENGTH plants length)
math(EXPR last "${length} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR next "${index} + 1")
  list(GET plants ${index} file)
  list(GET plants ${next} line)
  file(WRITE "${tree}/${file}" "${line}\n")
  check(TRUE "${file}")
  file(REMOVE "${tree}/${file}")
endforeach()

# What the layers allow.
set(allowed
  "platform/linux/allowed.cpp" "#include <gtk/gtk.h>\n#include \"platform/web_view.h\"\n#include \"common/json.h\""
  "core/allowed.cpp" "#include \"platform/web_view.h\"\n#include \"common/json.h\"\n#include <glib-object-free.h>"
  "auth/allowed.cpp" "#include \"core/app.h\"\n#include \"platform/main_thread.h\"")
list(LENGTH allowed length)
math(EXPR last "${length} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR next "${index} + 1")
  list(GET allowed ${index} file)
  list(GET allowed ${next} text)
  file(WRITE "${tree}/${file}" "${text}\n")
endforeach()
check(FALSE "the tree with allowed includes")

file(REMOVE_RECURSE "${WORK}/layers-planted-${tag}")
if(failures GREATER 0)
  message(FATAL_ERROR "planted_violation: ${failures} case(s) went wrong")
endif()
message(STATUS "planted_violation: every planted violation was caught")
