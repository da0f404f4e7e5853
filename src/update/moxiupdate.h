// The thermal poller's firmware: the inventory of a poller firmware file.
#pragma once

struct CArgs;

// Prints the versions held in the poller firmware file `hexFile`. Failures go to
// the error list, with 3 ("Invalid hex file.") on top.
void InventoryMoxiFile(const CArgs& args);
