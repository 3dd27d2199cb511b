/*
 * Runs one plugin instance in the test's own thread. The constructor loads the bundle, finds the
 * plugin and connects its ports to buffers that the Host owns; Run then fills the inputs, builds
 * the atom messages, runs the plugin, reads its notifications and finally does the worker's jobs.
 * Requests and responses wait in fixed slots between those steps, so their order is the same from
 * one test run to the next. Control values live in one vector that Set, Get and the state
 * callbacks share with the plugin. The sound file helpers at the end don't depend on the Host.
 */
#include "TestHost.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>
#include <sndfile.h>

#include "plugins/lv2/Ports.h"

namespace lv2test {

namespace {
// Capacity of each atom buffer, 65536 bytes. The stores are vectors of 8192 uint64_t, which gives
// the 8-byte alignment that atoms need.
constexpr size_t kAtomBytes = 1 << 16;
}

// Returns early if the plugin isn't found or doesn't instantiate; instance_ is then null and ok()
// false, which a test has to check before it runs anything.
Host::Host(const std::string &lv2Dir, const char *uri, double rate, bool worker) {
    // The callbacks get this as their handle and the features point at members, so the Host must
    // stay at one address while the instance lives.
    map_ = {this, Map};
    unmap_ = {this, Unmap};
    schedule_ = {this, Schedule};
    logFeature_ = {this, Printf, VPrintf};
    mapFeature_ = {LV2_URID__map, &map_};
    unmapFeature_ = {LV2_URID__unmap, &unmap_};
    scheduleFeature_ = {LV2_WORKER__schedule, &schedule_};
    logFeatureRef_ = {LV2_LOG__log, &logFeature_};
    // The list ends with a null pointer, so four features fill all five places. Without the worker
    // the schedule feature is left out, which shows the plugin a host that has none.
    int f = 0;
    features_[f++] = &mapFeature_;
    features_[f++] = &unmapFeature_;
    features_[f++] = &logFeatureRef_;
    if (worker) features_[f++] = &scheduleFeature_;
    features_[f] = nullptr;
    requests_.resize(64);
    responses_.resize(64);

    world_ = lilv_world_new();
    // Only our bundle: the machine's own plugins play no part.
    const std::string bundle = "file://" + lv2Dir + "/quonix-fx.lv2/";
    LilvNode *bundleUri = lilv_new_uri(world_, bundle.c_str());
    lilv_world_load_bundle(world_, bundleUri);
    lilv_node_free(bundleUri);
    LilvNode *pluginUri = lilv_new_uri(world_, uri);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), pluginUri);
    lilv_node_free(pluginUri);
    if (plugin_ == nullptr) return;

    const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
    // Sized once, here: the plugin gets the addresses of these elements below, and a later resize
    // would leave it with dangling pointers.
    values_.assign(ports, 0.0f);
    std::vector<float> mins(ports), maxs(ports), defs(ports);
    // lilv gives NaN where a port states no range, as for audio ports, so the defaults are copied
    // for control inputs alone and the other values stay 0.
    lilv_plugin_get_port_ranges_float(plugin_, mins.data(), maxs.data(), defs.data());
    LilvNode *controlClass = lilv_new_uri(world_, LV2_CORE__ControlPort);
    LilvNode *audioClass = lilv_new_uri(world_, LV2_CORE__AudioPort);
    LilvNode *inputClass = lilv_new_uri(world_, LV2_CORE__InputPort);
    int audioIn = 0;
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort *port = lilv_plugin_get_port_by_index(plugin_, i);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
        // The input test keeps the latency port out: it is a control port too, but an output with
        // its own field.
        if (lilv_port_is_a(plugin_, port, controlClass) && lilv_port_is_a(plugin_, port, inputClass)) {
            controls_[symbol] = i;
            values_[i] = defs[i];
        }
        if (lilv_port_is_a(plugin_, port, audioClass) && lilv_port_is_a(plugin_, port, inputClass)) ++audioIn;
    }
    lilv_node_free(controlClass);
    lilv_node_free(audioClass);
    lilv_node_free(inputClass);
    channels_ = audioIn;

    instance_ = lilv_plugin_instantiate(plugin_, rate, features_);
    if (instance_ == nullptr) return;
    // Null if the plugin offers no worker interface; DoWork then does nothing.
    worker_ =
        static_cast<const LV2_Worker_Interface *>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    // Buffers have their full size from the start because their addresses are handed over once. A
    // run can't be longer than kMaxBlock frames.
    in_.assign(channels_, std::vector<float>(kMaxBlock));
    out_.assign(channels_, std::vector<float>(kMaxBlock));
    controlStore_.assign(kAtomBytes / 8, 0);
    notifyStore_.assign(kAtomBytes / 8, 0);
    // The generator numbers the ports by the same Layout: with two channels, Control is 4, Notify
    // 5 and Latency 6.
    const lv2fx::Layout l{channels_};
    for (int c = 0; c < channels_; ++c) {
        lilv_instance_connect_port(instance_, l.AudioIn(c), in_[c].data());
        lilv_instance_connect_port(instance_, l.AudioOut(c), out_[c].data());
    }
    lilv_instance_connect_port(instance_, l.Control(), controlStore_.data());
    lilv_instance_connect_port(instance_, l.Notify(), notifyStore_.data());
    lilv_instance_connect_port(instance_, l.Latency(), &latency_);
    for (auto &[symbol, index] : controls_) lilv_instance_connect_port(instance_, index, &values_[index]);
    // The forge looks up its atom types through Map, so map_ must be filled in first. PrepareAtoms
    // needs the forge and gives both atom ports valid contents before activation.
    lv2_atom_forge_init(&forge_, &map_);
    PrepareAtoms();
    lilv_instance_activate(instance_);
}

