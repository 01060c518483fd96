#include <cstdio>

#include "io/platform.h"
#include "tools/image_file.h"
#include "tools/qzcmp.h"

int main(int argc, char** argv) {
  const coff2qz::platform::CommandLine args(argc, argv);
  return coff2qz::closeStandardOutput("qzcmp", coff2qz::runQzcmp(args.argc(), args.argv(), stdout, stderr));
}
