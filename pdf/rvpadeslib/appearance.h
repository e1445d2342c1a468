// The visible signature: the widget's rectangle on the page, an optional JPEG image, and the
// layered appearance (AP /N paints FRM, which paints the blank layer n0 and the text layer n2).
#pragma once

#include <array>
#include <string>

#include "revision.h"

namespace rvpades {

using Rect = std::array<int, 4>;

// The rectangle for a page box W x H (upper corner) turned by rotation, with n signature fields
// already present, centred on (x, y) or at the default place.
Rect computeSignatureRect(float W, float H, int rotation, int n, double x, double y);

// The image object under a new number when the file is a JPEG of 1, 3 or 4 components of 8 bits:
// its number, 0 when it is left out, -1 when the revised file refuses the bytes.
int writeImageObject(UpdateWriter* writer, const char* path);

struct Appearance {
    Rect rect = {0, 0, 0, 0};
    int rotation = 0;
    float W = 0, H = 0;
    int image = 0;                         // number of the image object, 0 for none
    int n = 0;                             // signature fields already present
    std::string signer, reason, location;  // ISO 8859-1 bytes
    std::string date;                      // local display date
};

// Font, n2 and n0 under new numbers, then FRM and AP /N under the numbers given: 0, -3 when the
// revised file refuses the bytes, -4 when a template object does not load.
int write_appearance(UpdateWriter* writer, rvpdfs_xref* templ, const Appearance& a, int frm,
                     int ap);

}  // namespace rvpades
