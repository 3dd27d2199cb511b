// The Android audio effect framework's records and codes, as the framework lays
// them out on 32-bit and 64-bit targets. Written from the framework's documented
// ABI (effect library API 3.0, effect control API 2.0); only what we use is here.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

// The fields fill 4 + 2 + 2 + 2 + 6 = 16 bytes without padding.
struct effect_uuid_s {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint16_t clockSeq;
    uint8_t node[6];
};
typedef struct effect_uuid_s effect_uuid_t;

// Natural alignment yields the offsets pinned below: the two ids end at 32, the two words at 40,
// the two halfwords at 44, and the names at 108 and 172.
struct effect_descriptor_s {
    effect_uuid_t type;
    effect_uuid_t uuid;
    uint32_t apiVersion;
    uint32_t flags;
    uint16_t cpuLoad;
    uint16_t memoryUsage;
    char name[64];
    char implementor[64];
};
typedef struct effect_descriptor_s effect_descriptor_t;

struct audio_buffer_s {
    // Counts frames, not samples or bytes: 256 frames of 16-bit stereo are 512 values in s16, or
    // 1024 bytes.
    size_t frameCount;
    // One address under several types; the format in the buffer's configuration tells which member
    // applies.
    union {
        void *raw;
        float *f32;
        int32_t *s32;
        int16_t *s16;
        uint8_t *u8;
    };
};
typedef struct audio_buffer_s audio_buffer_t;

// The cookie stored in the provider comes back as the first argument, so the callback can find its
// own state.
typedef int32_t (*buffer_function_t)(void *cookie, audio_buffer_t *buffer);

struct buffer_provider_s {
    buffer_function_t getBuffer;
    buffer_function_t releaseBuffer;
    void *cookie;
};
typedef struct buffer_provider_s buffer_provider_t;

struct buffer_config_s {
    audio_buffer_t buffer;
    uint32_t samplingRate;
    uint32_t channels;
    buffer_provider_t bufferProvider;
    uint8_t format;
    uint8_t accessMode;
    // Says which of the other fields hold meaningful values, as a set of EFFECT_CONFIG bits.
    uint16_t mask;
};
typedef struct buffer_config_s buffer_config_t;

struct effect_config_s {
    buffer_config_t inputCfg;
    buffer_config_t outputCfg;
};
typedef struct effect_config_s effect_config_t;

// Parameter record: header followed by psize bytes of parameter and vsize bytes
// of value (the value starts at the next 32-bit boundary after the parameter).
struct effect_param_s {
    int32_t status;
    uint32_t psize;
    uint32_t vsize;
    // A flexible array member adds nothing to the 12-byte header, so a record needs room for it
    // separately. With psize 5 the value starts at data + 8.
    char data[];
};
typedef struct effect_param_s effect_param_t;

struct effect_interface_s;
// A handle points to a pointer to the function table. An effect object can therefore keep its
// table pointer as the first field and use its own address as the handle; calls read
// (*handle)->process(handle, ...).
typedef struct effect_interface_s **effect_handle_t;

// Callers reach these functions by their position in the table, so the order of the members is
// part of the binary interface.
struct effect_interface_s {
    int32_t (*process)(effect_handle_t self, audio_buffer_t *inBuffer, audio_buffer_t *outBuffer);
    // On entry replySize holds the room in pReplyData, on return the size of the reply.
    int32_t (*command)(effect_handle_t self, uint32_t cmdCode, uint32_t cmdSize, void *pCmdData,
                       uint32_t *replySize, void *pReplyData);
    int32_t (*get_descriptor)(effect_handle_t self, effect_descriptor_t *pDescriptor);
    // Takes a reference stream, as an echo canceller needs; the pointer may be null when the
    // effect has no use for one.
    int32_t (*process_reverse)(effect_handle_t self, audio_buffer_t *inBuffer, audio_buffer_t *outBuffer);
};

struct audio_effect_library_s {
    uint32_t tag;
    uint32_t version;
    const char *name;
    const char *implementor;
    int32_t (*create_effect)(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId, effect_handle_t *pHandle);
    int32_t (*release_effect)(effect_handle_t handle);
    int32_t (*get_descriptor)(const effect_uuid_t *uuid, effect_descriptor_t *pDescriptor);
};
typedef struct audio_effect_library_s audio_effect_library_t;

}  // extern "C"

// Symbol name under which the framework looks up the library record.
#define AUDIO_EFFECT_LIBRARY_INFO_SYM AELI
#define AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR "AELI"

// 'A','E','L','T', first letter in the most significant byte.
constexpr uint32_t AUDIO_EFFECT_LIBRARY_TAG = 0x41454C54u;
// Major version in the upper 16 bits, minor in the lower, so this is 3.0.
constexpr uint32_t EFFECT_LIBRARY_API_VERSION = 0x00030000u;
constexpr uint32_t EFFECT_CONTROL_API_VERSION = 0x00020000u;

// Descriptor flags.
constexpr uint32_t EFFECT_FLAG_TYPE_INSERT = 0u << 0;
// The insert preference is a small number starting at bit 3, not a set of separate flags; the
// value 2 there gives 0x10.
constexpr uint32_t EFFECT_FLAG_INSERT_LAST = 2u << 3;
// Value 1 in this two-bit field means the direct buffer and 2 the provider, so 3 offers both.
constexpr uint32_t EFFECT_FLAG_INPUT_BOTH = 3u << 12;   // direct buffer and provider
constexpr uint32_t EFFECT_FLAG_OUTPUT_BOTH = 3u << 14;  // direct buffer and provider

