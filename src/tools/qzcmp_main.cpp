#include <cstdio>

#include "tools/image_file.h"
#include "tools/qzcmp.h"

int main(int argc, char** argv) {
  return coff2qz::closeStandardOutput("qzcmp", coff2qz::runQzcmp(argc, argv, stdout, stderr));
}
