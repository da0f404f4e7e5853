// The area update: writes a loaded image's Boot Block, Op Code, PIA and EFS
// areas into a controller after checking that the image fits the platform,
// and reads them back; and the BIOS version the platform checks compare with.
#pragma once

#include <string>

#include "update/update_options.h"

class CHexImage;

// Updates or verifies the selected areas the image holds. Every failure is in
// the error list afterwards; the controller leaves transfer mode whatever
// happened, unless args.noExit. Sets args.boot and args.op when a chip erase
// wiped both areas, and args.noExit after a post-verify phase change.
void UpdateAreas(CHexImage& image, UpdateOptions& args);

// The BIOS Version string of the firmware's SMBIOS table (at most 63
// characters), or an empty text when there is no readable table or no such
// string.
std::string ReadBiosVersion();
