// A streaming look-up of one metadata value in a GGUF file: reads the
// key-value section from the start and stops at the key, so that a listing
// of many models reads a few hundred bytes of each rather than its whole
// header (vocabulary arrays and tensor descriptions included).
//
// Why a second reader beside gguf_init_from_file (which `show` uses for one
// model): `list` labels every model of the folder, and gguf_init_from_file
// reads and checks the whole metadata and tensor table of each, megabytes for
// a large vocabulary. This reader needs only the bytes up to the key, so a
// file damaged or cut short after it still gets its label. Plain stdio, no
// state: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// True with *out set when the file is a GGUF (version 2 or 3) whose first
// key named key holds an unsigned 32-bit value. False when the file cannot be
// read as GGUF up to that key, lacks it, or holds another type under it.
bool gguf_scan_u32(const std::string & path, const char * key, uint32_t * out);
