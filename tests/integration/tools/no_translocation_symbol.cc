// Loads like the Security library but exports something else.
extern "C" __attribute__((visibility("default"))) int SecTranslocateIsTranslocatedURL(const char*) {
  return 0;
}
