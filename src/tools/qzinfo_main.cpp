#include <cstdio>

#include "io/platform.h"
#include "tools/image_file.h"
#include "tools/qzinfo.h"

int main(int argc, char** argv) {
  const coff2qz::platform::CommandLine args(argc, argv);
  return coff2qz::closeStandardOutput("qzinfo", coff2qz::runQzinfo(args.argc(), args.argv(), stdout, stderr));
}
