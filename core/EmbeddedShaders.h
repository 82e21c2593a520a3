#pragma once
#include <cstddef>
#include <cstdint>

namespace tesk::gs {

// One compiled compute kernel; the table ends with an entry whose name is null.
struct EmbeddedShader {
    const char* name;
    const uint32_t* code;
    size_t bytes;
};

extern const EmbeddedShader kEmbeddedShaders[];

}  // namespace tesk::gs
