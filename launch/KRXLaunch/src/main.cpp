/*
 * Program entry: passes the arguments to KRXLaunchMain and returns its result as the exit code.
 */
#include "KRXLaunch.h"

int main(int argc, char** argv) { return KRXLaunchMain(argc, argv); }
