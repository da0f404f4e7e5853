/*
 * Checks whether a stop was asked for and records code 14 unless it is already pending.
 */
#include "core/stop.h"

#include "platform/platform.h"

bool StopPoint(const ErrorSite& site) {
  if (!CurrentPlatform().StopRequested()) return false;
  if (CErrorList::Instance().HasError() != kErrUserAborted) RecordErrorAt(kErrUserAborted, site);
  return true;
}
