/*
 * Hands the command line to tq::run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return tq::run(argc, argv); }
