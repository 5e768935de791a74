# taskhist view: the page writer and the page's own files, embedded into
# taskhist_objects when it is built (embed.cmake). Included by
# tools/CMakeLists.txt once taskhist_objects exists.
set(th_view_dir ${CMAKE_CURRENT_LIST_DIR})
# "|" between the files: a list's ";" would split the argument.
set(th_view_assets
    "page_html=${th_view_dir}/page.html|page_css=${th_view_dir}/page.css|page_js=${th_view_dir}/page.js")
set(th_view_generated ${CMAKE_CURRENT_BINARY_DIR}/view_assets.cpp)
add_custom_command(OUTPUT ${th_view_generated}
  COMMAND ${CMAKE_COMMAND} -DOUT=${th_view_generated} -DHEADER=${th_view_dir}/view_assets.h
          "-DASSETS=${th_view_assets}" -P ${th_view_dir}/embed.cmake
  DEPENDS ${th_view_dir}/embed.cmake ${th_view_dir}/page.html ${th_view_dir}/page.css
          ${th_view_dir}/page.js
  COMMENT "Embedding the page of taskhist view" VERBATIM)
target_sources(taskhist_objects PRIVATE ${th_view_dir}/page.cpp ${th_view_generated})
