// The effect as an LV2 plugin. It loads the shipped effect object from its
// bundle and drives it through the exported record, as the framework and the
// controlling application do, so the sound is the library's own.
//
// run() converts the host's floats to 16 bit, gathers them into fixed blocks
// (the float stage needs blocks dividing 4096), processes each block and hands
// the processed block out while the next one gathers: a fixed delay of one
// block on top of the library's, whatever the host's block.
//
// Control changes that only store a value go to the instance as SET_PARAM on
// the next run(). The ones that make the library reload its engines or write
// its log (the mode, headphone surround, the convolver switch, the kernel)
// would allocate or make system calls there, so the worker builds a new
// instance with every value and the kernel, and run() swaps it in.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "Effect.h"
#include "Kernel.h"
#include "Ports.h"

// The effect object sits in the bundle beside the plugin; it is opened by its
// bundle path, never looked for in a build tree.
namespace fxhost {
extern const char kLibraryRelDir[] = ".";
}

namespace lv2fx {
namespace {

constexpr const char *kLibraryName = "libdqx_fx_jb_NEON_HQ.so";

// Whether a change of this control makes the library reload engines (mode,
// surround) or log (the convolver's reset).
constexpr bool Heavy(Target t) {
    return t == Target::Mode || t == Target::VheEnable || t == Target::VheLevel || t == Target::ConvolverEnable;
}

// For each port, the index of the first port of its row's value (two-value
// rows are sent as one record).
constexpr std::array<int, kControlPorts> MakeFirstOfRow() {
    std::array<int, kControlPorts> first{};
    for (int i = 0; i < kControlPorts; ++i) first[i] = (kPorts[i].word == 1 && kPorts[i].band < 0) ? i - 1 : i;
    return first;
}
constexpr std::array<int, kControlPorts> kFirstOfRow = MakeFirstOfRow();

constexpr int ModePort() {
    for (int i = 0; i < kControlPorts; ++i)
        if (kPorts[i].row->target == Target::Mode) return i;
    return -1;
}
constexpr int kModePort = ModePort();
static_assert(kModePort >= 0, "the table has a mode row");

// The words of the record that port i's row sends.
int RowWords(int i, const float *values, int32_t *words) {
    const Port &p = kPorts[i];
    if (p.band >= 0) {
        words[0] = p.band;
        words[1] = ToWord(p.form, values[i]);
        return 2;
    }
    const int f = kFirstOfRow[i];
    words[0] = ToWord(kPorts[f].form, values[f]);
    if (kPorts[f].row->form1 == Form::None) return 1;
    words[1] = ToWord(kPorts[f + 1].form, values[f + 1]);
    return 2;
}

int32_t ModeOf(const float *values) { return ToWord(Form::Raw, values[kModePort]); }

bool SameWord(int i, const float *a, const float *b) {
    return ToWord(kPorts[i].form, a[i]) == ToWord(kPorts[i].form, b[i]);
}

// Every value of the mode's set, the mode first, as a controlling application
// sends them after creating the effect.
void SendAll(Effect &effect, const float *values) {
    const int32_t mode = ModeOf(values);
    int32_t words[2];
    int n = RowWords(kModePort, values, words);
    effect.SetParam(kPorts[kModePort].row->id, words, n);
    for (int i = 0; i < kControlPorts; ++i) {
        if (i == kModePort || kFirstOfRow[i] != i || !ActiveIn(*kPorts[i].row, mode)) continue;
        n = RowWords(i, values, words);
        effect.SetParam(kPorts[i].row->id, words, n);
    }
}

int32_t SwitchOf(const float *values, Target target) {
    const int32_t mode = ModeOf(values);
    for (int i = 0; i < kControlPorts; ++i)
        if (kPorts[i].row->target == target && ActiveIn(*kPorts[i].row, mode)) return ToWord(kPorts[i].form, values[i]);
    return 0;
}

// Worker messages: small, the data stays in the plugin or on the heap.
enum class Message : uint32_t { Build, Release };
struct WorkMessage {
    Message type;
    Effect *effect;
    Kernel *kernel;
};
struct WorkResponse {
    Effect *effect;  // null when the build failed
    Kernel *kernel;  // the kernel the new instance uses
};

struct Uris {
    LV2_URID atomPath, atomUrid, atomObject, atomSequence, atomBlank, atomResource;
    LV2_URID patchSet, patchGet, patchProperty, patchValue;
    LV2_URID kernel;
};

struct Plugin {
    int channels = 2;
    uint32_t rate = 44100;
    Layout layout{2};
    std::string bundle;

