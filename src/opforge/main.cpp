/*
 * Hands the arguments to run_main and uses its result as the process exit status.
 */
#include "opforge/cli/entry.hpp"

int main(int argc, char** argv) { return opforge::run_main(argc, argv); }
