// KESTRIN_CONSTINIT marks a process-wide object that must need no work at
// start-up: GCC, which builds the program, checks it as constinit. Clang (the
// fuzz and analysis builds) cannot evaluate libstdc++ 12's std::string
// constructor at compile time, so there the mark checks nothing.
#pragma once

#if defined(__clang__)
#define KESTRIN_CONSTINIT
#else
#define KESTRIN_CONSTINIT constinit
#endif
