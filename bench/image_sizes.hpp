// Flash and RAM each firmware image takes, read from its ELF file.
#pragma once

#include <string>

// One line per image in `firmware_dir` (its *.elf files, in name order); non-zero if one cannot be read.
int image_sizes(const std::string &firmware_dir);
