/*
 * Looks up an embedded asset by exact name, scanning the table until its null-named end marker.
 */
#include "app/EmbeddedAssets.h"

#include <cstring>

namespace tesk {

const EmbeddedAsset* findEmbeddedAsset(const char* name) {
    if (!name) return nullptr;
    for (const EmbeddedAsset* asset = kEmbeddedAssets; asset->name; ++asset)
        if (std::strcmp(asset->name, name) == 0) return asset;
    return nullptr;
}

}  // namespace tesk
