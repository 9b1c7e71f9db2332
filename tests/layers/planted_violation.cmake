# The layer check on a small copy of the real tree: the copy passes as it stands, every
# planted violation (of the platform rule or of the order, in any folder) makes it fail and
# is named, a folder the order does not know fails it, and allowed includes stay allowed.
# Usage: cmake -DSOURCE=<src> -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P planted_violation.cmake
foreach(variable SOURCE CHECK WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "planted_violation: ${variable} is not set")
  endif()
endforeach()

string(RANDOM LENGTH 10 tag)
set(tree "${WORK}/layers-planted-${tag}/src")
foreach(kept main.cpp modules.h core/app.h platform/main_thread.h platform/web_view.h
             platform/linux/glib_main_thread.h platform/linux/glib_main_thread.cpp)
  configure_file("${SOURCE}/${kept}" "${tree}/${kept}" COPYONLY)
endforeach()

set(failures 0)
function(check expect_failure label)
  set(named "layer violation: ${label} includes")
  if(ARGC GREATER 2)
    set(named "${ARGV2}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  if(expect_failure AND result EQUAL 0)
    message("FAILED: ${label} was not reported")
    math(EXPR failures "${failures} + 1")
  elseif(expect_failure AND NOT output MATCHES "${named}")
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
# GLib, GIO, GObject and GStreamer outside the platform layer, a fake from program code,
# and a path that climbs out of its folder, in files of their own.
list(APPEND plant_files
  core/glib.cpp engine/gio.cpp health/gobject.h control/gst.cpp auth/fake.cpp planted_root.cpp
  platform/linux/fake.cpp control/climb.cpp core/climb.h technical/impl.ipp backup/impl.hh)
list(APPEND plant_lines
  "#include <glib.h>"
  "#include <gio/gio.h>"
  "#include <glib-object.h>"
  "#include <gst/gst.h>"
  "#include \"platform/fake/fake_main_thread.h\""
  "#include \"platform/fake/fake_main_thread.h\""
  "#include \"platform/fake/fake_main_thread.h\""
  "#include \"../technical/disks.h\""
  "#include \"../core/app.h\""
  "#include \"health/health_state.h\""
  "#include \"modules.h\"")
# Against the order: a folder includes one above it, a folder of its own rank, or the
# composition root; once in every folder.
list(APPEND plant_files
  common/order.cpp platform/order.h platform/linux/order.cpp core/order.cpp core/order.h technical/order.cpp
  auth/order.cpp auth/order.h web_view/order.cpp control/order.cpp control/order.h pilot/order.h
  guidance/order.cpp engine/order.cpp updates/order.cpp health/order.cpp backup/order.cpp core/root.cpp)
list(APPEND plant_lines
  "#include \"platform/web_view.h\""
  "#include \"technical/disks.h\""
  "#include \"backup/backup_run.h\""
  "#include \"auth/auth_state.h\""
  "#include \"health/health_state.h\""
  "#include \"auth/session.h\""
  "#include \"web_view/web_view_state.h\""
  "#include \"../engine/enrollment.h\""
  "#include \"control/control_state.h\""
  "#include \"guidance/guidance_overlay.h\""
  "#include \"pilot/pilot_state.h\""
  "#include \"web_view/bounds.h\""
  "#include \"engine/remote_runtime_state.h\""
  "#include \"health/health_state.h\""
  "#include \"health/preferences.h\""
  "#include \"backup/backup_settings.h\""
  "#include \"modules.h\""
  "#include \"modules.h\"")
foreach(file line IN ZIP_LISTS plant_files plant_lines)
  file(WRITE "${tree}/${file}" "${line}\n")
  check(TRUE "${file}")
  file(REMOVE "${tree}/${file}")
endforeach()

# A bare post or wait for the main thread outside platform/ and core/main_thread_call.*.
set(call_files auth/posts.cpp health/waits.h core/main_window.cpp web_view/posts.cpp)
# (No semicolon in a line: it would split the list.)
set(call_lines
  "  (void)platform::run_on_main(*main, [] {})"
  "auto value = platform::run_on_main_and_wait(main, limit, [] { return 1 })"
  "void f(platform::MainThread& main) { run_on_main (main, [] {}) }"
  "  run_on_main_and_wait<int>(*main, 1s, make) // waits")
foreach(file line IN ZIP_LISTS call_files call_lines)
  file(WRITE "${tree}/${file}" "${line}\n")
  check(TRUE "${file}" "layer violation: ${file} calls run_on_main")
  file(REMOVE "${tree}/${file}")
endforeach()

# A folder the order does not know fails the check, whatever it includes.
file(WRITE "${tree}/newcomer/planted.cpp" "#include \"core/app.h\"\n")
check(TRUE "newcomer" "layer violation: folder newcomer/ has no place in the layer order")
file(REMOVE_RECURSE "${tree}/newcomer")

# What the layers allow, all at once.
file(WRITE "${tree}/platform/linux/allowed.cpp"
  "#include <gtk/gtk.h>\n#include \"platform/web_view.h\"\n#include \"common/json.h\"\n")
file(WRITE "${tree}/core/allowed.cpp" "#include \"platform/web_view.h\"\n#include \"common/json.h\"\n")
file(WRITE "${tree}/platform/fake/allowed.cpp" "#include \"platform/fake/fake_main_thread.h\"\n#include <glib.h>\n")
file(WRITE "${tree}/auth/allowed.cpp"
  "#include \"core/app.h\"\n#include \"platform/main_thread.h\"\n// not platform::run_on_main(main, task)\n"
  "bool queue_on_main_thread(const App& app);\nint my_run_on_main(int);\n")
file(WRITE "${tree}/core/main_thread_call.cpp" "  (void)platform::run_on_main(*main, std::move(call));\n")
file(WRITE "${tree}/platform/linux/allowed_call.cpp" "  run_on_main_and_wait(main, limit, ask);\n")
# Each folder includes itself and the one just below it; the root includes any folder.
set(allowed_files
  common/allowed.cpp platform/allowed.cpp technical/allowed.cpp web_view/allowed.cpp control/allowed.cpp
  pilot/allowed.cpp guidance/allowed.cpp engine/allowed.cpp updates/allowed.cpp health/allowed.cpp
  backup/allowed.cpp allowed.cpp)
set(allowed_lines
  "#include \"common/json.h\""
  "#include \"common/json.h\"\n#include \"platform/paths.h\""
  "#include \"core/app.h\"\n#include \"technical/disks.h\""
  "#include \"auth/session.h\"\n#include \"web_view/bounds.h\""
  "#include \"auth/session.h\"\n#include \"technical/disks.h\""
  "#include \"auth/session.h\""
  "#include \"control/control_state.h\"\n#include \"web_view/bounds.h\"\n#include \"pilot/pilot_state.h\""
  "#include \"guidance/guidance_overlay.h\""
  "#include \"engine/enrollment.h\""
  "#include \"updates/update_state.h\""
  "#include \"health/health_state.h\""
  "#include \"backup/backup_run.h\"\n#include \"modules.h\"")
foreach(file line IN ZIP_LISTS allowed_files allowed_lines)
  file(WRITE "${tree}/${file}" "${line}\n")
endforeach()
check(FALSE "the tree with allowed includes")

file(REMOVE_RECURSE "${WORK}/layers-planted-${tag}")
if(failures GREATER 0)
  message(FATAL_ERROR "planted_violation: ${failures} case(s) went wrong")
endif()
message(STATUS "planted_violation: every planted violation was caught")
