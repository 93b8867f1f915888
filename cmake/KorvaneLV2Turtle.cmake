# Mends the Turtle files that JUCE's helper writes into the LV2 bundle, so that
# hosts file and show the plug-in rightly:
# - dsp.ttl: the plug-in is a MIDI plug-in (JUCE says only lv2:Plugin) and a
#   doap:Project, which its maintainer and release belong to; the maintainer
#   has no email address, so no empty (relative) foaf:mbox.
# - manifest.ttl: no preset without a label: JUCE writes one per program, and
#   the one program has no name and nothing to recall.
# - ui.ttl: ui:noUserResize is a feature, not extension data, and
#   opts:interface is extension data, not a feature.
# Run after the helper, before the bundle is copied:
#   cmake -Dbundle=DIR -P KorvaneLV2Turtle.cmake
# Each mend must find what it mends: a JUCE that writes otherwise stops the
# build here rather than shipping a bundle nobody checked.

# Replaces `from` by `to` in the text held by the variable `var`, which must
# contain it (the pieces hold semicolons, so they are passed one by one).
function(korvane_mend var from to)
    string(FIND "${${var}}" "${from}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${bundle}: no \"${from}\" to mend")
    endif()
    string(REPLACE "${from}" "${to}" text "${${var}}")
    set(${var} "${text}" PARENT_SCOPE)
endfunction()

if(NOT IS_DIRECTORY "${bundle}")
    message(FATAL_ERROR "no LV2 bundle at '${bundle}'")
endif()

file(READ "${bundle}/dsp.ttl" dsp)
korvane_mend(dsp "\ta lv2:Plugin ;\n" "\ta lv2:Plugin , lv2:MIDIPlugin , doap:Project ;\n")
korvane_mend(dsp "\t\tfoaf:mbox <> ;\n" "")
file(WRITE "${bundle}/dsp.ttl" "${dsp}")

file(READ "${bundle}/ui.ttl" ui)
korvane_mend(ui "\t\topts:interface ,\n\t\tui:noUserResize ,\n\t\tui:resize ;\n" "\t\topts:interface ,\n\t\tui:resize ;\n")
korvane_mend(ui "\t\topts:interface ,\n\t\topts:options ;\n" "\t\topts:options ;\n")
file(WRITE "${bundle}/ui.ttl" "${ui}")

file(READ "${bundle}/manifest.ttl" manifest)
string(REGEX REPLACE "<[^>\n]*>\n\ta pset:Preset ;\n\tlv2:appliesTo <[^>\n]*> ;\n\trdfs:label \"\" ;\n\tstate:state [^\n]*\n\n" ""
    manifest "${manifest}")
file(WRITE "${bundle}/manifest.ttl" "${manifest}")
