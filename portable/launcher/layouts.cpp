// Runtime folder layouts of the two platforms, as plain data.
#include "platform.hpp"

namespace launcher::platform {

RuntimeLayout windowsLayout() {
  // Paths are lists of elements, so no separator is fixed here; browser holds a command and its
  // argument.
  return {.runtimeDir = {"runtime", "windows-x64"},
          .database = {"mongodb", "mongod.exe"},
          .interpreter = {"python", "python.exe"},
          .browser = {"rundll32", "url.dll,FileProtocolHandler"},
          .launcher = "TorvanelPLM.exe"};
}

RuntimeLayout posixLayout(std::string_view machine) {
  // Any other machine name, an empty one included, gets linux-x64.
  const char *arch =
      machine == "aarch64" || machine == "arm64" ? "linux-arm64" : "linux-x64";
  // Here the interpreter sits one folder deeper than on Windows.
  return {.runtimeDir = {"runtime", arch},
          .database = {"mongodb", "mongod"},
          .interpreter = {"python", "bin", "python3"},
          .browser = {"xdg-open"},
          .launcher = "TorvanelPLM"};
}

} // namespace launcher::platform
