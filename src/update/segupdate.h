// The segment-by-segment mode (-bysegment): walks the image's 64 KiB
// segments and uploads or verifies each one the user confirms.
#pragma once

class CHexImage;
struct CArgs;

// Works on the controller at args.address; failures go to the error list.
// The controller leaves transfer mode at the end unless args.noExit.
void UpdateBySegment(CHexImage& image, const CArgs& args);
