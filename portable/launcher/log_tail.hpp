// The last lines of a log, made safe to show on a console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// How much of a log's end is read to find its last lines.
inline constexpr std::size_t kLogTailBytes = 16 * 1024;
inline constexpr std::size_t kLogTailLines = 10;
inline constexpr std::size_t kLogTailWidth = 160;

// line as it may be shown (visibleText), at most width characters of it:
// a longer line keeps its first quarter and its end, where a program's
// error message stands, "..." marking what was left out.
std::string visibleLine(std::string_view line, std::size_t width);

// The last maxLines non-empty lines of tail, the end of a file, each made
// visible. partial: tail does not begin at the start of the file, so its
// first line may be cut and is dropped (unless it is the only one).
std::vector<std::string> lastLines(std::string_view tail, bool partial,
                                   std::size_t maxLines = kLogTailLines,
                                   std::size_t width = kLogTailWidth);

} // namespace launcher
