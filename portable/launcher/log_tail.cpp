/*
 * Picks the last non-blank lines of a log's end and shortens each for display. lastLines scans
 * backwards, so it stops once it has enough lines, and holds them as views into tail, newest
 * first. A second pass restores file order and builds the strings through visibleLine.
 */
#include "log_tail.hpp"

#include "visible_text.hpp"

namespace launcher {

std::string visibleLine(std::string_view line, std::size_t width) {
  const auto characters = visibleCharacters(line);
  const auto join = [&characters](std::size_t from, std::size_t to) {
    std::string shown;
    for (std::size_t i = from; i < to; ++i)
      shown += characters[i];
    return shown;
  };
  if (characters.size() <= width)
    return join(0, characters.size());
  // With width 160, a longer line shows its first 40 and last 120 characters; the dots come on top
  // of width.
  const std::size_t lead = width / 4;
  return join(0, lead) + "..." +
         join(characters.size() - (width - lead), characters.size());
}

std::vector<std::string> lastLines(std::string_view tail, bool partial,
                                   std::size_t maxLines, std::size_t width) {
  std::vector<std::string_view> found;
  std::size_t end = tail.size();
  while (end > 0 && found.size() < maxLines) {
    const std::size_t lineEnd = end;
    const std::size_t breakAt = tail.rfind('\n', end - 1);
    const std::size_t begin =
        breakAt == std::string_view::npos ? 0 : breakAt + 1;
    // Moved before any continue below, so blank lines can't stall the loop. For "a\nb", end goes
    // 3, 1, 0.
    end = breakAt == std::string_view::npos ? 0 : breakAt;
    std::string_view line = tail.substr(begin, lineEnd - begin);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const bool cutAtStart = partial && begin == 0;
    // Blank lines are never in found, so a cut line followed only by blanks is still kept.
    if (cutAtStart && !found.empty())
      break;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
      continue;
    found.push_back(line);
  }
  std::vector<std::string> lines;
  for (auto line = found.rbegin(); line != found.rend(); ++line)
    lines.push_back(visibleLine(*line, width));
  return lines;
}

} // namespace launcher
