#pragma once

// The translocation look-up of the platform's Security framework, as the
// stand-in library libvwsecurity.so exports it. There is no CoreFoundation
// on Linux, so paths travel as C strings instead of URLs.

#ifdef __cplusplus
extern "C" {
#endif

// The original location of `translocatedPath` (a translocated bundle, or a
// path inside one), or NULL when the path is not translocated or its
// original is unknown. The result is allocated with malloc; the caller owns
// it and releases it with free. `error` is reserved and may be NULL; it is
// never written.
//
// Originals come from the user's table $HOME/.veldway-platform/translocation.json,
// a JSON object mapping each translocated bundle path to its original path.
// The table is read on every call, so a test changes it simply by rewriting it.
char* SecTranslocateCreateOriginalPathForURL(const char* translocatedPath, void* error);

#ifdef __cplusplus
}
#endif
