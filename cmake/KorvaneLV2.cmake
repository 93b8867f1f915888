# The LV2 plug-in: a MIDI effect without audio buses, built from the plug-in
# build of the processor (korvane_plugin). The bundle ends up in
# build/lv2/Korvane.lv2.

set(KORVANE_LV2_URI "https://korvane.org/lv2/korvane")
set(KORVANE_LV2_DIR "${PROJECT_BINARY_DIR}/lv2")

# JUCE writes the bundle's turtle files by loading the plug-in into a helper
# program after linking. Ours is JUCE's own program with a private home
# folder, so that building never reads or writes the user's settings.
if(NOT TARGET juce_lv2_helper)
    get_target_property(korvane_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
    add_executable(juce_lv2_helper
        "${korvane_juce_modules}/juce_audio_plugin_client/LV2/juce_LV2TurtleDumpProgram.cpp"
        "${PROJECT_SOURCE_DIR}/tools/lv2-helper/korvane_PrivateHome.cpp")
    target_compile_features(juce_lv2_helper PRIVATE cxx_std_17)
    target_link_libraries(juce_lv2_helper PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
endif()

juce_add_plugin(KorvaneLV2
    PRODUCT_NAME "Korvane"
    PLUGIN_NAME "Korvane"
    COMPANY_NAME "Korvane"
    COMPANY_WEBSITE "https://korvane.org"
    DESCRIPTION "Music programming in JavaScript"
    VERSION "${PROJECT_VERSION}"
    PLUGIN_MANUFACTURER_CODE Krvn
    PLUGIN_CODE Krvn
    FORMATS LV2
    LV2URI "${KORVANE_LV2_URI}"
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT TRUE
    IS_MIDI_EFFECT TRUE
    EDITOR_WANTS_KEYBOARD_FOCUS TRUE
    COPY_PLUGIN_AFTER_BUILD FALSE)

# The helper's Turtle is mended before the bundle is copied (see the script);
# a change to the script links the plug-in again, which writes and mends anew.
set(korvane_lv2_turtle_script "${PROJECT_SOURCE_DIR}/cmake/KorvaneLV2Turtle.cmake")
add_custom_command(TARGET KorvaneLV2_LV2 POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-Dbundle=$<TARGET_FILE_DIR:KorvaneLV2_LV2>" -P "${korvane_lv2_turtle_script}"
    VERBATIM)
set_property(TARGET KorvaneLV2_LV2 APPEND PROPERTY LINK_DEPENDS "${korvane_lv2_turtle_script}")

# The bundle is copied into the build folder, never into the user's ~/.lv2.
set_target_properties(KorvaneLV2_LV2 PROPERTIES JUCE_PLUGIN_COPY_DIR "${KORVANE_LV2_DIR}")
juce_enable_copy_plugin_step(KorvaneLV2)

# The script editor travels inside the bundle, where the plug-in looks for it
# from its own library: the korvane-webview helper beside the library and the
# page in the bundle's Resources folder.
set(korvane_lv2_bundle "${KORVANE_LV2_DIR}/Korvane.lv2")
add_custom_command(
    OUTPUT "${korvane_lv2_bundle}/.codeeditor"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:korvane-webview>" "${korvane_lv2_bundle}/"
    COMMAND ${CMAKE_COMMAND} -E remove_directory "${korvane_lv2_bundle}/Resources/monaco-editor-release"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${korvane_page_folder}" "${korvane_lv2_bundle}/Resources/monaco-editor-release"
    COMMAND ${CMAKE_COMMAND} -E remove "${korvane_lv2_bundle}/Resources/monaco-editor-release/.copied"
    COMMAND ${CMAKE_COMMAND} -E touch "${korvane_lv2_bundle}/.codeeditor"
    DEPENDS korvane-webview "${korvane_page_folder}/.copied"
    COMMENT "Copying the script editor into the LV2 bundle"
    VERBATIM)
add_custom_target(KorvaneLV2_CodeEditor ALL DEPENDS "${korvane_lv2_bundle}/.codeeditor")
add_dependencies(KorvaneLV2_CodeEditor KorvaneLV2_LV2 korvane-codeeditor-page)

# Debian's JUCE does not carry the URI through to the wrapper by itself.
target_compile_definitions(KorvaneLV2 PUBLIC JucePlugin_LV2URI="${KORVANE_LV2_URI}")
target_link_libraries(KorvaneLV2 PRIVATE korvane_plugin)

# Hosts reach the plug-in through our entry point, which puts a check in front
# of the wrapper's state interface: the wrapper's own is renamed.
get_target_property(korvane_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set_source_files_properties("${korvane_juce_modules}/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp"
    TARGET_DIRECTORY KorvaneLV2_LV2
    PROPERTIES COMPILE_DEFINITIONS "lv2_descriptor=juce_lv2_descriptor")
target_sources(KorvaneLV2_LV2 PRIVATE "${PROJECT_SOURCE_DIR}/source/core/korvane_LV2StateGuard.cpp")
target_include_directories(KorvaneLV2_LV2 PRIVATE "${PROJECT_SOURCE_DIR}/source")
# The wrapper's message thread is ours (source/core/korvane_PluginMessageThread.h):
# it sleeps until there is work, where JUCE's wakes every millisecond.
target_include_directories(KorvaneLV2_LV2 BEFORE PRIVATE "${PROJECT_SOURCE_DIR}/source/core/lv2")

# Once loaded the plug-in stays loaded: libnode's V8 can be initialised only once
# in a process, and a host that unloads and loads the plug-in again would do it
# twice. Our static libraries' symbols stay inside the plug-in.
target_link_options(KorvaneLV2_LV2 PRIVATE -Wl,-z,nodelete -Wl,--exclude-libs,ALL)

# jalv hands the plug-in its atom buffers on 4-byte boundaries, and JUCE's
# wrapper reads the events in place; on this platform that is harmless, so the
# undefined-behaviour checks leave alignment out for the wrapper's own sources.
if(KORVANE_SANITIZE STREQUAL "address")
    target_compile_options(KorvaneLV2_LV2 PRIVATE -fno-sanitize=alignment)
endif()

# The tests' LV2 host, on lilv. It loads the plug-in as any host would, so it
# links nothing of Korvane.
if(KORVANE_BUILD_TESTS)
    pkg_check_modules(KORVANE_LILV REQUIRED IMPORTED_TARGET lilv-0)
    add_executable(korvane-lv2-host tests/support/lv2host/korvane_LV2TestHost.cpp)
    target_link_libraries(korvane-lv2-host PRIVATE PkgConfig::KORVANE_LILV)
    # The host carries the realtime sanitizer; the plug-in's weak references to
    # it resolve against the host when it loads the module.
    korvane_link_realtime_sanitizer(korvane-lv2-host)

    # The JACK transport's timebase master, keyboard and listener for jalv.
    pkg_check_modules(KORVANE_JACK REQUIRED IMPORTED_TARGET jack)
    add_executable(korvane-jack-transport tests/support/jackhost/korvane_JackTransportMaster.cpp)
    target_link_libraries(korvane-jack-transport PRIVATE PkgConfig::KORVANE_JACK)

    if(TARGET korvane-tests-lv2)
        add_dependencies(korvane-tests-lv2 korvane-lv2-host korvane-jack-transport KorvaneLV2_LV2 KorvaneLV2_CodeEditor)
        target_compile_definitions(korvane-tests-lv2 PRIVATE
            KORVANE_LV2_HOST="$<TARGET_FILE:korvane-lv2-host>"
            KORVANE_JACK_TRANSPORT="$<TARGET_FILE:korvane-jack-transport>"
            KORVANE_LV2_PATH="${KORVANE_LV2_DIR}"
            KORVANE_LV2_URI="${KORVANE_LV2_URI}")
    endif()
endif()