    fxhost::EffectLibrary library;
    Effect *effect = nullptr;  // the instance run() processes with
    Kernel *kernel = nullptr;  // its kernel, or null

    // Ports.
    const float *in[2] = {};
    float *out[2] = {};
    const LV2_Atom_Sequence *control = nullptr;
    LV2_Atom_Sequence *notify = nullptr;
    float *latency = nullptr;
    const float *values[kControlPorts] = {};

    // What the instance has been sent, in port units.
    float sent[kControlPorts];
    float current[kControlPorts];

    // Fixed blocks: input gathers in one, the other holds the processed block.
    int16_t blockA[kBlockFrames * 2] = {};
    int16_t blockB[kBlockFrames * 2] = {};
    int16_t *gather = blockA;
    int16_t *ready = blockB;
    int position = 0;

    // One build at a time; run() writes the request only while none is in flight.
    struct Request {
        float values[kControlPorts];
        Kernel *kernel;  // kernel to keep (may be null)
        bool loadPath;   // read path instead
        char path[kMaxKernelPath];
    } request{};
    bool building = false;
    // Values of a build that failed for another reason than its kernel: not
    // tried again until they change.
    bool haveFailed = false;
    float failed[kControlPorts];
    bool haveResponse = false;
    WorkResponse response{};

    // A kernel path asked for by a patch:Set, waiting for the next build.
    bool pathWanted = false;
    char wantedPath[kMaxKernelPath] = {};
    // A kernel read by state restore, waiting for the next build.
    bool restoredWanted = false;
    Kernel *restored = nullptr;
    bool notifyPath = false;
    int32_t nextKernelId = 1;

