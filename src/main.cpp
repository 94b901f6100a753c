// Entry point: everything happens in run().
#include "lib.h"

int main(int argc, char** argv) {
  kindrell::run(argc, argv);
}
