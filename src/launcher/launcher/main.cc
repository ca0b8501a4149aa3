/*
 * Runs the launcher once and exits with the status it returns.
 */
#include "launcher/run.h"

int main() { return morvena::RunLauncher(); }