    LV2_URID_Map *map = nullptr;
    LV2_Worker_Schedule *schedule = nullptr;
    LV2_Log_Logger logger{};
    Uris uris{};
    LV2_Atom_Forge forge{};
};

Effect *Build(Plugin *self, const float *values, Kernel *kernel, std::string *error) {
    auto effect = std::make_unique<Effect>(self->library);
    if (!effect->Start(self->rate, self->channels, error)) return nullptr;
    SendAll(*effect, values);
    if (kernel != nullptr &&
        !effect->StreamKernel(kernel->samples, kernel->channels, self->nextKernelId++, ModeOf(values) == 2, error))
        return nullptr;
    return effect.release();
}

// Carries out the request (on the worker thread, or inline without one).
WorkResponse DoBuild(Plugin *self) {
    Plugin::Request &r = self->request;
    Kernel *kernel = r.kernel;
    std::string error;
    if (r.loadPath) {
        Kernel *loaded = LoadKernel(r.path, self->rate, &error);
        if (loaded == nullptr) {
            lv2_log_error(&self->logger, "quonix: kernel not loaded, keeping the previous one: %s\n", error.c_str());
            return {nullptr, nullptr};
        }
        if (!error.empty()) lv2_log_note(&self->logger, "quonix: %s\n", error.c_str());
        kernel = loaded;
    }
    Effect *effect = Build(self, r.values, kernel, &error);
    if (effect == nullptr) {
        lv2_log_error(&self->logger, "quonix: %s%s\n",
                      kernel != self->kernel ? "kernel not loaded, keeping the previous one: " : "", error.c_str());
        if (kernel != self->kernel) delete kernel;
        return {nullptr, nullptr};
    }
    if (r.loadPath) lv2_log_note(&self->logger, "quonix: kernel %s in use\n", kernel->path.c_str());
    return {effect, kernel};
}

void Release(Plugin *self, Effect *effect, Kernel *kernel) {
    if (self->schedule != nullptr) {
        const WorkMessage m{Message::Release, effect, kernel};
        if (self->schedule->schedule_work(self->schedule->handle, sizeof m, &m) == LV2_WORKER_SUCCESS) return;
    }
    delete effect;
    delete kernel;
}

// A finished build: the new instance takes over from the next sample on.
void Adopt(Plugin *self, const WorkResponse &done) {
    self->building = false;
    if (done.effect == nullptr) {
        // The instance in use stays. A kernel that failed is not asked for
        // again; other values that failed wait until they change.
        if (!self->request.loadPath && self->request.kernel == self->kernel) {
            self->haveFailed = true;
            std::copy(self->request.values, self->request.values + kControlPorts, self->failed);
        }
        return;
    }
    self->haveFailed = false;
    Effect *oldEffect = self->effect;
    Kernel *oldKernel = self->kernel == done.kernel ? nullptr : self->kernel;
    const bool kernelChanged = self->kernel != done.kernel;
    self->effect = done.effect;
    self->kernel = done.kernel;
    std::copy(self->request.values, self->request.values + kControlPorts, self->sent);
    if (kernelChanged) self->notifyPath = true;
    Release(self, oldEffect, oldKernel);
}

void StartBuild(Plugin *self, const float *values, bool loadPath, const char *path, bool useRestored) {
    Plugin::Request &r = self->request;
    std::copy(values, values + kControlPorts, r.values);
    r.loadPath = loadPath;
    if (loadPath) snprintf(r.path, sizeof r.path, "%s", path);
    r.kernel = useRestored ? self->restored : self->kernel;
    if (self->schedule != nullptr) {
        const WorkMessage m{Message::Build, nullptr, nullptr};
        if (self->schedule->schedule_work(self->schedule->handle, sizeof m, &m) == LV2_WORKER_SUCCESS) {
            self->building = true;
            return;
        }
    }
    // No worker: the host has not offered one, so build here.
    self->building = true;
    Adopt(self, DoBuild(self));
}

int Latency(const Plugin *self) {
    const int32_t mode = ModeOf(self->sent);
    if (mode != 1 && mode != 2) return kBlockFrames;  // mode 0 passes audio through untouched
    int delay = kBlockFrames + kLimiterDelay;
    if (self->kernel != nullptr && SwitchOf(self->sent, Target::ConvolverEnable) != 0)
        delay += kFloatBlockFrames - kBlockFrames;
    if (mode == 1 && self->channels == 2 && SwitchOf(self->sent, Target::VheEnable) != 0)
        delay += kFloatBlockFrames - kBlockFrames;
    return delay;
}

inline int16_t ToSample(float v) {
    // As the offline host reads float sources: full scale 32768, to nearest, clipped.
    const float s = std::nearbyint(v * 32768.0f);
    if (std::isnan(s)) return 0;
    return static_cast<int16_t>(s >= 32767.0f ? 32767.0f : s <= -32768.0f ? -32768.0f : s);
}

void ReadControl(Plugin *self) {
    if (self->control == nullptr || self->map == nullptr) return;
    const Uris &u = self->uris;
    LV2_ATOM_SEQUENCE_FOREACH(self->control, ev) {
        if (ev->body.type != u.atomObject && ev->body.type != u.atomBlank) continue;
        const LV2_Atom_Object *obj = reinterpret_cast<const LV2_Atom_Object *>(&ev->body);
        if (obj->body.otype == u.patchGet) {
            self->notifyPath = true;
            continue;
        }
        if (obj->body.otype != u.patchSet) continue;
        const LV2_Atom *property = nullptr, *value = nullptr;
        lv2_atom_object_get(obj, u.patchProperty, &property, u.patchValue, &value, 0);
        if (property == nullptr || property->type != u.atomUrid ||
            reinterpret_cast<const LV2_Atom_URID *>(property)->body != u.kernel)
            continue;
        if (value == nullptr || value->type != u.atomPath || value->size == 0 || value->size >= kMaxKernelPath) {
            lv2_log_error(&self->logger, "quonix: the kernel needs a path (of fewer than %d bytes)\n", kMaxKernelPath);
            continue;
        }
        memcpy(self->wantedPath, LV2_ATOM_BODY_CONST(value), value->size);
        self->wantedPath[value->size] = '\0';
        self->pathWanted = true;
    }
}

void WriteNotifications(Plugin *self) {
    if (self->notify == nullptr || self->map == nullptr) return;
    const uint32_t capacity = self->notify->atom.size;
    lv2_atom_forge_set_buffer(&self->forge, reinterpret_cast<uint8_t *>(self->notify), capacity);
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&self->forge, &sequence, 0);
    if (self->notifyPath && capacity > 0) {
        self->notifyPath = false;
        const Uris &u = self->uris;
        const char *path = self->kernel != nullptr ? self->kernel->path.c_str() : "";
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_frame_time(&self->forge, 0);
        lv2_atom_forge_object(&self->forge, &frame, 0, u.patchSet);
        lv2_atom_forge_key(&self->forge, u.patchProperty);
        lv2_atom_forge_urid(&self->forge, u.kernel);
        lv2_atom_forge_key(&self->forge, u.patchValue);
        lv2_atom_forge_path(&self->forge, path, static_cast<uint32_t>(strlen(path)));
        lv2_atom_forge_pop(&self->forge, &frame);
    }
    lv2_atom_forge_pop(&self->forge, &sequence);
}

// ---- LV2 entry points ----

LV2_Handle Instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundlePath,
                       const LV2_Feature *const *features) {
    auto self = std::make_unique<Plugin>();
    self->channels = strcmp(descriptor->URI, kMonoUri) == 0 ? 1 : 2;
    self->layout = Layout{self->channels};
    self->rate = static_cast<uint32_t>(std::lround(rate));
    self->bundle = bundlePath != nullptr ? bundlePath : ".";
    LV2_Log_Log *log = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (strcmp(features[i]->URI, LV2_URID__map) == 0)
            self->map = static_cast<LV2_URID_Map *>(features[i]->data);
        else if (strcmp(features[i]->URI, LV2_WORKER__schedule) == 0)
            self->schedule = static_cast<LV2_Worker_Schedule *>(features[i]->data);
        else if (strcmp(features[i]->URI, LV2_LOG__log) == 0)
            log = static_cast<LV2_Log_Log *>(features[i]->data);
    }
    lv2_log_logger_init(&self->logger, self->map, log);
    if (self->map != nullptr) {
        LV2_URID_Map *m = self->map;
        auto id = [m](const char *uri) { return m->map(m->handle, uri); };
        self->uris = Uris{id(LV2_ATOM__Path),      id(LV2_ATOM__URID),     id(LV2_ATOM__Object), id(LV2_ATOM__Sequence),
                          id(LV2_ATOM__Blank),     id(LV2_ATOM__Resource), id(LV2_PATCH__Set),   id(LV2_PATCH__Get),
                          id(LV2_PATCH__property), id(LV2_PATCH__value),   id(kKernelUri)};
        lv2_atom_forge_init(&self->forge, self->map);
    }
    std::string error;
    std::string path = self->bundle;
    if (!path.empty() && path.back() != '/') path += '/';
    path += kLibraryName;
    if (!self->library.Open(path, &error)) {
        lv2_log_error(&self->logger, "quonix: %s\n", error.c_str());
        return nullptr;
    }
    for (int i = 0; i < kControlPorts; ++i) self->sent[i] = self->current[i] = kPorts[i].range.def;
    self->effect = Build(self.get(), self->sent, nullptr, &error);
    if (self->effect == nullptr) {
        lv2_log_error(&self->logger, "quonix: %s\n", error.c_str());
        return nullptr;
    }
    return self.release();
}