Host::~Host() {
    if (instance_ != nullptr) {
        lilv_instance_deactivate(instance_);
        // Carries out requests still waiting, for instance after RunOnly. It has to come before
        // the free, because the worker calls use the instance's handle.
        DoWork();
        lilv_instance_free(instance_);
    }
    // Goes last, since plugin_ belongs to the world.
    lilv_world_free(world_);
}

LV2_URID Host::Map(LV2_URID_Map_Handle handle, const char *uri) {
    Host *self = static_cast<Host *>(handle);
    auto it = self->uris_.find(uri);
    if (it != self->uris_.end()) return it->second;
    // The new size is the ID, so the first URI gets 1 and its name sits at index 0. LV2 keeps 0
    // for "no URID". IDs don't change, since names are not removed.
    self->uriNames_.push_back(uri);
    const LV2_URID id = static_cast<LV2_URID>(self->uriNames_.size());
    self->uris_[uri] = id;
    return id;
}

const char *Host::Unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    Host *self = static_cast<Host *>(handle);
    return urid >= 1 && urid <= self->uriNames_.size() ? self->uriNames_[urid - 1].c_str() : nullptr;
}

LV2_Worker_Status Host::Schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void *data) {
    Host *self = static_cast<Host *>(handle);
    // Refuses a message over 256 bytes or one that finds all 64 slots taken, and leaves the queue
    // unchanged.
    if (size > sizeof(Slot::data) || self->requestCount_ == self->requests_.size()) return LV2_WORKER_ERR_NO_SPACE;
    Slot &s = self->requests_[self->requestCount_++];
    s.size = size;
    // Copied because the caller's data need not outlive this call, while work() sees it later, in
    // DoWork.
    memcpy(s.data, data, size);
    return LV2_WORKER_SUCCESS;
}

// Called by the plugin from inside work(). The answer is kept until all requests are done and then
// delivered by DoWork.
LV2_Worker_Status Host::Respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void *data) {
    Host *self = static_cast<Host *>(handle);
    if (size > sizeof(Slot::data) || self->responseCount_ == self->responses_.size()) return LV2_WORKER_ERR_NO_SPACE;
    Slot &s = self->responses_[self->responseCount_++];
    s.size = size;
    memcpy(s.data, data, size);
    return LV2_WORKER_SUCCESS;
}

int Host::Printf(LV2_Log_Handle handle, LV2_URID type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = VPrintf(handle, type, fmt, ap);
    va_end(ap);
    return n;
}

