// Text from outside the launcher (paths, a companion's output) made safe
// to print on a console: nothing in it can move the cursor, set the window
// title, clear the screen or make a line read as something else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// One shown character per element: valid UTF-8 characters stay as they are,
// a tab becomes a space, and each of these is written as an escape:
// - a control character (C0, DEL, C1) and a byte that is not part of valid
//   UTF-8, as \xNN;
// - a format or direction character that can reorder or hide what follows
//   (U+200B..U+200F, U+2028..U+2029, U+202A..U+202E, U+2066..U+2069,
//   U+FEFF), as \uNNNN.
std::vector<std::string> visibleCharacters(std::string_view text);

// text with every character made visible (see visibleCharacters).
std::string visibleText(std::string_view text);

} // namespace launcher
