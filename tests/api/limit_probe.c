/* A host as small as a program on libvelpow can be, for the address-space
 * sweeps: "start" returns at once (how much room the process needs to run at
 * all); "hash" makes a context and hashes a sandglass and a legacy header;
 * "reserve" makes a context with VELPOW_RESERVE_LEGACY and, when it is had,
 * hashes and verifies legacy and sandglass headers, none of which may then
 * fail. Exit 0: every call ended with a status the interface allows; 7
 * ("reserve" only): the context was refused for memory, as it may be. */

#include <velpow.h>

#include <string.h>

static int reserved(void) {
  velpow_ctx *ctx = NULL;
  const int created = velpow_ctx_new(&ctx, VELPOW_RESERVE_LEGACY);
  if (created == VELPOW_ERR_NOMEM && ctx == NULL) return 7;
  if (created != VELPOW_OK) return 3;
  const uint8_t legacy[4] = {0, 0, 0, 1};
  const uint8_t sandglass[4] = {0, 0, 0x83, 0x0E};
  const uint8_t *headers[4] = {legacy, sandglass, sandglass, legacy};
  const size_t lens[4] = {4, 4, 4, 4};
  uint8_t digests[4 * VELPOW_DIGEST_BYTES];
  uint8_t targets[4 * VELPOW_DIGEST_BYTES];
  size_t done = 0;
  int valid = 0;
  memset(targets, 0xFF, sizeof targets);
  if (velpow_hash(ctx, legacy, sizeof legacy, digests) != VELPOW_OK) return 4;
  if (velpow_hash_many(ctx, headers, lens, 4, digests, &done) != VELPOW_OK || done != 4) return 5;
  if (velpow_verify(ctx, legacy, sizeof legacy, targets, &valid) != VELPOW_OK || valid != 1) return 6;
  if (velpow_verify_many(ctx, headers, lens, targets, 4, &done) != VELPOW_OK || done != 4) return 8;
  velpow_ctx_free(ctx);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  if (strcmp(argv[1], "start") == 0) return 0;
  if (strcmp(argv[1], "reserve") == 0) return reserved();
  velpow_ctx *ctx = NULL;
  const int created = velpow_ctx_new(&ctx, 0);
  if (created == VELPOW_ERR_NOMEM && ctx == NULL) return 0;
  if (created != VELPOW_OK) return 3;
  uint8_t digest[VELPOW_DIGEST_BYTES];
  const uint8_t sandglass[4] = {0, 0, 0x83, 0x0E};
  if (velpow_hash(ctx, sandglass, sizeof sandglass, digest) != VELPOW_OK) return 4;
  const uint8_t legacy[4] = {0, 0, 0, 0};
  const int hashed = velpow_hash(ctx, legacy, sizeof legacy, digest);
  if (hashed != VELPOW_OK && hashed != VELPOW_ERR_NOMEM) return 5;
  velpow_ctx_free(ctx);
  return 0;
}