int Host::VPrintf(LV2_Log_Handle handle, LV2_URID, const char *fmt, va_list ap) {
    Host *self = static_cast<Host *>(handle);
    char text[2048];
    // A line over 2047 characters is cut in the log, but n is still the full length, as printf
    // callers expect.
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    self->log_.push_back(text);
    return n;
}

// at() makes an unknown symbol throw std::out_of_range, where operator[] would quietly add an
// entry for port 0. The plugin sees the value in its next run, as its port is connected to this
// element.
void Host::Set(const std::string &symbol, float value) { values_.at(controls_.at(symbol)) = value; }
float Host::Get(const std::string &symbol) const { return values_.at(controls_.at(symbol)); }

// Holds one path: a second call before the next Run replaces the first.
void Host::SetKernel(const std::string &path) {
    pendingPath_ = path;
    pendingSet_ = true;
}

void Host::AskKernel() { pendingGet_ = true; }

void Host::PrepareAtoms() {
    // The control sequence: the messages queued for this run.
    lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t *>(controlStore_.data()), kAtomBytes);
    // Frames nest: each object is popped before the sequence, so that the sizes in both headers
    // come out right.
    LV2_Atom_Forge_Frame seq;
    lv2_atom_forge_sequence_head(&forge_, &seq, 0);
    // Set is written before Get, so a Get queued for the same run follows the new path. Clearing
    // the flags sends each message once.
    if (pendingSet_) {
        LV2_Atom_Forge_Frame obj;
        lv2_atom_forge_frame_time(&forge_, 0);
        lv2_atom_forge_object(&forge_, &obj, 0, Map(this, LV2_PATCH__Set));
        lv2_atom_forge_key(&forge_, Map(this, LV2_PATCH__property));
        lv2_atom_forge_urid(&forge_, Map(this, lv2fx::kKernelUri));
        lv2_atom_forge_key(&forge_, Map(this, LV2_PATCH__value));
        lv2_atom_forge_path(&forge_, pendingPath_.c_str(), static_cast<uint32_t>(pendingPath_.size()));
        lv2_atom_forge_pop(&forge_, &obj);
        pendingSet_ = false;
    }
    if (pendingGet_) {
        LV2_Atom_Forge_Frame obj;
        lv2_atom_forge_frame_time(&forge_, 0);
        lv2_atom_forge_object(&forge_, &obj, 0, Map(this, LV2_PATCH__Get));
        lv2_atom_forge_pop(&forge_, &obj);
        pendingGet_ = false;
    }
    lv2_atom_forge_pop(&forge_, &seq);
    // The notify port: an empty chunk of the whole capacity.
    LV2_Atom *notify = reinterpret_cast<LV2_Atom *>(notifyStore_.data());
    // The size leaves out the 8-byte header: 65536 - 8 = 65528. The plugin reads its capacity here
    // and writes its own size over it, so this is restored before each Run.
    notify->size = kAtomBytes - sizeof(LV2_Atom);
    notify->type = Map(this, LV2_ATOM__Chunk);
}

void Host::ReadNotify() {
    const LV2_Atom_Sequence *seq = reinterpret_cast<const LV2_Atom_Sequence *>(notifyStore_.data());
    // Still the Chunk from PrepareAtoms: the plugin wrote no sequence in this run, and the last
    // path stays.
    if (seq->atom.type != Map(this, LV2_ATOM__Sequence)) return;
    LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
        const LV2_Atom_Object *obj = reinterpret_cast<const LV2_Atom_Object *>(&ev->body);
        if (obj->atom.type != Map(this, LV2_ATOM__Object) || obj->body.otype != Map(this, LV2_PATCH__Set)) continue;
        const LV2_Atom *value = nullptr;
        // The 0 at the end closes the list of keys; value stays null if the object lacks this one.
        lv2_atom_object_get(obj, Map(this, LV2_PATCH__value), &value, 0);
        // An atom's size counts the string's terminator; strnlen leaves it out and doesn't read
        // past the body.
        if (value != nullptr && value->type == Map(this, LV2_ATOM__Path))
            notified_.assign(static_cast<const char *>(LV2_ATOM_BODY_CONST(value)),
                             strnlen(static_cast<const char *>(LV2_ATOM_BODY_CONST(value)), value->size));
    }
}

