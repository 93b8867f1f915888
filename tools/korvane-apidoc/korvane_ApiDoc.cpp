// korvane-apidoc REFERENCE.md DECLARATIONS.d.ts [PAGE.js]: writes the script
// API's reference, its TypeScript declarations and the code editor page's copy
// of them, each only when its text changed (so a build does not touch them).

#include "script/korvane_ScriptApiWriter.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
bool writeIfChanged (const std::string& path, const std::string& text)
{
    {
        std::ifstream in (path, std::ios::binary);
        std::ostringstream current;
        current << in.rdbuf();
        if (in && current.str() == text)
            return true;
    }
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (! out)
        std::cerr << "korvane-apidoc: cannot write " << path << "\n";
    return (bool) out;
}
} // namespace

int main (int argc, char** argv)
{
    using korvane::scripting::js::ScriptApiWriter;
    if (argc < 3 || argc > 4)
    {
        std::cerr << "usage: korvane-apidoc REFERENCE.md DECLARATIONS.d.ts [PAGE.js]\n";
        return 2;
    }
    bool ok = writeIfChanged (argv[1], ScriptApiWriter::reference());
    ok = writeIfChanged (argv[2], ScriptApiWriter::declarations()) && ok;
    if (argc == 4)
        ok = writeIfChanged (argv[3], ScriptApiWriter::pageScript()) && ok;
    return ok ? 0 : 1;
}
