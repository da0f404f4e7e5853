// Replacing a file so that it is whole on disk, or not replaced at all, once
// the call returns: the text goes to a temporary file beside it, which is
// synced and renamed over the file, and the rename is synced in the folder.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// False with the reason (naming the file) when any step fails; the file is
// then as it was, and no temporary file is left behind.
bool ReplaceFileDurably(const std::string& path, std::string_view text, std::string& error);

}  // namespace sim