void (*Host::aroundRun)(bool) = nullptr;

// The hook encloses the plugin's run() alone, so what the Host itself does isn't measured. The
// atoms aren't rebuilt here: a queued kernel message waits for Run.
void Host::RunOnly(uint32_t frames) {
    if (aroundRun != nullptr) aroundRun(true);
    lilv_instance_run(instance_, frames);
    if (aroundRun != nullptr) aroundRun(false);
}

void Host::DoWork() {
    if (worker_ == nullptr) return;
    for (size_t i = 0; i < requestCount_; ++i)
        worker_->work(lilv_instance_get_handle(instance_), Respond, this, requests_[i].size, requests_[i].data);
    // Cleared before the responses go out, so a request scheduled from work_response is kept for
    // the next DoWork.
    requestCount_ = 0;
    for (size_t i = 0; i < responseCount_; ++i)
        worker_->work_response(lilv_instance_get_handle(instance_), responses_[i].size, responses_[i].data);
    responseCount_ = 0;
    // end_run is optional in LV2 and comes after the responses.
    if (worker_->end_run != nullptr) worker_->end_run(lilv_instance_get_handle(instance_));
}

void Host::Run(const float *input, uint32_t frames, std::vector<float> *output) {
    // Takes interleaved samples apart: in stereo, frame 3 of channel 1 is input[7]. A null input
    // gives silence.
    for (uint32_t t = 0; t < frames; ++t)
        for (int c = 0; c < channels_; ++c) in_[c][t] = input != nullptr ? input[t * channels_ + c] : 0.0f;
    PrepareAtoms();
    RunOnly(frames);
    ReadNotify();
    if (output != nullptr)
        for (uint32_t t = 0; t < frames; ++t)
            for (int c = 0; c < channels_; ++c) output->push_back(out_[c][t]);
    // Comes after the output is copied, so the worker's results take effect in the next run at the
    // earliest.
    DoWork();
}

const void *Host::GetValue(const char *symbol, void *data, uint32_t *size, uint32_t *type) {
    Host *self = static_cast<Host *>(data);
    auto it = self->controls_.find(symbol);
    // Null tells lilv that there is no such control; size and type are then left alone.
    if (it == self->controls_.end()) return nullptr;
    *size = sizeof(float);
    *type = Map(self, LV2_ATOM__Float);
    return &self->values_[it->second];
}

void Host::SetValue(const char *symbol, void *data, const void *value, uint32_t size, uint32_t type) {
    Host *self = static_cast<Host *>(data);
    auto it = self->controls_.find(symbol);
    // An unknown symbol or a value that isn't a float is ignored, and the port keeps its value.
    if (it == self->controls_.end() || size != sizeof(float) || type != Map(self, LV2_ATOM__Float)) return;
    memcpy(&self->values_[it->second], value, sizeof(float));
}

bool ReadFloats(const std::string &path, std::vector<float> *samples, int *channels, int *rate) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return false;
    samples->resize(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(f, samples->data(), info.frames);
    sf_close(f);
    *channels = info.channels;
    if (rate != nullptr) *rate = info.samplerate;
    // A file that ends early gives false, though samples has its full size by then.
    return got == info.frames;
}

bool WriteFloats(const std::string &path, const std::vector<float> &samples, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // Float samples keep values beyond 1.0, which a 16-bit file would clip.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    // libsndfile counts frames here: 88200 stereo samples are 44100 frames. channels must not be
    // 0.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    const bool ok = sf_writef_float(f, samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

bool ReadShorts(const std::string &path, std::vector<int16_t> *samples, int *channels) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return false;
    samples->resize(static_cast<size_t>(info.frames) * info.channels);
    // Samples of a 16-bit file arrive unchanged, so they can be compared exactly.
    const sf_count_t got = sf_readf_short(f, samples->data(), info.frames);
    sf_close(f);
    *channels = info.channels;
    return got == info.frames;
}

}  // namespace lv2test
