// The program's three-line banner, shown on every run and in the usage screens.
#pragma once

#include <cstdio>

void PrintBanner(FILE* stream);
