// A document rewritten as one plain body: every object, those of object streams too, as an
// ordinary numbered object, and one classic cross-reference table.
#pragma once

// 0, or -1 with the reason in the library's error lines; the input is never changed.
int pdfclean(const char* inputPath, const char* outputPath);
