// Small checks that many tests share: text containment, waiting for a file
// that another process writes, and the names in a folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

bool contains(std::string_view text, std::string_view part);

// Whether path exists, waiting up to ten seconds for it to appear.
bool awaitFile(const std::filesystem::path &path);

// The names of the entries of dir, sorted.
std::vector<std::string> namesIn(const std::filesystem::path &dir);

} // namespace launcher::test
