#include <cstdio>

#include "io/platform.h"
#include "tools/image_file.h"
#include "tools/qzinfo.h"

int main(int argc, char** argv) {
  // Before anything opens a file: none may become standard output.
  if (!coff2qz::platform::openStandardStreams())
    return 2;
  const coff2qz::platform::CommandLine args(argc, argv);
  const int status = coff2qz::runQzinfo(args.argc(), args.argv(), stdout, stderr);
  return coff2qz::closeStandardOutput("qzinfo", status);
}
