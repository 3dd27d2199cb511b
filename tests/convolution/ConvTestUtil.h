// Shared helpers of the convolution tests: reference convolution in double
// precision, deterministic signals and a log capture.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Cpu.h"
#include "platform/Log.h"

namespace convtest {

// Deterministic uniform noise in [-1, 1).
inline std::vector<float> Noise(size_t count, uint32_t seed) {
    std::vector<float> v(count);
    uint32_t s = seed ? seed : 1u;
    for (float &x : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x = static_cast<float>(static_cast<double>(s) / 2147483648.0 - 1.0);
    }
    return v;
}

// y[n] = sum h[k] x[n - k] for n < x.size(), in double precision.
inline std::vector<double> Direct(const std::vector<float> &x, const std::vector<float> &h, double gain = 1.0) {
    std::vector<double> y(x.size(), 0.0);
    for (size_t k = 0; k < h.size(); ++k) {
        if (h[k] == 0.0f) continue;
        const double hk = static_cast<double>(h[k]) * gain;
        for (size_t n = k; n < x.size(); ++n) y[n] += hk * x[n - k];
    }
    return y;
}

inline double Norm2(const std::vector<float> &h) {
    double e = 0.0;
    for (float v : h) e += static_cast<double>(v) * v;
    return std::sqrt(e);
}

// Largest |a - b| over the common length.
template <class A, class B>
double MaxError(const A &a, const B &b) {
    double worst = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::fmax(worst, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    return worst;
}

// Collects the library's log lines while it lives. The vector level, logged
// once per process at its first query (wherever that falls), is queried
// before, so that it never shows among the lines of the code under test.
class LogCapture {
public:
    LogCapture() {
        dqx::cpu::Active();
        dqx::log::SetSink(&LogCapture::Receive, this);
    }
    ~LogCapture() { dqx::log::SetSink(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }
    bool Contains(const std::string &text) {
        for (const std::string &l : Lines())
            if (l == text) return true;
        return false;
    }

private:
    static void Receive(void *context, int priority, const char *tag, const char *text) {
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        // Priority and tag are part of the contract, so they are recorded with the text.
        if (priority != ANDROID_LOG_INFO || std::string(tag) != dqx::log::kTag)
            self->lines.push_back("BAD PRIORITY OR TAG: " + std::string(text));
        else
            self->lines.push_back(text);
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

}  // namespace convtest
