// A processing unit set up for benchmarks: configured for 16-bit stereo at the
// given rate and enabled, as the framework leaves it.
#pragma once

#include "unit/ProcessUnit_FX.h"

inline void ConfigureAndEnable(ProcessUnit_FX &unit, uint32_t rate = 44100) {
    effect_config_t cfg{};
    for (buffer_config_t *b : {&cfg.inputCfg, &cfg.outputCfg}) {
        b->samplingRate = rate;
        b->channels = AUDIO_CHANNEL_OUT_STEREO;
        b->format = AUDIO_FORMAT_PCM_16_BIT;
        b->mask = EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT;
    }
    int32_t status;
    uint32_t size = sizeof status;
    unit.command(EFFECT_CMD_SET_CONFIG, sizeof cfg, &cfg, &size, &status);
    size = sizeof status;
    unit.command(EFFECT_CMD_ENABLE, 0, nullptr, &size, &status);
}
