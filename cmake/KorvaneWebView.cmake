# The code editor: the korvane-webview helper (a GTK plug holding a WebKit view,
# its own program beside Korvane) and the page it shows, copied into
# Resources/monaco-editor-release beside the folder of the programs.

pkg_check_modules(KORVANE_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.0 x11)

add_executable(korvane-webview source/editor/webview/korvane_WebViewHelper.cpp)
target_include_directories(korvane-webview PRIVATE source)
target_link_libraries(korvane-webview PRIVATE PkgConfig::KORVANE_WEBKIT)
target_compile_options(korvane-webview PRIVATE -Wall -Wextra -Wno-unused-parameter)
# GTK and WebKit keep much alive until exit on purpose; the helper is left out
# of the sanitizer builds, which would report that as leaks in every test.
if(KORVANE_SANITIZE AND NOT KORVANE_SANITIZE STREQUAL "realtime")
    target_compile_options(korvane-webview PRIVATE -fno-sanitize=all)
    target_link_options(korvane-webview PRIVATE -fno-sanitize=all)
endif()

set(korvane_page_source "${PROJECT_SOURCE_DIR}/resources/codeeditor")
set(korvane_page_folder "${PROJECT_BINARY_DIR}/Resources/monaco-editor-release")
set(korvane_monaco "${korvane_page_source}/node_modules/monaco-editor/min/vs")

if(NOT EXISTS "${korvane_monaco}/loader.js")
    message(WARNING "The code editor is not fetched (${korvane_monaco}): run scripts/setup.sh")
endif()

add_custom_command(
    OUTPUT "${korvane_page_folder}/.copied"
    COMMAND ${CMAKE_COMMAND} -E remove_directory "${korvane_page_folder}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${korvane_page_folder}"
    COMMAND ${CMAKE_COMMAND} -E copy "${korvane_page_source}/index.html" "${korvane_page_source}/korvane-editor.js" "${korvane_page_folder}"
    COMMAND ${CMAKE_COMMAND} -E copy "${korvane_script_api_dir}/korvane.d.ts" "${korvane_script_api_dir}/korvane-api.js" "${korvane_page_folder}"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${korvane_monaco}" "${korvane_page_folder}/vs"
    COMMAND ${CMAKE_COMMAND} -E touch "${korvane_page_folder}/.copied"
    DEPENDS "${korvane_page_source}/index.html" "${korvane_page_source}/korvane-editor.js"
            "${korvane_page_source}/package-lock.json"
            "${korvane_script_api_dir}/korvane.d.ts" "${korvane_script_api_dir}/korvane-api.js"
    COMMENT "Copying the code editor page"
    VERBATIM)
add_custom_target(korvane-codeeditor-page ALL DEPENDS "${korvane_page_folder}/.copied")
add_dependencies(korvane-codeeditor-page korvane-script-api)
add_dependencies(korvane-webview korvane-codeeditor-page)
add_dependencies(korvane korvane-webview)
add_dependencies(korvane_plugin korvane-webview)
