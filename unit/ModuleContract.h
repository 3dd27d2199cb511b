// What the processing unit relies on in each of its twelve configured modules
// (see ForEachModule): a switch, the configuration, a reset, and a process
// call, either in place on fixed-point frames or float to float returning the
// frames delivered. A module class that loses or changes one of these stops
// compiling here rather than behaving differently in the unit.
#pragma once

#include <concepts>
#include <cstdint>

namespace dqx {

template <class M>
concept ConfiguredModule =
    requires(M &m, bool on, uint32_t rate, uint32_t channels) {
        { m.SetEnable(on) } -> std::convertible_to<int>;  // 1 when the switch changed
        m.SetSamplingRate(rate);
        m.SetChannels(channels);
        m.Reset();
    } && (requires(M &m, int32_t *frames, uint32_t count) { m.Process(frames, count); } ||
          requires(M &m, float *in, float *out, uint32_t count) {
              { m.Process(in, out, count) } -> std::convertible_to<uint32_t>;
          });

}  // namespace dqx
