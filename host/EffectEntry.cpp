// The library's exported entry points: the library record AELI, the effect
// descriptor, instance creation and release, and the interface table.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/Descriptor.h"
#include "host/Effect.h"
#include "platform/Alloc.h"
#include "platform/Log.h"
#include "unit/ProcessUnit_FX.h"

// C linkage keeps the names unmangled, so a host can look them up by their plain spelling once the
// library is loaded. Default visibility keeps them in the dynamic symbol table.
#define DQX_EXPORT extern "C" __attribute__((visibility("default")))
// The entry points the library record names are defined under library-local
// names and exported as aliases of them. The record refers to the local names,
// which bind inside the library at link time; through the exported names it
// would go via the dynamic lookup, where a host that exports a function of the
// same name comes first.
#define DQX_LOCAL extern "C" __attribute__((visibility("hidden")))
// The alias attribute takes its target as a string and needs that target defined in this same
// translation unit. The C linkage in DQX_LOCAL matters for this too: a mangled name would not
// match the string.
#define DQX_EXPORT_AS(local) DQX_EXPORT __attribute__((alias(#local)))

namespace {

// The record behind effect_handle_t; the framework dereferences its first member.
struct InstanceHandle {
    // Has to stay the first member: the handle is the address of this pointer, and AsInstance
    // casts that same address back to the whole record.
    const effect_interface_s *interfaceTable;
    // Owned by the record: made in dqxEffectCreate, destroyed in dqxEffectRelease.
    Effect *effectObject;
    // Refers to the static gDescriptor, so it is not released with the record.
    const effect_descriptor_t *descriptorRef;
};

// Evaluated at compile time. The struct starts zeroed and the loops stop before the terminator, so
// the zeros left over end the strings; each text must therefore be shorter than its array. One
// that overran the array would fail to compile.
constexpr effect_descriptor_t MakeDescriptor() {
    effect_descriptor_t d{};
    d.type = dqx::kEffectTypeUuid;
    d.uuid = dqx::kEffectImplUuid;
    d.apiVersion = EFFECT_CONTROL_API_VERSION;
    d.flags = dqx::kEffectFlags;
    d.cpuLoad = 8;
    d.memoryUsage = 1;
    for (size_t i = 0; dqx::kEffectName[i] != '\0'; ++i) d.name[i] = dqx::kEffectName[i];
    for (size_t i = 0; dqx::kImplementor[i] != '\0'; ++i) d.implementor[i] = dqx::kImplementor[i];
    return d;
}

// What callers of uuidToString hand it: 36 characters and the terminator fit.
constexpr size_t kUuidTextSize = 128;

InstanceHandle *AsInstance(effect_handle_t handle) { return reinterpret_cast<InstanceHandle *>(handle); }

int32_t InterfaceProcess(effect_handle_t self, audio_buffer_t *inBuffer, audio_buffer_t *outBuffer) {
    InstanceHandle *h = AsInstance(self);
    if (h == nullptr || h->effectObject == nullptr) return -EINVAL;
    return h->effectObject->process(inBuffer, outBuffer);
}

int32_t InterfaceCommand(effect_handle_t self, uint32_t cmdCode, uint32_t cmdSize, void *pCmdData,
                         uint32_t *replySize, void *pReplyData) {
    InstanceHandle *h = AsInstance(self);
    if (h == nullptr || h->effectObject == nullptr) return -EINVAL;
    return h->effectObject->command(cmdCode, cmdSize, pCmdData, replySize, pReplyData);
}

int32_t InterfaceGetDescriptor(effect_handle_t self, effect_descriptor_t *pDescriptor) {
    InstanceHandle *h = AsInstance(self);
    if (h == nullptr || pDescriptor == nullptr) return -EINVAL;
    memcpy(pDescriptor, h->descriptorRef, sizeof(effect_descriptor_t));
    return 0;
}

// The last slot is for processing a reverse stream; null means the effect has no such function.
const effect_interface_s gInterface = {InterfaceProcess, InterfaceCommand, InterfaceGetDescriptor, nullptr};

// The struct has no padding (4 + 3 * 2 + 6 = 16 bytes), so comparing raw bytes compares exactly
// the fields.
bool IsImplementation(const effect_uuid_t *uuid) {
    return memcmp(uuid, &dqx::gDescriptor.uuid, sizeof(effect_uuid_t)) == 0;
}

}  // namespace

namespace dqx {
// With constinit the build fails if the value cannot be computed at compile time, so no code can
// run early enough to see the descriptor unfilled.
constinit const effect_descriptor_t gDescriptor = MakeDescriptor();
}

// The buffer must hold kUuidTextSize bytes, because that is the limit given to snprintf whatever
// the caller really passed. Fields are zero-padded: a timeLow of 0x1a prints as 0000001a.
DQX_EXPORT int uuidToString(const effect_uuid_t *uuid, char *text);

extern "C" int uuidToString(const effect_uuid_t *uuid, char *text) {
    snprintf(text, kUuidTextSize, "%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x", uuid->timeLow, uuid->timeMid,
             uuid->timeHiAndVersion, uuid->clockSeq, uuid->node[0], uuid->node[1], uuid->node[2], uuid->node[3],
             uuid->node[4], uuid->node[5]);
    return 0;
}

