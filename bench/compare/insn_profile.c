/* A qemu user-mode plugin that counts guest instructions per translated block
 * (plugin interface version 1, as in qemu 7.2; declared here, since Debian
 * ships no plugin header). At exit it writes one line per block that ran,
 * "ADDRESS INSNS TIMES" (hexadecimal guest address, instructions in the block,
 * executions), then the emulator's own memory map as "MAP <line>" lines, from
 * which bench/compare/arm-profile.sh finds where each library was loaded.
 *
 *   qemu-aarch64 -plugin ./libinsn_profile.so,outfile=PATH PROGRAM ARGS... */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct {
    const char *target_name;
    struct { int min; int cur; } version;
    bool system_emulation;
    union { struct { int smp_vcpus; int max_vcpus; } system; };
} qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*tb_trans_cb)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*udata_cb)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb cb, void *userdata);

EXPORT int qemu_plugin_version = 1;

struct block {
    uint64_t address, insns, times;
};

/* Blocks live in chunks that never move: the inline counters point into them. */
enum { kChunk = 65536 };
static struct block **chunks;
static size_t used, chunkCount;
static char outfile[4096];

static struct block *NewBlock(void) {
    if (used % kChunk == 0) {
        struct block **more = realloc(chunks, (chunkCount + 1) * sizeof *chunks);
        struct block *chunk = calloc(kChunk, sizeof *chunk);
        if (more == NULL || chunk == NULL) abort();
        chunks = more;
        chunks[chunkCount++] = chunk;
    }
    struct block *b = &chunks[used / kChunk][used % kChunk];
    ++used;
    return b;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    struct block *b = NewBlock();
    b->address = qemu_plugin_tb_vaddr(tb);
    b->insns = qemu_plugin_tb_n_insns(tb);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->times, 1);
}

static void at_program_exit(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    FILE *f = fopen(outfile, "w");
    if (f == NULL) return;
    for (size_t i = 0; i < used; ++i) {
        const struct block *b = &chunks[i / kChunk][i % kChunk];
        if (b->times != 0)
            fprintf(f, "%llx %llu %llu\n", (unsigned long long)b->address, (unsigned long long)b->insns,
                    (unsigned long long)b->times);
    }
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) fprintf(f, "MAP %s", line);
    if (maps != NULL) fclose(maps);
    fclose(f);
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    (void)info;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "outfile=", 8) == 0) snprintf(outfile, sizeof outfile, "%s", argv[i] + 8);
    if (outfile[0] == '\0') return -1;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, at_program_exit, NULL);
    return 0;
}
