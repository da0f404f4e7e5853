/*
 * Creates, Inits and Loads an operation's image; a failed creation or Init skips Load, and any
 * error pending afterwards also records the invalid-file error.
 */
#include "image/imageload.h"

#include <cstdio>
#include <new>

#include "core/errors.h"

std::unique_ptr<CHexImage> LoadOperationImage(const std::string& fileName, ErrorSite caller) {
  std::unique_ptr<CHexImage> image(new (std::nothrow) CHexImage(fileName.c_str()));
  const bool ready = image && image->Init();
  if (!ready) RecordErrorAt(kErrOutOfMemory, caller);
  std::fprintf(stderr, "Loading %s\n", fileName.c_str());
  if (ready) image->Load();
  if (ErrorPending()) RecordErrorAt(kErrInvalidHexFile, caller);
  return image;
}
