// The image file: a raw image wrapped as the ELF executable that the boot firmware loads.
#pragma once

#include "image/files.h"

bytes wrap_in_elf(const bytes& raw_image);
