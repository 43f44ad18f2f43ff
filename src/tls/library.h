// Whether this run has loaded GnuTLS yet: a build that loads it at run time
// (KESTRIN_TLS_LINK dlopen, the default) does so on the first TLS session,
// and a crash of the system's loader there (a damaged libgnutls.so.30) ends
// the run at once. The rest of the program asks this to keep what such a
// crash would lose before it can happen.
#pragma once

namespace kestrin::tls {

// True once the run has loaded it, or failed to (it is not tried twice), and
// always in a build that links it.
bool Loaded();

}  // namespace kestrin::tls
