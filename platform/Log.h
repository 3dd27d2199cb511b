// The system log. On a device this is the Android log; here the same call writes
// one line per message to stderr ("I/<tag>: <text>"), and tests may divert the
// lines to a sink of their own.
#pragma once

#include <string>

enum {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
};

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

namespace dqx::log {

constexpr const char *kTag = "Quonix_v2";

// Receives each formatted line; while a sink is set nothing goes to stderr.
// Only off the device: there the system log takes every line.
using Sink = void (*)(void *context, int priority, const char *tag, const char *text);
void SetSink(Sink sink, void *context);

}  // namespace dqx::log

// Every message of the library: priority info, the library's tag.
#define QLOG(...) __android_log_print(ANDROID_LOG_INFO, ::dqx::log::kTag, __VA_ARGS__)