void ConnectPort(LV2_Handle instance, uint32_t port, void *data) {
    Plugin *self = static_cast<Plugin *>(instance);
    const Layout &l = self->layout;
    const int p = static_cast<int>(port);
    if (p < self->channels)
        self->in[p] = static_cast<const float *>(data);
    else if (p < 2 * self->channels)
        self->out[p - self->channels] = static_cast<float *>(data);
    else if (p == l.Control())
        self->control = static_cast<const LV2_Atom_Sequence *>(data);
    else if (p == l.Notify())
        self->notify = static_cast<LV2_Atom_Sequence *>(data);
    else if (p == l.Latency())
        self->latency = static_cast<float *>(data);
    else if (p >= l.First() && p < l.Count())
        self->values[p - l.First()] = static_cast<const float *>(data);
}

void Activate(LV2_Handle instance) {
    Plugin *self = static_cast<Plugin *>(instance);
    std::fill(std::begin(self->blockA), std::end(self->blockA), 0);
    std::fill(std::begin(self->blockB), std::end(self->blockB), 0);
    self->position = 0;
    // Most hosts have connected and set the controls by now: start with an
    // instance that has them all, so the sound is right from the first frame.
    // (activate() is not a real-time call.)
    if (self->building || self->haveResponse) return;
    for (int i = 0; i < kControlPorts; ++i)
        if (self->values[i] == nullptr) return;
    for (int i = 0; i < kControlPorts; ++i) self->current[i] = *self->values[i];
    bool changed = false;
    for (int i = 0; i < kControlPorts && !changed; ++i) changed = !SameWord(i, self->current, self->sent);
    if (!changed) return;
    std::string error;
    Effect *effect = Build(self, self->current, self->kernel, &error);
    if (effect == nullptr) {
        lv2_log_error(&self->logger, "quonix: %s\n", error.c_str());
        return;
    }
    delete self->effect;
    self->effect = effect;
    std::copy(self->current, self->current + kControlPorts, self->sent);
}

