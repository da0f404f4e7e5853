// Ending a run early because the user or the system asked for it (Ctrl+C, a
// terminate request, the session closing): the flows ask at their safe
// points, between requests and at the steps of their loops, never inside a
// request, and then end the way a failure ends them.
#pragma once

#include "core/errors.h"

// A safe point: true when a stop has been asked for. It then records 14
// ("User aborted the operation.") for the caller, unless that is the error
// pending already, so that the steps after it are skipped as after any
// failure while those that always run (leaving transfer mode) still do.
bool StopPoint(const ErrorSite& site = {});
