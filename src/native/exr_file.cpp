// The structure of an OpenEXR file, checked without the library (whose writer reports no failed close).
#include "brimlet/exr_file.hpp"

#include <algorithm>
#include <cstdint>

namespace bl {

bool complete_exr(std::string_view file) {
    const size_t size = file.size();
    auto le = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(file[at + i]);
        return v;
    };
    if (size < 8 || le(0, 4) != 20000630) return false;
    size_t at = 8;
    for (;;) {  // attributes: name, type name, value size, value
        const size_t name_end = file.find('\0', at);
        if (name_end == std::string_view::npos) return false;
        if (name_end == at) break;
        const size_t type_end = file.find('\0', name_end + 1);
        if (type_end == std::string_view::npos || size - type_end < 5) return false;
        const uint64_t value_size = le(type_end + 1, 4);
        if (value_size > size - type_end - 5) return false;
        at = type_end + 5 + value_size;
    }
    const size_t table = at + 1;
    if (size - table < 8) return false;
    // The chunks follow the table in the order of their offsets, so the first offset is where the table ends.
    const uint64_t table_end = le(table, 8);
    if (table_end <= table || table_end > size || (table_end - table) % 8) return false;
    uint64_t end = table_end;
    for (size_t entry = table; entry < table_end; entry += 8) {
        const uint64_t chunk = le(entry, 8);  // a line number and a data size, then the data
        if (chunk < table_end || chunk > size - 8) return false;
        const uint64_t data_size = le(chunk + 4, 4);
        if (data_size > size - chunk - 8) return false;
        end = std::max(end, chunk + 8 + data_size);
    }
    return end == size;
}

}  // namespace bl
