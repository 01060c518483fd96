#include <cstdio>

#include "tools/image_file.h"
#include "tools/qzinfo.h"

int main(int argc, char** argv) {
  return coff2qz::closeStandardOutput("qzinfo", coff2qz::runQzinfo(argc, argv, stdout, stderr));
}
