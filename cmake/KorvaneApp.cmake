# The Roboto Mono fonts (fetched from npm by scripts/setup.sh into
# resources/fonts/node_modules) and the standalone application Korvane.

set(korvane_font_folder "${PROJECT_SOURCE_DIR}/resources/fonts/node_modules/@expo-google-fonts/roboto-mono")
set(korvane_font_files
    "${korvane_font_folder}/400Regular/RobotoMono_400Regular.ttf"
    "${korvane_font_folder}/300Light/RobotoMono_300Light.ttf")
foreach(font IN LISTS korvane_font_files)
    if(NOT EXISTS "${font}")
        message(FATAL_ERROR "${font} is missing: run scripts/setup.sh")
    endif()
endforeach()
juce_add_binary_data(korvane_fonts
    HEADER_NAME KorvaneFonts.h
    NAMESPACE FontData
    SOURCES ${korvane_font_files})
set_target_properties(korvane_fonts PROPERTIES POSITION_INDEPENDENT_CODE TRUE)
target_link_libraries(korvane_shared PUBLIC korvane_fonts)

# The shell's holder, window and application object live in the application's
# library, so tests reach them; the factory the program entry calls is the
# executable's own.
file(GLOB korvane_standalone_sources CONFIGURE_DEPENDS source/standalone/*.cpp)
list(REMOVE_ITEM korvane_standalone_sources "${PROJECT_SOURCE_DIR}/source/standalone/korvane_StandaloneEntry.cpp")
target_sources(korvane PRIVATE ${korvane_standalone_sources})

# JUCE's standalone wrapper around our own application object. The JUCE modules
# come compiled from korvane_juce, so the shared-code target links no module.
juce_add_plugin(KorvaneApp
    PRODUCT_NAME Korvane
    COMPANY_NAME Korvane
    VERSION ${PROJECT_VERSION}
    FORMATS Standalone
    PLUGIN_MANUFACTURER_CODE Krvn
    PLUGIN_CODE Krva
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT TRUE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS TRUE)
target_sources(KorvaneApp PRIVATE source/standalone/korvane_StandaloneEntry.cpp)
target_link_libraries(KorvaneApp PUBLIC korvane)
target_compile_definitions(KorvaneApp PUBLIC JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP=1)

# The program is build/bin/Korvane.
add_custom_command(TARGET KorvaneApp_Standalone POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/bin"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:KorvaneApp_Standalone>" "${PROJECT_BINARY_DIR}/bin/Korvane"
    VERBATIM)