// Checks the pointers, then the identifier, and only then allocates the record and the unit. The
// caller's handle is written after everything has succeeded, so an error leaves it unchanged. An
// unknown identifier gives -ENOENT; null arguments and failed allocations both give -EINVAL.
DQX_LOCAL int32_t dqxEffectCreate(const effect_uuid_t *uuid, int32_t /*sessionId*/, int32_t /*ioId*/,
                                  effect_handle_t *pHandle) {
    QLOG("Enter EffectCreate()");
    if (uuid == nullptr) {
        QLOG("EffectCreate(), Error [uuid = NULL]");
        return -EINVAL;
    }
    if (pHandle == nullptr) {
        QLOG("EffectCreate(), Error [pEffect = NULL]");
        return -EINVAL;
    }
    char text[kUuidTextSize];
    uuidToString(uuid, text);
    QLOG("EffectCreate(), uuid = %s", text);
    if (!IsImplementation(uuid)) {
        QLOG("EffectCreate(), Error [effect not found]");
        return -ENOENT;
    }
    // A refusal by Permit takes the same path as a failed calloc. The memory is paired with free,
    // here and in dqxEffectRelease, so no constructor or destructor runs for the record itself.
    InstanceHandle *h = dqx::alloc::Permit() ? static_cast<InstanceHandle *>(calloc(1, sizeof(InstanceHandle))) : nullptr;
    if (h == nullptr) {
        QLOG("EffectCreate(), dqx standard effect, Error [calloc() return NULL]");
        return -EINVAL;
    }
    QLOG("EffectCreate(), dqx standard effect (normal), Constructing ProcessUnit_FX");
    h->interfaceTable = &gInterface;
    ProcessUnit_FX *unit = dqx::NewObject<ProcessUnit_FX>();
    h->effectObject = unit;
    if (unit == nullptr) {
        QLOG("EffectCreate(), dqx standard effect, Error [new ProcessUnit_FX() return NULL]");
        QLOG("EffectCreate(), dqx standard effect, Error [ProcessUnit_FX construct failed]");
        // The handle has not been given out yet, so this is the only place that can still free the
        // record.
        free(h);
        return -EINVAL;
    }
    h->descriptorRef = &dqx::gDescriptor;
    QLOG("Creating %s", dqx::gDescriptor.name);
    *pHandle = reinterpret_cast<effect_handle_t>(h);
    return 0;
}

DQX_LOCAL int32_t dqxEffectRelease(effect_handle_t handle) {
    InstanceHandle *h = AsInstance(handle);
    if (h == nullptr) return -EINVAL;
    QLOG("EffectRelease(), Deconstructing ProcessUnit");
    // Destroyed as the unit it was created as (the base has no virtual destructor).
    ProcessUnit_FX *unit = static_cast<ProcessUnit_FX *>(h->effectObject);
    // The unit goes before the record, since its pointer was read from there. After this call the
    // handle dangles and must not be used again.
    dqx::DeleteObject(unit);
    free(h);
    return 0;
}

// Answers from the static descriptor, so a host can query the effect before creating an instance.
// The output is written only when the identifier matches.
DQX_LOCAL int32_t dqxEffectGetDescriptor(const effect_uuid_t *uuid, effect_descriptor_t *pDescriptor) {
    QLOG("Enter EffectGetDescriptor()");
    if (uuid == nullptr) {
        QLOG("EffectGetDescriptor(), uuid = NULL");
        return -EINVAL;
    }
    if (pDescriptor == nullptr) {
        QLOG("EffectGetDescriptor(), pDescriptor = NULL");
        return -EINVAL;
    }
    char text[kUuidTextSize];
    uuidToString(uuid, text);
    QLOG("EffectGetDescriptor(), uuid = %s", text);
    if (!IsImplementation(uuid)) {
        QLOG("EffectGetDescriptor(), Error [effect not found]");
        return -ENOENT;
    }
    memcpy(pDescriptor, &dqx::gDescriptor, sizeof(effect_descriptor_t));
    return 0;
}

// These declarations add no code: a call to EffectCreate lands directly in dqxEffectCreate. The
// parameter lists have to be kept in step with their targets by hand.
DQX_EXPORT_AS(dqxEffectCreate) int32_t EffectCreate(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId,
                                                    effect_handle_t *pHandle);
DQX_EXPORT_AS(dqxEffectRelease) int32_t EffectRelease(effect_handle_t handle);
DQX_EXPORT_AS(dqxEffectGetDescriptor) int32_t EffectGetDescriptor(const effect_uuid_t *uuid,
                                                                  effect_descriptor_t *pDescriptor);

DQX_EXPORT int GetLibraryVersionMain() { return dqx::kVersionMain; }
DQX_EXPORT int GetLibraryVersionSub() { return dqx::kVersionSub; }
DQX_EXPORT int GetLibraryVersionExt() { return dqx::kVersionExt; }
DQX_EXPORT int GetLibraryVersionBuild() { return dqx::kVersionBuild; }
DQX_EXPORT const char *GetLibraryVersionCodename() { return dqx::kCodename; }

// This declaration gives the definition below its C linkage and visibility.
DQX_EXPORT audio_effect_library_t AELI;
// The initialisers are positional. Swapping the two strings would still compile, so their order
// needs care.
audio_effect_library_t AELI = {
    AUDIO_EFFECT_LIBRARY_TAG, EFFECT_LIBRARY_API_VERSION, dqx::kLibraryName, dqx::kImplementor,
    dqxEffectCreate,          dqxEffectRelease,          dqxEffectGetDescriptor,
};
