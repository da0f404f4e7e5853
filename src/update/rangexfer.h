// Moving one address range of a loaded image between the image and a
// controller's flash: the chunked upload that adapts to resets and refused
// writes, and the read-back that compares every byte with the image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/update_options.h"

class CHexImage;

// Bytes per request: the direct-HSC frame carries more.
inline constexpr uint32_t kRangeChunk = 16;
inline constexpr uint32_t kRangeHscChunk = 24;
// A range may not end beyond the 1,024 segments of the flash address space.
inline constexpr uint32_t kRangeLastAddress = 0x03FFFFFF;
// Restarts after HSC resets that one upload accepts; the next one ends it.
inline constexpr int kMaxResetRestarts = 10;

// Writes start .. end (inclusive; segment in the high 16 bits) of `image` to
// the controller at `address` in chunks of `chunk` bytes. A range reaching
// beyond the first 64 KiB is refused before its first write when the
// controller cannot select its last segment (44). A reset restarts the range
// from its start; a refused write halves the chunk and restarts, unless
// args.noDegrade or the chunk is 1 (47). Prints the progress and the final
// line; failures go to the error list. Called while no error is pending.
void UploadRange(CHexImage& image, uint8_t address, uint32_t start, uint32_t end, uint32_t chunk,
                 const char* label, const UpdateOptions& args);

// Reads start .. end back, each chunk from its own segment, and compares it
// with the image: the first differing byte prints the chunk of both sides and
// records 23.
void VerifyRange(CHexImage& image, uint8_t address, uint32_t start, uint32_t end, uint32_t chunk,
                 const char* label);

// One line on standard output: the label, then " %02X" per byte.
void DumpBytes(const char* label, const uint8_t* bytes, size_t count);
