#include "platform/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

struct SinkSlot {
    dqx::log::Sink sink;
    void *context;
};
std::atomic<SinkSlot *> gSink{nullptr};
SinkSlot gSlots[2];
std::atomic<int> gSlotIndex{0};

char PriorityLetter(int prio) {
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

}  // namespace

namespace dqx::log {

void SetSink(Sink sink, void *context) {
    if (sink == nullptr) {
        gSink.store(nullptr);
        return;
    }
    int i = gSlotIndex.fetch_xor(1) ^ 1;
    gSlots[i] = SinkSlot{sink, context};
    gSink.store(&gSlots[i]);
}

}  // namespace dqx::log

// On a device the system's log library supplies the call; elsewhere it is ours.
#if !defined(__ANDROID__)
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0) return n;
    if (SinkSlot *slot = gSink.load()) {
        slot->sink(slot->context, prio, tag ? tag : "", text);
        return n;
    }
    // One write per line, so lines from two threads never interleave.
    char line[1100];
    int len = snprintf(line, sizeof line, "%c/%s: %s\n", PriorityLetter(prio), tag ? tag : "", text);
    if (len > 0) fwrite(line, 1, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1, stderr);
    return n;
}
#endif