// The framework's results are negated Linux errno values: -EINVAL (invalid
// argument, unconfigured, rejected configuration, failed allocation), -ENOENT
// (an implementation UUID not ours), -ENODATA (inactive, from processing).
// Callers compare with the numbers, so they must be these on every build host.
static_assert(EINVAL == 22 && ENOENT == 2 && ENODATA == 61, "the framework's status codes are Linux errno values");

// Framework command codes.
enum : uint32_t {
    EFFECT_CMD_INIT = 0,
    EFFECT_CMD_SET_CONFIG = 1,
    EFFECT_CMD_RESET = 2,
    EFFECT_CMD_ENABLE = 3,
    EFFECT_CMD_DISABLE = 4,
    EFFECT_CMD_SET_PARAM = 5,
    EFFECT_CMD_SET_PARAM_DEFERRED = 6,
    EFFECT_CMD_SET_PARAM_COMMIT = 7,
    EFFECT_CMD_GET_PARAM = 8,
    EFFECT_CMD_SET_DEVICE = 9,
    EFFECT_CMD_SET_VOLUME = 10,
    EFFECT_CMD_SET_AUDIO_MODE = 11,
    EFFECT_CMD_GET_CONFIG = 14,
};

// buffer_config_t.mask bits.
enum : uint16_t {
    EFFECT_CONFIG_BUFFER = 0x0001,
    EFFECT_CONFIG_SMP_RATE = 0x0002,
    EFFECT_CONFIG_CHANNELS = 0x0004,
    EFFECT_CONFIG_FORMAT = 0x0008,
    EFFECT_CONFIG_ACC_MODE = 0x0010,
    EFFECT_CONFIG_PROVIDER = 0x0020,
    // The union of the six bits above: 1 + 2 + 4 + 8 + 16 + 32 = 63.
    EFFECT_CONFIG_ALL = 0x003F,
};

enum : uint32_t {
    AUDIO_CHANNEL_OUT_MONO = 0x1,
    // Each bit is one speaker position, so the channel count is the number of set bits: 0x3 is
    // left and right, two channels.
    AUDIO_CHANNEL_OUT_STEREO = 0x3,
};

enum : uint8_t {
    AUDIO_FORMAT_PCM_16_BIT = 1,
};

enum : uint8_t {
    // Write replaces what the output buffer holds, while accumulate adds to it.
    EFFECT_BUFFER_ACCESS_WRITE = 0,
    EFFECT_BUFFER_ACCESS_READ = 1,
    EFFECT_BUFFER_ACCESS_ACCUMULATE = 2,
};

// The framework's binary layout, pinned for both pointer sizes.
static_assert(sizeof(effect_uuid_t) == 16);
static_assert(offsetof(effect_uuid_s, clockSeq) == 8 && offsetof(effect_uuid_s, node) == 10);
static_assert(sizeof(effect_descriptor_t) == 172);
static_assert(offsetof(effect_descriptor_s, apiVersion) == 32);
static_assert(offsetof(effect_descriptor_s, flags) == 36);
static_assert(offsetof(effect_descriptor_s, cpuLoad) == 40);
static_assert(offsetof(effect_descriptor_s, memoryUsage) == 42);
static_assert(offsetof(effect_descriptor_s, name) == 44);
static_assert(offsetof(effect_descriptor_s, implementor) == 108);
static_assert(sizeof(effect_param_t) == 12);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(audio_buffer_t) == 8);
static_assert(sizeof(buffer_provider_t) == 12);
static_assert(offsetof(buffer_config_s, samplingRate) == 8);
static_assert(offsetof(buffer_config_s, channels) == 12);
static_assert(offsetof(buffer_config_s, bufferProvider) == 16);
static_assert(offsetof(buffer_config_s, format) == 28);
static_assert(offsetof(buffer_config_s, accessMode) == 29);
static_assert(offsetof(buffer_config_s, mask) == 30);
// On 32-bit targets the mask ends exactly at 32, so there is no tail padding.
static_assert(sizeof(buffer_config_t) == 32);
static_assert(sizeof(effect_config_t) == 64);
static_assert(sizeof(effect_interface_s) == 16);
static_assert(sizeof(audio_effect_library_t) == 28);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(audio_buffer_t) == 16);
static_assert(sizeof(buffer_provider_t) == 24);
static_assert(offsetof(buffer_config_s, samplingRate) == 16);
static_assert(offsetof(buffer_config_s, channels) == 20);
static_assert(offsetof(buffer_config_s, bufferProvider) == 24);
static_assert(offsetof(buffer_config_s, format) == 48);
static_assert(offsetof(buffer_config_s, accessMode) == 49);
static_assert(offsetof(buffer_config_s, mask) == 50);
// Here the mask ends at 52, and the 8-byte alignment of the pointers pads the record to 56.
static_assert(sizeof(buffer_config_t) == 56);
static_assert(sizeof(effect_config_t) == 112);
static_assert(sizeof(effect_interface_s) == 32);
// Two 4-byte words and two 8-byte pointers come first: 4 + 4 + 8 + 8 = 24.
static_assert(offsetof(audio_effect_library_s, create_effect) == 24);
static_assert(sizeof(audio_effect_library_t) == 48);
#else
#error "unsupported pointer size"
#endif
