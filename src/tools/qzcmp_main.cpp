#include <cstdio>

#include "tools/qzcmp.h"

int main(int argc, char** argv) { return coff2qz::runQzcmp(argc, argv, stdout, stderr); }