void Run(LV2_Handle instance, uint32_t frames) {
    Plugin *self = static_cast<Plugin *>(instance);
    if (self->haveResponse) {
        self->haveResponse = false;
        Adopt(self, self->response);
    }
    ReadControl(self);

    for (int i = 0; i < kControlPorts; ++i)
        if (self->values[i] != nullptr) self->current[i] = *self->values[i];

    // Changes that need a new instance.
    if (!self->building) {
        const int32_t mode = ModeOf(self->sent);
        bool rebuild = !SameWord(kModePort, self->current, self->sent);
        for (int i = 0; i < kControlPorts && !rebuild; ++i)
            rebuild = Heavy(kPorts[i].row->target) && ActiveIn(*kPorts[i].row, mode) &&
                      !SameWord(i, self->current, self->sent);
        if (rebuild && self->haveFailed) {
            bool same = true;
            for (int i = 0; i < kControlPorts && same; ++i)
                same = !Heavy(kPorts[i].row->target) || SameWord(i, self->current, self->failed);
            rebuild = !same;
        }
        if (self->pathWanted) {
            self->pathWanted = false;
            self->restoredWanted = false;
            StartBuild(self, self->current, true, self->wantedPath, false);
        } else if (self->restoredWanted) {
            self->restoredWanted = false;
            StartBuild(self, self->current, false, nullptr, true);
            self->restored = nullptr;
        } else if (rebuild) {
            StartBuild(self, self->current, false, nullptr, false);
        }
    }
    // The rest go to the instance in use as they are.
    {
        const int32_t mode = ModeOf(self->sent);
        int32_t words[2];
        for (int i = 0; i < kControlPorts; ++i) {
            if (SameWord(i, self->current, self->sent) || Heavy(kPorts[i].row->target)) continue;
            if (!ActiveIn(*kPorts[i].row, mode)) continue;
            self->sent[i] = self->current[i];
            const int f = kFirstOfRow[i];
            if (f != i)
                self->sent[f] = self->current[f];
            else if (kPorts[i].band < 0 && kPorts[i].row->form1 != Form::None)
                self->sent[i + 1] = self->current[i + 1];
            const int n = RowWords(i, self->current, words);
            self->effect->SetParam(kPorts[i].row->id, words, n);
        }
    }

    const int ch = self->channels;
    for (uint32_t t = 0; t < frames; ++t) {
        const int16_t *done = self->ready + self->position * ch;
        int16_t *fill = self->gather + self->position * ch;
        for (int c = 0; c < ch; ++c) fill[c] = self->in[c] != nullptr ? ToSample(self->in[c][t]) : 0;
        for (int c = 0; c < ch; ++c)
            if (self->out[c] != nullptr) self->out[c][t] = done[c] * (1.0f / 32768.0f);
        if (++self->position == kBlockFrames) {
            self->position = 0;
            if (self->effect->Process(self->gather, kBlockFrames) != 0)
                std::fill(self->gather, self->gather + kBlockFrames * ch, 0);
            std::swap(self->gather, self->ready);
        }
    }
    if (self->latency != nullptr) *self->latency = static_cast<float>(Latency(self));
    WriteNotifications(self);
}

void Cleanup(LV2_Handle instance) {
    Plugin *self = static_cast<Plugin *>(instance);
    if (self->haveResponse) {
        delete self->response.effect;
        if (self->response.kernel != self->kernel) delete self->response.kernel;
    }
    delete self->effect;
    delete self->kernel;
    if (self->restored != self->kernel) delete self->restored;
    delete self;
}

// ---- worker ----

