// A parameter record as the controlling application lays it out for SET_PARAM
// and GET_PARAM: the header, the 4-byte parameter ID, then vsize bytes of value.
// Header-only, for the tools and tests that speak the protocol.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/EffectApi.h"

namespace params {

inline std::vector<uint8_t> Record(int32_t id, const void *value, uint32_t vsize) {
    std::vector<uint8_t> r(sizeof(effect_param_t) + sizeof id + vsize, 0);
    const effect_param_t header{0, sizeof id, vsize};
    memcpy(r.data(), &header, sizeof header);
    memcpy(r.data() + sizeof header, &id, sizeof id);
    if (vsize > 0 && value != nullptr) memcpy(r.data() + sizeof header + sizeof id, value, vsize);
    return r;
}

}  // namespace params
