#include "cli/command_line.h"

int main(int argc, char** argv) { return coff2qz::runCommandLine(argc, argv); }
