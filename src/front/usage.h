// The help screens of the three kinds of run: normal, mini BMC and direct HSC.
#pragma once

#include <cstdio>

// The normal screen. On a terminal (not `outputRedirected`) it pauses before
// the examples; ESC there ends it.
void ShowUsage(bool outputRedirected, FILE* stream);
// The mini BMC screen; it always pauses before the examples.
void ShowMiniUsage(FILE* stream);
// The direct HSC screen; pauses like the normal one.
void ShowHscUsage(bool outputRedirected, FILE* stream);
