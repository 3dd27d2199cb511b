/*
 * Smooths mono or interleaved stereo in place, keeping each channel's last output in the object so
 * that consecutive blocks join up.
 */
#include "modules/bass_clarity/TubeSimulator.h"

#include "buffers/FixedPoint.h"

void TubeSimulator::TubeProcess(int *buffer, unsigned frames, unsigned channels) {
    if (channels == 1) {
        for (unsigned i = 0; i < frames; ++i) {
            // From rest, a steady input of 1000 gives 500, 750, 875.
            lastLeft = q24::Add(buffer[i], lastLeft) >> 1;
            buffer[i] = lastLeft;
        }
    } else if (channels == 2) {
        for (unsigned i = 0; i < frames; ++i) {
            lastLeft = q24::Add(buffer[2 * i], lastLeft) >> 1;
            lastRight = q24::Add(buffer[2 * i + 1], lastRight) >> 1;
            buffer[2 * i] = lastLeft;
            buffer[2 * i + 1] = lastRight;
        }
    }
}