LV2_Worker_Status Work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       uint32_t size, const void *data) {
    Plugin *self = static_cast<Plugin *>(instance);
    if (size != sizeof(WorkMessage)) return LV2_WORKER_ERR_UNKNOWN;
    WorkMessage m;
    memcpy(&m, data, sizeof m);
    if (m.type == Message::Release) {
        delete m.effect;
        delete m.kernel;
        return LV2_WORKER_SUCCESS;
    }
    const WorkResponse done = DoBuild(self);
    return respond(handle, sizeof done, &done);
}

LV2_Worker_Status WorkResponseFn(LV2_Handle instance, uint32_t size, const void *body) {
    Plugin *self = static_cast<Plugin *>(instance);
    if (size != sizeof(WorkResponse)) return LV2_WORKER_ERR_UNKNOWN;
    memcpy(&self->response, body, sizeof self->response);
    self->haveResponse = true;
    return LV2_WORKER_SUCCESS;
}

// ---- state ----

LV2_State_Status Save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature *const *features) {
    Plugin *self = static_cast<Plugin *>(instance);
    if (self->map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
    // A kernel asked for but not yet in use is the one the user chose.
    const Kernel *k = self->restored != nullptr ? self->restored : self->kernel;
    if (k == nullptr) return LV2_STATE_SUCCESS;
    LV2_State_Map_Path *mapPath = nullptr;
    LV2_State_Free_Path *freePath = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (strcmp(features[i]->URI, LV2_STATE__mapPath) == 0)
            mapPath = static_cast<LV2_State_Map_Path *>(features[i]->data);
        else if (strcmp(features[i]->URI, LV2_STATE__freePath) == 0)
            freePath = static_cast<LV2_State_Free_Path *>(features[i]->data);
    }
    char *abstract = mapPath != nullptr ? mapPath->abstract_path(mapPath->handle, k->path.c_str()) : nullptr;
    const char *path = abstract != nullptr ? abstract : k->path.c_str();
    store(handle, self->uris.kernel, path, strlen(path) + 1, self->uris.atomPath,
          LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (abstract != nullptr) {
        if (freePath != nullptr)
            freePath->free_path(freePath->handle, abstract);
        else
            free(abstract);
    }
    return LV2_STATE_SUCCESS;
}

LV2_State_Status Restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature *const *features) {
    Plugin *self = static_cast<Plugin *>(instance);
    if (self->map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
    LV2_State_Map_Path *mapPath = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
        if (strcmp(features[i]->URI, LV2_STATE__mapPath) == 0)
            mapPath = static_cast<LV2_State_Map_Path *>(features[i]->data);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void *value = retrieve(handle, self->uris.kernel, &size, &type, &flags);
    if (self->restored != nullptr && self->restored != self->kernel) delete self->restored;
    self->restored = nullptr;
    if (value == nullptr) {
        // A state without a kernel: none from now on.
        self->restoredWanted = self->kernel != nullptr;
        return LV2_STATE_SUCCESS;
    }
    if (type != self->uris.atomPath) return LV2_STATE_ERR_BAD_TYPE;
    std::string stored(static_cast<const char *>(value), strnlen(static_cast<const char *>(value), size));
    char *absolute = mapPath != nullptr ? mapPath->absolute_path(mapPath->handle, stored.c_str()) : nullptr;
    const std::string path = absolute != nullptr ? absolute : stored;
    free(absolute);
    if (self->kernel != nullptr && self->kernel->path == path) return LV2_STATE_SUCCESS;
    std::string error;
    Kernel *k = LoadKernel(path.c_str(), self->rate, &error);
    if (k == nullptr) {
        lv2_log_error(&self->logger, "quonix: kernel not loaded, keeping the previous one: %s\n", error.c_str());
        return LV2_STATE_SUCCESS;
    }
    self->restored = k;
    self->restoredWanted = true;
    return LV2_STATE_SUCCESS;
}

const void *ExtensionData(const char *uri) {
    static const LV2_Worker_Interface worker = {Work, WorkResponseFn, nullptr};
    static const LV2_State_Interface state = {Save, Restore};
    if (strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

const LV2_Descriptor kDescriptors[] = {
    {kStereoUri, Instantiate, ConnectPort, Activate, Run, nullptr, Cleanup, ExtensionData},
    {kMonoUri, Instantiate, ConnectPort, Activate, Run, nullptr, Cleanup, ExtensionData},
};

}  // namespace
}  // namespace lv2fx

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index < 2 ? &lv2fx::kDescriptors[index] : nullptr;
}
