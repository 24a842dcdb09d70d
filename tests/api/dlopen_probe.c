/* A host that loads libvelpow as an interpreter does, with dlopen, and runs
 * out of memory before a fresh thread's first hash: the library file is the
 * first operand, then "plain" or "reserve" (a context with
 * VELPOW_RESERVE_LEGACY). The context and the thread are made first; then
 * the address space is limited and the heap filled until malloc fails, and
 * only then does the thread hash a legacy and a sandglass header. Exit 0:
 * each hash ended with a status the interface allows for that context (the
 * reserved one hashes both, to the digests hashed before the limit); 1 to 9:
 * which promise failed; 10 and up: the probe could not set itself up. */

#include <velpow.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static int (*ctx_new)(velpow_ctx **, uint32_t);
static int (*hash)(velpow_ctx *, const uint8_t *, size_t, uint8_t *);

static velpow_ctx *ctx;
static sem_t memory_filled;
static const uint8_t legacy[4] = {0, 0, 0, 1};
static const uint8_t sandglass[4] = {0, 0, 0x83, 0x0E};
static uint8_t legacy_digest[VELPOW_DIGEST_BYTES], sandglass_digest[VELPOW_DIGEST_BYTES];
static int legacy_status, sandglass_status;

static void *fresh_thread(void *unused) {
  (void)unused;
  while (sem_wait(&memory_filled) != 0) {
  }
  legacy_status = hash(ctx, legacy, sizeof legacy, legacy_digest);
  sandglass_status = hash(ctx, sandglass, sizeof sandglass, sandglass_digest);
  return NULL;
}

/* Bytes of address space mapped now. */
static size_t mapped(void) {
  size_t pages = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == NULL) return 0;
  if (fscanf(f, "%zu", &pages) != 1) pages = 0;
  fclose(f);
  return pages * (size_t)sysconf(_SC_PAGESIZE);
}

int main(int argc, char **argv) {
  if (argc != 3) return 10;
  const int reserve = strcmp(argv[2], "reserve") == 0;
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) return 11;
  *(void **)&ctx_new = dlsym(library, "velpow_ctx_new");
  *(void **)&hash = dlsym(library, "velpow_hash");
  if (ctx_new == NULL || hash == NULL) return 12;

  /* The digests to expect, from a context of this (main) thread. */
  uint8_t expected_legacy[VELPOW_DIGEST_BYTES], expected_sandglass[VELPOW_DIGEST_BYTES];
  velpow_ctx *reference = NULL;
  if (ctx_new(&reference, 0) != VELPOW_OK || hash(reference, legacy, sizeof legacy, expected_legacy) != VELPOW_OK ||
      hash(reference, sandglass, sizeof sandglass, expected_sandglass) != VELPOW_OK) {
    return 13;
  }
  if (ctx_new(&ctx, reserve ? VELPOW_RESERVE_LEGACY : 0) != VELPOW_OK) return 14;

  pthread_t thread;
  if (sem_init(&memory_filled, 0, 0) != 0 || pthread_create(&thread, NULL, fresh_thread, NULL) != 0) return 15;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return 16;
  limit.rlim_cur = mapped() + 1024 * 1024;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 17;
  for (size_t size = 1024 * 1024; size >= 8; size /= 2) {
    while (malloc(size) != NULL) {
    }
  }
  if (malloc(8) != NULL) return 18;
  sem_post(&memory_filled);
  if (pthread_join(thread, NULL) != 0) return 19;

  if (sandglass_status != VELPOW_OK) return 1;
  if (memcmp(sandglass_digest, expected_sandglass, sizeof sandglass_digest) != 0) return 2;
  if (reserve) {
    if (legacy_status != VELPOW_OK) return 3;
    if (memcmp(legacy_digest, expected_legacy, sizeof legacy_digest) != 0) return 4;
  } else if (legacy_status != VELPOW_ERR_NOMEM) {
    return 5;
  }
  return 0;
}
