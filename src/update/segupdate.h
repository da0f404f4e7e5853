// The segment-by-segment mode (-bysegment): walks the image's 64 KiB
// segments and uploads or verifies each one the user confirms.
#pragma once

#include "update/update_options.h"

class CHexImage;

// Works on the controller at args.address; failures go to the error list.
// The controller leaves transfer mode at the end unless args.noExit.
void UpdateBySegment(CHexImage& image, const UpdateOptions& args);
