// Golden pictures: an image compared pixel for pixel with a binary PPM file that a
// reviewer can open. GOLDEN_UPDATE=1 in the environment
// rewrites the files instead; whoever rewrites them looks at them.
#pragma once
#include <string>

struct image;

// Binary PPM (P6) of the colours of an image of format 888, 1888, 8888 (alpha
// dropped), 565 (each channel widened by repeating its top bits) or 8 (grey).
std::string golden_toppm(const image* im);
// Compares (or, when updating, writes) folder/name; a failure names the first
// differing pixel. folder is usually TEST_SOURCE_DIR "/tests/<area>/golden".
void golden_check(const image* im, const std::string& folder, const char* name);
