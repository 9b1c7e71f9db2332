# cmake -DWEB=<web folder> -DNPM=<npm> -P web_bundle.cmake: builds web/dist with npm unless
# it is newer than every source of the page. Each build folder runs this step; the bundle
# is one folder for all of them, so the second build finds it made and skips npm.
set(inputs index.html package.json package-lock.json vite.config.ts tsconfig.json src scripts)
list(TRANSFORM inputs PREPEND ${WEB}/)
# Folders too: a removed file shows only in its folder's time.
file(GLOB_RECURSE tree LIST_DIRECTORIES true ${WEB}/src/* ${WEB}/scripts/*)
list(APPEND inputs ${tree})

set(built ${WEB}/dist/index.html)
set(stale FALSE)
if(NOT EXISTS ${built})
  set(stale TRUE)
endif()
foreach(input IN LISTS inputs)
  if(stale)
    break()
  endif()
  # Equal times count as stale: the bundle may then predate the change.
  if(EXISTS ${input} AND ${input} IS_NEWER_THAN ${built})
    set(stale TRUE)
  endif()
endforeach()
if(NOT stale)
  return()
endif()
execute_process(COMMAND ${NPM} --prefix ${WEB} run build --silent WORKING_DIRECTORY ${WEB} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm run build failed (${status})")
endif()
