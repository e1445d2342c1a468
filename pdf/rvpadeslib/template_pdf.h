// The template document of the signature revision (template.pdf), carried in the program's data.
// Its objects are the prototypes of the new objects: 27 the catalog with the form's fonts, 76 the
// signature dictionary, 77 the n0 layer, 79 the n2 layer, 80 the font, 83 the FRM form, 84 the
// AP /N form and 85 the widget.
#pragma once

extern const unsigned char rvpades_template_pdf[];
extern const int rvpades_template_pdf_len;
