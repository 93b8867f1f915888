# Everything Korvane links, found once for every target.

find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# Debian's JUCE leaves out its bundled FLAC, Ogg Vorbis, PNG, JPEG and zlib code
# and links none of the system libraries, so they are linked here.
pkg_check_modules(KORVANE_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg libpng libjpeg zlib)

# V8 from Debian's libnode: installed in the system, or unpacked into .deps/libnode.
find_path(KORVANE_V8_INCLUDE_DIR v8.h
    PATHS "${PROJECT_SOURCE_DIR}/.deps/libnode/usr/include/node" /usr/include/node
    NO_DEFAULT_PATH)
find_library(KORVANE_V8_LIBRARY NAMES libnode.so.108 node
    PATHS "${PROJECT_SOURCE_DIR}/.deps/libnode/usr/lib/x86_64-linux-gnu" /usr/lib/x86_64-linux-gnu
    NO_DEFAULT_PATH)
if(NOT KORVANE_V8_INCLUDE_DIR OR NOT KORVANE_V8_LIBRARY)
    message(FATAL_ERROR "V8 (libnode 108) not found: run scripts/setup.sh")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/KorvaneV8Version.cmake)
korvane_check_v8_version("${KORVANE_V8_INCLUDE_DIR}" "${KORVANE_V8_LIBRARY}")
add_library(korvane_v8 SHARED IMPORTED GLOBAL)
set_target_properties(korvane_v8 PROPERTIES
    IMPORTED_LOCATION "${KORVANE_V8_LIBRARY}"
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES "${KORVANE_V8_INCLUDE_DIR}")
# The library's folder goes into the run path of everything that links it
# (CMake adds imported shared locations to the build tree's RPATH).
add_library(korvane::v8 ALIAS korvane_v8)

# The JUCE modules, compiled once into one static library every target links.
add_library(korvane_juce STATIC)
target_link_libraries(korvane_juce
    PRIVATE
        juce::juce_analytics
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_core
        juce::juce_data_structures
        juce::juce_events
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_osc
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::KORVANE_CODECS
        Threads::Threads
        ${CMAKE_DL_LIBS})
target_compile_definitions(korvane_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=1
        JUCE_JACK=1
        JUCE_ALSA=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_MODAL_LOOPS_PERMITTED=1
    INTERFACE
        $<TARGET_PROPERTY:korvane_juce,COMPILE_DEFINITIONS>)
target_include_directories(korvane_juce
    INTERFACE $<TARGET_PROPERTY:korvane_juce,INCLUDE_DIRECTORIES>)
set_target_properties(korvane_juce PROPERTIES POSITION_INDEPENDENT_CODE TRUE)

# The JACK and ALSA MIDI clients carry the program's name (JUCE's default is
# "JUCEJack"), so patchbays show Korvane:out_1 and so on. Only the devices
# module reads these, so only it is compiled with them.
get_target_property(korvane_juce_module_path juce::juce_audio_devices INTERFACE_JUCE_MODULE_PATH)
set_source_files_properties("${korvane_juce_module_path}/juce_audio_devices/juce_audio_devices.cpp"
    TARGET_DIRECTORY korvane_juce
    PROPERTIES COMPILE_DEFINITIONS "JUCE_JACK_CLIENT_NAME=\"Korvane\";JUCE_ALSA_MIDI_NAME=\"Korvane\"")

# JUCE's FLAC reader shifts negative samples left, which is well defined in
# practice; the undefined-behaviour checks leave that one check out for JUCE.
if(KORVANE_SANITIZE STREQUAL "address")
    target_compile_options(korvane_juce PRIVATE -fno-sanitize=shift-base)
endif()

# Parsing the JUCE headers was about half of each translation unit's compile
# time. korvane_shared precompiles them, and every other target reuses that one
# header: one for each target took some 350 MB apiece. The header is made
# position-independent for the plug-in, and the compiler takes it only into
# units compiled the same way, so programs that use it are compiled so too.
function(korvane_precompile_juce target)
    target_precompile_headers(${target} REUSE_FROM korvane_shared)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        target_compile_options(${target} PRIVATE -fPIC)
    endif()
endfunction()
