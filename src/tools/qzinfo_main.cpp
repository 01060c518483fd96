#include <cstdio>

#include "tools/qzinfo.h"

int main(int argc, char** argv) { return coff2qz::runQzinfo(argc, argv, stdout, stderr); }
