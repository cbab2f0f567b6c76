// The formatters' cost on the virtual board: instructions per sprintf(buf, "%d", 2954) and flash bytes.
#pragma once

#include <string>

// Prints one line per formatter; non-zero if an image is missing or did not format "2954".
int formatter_cost(const std::string &test_images);
