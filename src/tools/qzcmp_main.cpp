#include <cstdio>

#include "io/platform.h"
#include "tools/qzcmp.h"
#include "tools/tool_frame.h"

int main(int argc, char** argv) {
  // Before anything opens a file: none may become standard output. A
  // closed one stays closed to writes, so that a run with output to give
  // fails, and one with none ends as it would have.
  if (!coff2qz::platform::openStandardStreams(coff2qz::platform::ClosedOutput::refused))
    return 2;
  const coff2qz::platform::CommandLine args(argc, argv);
  const int status = coff2qz::runQzcmp(args.argc(), args.argv(), stdout, stderr);
  return coff2qz::closeStandardOutput("qzcmp", status);
}
