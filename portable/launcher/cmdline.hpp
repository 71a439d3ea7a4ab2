// Quoting of one argument for a Windows command line, by the rules that
// CommandLineToArgvW and the C runtime parse. Generic over the character
// type: the Win32 layer quotes UTF-16, tests and fuzzing check it anywhere.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

template <class Char>
std::basic_string<Char> quoteWindowsArgument(std::basic_string_view<Char> arg) {
  constexpr Char kSpecial[] = {Char(' '),  Char('\t'), Char('\n'),
                               Char('\v'), Char('"'),  Char(0)};
  if (!arg.empty() && arg.find_first_of(kSpecial) == arg.npos)
    return std::basic_string<Char>(arg);
  // Backslashes are literal except in front of a quote, where each pair
  // stands for one backslash and an odd one escapes the quote. So double the
  // backslashes that precede a quote (the closing one included) and escape
  // the quote itself.
  std::basic_string<Char> quoted(1, Char('"'));
  std::size_t backslashes = 0;
  for (const Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    if (c == Char('"'))
      quoted.append(backslashes * 2 + 1, Char('\\'));
    else
      quoted.append(backslashes, Char('\\'));
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, Char('\\'));
  quoted += Char('"');
  return quoted;
}

} // namespace launcher
