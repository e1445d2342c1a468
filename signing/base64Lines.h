// Base64 as the signing services write it: lines of 64 characters, each ended by a newline. Read
// back from lines of any length, the last one with or without its newline.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

std::string base64Lines(const unsigned char* bytes, size_t n);
// False when the text does not decode (a group cut short or wrongly padded) or is too large.
bool base64FromLines(const unsigned char* text, size_t n, std::vector<unsigned char>* bytes);
