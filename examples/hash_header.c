/* Prints the proof-of-work digest of a header given in hex, through
   libvelpow:  hash_header 0000830e */
#include <velpow.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(int argc, char **argv) {
  size_t len, i;
  uint8_t *header;
  uint8_t digest[VELPOW_DIGEST_BYTES];
  velpow_ctx *ctx = NULL;
  int status;

  /* An empty argument passes this test and gives a header of length 0. */
  if (argc != 2 || strlen(argv[1]) % 2 != 0) {
    fprintf(stderr, "usage: %s <header-hex>\n", argv[0]);
    return 2;
  }
  len = strlen(argv[1]) / 2;
  /* malloc(0) may return NULL, which would look like running out of memory. */
  header = malloc(len > 0 ? len : 1);
  if (header == NULL) return 1;
  for (i = 0; i < len; ++i) {
    int high = hex_value(argv[1][2 * i]), low = hex_value(argv[1][2 * i + 1]);
    if (high < 0 || low < 0) {
      fprintf(stderr, "not hex: %s\n", argv[1]);
      free(header);
      return 2;
    }
    /* The first digit is the high half: "0e" gives 0 * 16 + 14 = 14. */
    header[i] = (uint8_t)(high * 16 + low);
  }

  status = velpow_ctx_new(&ctx, 0);
  /* Runs only once the context exists; otherwise status keeps the first failure for the message
     and the exit code. */
  if (status == VELPOW_OK) status = velpow_hash(ctx, header, len, digest);
  if (status != VELPOW_OK) {
    fprintf(stderr, "error: %s (%s)\n", velpow_strerror(status), velpow_ctx_error(ctx));
  } else {
    for (i = 0; i < VELPOW_DIGEST_BYTES; ++i) printf("%02x", digest[i]);
    printf("\n");
  }
  velpow_ctx_free(ctx);
  free(header);
  /* 1 covers library failures and, above, lack of memory; 2 is kept for a bad argument. */
  return status == VELPOW_OK ? 0 : 1;
}
