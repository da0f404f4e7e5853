// Inventories: the versions of the firmware areas an image file holds, or a
// controller runs.
#pragma once

#include <cstdint>
#include <string>

// The line printed above and below every inventory.
inline constexpr const char* kInventoryFrame =
    "*******************************************************************************\n";

// Version lines, one per area: major and minor.
inline constexpr const char* kBootVersionLine = "Boot Block %X.%02X\n";
inline constexpr const char* kOpVersionLine = "Op Code    %X.%02X\n";
inline constexpr const char* kPiaVersionLine = "PIA        %X.%02X\n";
inline constexpr const char* kEfsVersionLine = "EFS\t    %X.%02X\n";

// Prints the versions of the blocks the image file `hexFile` holds. Does
// nothing while an error is pending; failures go to the error list, with 3
// ("Invalid hex file.") on top.
void InventoryFile(const std::string& hexFile);

// Prints the versions of the controller at `address`: the BMC (0x20) reports
// them in one answer; any other controller gives its Op Code version while it
// runs and its Boot Block version in transfer mode, and is taken out of
// transfer mode again unless `noExit`. A controller that does not answer is
// reported on standard output and leaves no error.
void InventoryController(uint8_t address, bool noExit);
