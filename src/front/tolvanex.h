// The program driver: one run from the argument vector to the exit status.
#pragma once

// Runs the program on the installed platform and returns the exit status.
int TolvanexMain(int argc, char** argv);
