// Operands of the `cache` instruction, for C++ and assembly alike. Each acts on the line that holds
// a given address, if the cache has that line.
#pragma once

#define HIT_INVALIDATE_I 0x10
#define HIT_WRITEBACK_INV_D 0x15
