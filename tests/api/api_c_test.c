/* The public header and library from C99: the header must compile as C, and
   a C caller gets the same digests and statuses. */
#include <velpow.h>

#include <stdio.h>
#include <string.h>

/* The version macros work where a program checks its header. */
#if VELPOW_VERSION_NUMBER < VELPOW_VERSION_ENCODE(1, 1, 0)
#error "velpow.h older than 1.1.0"
#endif

static int passed = 0;
static int failed = 0;

/* A failed check is reported and the run goes on, so one run shows every check that fails. */
static void check(int ok, const char *what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

/* The caller's text needs two characters per byte and one for the terminator. The high half of a
   byte comes first, so 0x3a becomes "3a". */
static void to_hex(const uint8_t *bytes, char *text) {
  static const char digits[] = "0123456789abcdef";
  size_t i;
  for (i = 0; i < VELPOW_DIGEST_BYTES; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  text[2 * VELPOW_DIGEST_BYTES] = '\0';
}

/* The digest of a known vector, from the facts file the build writes from
   the vector table (its path is the program's argument); "" when absent. */
static const char *known_digest(const char *facts, const char *name) {
  /* One static buffer serves every call, so a result must be used before the next call overwrites
     it. */
  static char digest[2 * VELPOW_DIGEST_BYTES + 1];
  char line[1024], vector[64], message[400];
  FILE *file = fopen(facts, "r");
  int found = 0;
  /* Testing found first ends the loop before another line is read, which could overwrite the
     digest just matched. A file that did not open skips the loop. */
  while (!found && file != NULL && fgets(line, sizeof line, file) != NULL) {
    /* All three fields must be read for a match. The widths 63, 399 and 64 each leave one byte of
       their array for the terminator. */
    found = sscanf(line, "vector %63s %399s %64s", vector, message, digest) == 3 && strcmp(vector, name) == 0;
  }
  if (file != NULL) fclose(file);
  return found ? digest : "";
}

int main(int argc, char **argv) {
  /* Big-endian 0x0000830e is 33550, the fork height, so this is the lowest height hashed by the
     new rule; height 0 below falls under the legacy one. */
  static const uint8_t fork4[4] = {0x00, 0x00, 0x83, 0x0e};
  static const uint8_t legacy4[4] = {0, 0, 0, 0};
  uint8_t header148[148];
  const uint8_t *headers[3];
  size_t lens[3];
  uint8_t digest[VELPOW_DIGEST_BYTES];
  uint8_t digests[3 * VELPOW_DIGEST_BYTES];
  char text[2 * VELPOW_DIGEST_BYTES + 1];
  size_t completed = 0;
  uint8_t target[VELPOW_DIGEST_BYTES];
  uint8_t targets[3 * VELPOW_DIGEST_BYTES];
  uint32_t height = 0;
  /* Both flags start at -1, which differs from the 0 and 1 checked for, so a call that leaves them
     unwritten is noticed. */
  int legacy = -1;
  int valid = -1;
  velpow_ctx *ctx = NULL;
  velpow_ctx *refused = NULL;
  const char *facts = argc == 2 ? argv[1] : "";

  check(velpow_ctx_new(&ctx, VELPOW_PREFETCH_DEFAULT) == VELPOW_OK && ctx != NULL, "context");
  check(strcmp(velpow_ctx_kernel(ctx), "t0_plain") == 0, "default kernel");

  check(velpow_hash(ctx, fork4, sizeof fork4, digest) == VELPOW_OK, "hash fork height");
  to_hex(digest, text);
  check(strcmp(text, known_digest(facts, "fork_height_4_bytes")) == 0, "fork digest");

  check(velpow_hash(ctx, legacy4, sizeof legacy4, digest) == VELPOW_OK, "hash legacy");
  to_hex(digest, text);
  check(strcmp(text, known_digest(facts, "height_0_4_bytes")) == 0, "legacy digest");

  memset(header148, 0, sizeof header148);
  /* Writes the fork height into the first four bytes; the rest of the header, nonce included,
     stays zero. */
  header148[2] = 0x83;
  header148[3] = 0x0e;
  headers[0] = header148;
  headers[1] = header148;
  /* Two equal long headers and a short one mix lengths in one batch and make its count odd. */
  headers[2] = fork4;
  lens[0] = sizeof header148;
  lens[1] = sizeof header148;
  lens[2] = sizeof fork4;
  check(velpow_hash_many(ctx, headers, lens, 3, digests, &completed) == VELPOW_OK && completed == 3, "batch");
  to_hex(digests + VELPOW_DIGEST_BYTES, text);
  check(strcmp(text, known_digest(facts, "header_148_nonce_0")) == 0, "batch lane 1");
  to_hex(digests + 2 * VELPOW_DIGEST_BYTES, text);
  check(strcmp(text, known_digest(facts, "fork_height_4_bytes")) == 0, "batch odd one");

  /* The array holds four bytes but only three are declared, one too few for a height. */
  check(velpow_hash(ctx, fork4, 3, digest) == VELPOW_ERR_SHORT_HEADER, "short header");
  /* The detail is read straight after the failing call, because a later successful hash on the
     context clears it. */
  check(strcmp(velpow_ctx_error(ctx), "header too short for height: 3 bytes") == 0, "short header detail");
  check(velpow_ctx_new(&refused, 0x40u) == VELPOW_ERR_FLAGS, "unknown flag");
  check(refused == NULL, "no context on failure");
  /* The same digest on both sides shows that the comparison is strict. */
  check(velpow_below_target(digests, digests) == 0, "equal is not below");
  check(strcmp(velpow_version_string(), VELPOW_VERSION_STRING) == 0, "version");
  check(velpow_version_number() == VELPOW_VERSION_NUMBER, "version number");
  check(VELPOW_VERSION_NUMBER >= VELPOW_VERSION_ENCODE(1, 1, 0), "version number at least 1.1.0");

  /* 1.1: the height rule without hashing, and verification. */
  check(velpow_fork_height() == VELPOW_FORK_HEIGHT && VELPOW_FORK_HEIGHT == 33550u, "fork height");
  check(velpow_header_height(fork4, sizeof fork4, &height, &legacy) == VELPOW_OK && height == 33550u && legacy == 0,
        "height at the fork");
  check(velpow_header_height(legacy4, sizeof legacy4, &height, &legacy) == VELPOW_OK && height == 0 && legacy == 1,
        "legacy height");
  /* With every byte 0xFF this is the largest target, which the fork header's digest falls below. */
  memset(target, 0xFF, sizeof target);
  check(velpow_verify(ctx, fork4, sizeof fork4, target, &valid) == VELPOW_OK && valid == 1, "verify below");
  /* Takes the third digest of the batch above, so that batch must have run first. */
  memcpy(target, digests + 2 * VELPOW_DIGEST_BYTES, sizeof target); /* the fork header's own digest */
  check(velpow_verify(ctx, fork4, sizeof fork4, target, &valid) == VELPOW_OK && valid == 0, "verify equal");
  memset(targets, 0xFF, sizeof targets);
  /* Header 1 gets its own digest as target and misses it, since equal is not below. Header 0 meets
     its 0xFF target, so the count is 1, and the status is still VELPOW_OK because a miss is a
     result and not an error. */
  memcpy(targets + VELPOW_DIGEST_BYTES, digests + VELPOW_DIGEST_BYTES, VELPOW_DIGEST_BYTES);
  check(velpow_verify_many(ctx, headers, lens, targets, 3, &completed) == VELPOW_OK && completed == 1,
        "verify many stops at the header that meets no target");
  check(velpow_ctx_lanes(ctx) >= 2, "side by side");
  velpow_ctx_free(ctx);
  /* Cleared so that the next checks do not start from a freed pointer. */
  ctx = NULL;
  check(velpow_ctx_new(&ctx, VELPOW_ONE_LANE | VELPOW_RESERVE_LEGACY) == VELPOW_OK && velpow_ctx_lanes(ctx) == 1,
        "one lane, reserved");
  velpow_ctx_free(ctx);
  ctx = NULL;
  /* The widest count is asked of the library at run time, so the check follows whatever it
     supports. */
  check(velpow_ctx_new(&ctx, VELPOW_LANES(velpow_max_lanes())) == VELPOW_OK &&
            velpow_ctx_lanes(ctx) == velpow_max_lanes(),
        "the widest batch");
  velpow_ctx_free(ctx);

  printf("%d passed, %d failed\n", passed, failed);
  /* The exit status tells the test runner the outcome: 0 only if no check failed. */
  return failed == 0 ? 0 : 1;
}
