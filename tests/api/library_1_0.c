/* A stand-in for libvelpow 1.0.0 as the version test needs it: built
 * without symbol versions, as 1.0.0 was, and with none of the 1.1.0 calls. */
const char *velpow_version_string(void);

const char *velpow_version_string(void) { return "1.0.0"; }
