// Headphone crossfeed with band limits, last in the headphone chain.
#pragma once

#include "modules/stereo/Crossfeed.h"
#include "modules/stereo/PassFilter.h"

class Cure {
public:
    Cure();

    // Both enabling and disabling reset.
    int SetEnable(bool on);
    void Reset();
    void SetSamplingRate(int rate);
    void SetChannels(int count);
    void SetPreset(unsigned word) { crossfeed.SetPreset(word); }
    void SetCutoff(int hz) { crossfeed.SetCutoff(hz); }
    void SetFeedback(float db) { crossfeed.SetFeedback(db); }
    unsigned GetPreset() const { return crossfeed.GetPreset(); }
    int GetCutoff() const { return crossfeed.GetCutoff(); }
    float GetFeedback() const { return crossfeed.GetFeedback(); }
    float GetLevelDelay() const { return crossfeed.GetLevelDelay(); }
    void Process(int *buffer, unsigned frames);

    Crossfeed crossfeed;
    PassFilter passFilter;
    bool isEnabled;

private:
    // Both stages in one pass over the block where a wider form has it (the
    // band limits' usual four sections on stereo); false leaves the block to
    // the two stages' own block calls.
    bool RunTogether(int *buffer, int frames);
};
