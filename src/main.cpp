#include "cli/command_line.h"
#include "io/platform.h"

int main(int argc, char** argv) {
  const coff2qz::platform::CommandLine args(argc, argv);
  return coff2qz::runCommandLine(args.argc(), args.argv());
}
