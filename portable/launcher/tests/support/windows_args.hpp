// A reference parse of the argument part of a Windows command line, by the
// rules of CommandLineToArgvW and the C runtime: blanks and tabs separate
// arguments outside quotes; 2n backslashes before a quote are n backslashes
// and the quote opens or closes a quoted part; 2n+1 are n backslashes and a
// literal quote; other backslashes are literal; "" inside a quoted part is a
// literal quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

template <class Char>
std::vector<std::basic_string<Char>>
parseWindowsArguments(std::basic_string_view<Char> line) {
  std::vector<std::basic_string<Char>> args;
  const auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && blank(line[i]))
      ++i;
    if (i >= n)
      return args;
    std::basic_string<Char> arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      const Char c = line[i];
      if (c == Char('\\')) {
        std::size_t backslashes = 0;
        while (i < n && line[i] == Char('\\')) {
          ++backslashes;
          ++i;
        }
        if (i < n && line[i] == Char('"')) {
          arg.append(backslashes / 2, Char('\\'));
          if (backslashes % 2 == 1) {
            arg += Char('"');
            ++i;
          }
        } else {
          arg.append(backslashes, Char('\\'));
        }
      } else if (c == Char('"')) {
        if (quoted && i + 1 < n && line[i + 1] == Char('"')) {
          arg += Char('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
}

} // namespace launcher::test
