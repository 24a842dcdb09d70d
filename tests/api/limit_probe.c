/* A host as small as a program on libvelpow can be, for the address-space
 * sweep: "start" returns at once (how much room the process needs to run at
 * all); "hash" makes a context and hashes a sandglass and a legacy header.
 * Exit 0: every call ended with a status the interface allows. */

#include <velpow.h>

#include <string.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  if (strcmp(argv[1], "start") == 0) return 0;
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
