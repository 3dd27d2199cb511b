// A host program that exports entry points under the library's own names, as a
// host linked with --export-dynamic may. The library's record must still lead
// into the library: the host's definitions come first in the dynamic lookup.
#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

#include "host/Descriptor.h"
#include "platform/EffectApi.h"

namespace {
int gHostCalls = 0;
}

extern "C" {
// Deliberately not the library's: each answers an error the library never gives.
__attribute__((visibility("default"))) int32_t EffectCreate(const effect_uuid_t *, int32_t, int32_t,
                                                            effect_handle_t *) {
    ++gHostCalls;
    return -1000;
}
__attribute__((visibility("default"))) int32_t EffectRelease(effect_handle_t) {
    ++gHostCalls;
    return -1000;
}
__attribute__((visibility("default"))) int32_t EffectGetDescriptor(const effect_uuid_t *, effect_descriptor_t *) {
    ++gHostCalls;
    return -1000;
}
}

namespace {

// Left loaded, as the framework leaves it: what the library and FFTW keep for
// the whole process stays reachable.
struct Loaded {
    void *handle = nullptr;
    audio_effect_library_t *record = nullptr;
    Loaded() {
        handle = dlopen(DQX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr)
            record = static_cast<audio_effect_library_t *>(dlsym(handle, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    }
};

TEST(SymbolBinding, HostExportsTheNames) {
    // Without this the test would prove nothing: the host's names must be visible.
    void *self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(dlsym(self, "EffectCreate"), reinterpret_cast<void *>(&EffectCreate));
    dlclose(self);
}

TEST(SymbolBinding, RecordCallsTheLibrary) {
    Loaded lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.record, nullptr);
    audio_effect_library_t *r = lib.record;

    // The record's entries are the library's exported functions, not the host's.
    EXPECT_NE(reinterpret_cast<void *>(r->create_effect), reinterpret_cast<void *>(&EffectCreate));
    EXPECT_NE(reinterpret_cast<void *>(r->release_effect), reinterpret_cast<void *>(&EffectRelease));
    EXPECT_NE(reinterpret_cast<void *>(r->get_descriptor), reinterpret_cast<void *>(&EffectGetDescriptor));
    EXPECT_EQ(reinterpret_cast<void *>(r->create_effect), dlsym(lib.handle, "EffectCreate"));
    EXPECT_EQ(reinterpret_cast<void *>(r->release_effect), dlsym(lib.handle, "EffectRelease"));
    EXPECT_EQ(reinterpret_cast<void *>(r->get_descriptor), dlsym(lib.handle, "EffectGetDescriptor"));

    effect_descriptor_t d{};
    EXPECT_EQ(r->get_descriptor(&dqx::kEffectImplUuid, &d), 0);
    EXPECT_STREQ(d.name, dqx::kEffectName);
    effect_handle_t h = nullptr;
    ASSERT_EQ(r->create_effect(&dqx::kEffectImplUuid, 0, 0, &h), 0);
    ASSERT_NE(h, nullptr);
    int32_t status = -1;
    uint32_t size = sizeof status;
    EXPECT_EQ((*h)->command(h, EFFECT_CMD_INIT, 0, nullptr, &size, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r->release_effect(h), 0);
    EXPECT_EQ(gHostCalls, 0);
}

}  // namespace
