// The library's one effect: its UUIDs, names and version.
#pragma once

#include "platform/EffectApi.h"

namespace dqx {

// Effect type and implementation UUIDs: fixed constants of the library, named
// by the platform's effect configuration and by the controlling application.
inline constexpr effect_uuid_t kEffectTypeUuid = {0x5c9d3a10, 0x6b2e, 0x4f71, 0x9a0c, {0x3e, 0x58, 0x1d, 0x72, 0xa4, 0xb6}};
inline constexpr effect_uuid_t kEffectImplUuid = {0xd41f8a62, 0x13c7, 0x4e95, 0x8b2d, {0x60, 0xf9, 0x47, 0xac, 0x15, 0x3e}};

inline constexpr const char kUuidTypeText[] = "5c9d3a10-6b2e-4f71-9a0c-3e581d72a4b6";
inline constexpr const char kUuidImplText[] = "d41f8a62-13c7-4e95-8b2d-60f947ac153e";

inline constexpr int kVersionMain = 2;
inline constexpr int kVersionSub = 3;
inline constexpr int kVersionExt = 1;
inline constexpr int kVersionBuild = 5;
inline constexpr const char kCodename[] = "Lumbrae";
inline constexpr int32_t kPackedVersion = (kVersionMain << 24) | (kVersionSub << 16) | (kVersionExt << 8) | kVersionBuild;

inline constexpr const char kLibraryName[] = "Quonix FX v2";
inline constexpr const char kImplementor[] = "Brissel";
inline constexpr const char kEffectName[] = "Quonix [2.3.1.5]";
inline constexpr uint32_t kEffectFlags =
    EFFECT_FLAG_TYPE_INSERT | EFFECT_FLAG_INSERT_LAST | EFFECT_FLAG_INPUT_BOTH | EFFECT_FLAG_OUTPUT_BOTH;
static_assert(kEffectFlags == 0x0000F010u);
static_assert(kPackedVersion == 0x02030105);

// The static descriptor the library hands out.
extern const effect_descriptor_t gDescriptor;

}  // namespace dqx
