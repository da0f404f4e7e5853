// The thermal poller's firmware: the inventory of a poller firmware file.
#pragma once

#include <string>

// Prints the versions held in the poller firmware file `hexFile`. Failures go to
// the error list, with 3 ("Invalid hex file.") on top.
void InventoryMoxiFile(const std::string& hexFile);
