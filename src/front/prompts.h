// The questions of an interactive run: the action, the areas, the target
// controller and file names. Answers go into the options record; ESC (or an
// empty file name) records an error that ends the run.
#pragma once

#include <string>
#include <string_view>

#include "core/question.h"
#include "front/args.h"

// Upload or verify (only upload with -moxi); ESC records 18.
void AskAction(CArgs& args);
// Primary or secondary controller; ESC records 18.
void AskTarget(CArgs& args);
// Which of the areas present in the image to work on; ESC records 19.
// `lcpTarget` and `hscBootLocked` leave out the Boot Block question.
void AskAreas(CArgs& args, bool bootPresent, bool opPresent, bool piaPresent, bool efsPresent, bool lcpTarget,
              bool hscBootLocked);

// Reads a file name into `slot`. An empty name, or one cut off by the end of
// input, records 20; when the file must exist and cannot be opened, the slot
// is emptied and 2 is recorded.
void EnterFileName(std::string& slot, bool mustExist, const char* prompt);

// Whether the file-name entry takes key code `key`.
bool IsFileNameChar(int key);
