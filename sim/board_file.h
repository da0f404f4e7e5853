// Boards described in JSON: which devices sit on the board, their settings and
// their injected faults. Unknown keys and bad values are errors naming the key.
// The keys are listed in sim/README.md.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "virtual_board.h"

namespace sim {

// A BMC on KCS and nothing else.
inline constexpr std::string_view kDefaultBoardJson = R"({"kcs": {}, "bmc": {}})";

// Builds a board from JSON text; nullptr with a message in `error` when the
// text is not a valid board. Files the board names (images, flash files) are
// found relative to `directory` unless absolute.
std::unique_ptr<VirtualBoard> MakeBoard(std::string_view jsonText, std::string& error,
                                        const std::string& directory = "");

// Reads a board file; the board remembers the file's folder (Directory()).
std::unique_ptr<VirtualBoard> LoadBoardFile(const std::string& path, std::string& error);

// The board a program's --board option names: the default board without one.
std::unique_ptr<VirtualBoard> LoadBoardOption(const std::string& path, std::string& error);

}  // namespace sim
