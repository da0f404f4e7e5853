// The one way an operation gets the image file it works on ready: create,
// Init, announce, Load, with the failures recorded under the operation's module.
#pragma once

#include <memory>
#include <string>

#include "core/errors.h"
#include "image/hexfile.h"

// Creates and Inits a CHexImage for `fileName` (10 when that fails), prints
// "Loading <fileName>" on stderr, Loads it when Init succeeded, and adds 3 when
// an error is then pending. Errors are recorded under `caller`'s module and
// line. Null only when the object could not be created.
std::unique_ptr<CHexImage> LoadOperationImage(const std::string& fileName, ErrorSite caller = {});
