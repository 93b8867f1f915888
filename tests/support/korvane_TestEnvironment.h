#pragma once

#include <filesystem>

namespace korvane::test
{
// The private folder of this test program; HOME and the XDG folders lie inside it.
std::filesystem::path testRoot();
} // namespace korvane::test
