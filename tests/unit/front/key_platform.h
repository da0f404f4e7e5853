// A console-only platform for the front end's tests: hands out scripted keys
// (the end of input once the script is used up), counts screen clears and
// says whether standard output is a terminal.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/errors.h"
#include "idle_platform.h"

class KeyPlatform : public IdlePlatform {
 public:
  std::deque<int> keys;
  int keysRead = 0;
  int clears = 0;
  bool stdoutIsTty = true;

  void Type(const std::string& text) {
    for (unsigned char c : text) keys.push_back(c);
  }
  void Press(int key) { keys.push_back(key); }

  int ReadKey() override {
    ++keysRead;
    if (keys.empty()) return kKeyEndOfInput;
    const int key = keys.front();
    keys.pop_front();
    return key;
  }
  bool StdoutIsCharDevice() override { return stdoutIsTty; }
  void ClearScreen() override { ++clears; }
};

// Installs a fresh KeyPlatform for each test.
class KeyPlatformTest : public testing::Test {
 protected:
  void SetUp() override { InstallPlatform(&platform_); }
  void TearDown() override { InstallPlatform(nullptr); }

  KeyPlatform platform_;
};

// The codes recorded in the error list, most recent first; empties the list.
inline std::vector<int> DrainErrors() {
  std::vector<int> codes;
  CErrorEntry entry;
  while (CErrorList::Instance().GetNext(entry) != 0) codes.push_back(entry.code);
  return codes;
}

// Everything written to a temporary stream.
inline std::string ReadBack(FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text.push_back(static_cast<char>(c));
  return text;
}
