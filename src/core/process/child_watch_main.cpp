// tarnquiver-child-watch: kills a child's process group when the application ends without
// saying goodbye. Standard input is a pipe whose only write end the application holds.
//
// A program of its own rather than a fork of the application: forking a large process with many
// threads costs every start of a watched child several milliseconds.
#include "core/process/child_watch.h"

int main() {
  tq::process::child_watch::watch(0);
  return 0;
}
