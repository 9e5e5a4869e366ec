/*
 * Passes the command line to kelm::cmd::Main, whose result becomes the exit status.
 */
#include "cmd/entry.h"

int main(int argc, char** argv) { return kelm::cmd::Main(argc, argv); }
