// Runs an operation of the program with standard output and standard error
// captured, and collects the errors it left in the list, most recent first.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"

struct CapturedRun {
  std::string out;
  std::string err;
  std::vector<int> errors;  // most recent first
};

template <typename Operation>
CapturedRun RunCaptured(Operation operation) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  operation();
  CapturedRun run{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), {}};
  CErrorEntry entry;
  while (CErrorList::Instance().GetNext(entry) != 0) run.errors.push_back(entry.code);
  return run;
}
