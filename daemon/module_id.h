// Telling whether the loaded module is the build about to be inserted: a
// restart or an upgrade that carries the same build keeps the loaded
// module, and its rules, instead of replacing it.
#ifndef ZENTROPED_MODULE_ID_H
#define ZENTROPED_MODULE_ID_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "bundle.h"

// The bytes of the ".note.gnu.build-id" section of an ELF64 module image,
// as the kernel shows a loaded module's in
// /sys/module/<name>/notes/.note.gnu.build-id; "" when it has none or the
// image is not a well-formed ELF64 file.
std::string image_build_id(const uint8_t *image, size_t len);

// The loaded module's note, from @sysfs_notes (that directory); "" when it
// cannot be read.
std::string loaded_build_id(const std::string &sysfs_notes);

// Puts @image into the kernel as "zentrope": a loaded module of the same
// build is kept with its rules, another one is removed first. Sets
// b->how (and b->swapped_ns). 0, or -1 (logged).
int place_module(const uint8_t *image, size_t len, module_build *b);

#endif
