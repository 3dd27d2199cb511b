// A small LV2 host on lilv for the plugin's tests: URID map, a worker whose
// requests run after run() returns (so run() itself is measured alone), a log
// that keeps the lines, control ports by symbol and the atom ports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

namespace lv2test {

class Host {
public:
    // Loads the bundle folder (the one holding quonix-fx.lv2) and instantiates uri.
    Host(const std::string &lv2Dir, const char *uri, double rate = 44100, bool worker = true);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    bool ok() const { return instance_ != nullptr; }
    int channels() const { return channels_; }

    void Set(const std::string &symbol, float value);
    float Get(const std::string &symbol) const;
    float Latency() const { return latency_; }
    bool HasControl(const std::string &symbol) const { return controls_.count(symbol) != 0; }

    // Queues a patch:Set of the kernel path (or a patch:Get) for the next run.
    void SetKernel(const std::string &path);
    void AskKernel();

    // One run() over frames of interleaved input; appends interleaved output.
    // Work scheduled by run() is done after it returns, then the responses
    // are delivered, as a host's worker thread would between cycles.
    void Run(const float *input, uint32_t frames, std::vector<float> *output);
    // Runs with the worker's requests left pending (the test does them later).
    void RunOnly(uint32_t frames);
    void DoWork();

    // The kernel path of the last patch:Set the plugin sent, if any.
    const std::string &notifiedKernel() const { return notified_; }
    std::vector<std::string> &log() { return log_; }

    LilvInstance *instance() { return instance_; }
    LilvWorld *world() { return world_; }
    const LilvPlugin *plugin() { return plugin_; }
    LV2_URID_Map *map() { return &map_; }
    LV2_URID_Unmap *unmap() { return &unmap_; }
    const LV2_Feature *const *features() const { return features_; }

    // Port values as lilv's state callbacks see them.
    static const void *GetValue(const char *symbol, void *data, uint32_t *size, uint32_t *type);
    static void SetValue(const char *symbol, void *data, const void *value, uint32_t size, uint32_t type);

    static constexpr uint32_t kMaxBlock = 8192;
    // Called on entering (true) and leaving (false) the plugin's run().
    static void (*aroundRun)(bool entering);

private:
    static LV2_URID Map(LV2_URID_Map_Handle handle, const char *uri);
    static const char *Unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid);
    static LV2_Worker_Status Schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void *data);
    static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void *data);
    static int Printf(LV2_Log_Handle handle, LV2_URID type, const char *fmt, ...);
    static int VPrintf(LV2_Log_Handle handle, LV2_URID type, const char *fmt, va_list ap);
    void PrepareAtoms();
    void ReadNotify();

    LilvWorld *world_ = nullptr;
    const LilvPlugin *plugin_ = nullptr;
    LilvInstance *instance_ = nullptr;
    const LV2_Worker_Interface *worker_ = nullptr;
    int channels_ = 2;

    std::map<std::string, LV2_URID> uris_;
    std::vector<std::string> uriNames_;
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
    LV2_Worker_Schedule schedule_{};
    LV2_Log_Log logFeature_{};
    LV2_Feature mapFeature_{}, unmapFeature_{}, scheduleFeature_{}, logFeatureRef_{};
    const LV2_Feature *features_[5] = {};

    std::map<std::string, uint32_t> controls_;  // symbol -> port index
    std::vector<float> values_;                 // by port index
    float latency_ = 0;
    std::vector<std::vector<float>> in_, out_;
    std::vector<uint8_t> control_, notify_;  // atom sequences, 8-byte aligned storage
    std::vector<uint64_t> controlStore_, notifyStore_;
    LV2_Atom_Forge forge_{};
    std::string pendingPath_;
    bool pendingSet_ = false, pendingGet_ = false;

    // Worker requests and responses, preallocated so that Schedule allocates nothing.
    struct Slot {
        uint32_t size;
        uint8_t data[256];
    };
    std::vector<Slot> requests_, responses_;
    size_t requestCount_ = 0, responseCount_ = 0;

    std::string notified_;
    std::vector<std::string> log_;
};

// Interleaved float sound files (libsndfile).
bool ReadFloats(const std::string &path, std::vector<float> *samples, int *channels, int *rate);
bool WriteFloats(const std::string &path, const std::vector<float> &samples, int channels, int rate);
// 16-bit samples of a file (fxhost's output).
bool ReadShorts(const std::string &path, std::vector<int16_t> *samples, int *channels);

}  // namespace lv2test
