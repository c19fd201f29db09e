/*
 * Passes the arguments to processEntry and exits with its status.
 */
#include "process/entry.hpp"

int main(int argc, char** argv) {
    return tarnwick::processEntry(argc, argv);
}
