// The program driver: one run from the argument vector to the exit status.
#pragma once

// The exit status of a run that another run's hold on the controllers (or a
// lock that cannot be taken) turns away before it touches anything. None of
// the numbered errors: nothing ran and nothing was recorded, and a script can
// tell it from a failed operation and run the command again later.
inline constexpr int kRefusedStatus = 100;

// Runs the program on the installed platform and returns the exit status.
int TolvanexMain(int argc, char** argv);
