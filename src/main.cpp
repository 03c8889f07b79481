#include "vellowen/cli.h"

int main(int argc, char** argv) { return vellowen::cli::main(argc, argv); }
