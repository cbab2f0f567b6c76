// What a --plot picture of pulsebank keeps in memory and writes, for runs of different lengths.
#pragma once

#include <string>

// One line per run length; non-zero if the image cannot be read.
int picture_size(const std::string &pulsebank);
