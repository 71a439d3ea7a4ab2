// Windows command-line quoting: any list of arguments, quoted and joined,
// parses back to the same list by the rules of CommandLineToArgvW.
#include "cmdline.hpp"
#include "tests/support/windows_args.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  // NUL bytes separate the arguments: no argument can hold one.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  std::string line;
  for (const auto &arg : args) {
    if (!line.empty())
      line += ' ';
    line += launcher::quoteWindowsArgument(std::string_view(arg));
  }
  if (launcher::test::parseWindowsArguments(std::string_view(line)) != args)
    std::abort();
  return 0;
}
