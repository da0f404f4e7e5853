// Puts every process-wide object back to its start values, so that unit tests
// and repeated runs in one process start from the same state.
#pragma once

void ResetProcessState();
