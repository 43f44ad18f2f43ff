/*
 * Runs kestrin::Main on the command line and the build stamps, returning its result as the exit
 * status.
 */
#include "kestrin.h"
#include "stamps.h"

int main(int argc, char** argv) {
  return kestrin::Main(
      argc, argv, {kestrin::stamps::version, kestrin::stamps::gitHash, kestrin::stamps::buildTime});
}
