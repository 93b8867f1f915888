# The V8 headers Korvane compiles against must be those of the V8 inside the
# libnode it links: classes and inline code of another version give a program
# that builds and then fails or crashes at run time. The headers' version is
# read from v8-version.h; the library's is asked from the library itself.

set(KORVANE_V8_PROBE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/korvane_V8LibraryVersion.cpp")

function(korvane_check_v8_version include_dir library)
    set(header "${include_dir}/v8-version.h")
    if(NOT EXISTS "${header}")
        message(FATAL_ERROR "V8 headers in ${include_dir} have no v8-version.h: run scripts/setup.sh")
    endif()

    file(STRINGS "${header}" defines REGEX "^#define V8_(MAJOR_VERSION|MINOR_VERSION|BUILD_NUMBER|PATCH_LEVEL) +[0-9]+")
    foreach(part MAJOR_VERSION MINOR_VERSION BUILD_NUMBER PATCH_LEVEL)
        string(REGEX MATCH "#define V8_${part} +([0-9]+)" found "${defines}")
        if(NOT found)
            message(FATAL_ERROR "${header} does not say V8_${part}")
        endif()
        set(${part} "${CMAKE_MATCH_1}")
    endforeach()
    set(headers_version "${MAJOR_VERSION}.${MINOR_VERSION}.${BUILD_NUMBER}.${PATCH_LEVEL}")

    # The library is asked once per library and header file as they are now.
    file(TIMESTAMP "${library}" library_time "%s" UTC)
    file(TIMESTAMP "${header}" header_time "%s" UTC)
    set(key "${library}@${library_time};${header}@${header_time}")
    if(NOT KORVANE_V8_CHECKED STREQUAL key)
        get_filename_component(library_dir "${library}" DIRECTORY)
        try_run(run_result compile_result
            "${CMAKE_BINARY_DIR}/korvane-v8-version"
            "${KORVANE_V8_PROBE_SOURCE}"
            LINK_LIBRARIES "${library}"
            LINK_OPTIONS "-Wl,-rpath,${library_dir}"
            COMPILE_OUTPUT_VARIABLE compile_output
            RUN_OUTPUT_VARIABLE library_version)
        if(NOT compile_result)
            message(FATAL_ERROR "Cannot link against ${library} to read its V8 version:\n${compile_output}")
        endif()
        if(NOT run_result EQUAL 0)
            message(FATAL_ERROR "Cannot load ${library} to read its V8 version (${run_result}): ${library_version}")
        endif()
        string(STRIP "${library_version}" library_version)
        set(KORVANE_V8_LIBRARY_VERSION "${library_version}" CACHE INTERNAL "")
    endif()

    # A V8 version leaves out a patch level of 0; an embedder adds a suffix (-node.36).
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.([0-9]+))?" found "${KORVANE_V8_LIBRARY_VERSION}")
    if(NOT found)
        unset(KORVANE_V8_CHECKED CACHE)
        message(FATAL_ERROR "${library} gives no V8 version Korvane can read: \"${KORVANE_V8_LIBRARY_VERSION}\"")
    endif()
    set(library_patch "${CMAKE_MATCH_5}")
    if(library_patch STREQUAL "")
        set(library_patch 0)
    endif()
    set(library_numbers "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${library_patch}")

    if(NOT library_numbers STREQUAL headers_version)
        unset(KORVANE_V8_CHECKED CACHE)
        message(FATAL_ERROR
            "The V8 headers and the V8 library differ:\n"
            "  headers ${include_dir}: V8 ${headers_version}\n"
            "  library ${library}: V8 ${KORVANE_V8_LIBRARY_VERSION}\n"
            "Use the headers of the same libnode (libnode-dev of the same version as libnode108): run scripts/setup.sh, "
            "or set KORVANE_V8_INCLUDE_DIR and KORVANE_V8_LIBRARY to a matching pair.")
    endif()
    set(KORVANE_V8_CHECKED "${key}" CACHE INTERNAL "")
endfunction()
