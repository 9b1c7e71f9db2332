# The embedded page: `npm --prefix web run build` makes web/dist whenever the page's
# sources or its lock file change (once for all build folders: cmake/web_bundle.cmake),
# then velmo_embed_assets turns web/dist into the asset table. Without the page
# (VELMO_WITH_WEB off, or no web/package.json) the table holds a tiny built-in placeholder
# page, so C++-only builds (the sanitizer build) still link.

add_executable(velmo_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
target_link_libraries(velmo_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::GDKPIXBUF OpenSSL::Crypto)

set(VELMO_ASSETS_SOURCE ${VELMO_GENERATED_DIR}/embedded_assets.cpp)
set(VELMO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

# velmo_embed_web_assets(): the rules that make the table. Called in the folder of the
# library that compiles it, since a custom command's output belongs to its folder.
function(velmo_embed_web_assets)
  if(VELMO_WITH_WEB AND EXISTS ${VELMO_WEB_DIR}/package.json)
    find_program(VELMO_NPM npm REQUIRED)
    file(GLOB_RECURSE velmo_web_inputs CONFIGURE_DEPENDS
      ${VELMO_WEB_DIR}/src/*
      ${VELMO_WEB_DIR}/scripts/*)
    foreach(extra index.html package.json package-lock.json vite.config.ts tsconfig.json)
      if(EXISTS ${VELMO_WEB_DIR}/${extra})
        list(APPEND velmo_web_inputs ${VELMO_WEB_DIR}/${extra})
      endif()
    endforeach()
    set(velmo_web_stamp ${CMAKE_BINARY_DIR}/web-dist.stamp)
    add_custom_command(OUTPUT ${velmo_web_stamp}
      COMMAND ${CMAKE_COMMAND} -DWEB=${VELMO_WEB_DIR} -DNPM=${VELMO_NPM} -P ${CMAKE_SOURCE_DIR}/cmake/web_bundle.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${velmo_web_stamp}
      DEPENDS ${velmo_web_inputs} ${CMAKE_SOURCE_DIR}/cmake/web_bundle.cmake
      WORKING_DIRECTORY ${VELMO_WEB_DIR}
      COMMENT "Building the page unless web/dist is current (npm run build)" VERBATIM)
    add_custom_command(OUTPUT ${VELMO_ASSETS_SOURCE}
      COMMAND velmo_embed_assets ${VELMO_ASSETS_SOURCE} ${VELMO_WEB_DIR}/dist
      DEPENDS velmo_embed_assets ${velmo_web_stamp}
      COMMENT "Embedding the page's assets" VERBATIM)
  else()
    add_custom_command(OUTPUT ${VELMO_ASSETS_SOURCE}
      COMMAND velmo_embed_assets ${VELMO_ASSETS_SOURCE} --placeholder
      DEPENDS velmo_embed_assets
      COMMENT "Embedding the placeholder page" VERBATIM)
  endif()
endfunction()

list(APPEND VELMO_EXTRA_GENERATED_SOURCES ${VELMO_ASSETS_SOURCE})
