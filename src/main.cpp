#include "cli/command_line.h"
#include "io/platform.h"

int main(int argc, char** argv) {
  // Before anything opens a file: no file of the run may become the
  // listing's standard output.
  if (!coff2qz::platform::openStandardStreams())
    return coff2qz::kExitFailure;
  const coff2qz::platform::CommandLine args(argc, argv);
  return coff2qz::runCommandLine(args.argc(), args.argv());
}
