/* A program built against this library's header, run by the version test
 * with whatever libvelpow.so.1 the loader finds. "check" makes the check
 * the header recommends before any other call, then hashes; "call" calls
 * velpow_version_string() straight away. */
#include <velpow.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Whether the loaded library is at least the one this program was built
 * against, asked of the loader first: libvelpow 1.0.0 has no
 * velpow_version_number, nor the symbol versions every call of this
 * program is bound to. */
static int library_is_recent_enough(void) {
  void *self = dlopen(NULL, RTLD_NOW);
  const int has_number = self != NULL && dlsym(self, "velpow_version_number") != NULL;
  if (self != NULL) dlclose(self);
  return has_number && velpow_version_number() >= VELPOW_VERSION_NUMBER;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  printf("started\n");
  fflush(stdout);
  if (strcmp(argv[1], "check") == 0) {
    if (!library_is_recent_enough()) {
      printf("libvelpow %s or later is needed\n", VELPOW_VERSION_STRING);
      return 1;
    }
    printf("%s\n", velpow_version_string());
    return 0;
  }
  printf("%s\n", velpow_version_string());
  return 0;
}
