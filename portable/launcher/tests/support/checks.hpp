// Small checks that many tests share: text containment and waiting for a
// file that another process writes.
#pragma once

#include <filesystem>
#include <string_view>

namespace launcher::test {

bool contains(std::string_view text, std::string_view part);

// Whether path exists, waiting up to ten seconds for it to appear.
bool awaitFile(const std::filesystem::path &path);

} // namespace launcher::test
