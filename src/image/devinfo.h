// Information dumps: every field of an image's information blocks, written to
// a text file, one line per field.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "image/infoblocks.h"

// One block each, in the dump's layout. The PIA header's lines follow `layout`
// (kPiaLayout100, kPiaLayout72, anything else the 84-byte layout).
void WriteBootInfo(FILE* out, const BootDeviceInfoBlock& block);
void WriteOpInfo(FILE* out, const OpDeviceInfoBlock& block);
void WritePiaHeader(FILE* out, const PIAHeader& header, uint8_t layout);
void WriteEfsInfo(FILE* out, const EFSDeviceInfoBlock& block);

// Writes the blocks of the image file `hexFile` to `devInfoFile`. Failures go to
// the error list; any failure after the dump file was created adds 3
// ("Invalid hex file.").
void DumpFileImage(const std::string& devInfoFile, const std::string& hexFile);

// Writes the blocks found in the flash of the controller at `address` to
// `devInfoFile`: the controller is put into transfer mode, read segment by
// segment (at most 255) until a read fails, and taken out again unless
// `noExit`. A read refused past the end of the flash is no error.
void DumpSystemImage(const std::string& devInfoFile, uint8_t address, bool noExit);
