#pragma once

namespace korvane
{
// The editor's commands, shared by the editor, its toolbar and the script editor.
namespace CommandIDs
{
enum
{
    newProject = 0x300000,
    openProject = 0x300001,
    saveProject = 0x300002,
    showAudioSettings = 0x500000,
    reloadScript = 0x600000
};
} // namespace CommandIDs
} // namespace korvane
