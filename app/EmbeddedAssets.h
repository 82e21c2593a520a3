#pragma once
#include <cstddef>

namespace tesk {

// One picture compiled into the program from app/assets.
struct EmbeddedAsset {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// Ends with an entry whose name is null.
extern const EmbeddedAsset kEmbeddedAssets[];

// The entry named exactly `name` (case-sensitive); null when there is none.
const EmbeddedAsset* findEmbeddedAsset(const char* name);

}  // namespace tesk
