#pragma once
#include <string_view>

namespace bl {

// Whether `file` holds a whole single-part scan-line OpenEXR file: the magic number, the header's attributes up to
// the empty name, the table of chunk offsets and the chunks, the last of which ends the file. A writer whose last
// flush failed leaves the end missing or the table unwritten (zero offsets), which this finds.
bool complete_exr(std::string_view file);

}  // namespace bl
